/*
 * Opens the WebSocket of a live transcription and keeps it running on one background thread.
 * connect() checks the address and blocks its caller while a coroutine resolves the name,
 * connects, negotiates TLS if needed, upgrades to WebSocket, sends the set-up message and waits
 * for its confirmation. Two detached coroutines then take over: one writes the texts queued
 * through the returned handle, the other turns incoming messages into events. Both hold the same
 * Link, so the socket lives until the later of them ends.
 */
#include "core/live/live_connection.h"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "core/live/live_address.h"

namespace tavorin::live {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Completion errors come back as the first element of a tuple and are not thrown, so each step
// below can test ec and word its own message.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Outcome = std::expected<LiveConnection, std::string>;

std::string failed(std::string_view what) {
    return fmt::format("connexion en direct : {}", what);
}

// Every connection runs on this one thread: the reader and the writer of a connection never run at
// the same moment, and Beast allows one read and one write outstanding on a stream.
class Runtime {
  public:
    // The function-local static starts the thread on first use, once even if several threads
    // arrive together, and is destroyed at program exit.
    static Runtime& get() {
        static Runtime runtime;
        return runtime;
    }
    asio::io_context& context() { return context_; }

    ~Runtime() {
        guard_.reset();
        // stop() makes run() return without waiting for open connections; the join must follow it,
        // before the context that the thread uses is destroyed.
        context_.stop();
        thread_.join();
    }

  private:
    Runtime() : guard_(asio::make_work_guard(context_)), thread_([this] { run(); }) {}

    void run() {
        // The guard keeps run() from returning while there is nothing to do, so the loop goes
        // round again only after an escaped exception, until the context is stopped.
        while (!context_.stopped()) {
            try {
                context_.run();
            } catch (...) {
                // Handlers catch their own failures; one that escapes must not end every connection.
            }
        }
    }

    // The order of these members matters: the thread starts using context_ as soon as it is
    // constructed, so thread_ has to come last.
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Runs `cancel` when the step outlives its limit; disarm() before looking at the step's result.
class Deadline {
  public:
    template <typename Cancel>
    Deadline(asio::any_io_executor executor, std::chrono::milliseconds limit, Cancel cancel)
        : state_(std::make_shared<State>(executor)) {
        state_->timer.expires_after(limit);
        state_->timer.async_wait([state = state_, cancel = std::move(cancel)](error_code ec) {
            // Cancelling a timer does not recall a handler already queued with success. The armed
            // flag stops such a late one from calling cancel, which refers to locals of the caller
            // that may be gone. Plain bools are enough because all of this runs on the Runtime
            // thread.
            if (!ec && state->armed) {
                state->fired = true;
                cancel();
            }
        });
    }
    ~Deadline() { disarm(); }

    // True when the limit passed before the step ended.
    bool disarm() {
        // May run twice, once by hand and once from the destructor; fired keeps its value, so the
        // second run changes nothing.
        state_->armed = false;
        state_->timer.cancel();
        return state_->fired;
    }

  private:
    struct State {
        explicit State(asio::any_io_executor executor) : timer(executor) {}
        asio::steady_timer timer;
        bool armed = true;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
};

// Wakes the writer when a text is queued or the last handle is dropped.
struct Bell {
    explicit Bell(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
};

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <typename Socket>
struct Link {
    // The TLS context must outlive the stream that uses it.
    std::unique_ptr<ssl::context> tls;
    Socket socket;

