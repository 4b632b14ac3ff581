#include "peers/fake_realtime.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/text.h"

namespace tavorin::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
// Errors come back as the first element of the awaited tuple instead of being thrown, so a client
// that goes away ends a coroutine with a plain co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// --- A test authority and server certificates, made with OpenSSL at start-up.

struct KeyFree {
    // OpenSSL hands out raw pointers; with this deleter a key is also released when check() throws
    // halfway through making a certificate.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns an OpenSSL failure into an exception, which leaves the FakeRealtime constructor, so a test
// stops there and not later in a puzzling handshake.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificate: ") + what);
    }
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// Builds the extension from OpenSSL's text form. The context names issuer and subject because some
// values are computed from them: "hash" is taken from the public key of `cert`, which must
// therefore be set before this call.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // Adds a copy at the end (-1), so the extension made here still has to be freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key`, signed by `issuer` (itself when none).
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               const char* names) {
    // Counts on across calls: the first server in a process uses 1 and 2 for the authorities and 3
    // for its own certificate, the next one starts at 4.
    static long serial = 1;
    Cert cert(X509_new());
    check(cert != nullptr, "new");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Both limits are seconds from now: valid since an hour ago and for 24 hours to come.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    // Points into the certificate, so the entry added below changes it in place and nothing is
    // freed here.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    // A self-signed certificate copies its own subject as issuer, which is why the subject is
    // filled in first.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // No names means an authority that may sign others; with names it is a server certificate that
    // may not, and the client compares those names with the host it dialled.
    if (names == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, names);
    }
    // Comes last because the signature covers all the fields set above. X509_sign returns the
    // signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The data belongs to the BIO and has no terminator, so it is copied by size before the BIO is
    // freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // Without a cipher the key is written unencrypted, so loading it needs no passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

struct Credentials {
    std::string ca_pem;    // the authority the client is told to trust
    std::string cert_pem;  // the server's
    std::string key_pem;
};

// Makes two authorities and has one of them sign the server's certificate. The client is always
// given the first: with TlsUntrusted the second one signs, so the chain fails although the names
// fit; with TlsWrongName the chain holds, but the only name is elsewhere.example.
Credentials make_credentials(FakeRealtime::Security security) {
    Key ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "Tavorin Test Authority", nullptr, nullptr, nullptr);
    Key other_key = new_key();
    Cert other = make_cert(other_key.get(), "Unknown Authority", nullptr, nullptr, nullptr);
    Key server_key = new_key();
    bool untrusted = security == FakeRealtime::Security::TlsUntrusted;
    const char* names = security == FakeRealtime::Security::TlsWrongName ? "DNS:elsewhere.example"
                                                                         : "DNS:localhost,IP:127.0.0.1";
    Cert server = make_cert(server_key.get(), "fake realtime", untrusted ? other.get() : ca.get(),
                            untrusted ? other_key.get() : ca_key.get(), names);
    return {pem_of(ca.get()), pem_of(server.get()), pem_of(server_key.get())};
}

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// In order of arrival, with the texts of all connections mixed; Frame::connection tells them
// apart.
std::vector<std::string> RealtimeRecord::texts() const {
    std::vector<std::string> out;
    for (const auto& frame : frames) {
        if (frame.text) {
            out.push_back(frame.data);
        }
    }
    return out;
}

struct FakeRealtime::Impl {
    // Written by the constructor before the thread starts and not changed after, so it is read
    // without the mutex; the same goes for port, folder and ca_path.
    Options options;
    // Outlives the io_context, whose destruction ends the pending streams that use it.
    std::unique_ptr<ssl::context> tls;
    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::filesystem::path folder;
    std::string ca_path;
    std::thread thread;

    // Guards record and script, which both the test's thread and the server's thread use.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    RealtimeRecord record;
    std::vector<RealtimeStep> script;

    // Every change to the record goes through here, so that a test blocked in wait_for looks
    // again. `change` runs with the mutex held and must not call update or find_text, which would
    // lock it a second time.
    template <typename F>
    void update(F&& change) {
        {
            std::lock_guard lock(mutex);
            change(record);
        }
        changed.notify_all();
    }

    // Per connection: the reader records and rings the bell; the script waits on it.
    template <typename Socket>
    struct Connection {
        template <typename... Args>
        explicit Connection(Args&&... args)
            : socket(std::forward<Args>(args)...), bell(socket.get_executor()) {}
        // Declared before the bell, whose constructor asks it for its executor.
        Socket socket;
        // Never set to ring by time: cancelling it is the signal.
        asio::steady_timer bell;
        int index = 0;
        std::size_t cursor = 0;  // frames before this one were looked at by an earlier wait
        bool ended = false;
    };