    explicit Link(asio::any_io_executor executor) requires std::is_same_v<Socket, PlainSocket>
        : socket(executor) {}
    // Members are initialised in declaration order, so tls already owns the context when the
    // stream takes *tls; the parameter is empty by then.
    Link(asio::any_io_executor executor,
         std::unique_ptr<ssl::context> context) requires std::is_same_v<Socket, TlsSocket>
        : tls(std::move(context)), socket(executor, *tls) {}
};

// These are the ways a connection can end without a WebSocket close frame: plain end of file, end
// of stream in the HTTP layer, and TLS cut off without its closing alert.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// One item of the receiving half, or none when the stream has ended.
template <typename Socket>
std::optional<WsItem> item_of(const error_code& ec, Socket& socket, beast::flat_buffer& buffer) {
    if (!ec) {
        auto kind = socket.got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary;
        return WsItem{kind, beast::buffers_to_string(buffer.data())};
    }
    // A close that this side started ends the pending read as aborted once the service's answer came.
    bool answered =
        ec == asio::error::operation_aborted && socket.reason().code != websocket::close_code::none;
    if (ec == websocket::error::closed || answered) {
        const auto& reason = socket.reason();
        // No code means the close carried no status; message_text() then uses its stock text. A
        // close with code 1000 and reason "bye" gives frame true and the text "bye".
        bool frame = reason.code != websocket::close_code::none;
        return WsItem{WsItem::Kind::Close, std::string(reason.reason.c_str()), frame};
    }
    if (is_end_of_stream(ec)) {
        return std::nullopt;
    }
    return WsItem{WsItem::Kind::Error, ec.message()};
}

// An empty result means success; a string is the reason for the refusal. Other messages, including
// text that is not JSON, are skipped and the wait goes on.
template <typename Socket>
asio::awaitable<std::optional<std::string>> wait_setup_complete(Socket& socket) {
    beast::flat_buffer buffer;
    while (true) {
        // async_read appends to the buffer, so without this the next message would be glued to the
        // previous one.
        buffer.clear();
        auto [ec, size] = co_await socket.async_read(buffer, use_tuple);
        auto item = item_of(ec, socket, buffer);
        if (!item) {
            co_return "connexion fermée";
        }
        auto text = message_text(*item);
        if (std::holds_alternative<SessionEnd>(text)) {
            co_return "connexion fermée";
        }
        const auto* said = std::get_if<std::string>(&text);
        if (said == nullptr) {
            continue;
        }
        json::Json value = json::parse_or_null(*said);
        if (json::member(value, "setupComplete") != nullptr) {
            co_return std::nullopt;
        }
        if (const json::Json* error = json::member(value, "error")) {
            co_return wire_text(*error);
        }
    }
}

// The parameters are taken by value so that the coroutine frame owns them; the code that spawned
// the task does not wait for it.
template <typename Socket>
asio::awaitable<void> writer_task(std::shared_ptr<Link<Socket>> link, std::shared_ptr<Bell> bell,
                                  channel::Receiver<std::string> queue) {
    while (true) {
        auto item = queue.try_receive();
        if (item.status == channel::Status::Value) {
            // asio::buffer does not copy the text; item keeps it alive in the coroutine frame
            // until the write has finished.
            auto [ec, size] = co_await link->socket.async_write(asio::buffer(*item.value), use_tuple);
            if (ec) {
                break;
            }
            continue;
        }
        if (item.status == channel::Status::Closed) {
            break;
        }
        // The timer serves as a wake-up signal: it is set never to expire, and the bell cancels
        // it. No signal is lost between try_receive() and this wait, because the bell's cancel is
        // posted to this same thread and cannot run until the coroutine suspends. The resulting
        // aborted error is ignored and the loop looks at the queue again.
        bell->timer.expires_at(asio::steady_timer::time_point::max());
        co_await bell->timer.async_wait(use_tuple);
    }
    // No text is written from here on, so the queue is let go before the close handshake, which
    // can take a while.
    queue.reset();
    if (link->socket.is_open()) {
        co_await link->socket.async_close(websocket::close_code::normal, use_tuple);
    }
}

// Ends after the first Status event, at the end of the stream, or when nobody takes the events any
// more. It does not stop the writer, which ends on a write error or when the handle is dropped.
template <typename Socket>
asio::awaitable<void> reader_task(std::shared_ptr<Link<Socket>> link, channel::Sender<LiveEvent> events) {
    // A new buffer loses nothing received during the set-up wait: Beast keeps bytes read ahead
    // inside the stream itself.
    beast::flat_buffer buffer;
    while (true) {
        buffer.clear();
        auto [ec, size] = co_await link->socket.async_read(buffer, use_tuple);
        auto item = item_of(ec, link->socket, buffer);
        if (!item) {
            events.send({LiveEvent::Kind::Status, "connexion fermée"});
            co_return;
        }
        auto text = message_text(*item);
        if (auto* end = std::get_if<SessionEnd>(&text)) {
            events.send({LiveEvent::Kind::Status, std::move(end->reason)});
            co_return;
        }
        const auto* said = std::get_if<std::string>(&text);
        if (said == nullptr) {
            continue;
        }
        for (auto& event : parse_server_message(json::parse_or_null(*said))) {
            // Read before the send, which moves the event away.
            bool status = event.kind == LiveEvent::Kind::Status;
            if (!events.send(std::move(event)) || status) {
                co_return;
            }
        }
    }
}

// Host-name check and server name indication; an IP literal is checked against the certificate's
// addresses and sent without SNI, which carries names only.
bool prepare_tls(TlsSocket& socket, const Address& address) {
    // Has to happen before the handshake: the server name travels in the first TLS message, and
    // verify_peer alone checks the certificate chain, not whom the certificate was issued to.
    SSL* handle = socket.next_layer().native_handle();
    if (address.ip_literal) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address.host.c_str()) == 1;
    }
    return SSL_set_tlsext_host_name(handle, address.host.c_str()) == 1 &&
           SSL_set1_host(handle, address.host.c_str()) == 1;
}

// The coroutine owns its arguments because it outlives the call that creates it. Each step returns
// its own error text, and the reader and writer start only once the service has accepted the
// set-up.
template <typename Socket>
asio::awaitable<Outcome> open(std::shared_ptr<Link<Socket>> link, Address address, std::string first,
                              ConnectTiming timing, channel::Sender<LiveEvent> events) {
    auto executor = co_await asio::this_coro::executor;
    auto& socket = link->socket;
    auto& tcp_layer = beast::get_lowest_layer(socket);

    tcp::resolver resolver(executor);
    tcp::resolver::results_type results;
    {
        Deadline deadline(executor, timing.step, [&resolver] { resolver.cancel(); });
        auto [ec, found] = co_await resolver.async_resolve(address.host, address.port, use_tuple);
        // On a timeout the resolver also reports an error, that of a cancelled operation. Asking
        // the deadline first gives the message that names the real cause.
        if (deadline.disarm()) {
            co_return std::unexpected(failed("name resolution timed out"));
        }
        if (ec) {
            co_return std::unexpected(failed(ec.message()));
        }
        results = std::move(found);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : results) {
        // A name that resolves outside the loopback interface gets no plain connection either.
        if (address.tls || entry.endpoint().address().is_loopback()) {
            endpoints.push_back(entry.endpoint());
        }
    }
    if (endpoints.empty()) {
        co_return std::unexpected(failed("no usable address"));
    }

    // One limit covers the attempts on all the endpoints together, not each of them.
    tcp_layer.expires_after(timing.step);
    if (auto [ec, endpoint] = co_await tcp_layer.async_connect(endpoints, use_tuple); ec) {
        co_return std::unexpected(failed(ec.message()));
    }

    // A plain socket has no TLS layer, so this block must not even be compiled for it.
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
        if (!prepare_tls(socket, address)) {
            co_return std::unexpected(failed("TLS set-up failed"));
        }
        // The limit is a fixed point in time set before the connect, so it is renewed to give the
        // handshake its full step.
        tcp_layer.expires_after(timing.step);
        if (auto [ec] = co_await socket.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
            ec) {
            co_return std::unexpected(failed(fmt::format("TLS: {}", ec.message())));
        }
    }