    // Each client is served by a coroutine of its own, TLS handshake included, so a slow one does
    // not hold up the next. The first accept error ends the loop for good.
    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [ec, peer] = co_await acceptor.async_accept(use_tuple);
            if (ec) {
                co_return;
            }
            if (tls) {
                auto connection = std::make_shared<Connection<TlsSocket>>(std::move(peer), *tls);
                asio::co_spawn(io, serve(connection), asio::detached);
            } else {
                auto connection = std::make_shared<Connection<PlainSocket>>(std::move(peer));
                asio::co_spawn(io, serve(connection), asio::detached);
            }
        }
    }

    // Takes a connection from the TCP accept to its end: TLS handshake if there is one, HTTP
    // request, record, upgrade, then reading until the client is gone. The shared pointer is
    // passed by value, so the connection lives as long as either of its coroutines.
    template <typename Socket>
    asio::awaitable<void> serve(std::shared_ptr<Connection<Socket>> connection) {
        auto& socket = connection->socket;
        // Decided at compile time, since the plain stream has no async_handshake to call.
        if constexpr (std::is_same_v<Socket, TlsSocket>) {
            auto [ec] = co_await socket.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
            if (ec) {
                co_return;
            }
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The upgrade request is read here, below the WebSocket layer, so that its target and
        // headers can be recorded and the upgrade refused.
        if (auto [ec, size] = co_await http::async_read(socket.next_layer(), buffer, request, use_tuple);
            ec) {
            co_return;
        }
        update([&](RealtimeRecord& r) {
            RealtimeRecord::Handshake handshake;
            handshake.target = std::string(request.target());
            for (const auto& field : request) {
                std::string name = text::ascii_lower(std::string(field.name_string()));
                // A header sent twice keeps its last value.
                handshake.headers[name] = std::string(field.value());
            }
            r.handshakes.push_back(std::move(handshake));
            // Numbers connections from 0 in the order their requests were read; refused ones count
            // too.
            connection->index = r.connections++;
        });
        if (options.refuse_upgrade) {
            http::response<http::string_body> answer{http::status::forbidden, request.version()};
            answer.body() = "refused";
            // Sets the Content-Length, here 7, so the client knows where the body ends.
            answer.prepare_payload();
            co_await http::async_write(socket.next_layer(), answer, use_tuple);
            beast::get_lowest_layer(socket).close();
            co_return;
        }
        // Beast calls this only while a read is in progress, so pongs are counted because listen
        // keeps reading.
        socket.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                update([](RealtimeRecord& r) { ++r.pongs; });
            }
        });
        // Given the request already read, this only checks it and sends the answer.
        if (auto [ec] = co_await socket.async_accept(request, use_tuple); ec) {
            co_return;
        }
        std::vector<RealtimeStep> steps;
        {
            std::lock_guard lock(mutex);
            // Copied, so a later set_script does not disturb the steps this connection is playing.
            steps = script;
        }
        // The script runs beside the reader: Beast allows a read and a write at the same time, and
        // pings, pongs and close frames are only handled while something reads.
        asio::co_spawn(io, play(connection, std::move(steps)), asio::detached);
        co_await listen(connection);
    }

    template <typename Socket>
    asio::awaitable<void> listen(std::shared_ptr<Connection<Socket>> connection) {
        auto& socket = connection->socket;
        beast::flat_buffer buffer;
        while (true) {
            // async_read appends to the buffer, so without this each frame would also hold the
            // earlier ones.
            buffer.clear();
            auto [ec, size] = co_await socket.async_read(buffer, use_tuple);
            if (ec) {
                // Reported only after a proper close frame; a connection that just breaks leaves
                // no entry in client_closes.
                if (ec == websocket::error::closed) {
                    auto code = static_cast<std::uint16_t>(socket.reason().code);
                    update([&](RealtimeRecord& r) { r.client_closes.push_back(code); });
                }
                connection->ended = true;
                // Wakes a waiting script, which then sees `ended` and stops.
                connection->bell.cancel();
                co_return;
            }
            bool text = socket.got_text();
            std::string data = beast::buffers_to_string(buffer.data());
            update([&](RealtimeRecord& r) {
                r.frames.push_back({connection->index, text, std::move(data)});
            });
            // Does nothing when no script waits; the frame stays in the record, where the next
            // AwaitText finds it.
            connection->bell.cancel();
        }
    }

    // The position of the first text of this connection after the cursor holding `part`.
    template <typename Socket>
    std::optional<std::size_t> find_text(const Connection<Socket>& connection, const std::string& part) {
        std::lock_guard lock(mutex);
        // The cursor indexes the frames of all connections. With frames 0:"setup", 1:"setup",
        // 0:"audio" (connection:text), connection 0 finds "setup" at 0 and moves its cursor to 1;
        // waiting for "audio" then passes over connection 1's frame and matches at 2.
        for (std::size_t i = connection.cursor; i < record.frames.size(); ++i) {
            const auto& frame = record.frames[i];
            if (frame.connection == connection.index && frame.text &&
                frame.data.find(part) != std::string::npos) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Plays the steps in order and stops early when a write fails or the client has gone. After
    // the last step the connection stays open, held by listen, unless that step closed it.
    template <typename Socket>
    asio::awaitable<void> play(std::shared_ptr<Connection<Socket>> connection,
                               std::vector<RealtimeStep> steps) {
        auto& socket = connection->socket;
        for (const auto& step : steps) {
            switch (step.kind) {
                case RealtimeStep::Kind::AwaitText:
                    while (true) {
                        if (auto found = find_text(*connection, step.data)) {
                            connection->cursor = *found + 1;
                            // Leaves only the inner loop; the break after it leaves the switch.
                            break;
                        }
                        if (connection->ended) {
                            co_return;
                        }
                        // With no end time only a cancel wakes the wait, so its error is expected
                        // and ignored. One thread runs all coroutines, so no frame can arrive
                        // unnoticed between the look at the record and this wait.
                        connection->bell.expires_at(asio::steady_timer::time_point::max());
                        co_await connection->bell.async_wait(use_tuple);
                    }
                    break;
                case RealtimeStep::Kind::SendWhen: {
                    std::optional<std::string> made;
                    // `make` is called on the server's thread with the mutex free, so it may read
                    // the record, but blocking in it would stall every connection. The timer
                    // between calls lets the reader carry on.
                    while (!(made = step.make()) && !connection->ended) {
                        asio::steady_timer timer(socket.get_executor());
                        timer.expires_after(std::chrono::milliseconds(20));
                        co_await timer.async_wait(use_tuple);
                    }
                    if (!made) {
                        co_return;
                    }
                    socket.text(true);
                    if (auto [ec, size] = co_await socket.async_write(asio::buffer(*made), use_tuple); ec) {
                        co_return;
                    }
                    break;
                }
                case RealtimeStep::Kind::Send:
                case RealtimeStep::Kind::SendBinary: {
                    // The setting stays on the socket for later messages, so each sending step
                    // sets it anew.
                    socket.text(step.kind == RealtimeStep::Kind::Send);
                    if (auto [ec, size] = co_await socket.async_write(asio::buffer(step.data), use_tuple);
                        ec) {
                        co_return;
                    }
                    break;
                }
                case RealtimeStep::Kind::Ping:
                    co_await socket.async_ping({}, use_tuple);
                    break;
                case RealtimeStep::Kind::Close:
                    co_await socket.async_close(
                        websocket::close_reason(static_cast<websocket::close_code>(step.close_code),
                                                step.data),
                        use_tuple);
                    // Steps after a close or a drop are not played.
                    co_return;
                case RealtimeStep::Kind::CloseWithoutPayload:
                    co_await socket.async_close(websocket::close_reason(), use_tuple);
                    co_return;
                case RealtimeStep::Kind::Drop: {
                    beast::error_code ignored;
                    // Goes straight to the TCP socket, past the WebSocket and TLS layers, so
                    // neither gets to say goodbye. The pending read in listen then fails and ends
                    // the reader.
                    beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
                    beast::get_lowest_layer(socket).close();
                    co_return;
                }
                case RealtimeStep::Kind::Pause: {
                    asio::steady_timer timer(socket.get_executor());
                    timer.expires_after(step.pause);
                    co_await timer.async_wait(use_tuple);
                    break;
                }
            }
        }
    }
};

FakeRealtime::FakeRealtime() : FakeRealtime(Options{}) {}

FakeRealtime::FakeRealtime(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    Credentials credentials = make_credentials(options.security);

    // mkdtemp replaces the X's in place, so this must be a writable array.
    char folder[] = "/tmp/fake-realtime-XXXXXX";
    const char* tmp = ::mkdtemp(folder);
    check(tmp != nullptr, "folder");
    impl_->folder = tmp;
    impl_->ca_path = (impl_->folder / "ca.pem").string();
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // client can be given its path.
    std::ofstream(impl_->ca_path) << credentials.ca_pem;

    if (options.security != Security::Plain) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(credentials.cert_pem));
        impl_->tls->use_private_key(asio::buffer(credentials.key_pem), ssl::context::pem);
    }

    // Port 0 lets the system pick a free one, so several servers can run side by side; the number
    // is known only after bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Without the loop the system still completes TCP connections into the listen queue, so a
    // client connects and then hears nothing. The io_context has no work then, and its thread ends
    // at once.
    if (!options.never_accept) {
        asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    }
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeRealtime::~FakeRealtime() {
    // An accept is normally pending, so run() would not return by itself. The join must come
    // before Impl is destroyed, since the coroutines use its members.
    impl_->io.stop();
    impl_->thread.join();
    std::error_code ignored;
    // The error code overload keeps a failed clean-up from throwing out of the destructor.
    std::filesystem::remove_all(impl_->folder, ignored);
}

std::uint16_t FakeRealtime::port() const {
    return impl_->port;
}

std::string FakeRealtime::url(std::string_view target, std::string_view host) const {
    const char* scheme = impl_->options.security == Security::Plain ? "ws" : "wss";
    return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port()) +
           std::string(target);
}

const std::string& FakeRealtime::ca_file() const {
    return impl_->ca_path;
}

void FakeRealtime::set_script(std::vector<RealtimeStep> steps) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(steps);
}

RealtimeRecord FakeRealtime::record() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->record;
}

bool FakeRealtime::wait_for(const std::function<bool(const RealtimeRecord&)>& done,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Checks once before waiting, so a record that already fits returns immediately. `done` runs
    // with the mutex held and must not call record() or set_script().
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->record); });
}

}  // namespace tavorin::test