    // From here the WebSocket stream has its own timeouts, and a TCP deadline left set would
    // strike a later read or write. The limits bound the opening and closing handshakes by one
    // step and allow any length of silence afterwards, without keep-alive pings.
    tcp_layer.expires_never();
    websocket::stream_base::timeout limits{timing.step, websocket::stream_base::none(), false};
    socket.set_option(limits);
    websocket::response_type answer;
    if (auto [ec] = co_await socket.async_handshake(answer, address.host_header, address.target, use_tuple);
        ec) {
        // The HTTP response is kept for this case, so a status such as 401 appears in the message.
        if (ec == websocket::error::upgrade_declined) {
            co_return std::unexpected(failed(
                fmt::format("handshake refused (HTTP {})", static_cast<unsigned>(answer.result_int()))));
        }
        co_return std::unexpected(failed(ec.message()));
    }

    // Stays in force for the whole stream, so the writer's messages go out as text frames too.
    socket.text(true);
    if (auto [ec, size] = co_await socket.async_write(asio::buffer(first), use_tuple); ec) {
        co_return std::unexpected(failed(ec.message()));
    }

    {
        // With no idle timeout a read could wait for ever. This timer bounds the whole wait,
        // however many other messages arrive during it.
        Deadline deadline(executor, timing.setup_reply, [&tcp_layer] { tcp_layer.cancel(); });
        auto refusal = co_await wait_setup_complete(socket);
        if (deadline.disarm()) {
            co_return std::unexpected(std::string("dictée en direct : pas de réponse"));
        }
        if (refusal) {
            co_return std::unexpected(fmt::format("dictée en direct : {}", *refusal));
        }
    }

    auto [sender, receiver] = channel::make<std::string>();
    auto bell = std::make_shared<Bell>(executor);
    // The notification may run on whichever thread sends, and the timer must not be touched from
    // two threads, so the cancel is posted. It is installed before the handle is returned, so the
    // caller's first text already rings the bell.
    receiver.set_notify([bell, executor] { asio::post(executor, [bell] { bell->timer.cancel(); }); });
    asio::co_spawn(executor, writer_task(link, bell, std::move(receiver)), asio::detached);
    asio::co_spawn(executor, reader_task(link, std::move(events)), asio::detached);
    co_return LiveConnection(std::move(sender));
}

// Turns a standard exception thrown in open() into an ordinary error, so the caller of connect()
// sees one kind of failure.
template <typename Socket>
asio::awaitable<Outcome> guarded(std::shared_ptr<Link<Socket>> link, Address address, std::string first,
                                 ConnectTiming timing, channel::Sender<LiveEvent> events) {
    try {
        Outcome outcome =
            co_await open(std::move(link), std::move(address), std::move(first), timing, std::move(events));
        co_return outcome;
    } catch (const std::exception& e) {
        co_return std::unexpected(failed(e.what()));
    }
}

std::expected<std::unique_ptr<ssl::context>, std::string> tls_context(const std::string& ca_file) {
    try {
        auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
        // Leaves TLS 1.2 and later.
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        context->set_verify_mode(ssl::verify_peer);
        // Without a file the system's default certificate locations are used. Loading a file that
        // cannot be read throws, and the handler below turns that into an error.
        if (ca_file.empty()) {
            context->set_default_verify_paths();
        } else {
            context->load_verify_file(ca_file);
        }
        return context;
    } catch (const std::exception& e) {
        return std::unexpected(failed(fmt::format("TLS: {}", e.what())));
    }
}

// A session with a setup is sent whole, other members included; a null session falls back to the
// default.
json::Json first_message(const json::Json& session) {
    if (json::member(session, "setup") != nullptr) {
        return session;
    }
    return default_setup();
}

// Blocks the calling thread until the coroutine has an outcome. It must not be called on the
// Runtime thread, which would then be waiting for work that it has to do itself.
template <typename Socket, typename... LinkArgs>
Outcome run(Address address, std::string first, const ConnectOptions& options,
            channel::Sender<LiveEvent> events, LinkArgs&&... link_args) {
    auto& runtime = Runtime::get();
    auto executor = runtime.context().get_executor();
    auto link = std::make_shared<Link<Socket>>(executor, std::forward<LinkArgs>(link_args)...);
    // Shared with the completion handler, which may run after the wait below has given up. An
    // outcome that comes so late is destroyed with the promise, and dropping its handle lets the
    // writer close the connection.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    asio::co_spawn(
        executor,
        guarded(std::move(link), std::move(address), std::move(first), options.timing, std::move(events)),
        [promise](std::exception_ptr error, Outcome outcome) {
            // guarded() handles standard exceptions, so this catches whatever else was thrown.
            if (error) {
                promise->set_value(std::unexpected(failed("internal failure")));
            } else {
                promise->set_value(std::move(outcome));
            }
        });
    // Every step is bounded; this only guards against a stopped runtime.
    auto bound = 6 * options.timing.step + options.timing.setup_reply + std::chrono::seconds(1);
    // With a step of 10 s and a setup_reply of 5 s the wait lasts at most 6 * 10 + 5 + 1 = 66 s.
    if (future.wait_for(bound) != std::future_status::ready) {
        return std::unexpected(failed("no progress"));
    }
    return future.get();
}

}  // namespace

std::expected<LiveConnection, std::string> connect(const RealtimeToken& token,
                                                   channel::Sender<LiveEvent> events,
                                                   const ConnectOptions& options) {
    auto address = parse_address(token.ws_url);
    if (!address) {
        return std::unexpected(failed(address.error()));
    }
    if (!address->tls && !(options.loopback_ws && address->loopback)) {
        return std::unexpected(failed(options.loopback_ws
                                          ? "unencrypted ws is refused outside the loopback interface"
                                          : "unencrypted ws is refused"));
    }
    std::string first = wire_text(first_message(token.session));
    if (!address->tls) {
        return run<PlainSocket>(std::move(*address), std::move(first), options, std::move(events));
    }
    // Built before anything is sent, so an unusable certificate file is reported without
    // contacting the service.
    auto context = tls_context(options.ca_file);
    if (!context) {
        return std::unexpected(context.error());
    }
    return run<TlsSocket>(std::move(*address), std::move(first), options, std::move(events),
                          std::move(*context));
}

}  // namespace tavorin::live
