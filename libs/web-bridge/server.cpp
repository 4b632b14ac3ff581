#include "web-bridge/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/peer_user.h"
#include "web-bridge/bridge_file.h"
#include "web-bridge/frame.h"

namespace tavorin::bridge {
namespace {

using json::Json;
using Clock = std::chrono::steady_clock;
using Reply = std::expected<Json, BridgeError>;

constexpr std::string_view log_target = "tavorin_agent_web_bridge::server";
constexpr std::string_view hello_reply = R"({"ok":true,"op":"hello"})";

std::string system_text(int error) {
    return std::error_code(error, std::system_category()).message();
}

std::string new_token() {
    unsigned char bytes[32];
    random_bytes(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    token.reserve(64);
    for (unsigned char byte : bytes) {
        token.push_back(digits[byte >> 4]);
        token.push_back(digits[byte & 15]);
    }
    return token;
}

// The token is compared in constant time so its bytes cannot be guessed from reply timing.
bool token_matches(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool valid_hello(std::string_view payload, const std::string& token) {
    Json hello = json::parse_or_null(payload);
    if (!hello.is_object()) {
        return false;
    }
    auto op = hello.find("op");
    auto given = hello.find("token");
    return op != hello.end() && op->is_string() && op->get_ref<const std::string&>() == "hello" &&
           given != hello.end() && given->is_string() &&
           token_matches(given->get_ref<const std::string&>(), token);
}

// The operations that only the focused browser may answer: those that change the page, the reads that
// decide whose record a text belongs to or which page a report is linked to, and the page form's reads
// that its writes are built on.
bool needs_focus(const Json& message) {
    static constexpr std::string_view focused_only[] = {
        "insertTake",  "fillFocused", "fillFields", "addBlock", "pageUrl",    "caretContext",
        "examContext", "hasBlocks",   "selection",  "pageText", "listFields", "readFields"};
    auto op = message.find("op");
    if (op == message.end() || !op->is_string()) {
        return false;
    }
    const auto& name = op->get_ref<const std::string&>();
    return std::ranges::find(focused_only, name) != std::end(focused_only);
}

// How long a request waits awake for its reply before it sleeps: a page's quick answer then comes
// without the wake of a sleeping thread, which costs as much as the relay's hop.
constexpr std::chrono::microseconds reply_spin{250};

// One request's reply, handed from the connection's reader to the caller waiting for it.
class ReplySlot {
  public:
    void set(Reply reply) {
        {
            std::lock_guard lock(mutex_);
            reply_ = std::move(reply);
            set_.store(true, std::memory_order_release);
        }
        ready_.notify_one();
    }
    bool wait_for(milliseconds timeout) {
        auto awake_until = Clock::now() + std::min<Clock::duration>(reply_spin, timeout);
        while (!set_.load(std::memory_order_acquire) && Clock::now() < awake_until) {
            std::this_thread::yield();
        }
        std::unique_lock lock(mutex_);
        return ready_.wait_for(lock, timeout, [this] { return reply_.has_value(); });
    }
    Reply take() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return reply_.has_value(); });
        return std::move(*reply_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Reply> reply_;
    std::atomic<bool> set_{false};
};

struct Connection {
    explicit Connection(int socket) : fd(socket) {}
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void shut_down() {
        std::lock_guard lock(writer);
        ::shutdown(fd, SHUT_RDWR);
    }

    const int fd;
    std::mutex writer;  // one whole frame at a time
    std::mutex pending_mutex;
    bool closed = false;  // under pending_mutex: a request on a closing connection fails at once
    std::map<std::string, std::shared_ptr<ReplySlot>> pending;
};

// A connection yet to say hello, read by the hello loop: exactly the first frame's bytes, so the
// host's frames behind it stay on the socket for its reader.
struct Waiting {
    std::shared_ptr<Connection> connection;
    Clock::time_point deadline;
    char header[4] = {};
    std::size_t header_read = 0;
    std::string payload;  // sized once the header is read
    std::size_t payload_read = 0;
    bool over = false;  // linked, refused or out of time
};

enum class Progress { More, Whole, Failed };

// Reads what is there without waiting; a frame announced longer than `max_length`, or empty, fails
// before a byte of it is read.
Progress read_available(Waiting& waiting, std::uint32_t max_length) {
    while (true) {
        char* into = nullptr;
        std::size_t wanted = 0;
        if (waiting.header_read < sizeof waiting.header) {
            into = waiting.header + waiting.header_read;
            wanted = sizeof waiting.header - waiting.header_read;
        } else if (waiting.payload_read < waiting.payload.size()) {
            into = waiting.payload.data() + waiting.payload_read;
            wanted = waiting.payload.size() - waiting.payload_read;
        } else {
            return Progress::Whole;
        }
        ssize_t got = ::recv(waiting.connection->fd, into, wanted, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Progress::More;
        }
        if (got <= 0) {
            return Progress::Failed;
        }
        if (waiting.header_read < sizeof waiting.header) {
            waiting.header_read += static_cast<std::size_t>(got);
            if (waiting.header_read == sizeof waiting.header) {
                std::uint32_t length = 0;
                for (int i = 3; i >= 0; --i) {
                    length = (length << 8) | static_cast<unsigned char>(waiting.header[i]);
                }
                if (length == 0 || length > std::min(max_length, max_frame_length)) {
                    return Progress::Failed;
                }
                waiting.payload.resize(length);
            }
        } else {
            waiting.payload_read += static_cast<std::size_t>(got);
        }
    }
}

}  // namespace

struct BridgeServer::State {
    Timing timing;
    Limits limits;
    std::string token;
    std::uint16_t port = 0;
    int listener = -1;
    int wake = -1;  // an eventfd: the hello loop looks at its arrivals, or stops
    // The accept loop's: made with the listener, so it never needs a descriptor the flood has taken.
    peer::UserCheck users;

    std::atomic<std::uint64_t> next_id{1};
    std::mutex request_mutex;

    mutable std::mutex connections_mutex;
    std::vector<std::shared_ptr<Connection>> connections;
    std::atomic<bool> connected{false};  // written under connections_mutex, read without it

    std::mutex handler_mutex;
    std::shared_ptr<EventHandler> handler;

    // From the accept loop to the hello loop.
    std::mutex arrivals_mutex;
    std::vector<std::shared_ptr<Connection>> arrivals;
    bool descriptor_wanted = false;  // the accept ran out of descriptors: the oldest waiting one goes
    bool descriptor_freed = false;
    std::condition_variable descriptor_answer;

    struct Worker {
        std::weak_ptr<Connection> connection;
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex workers_mutex;
    std::list<Worker> workers;

    std::atomic<bool> stopping{false};
    std::mutex stop_mutex;
    std::condition_variable stop_signal;
    std::jthread acceptor;
    std::jthread hellos;

    void accept_loop();
    // Wakes and joins the accept and hello loops; the hello loop closes every connection it waits on.
    void stop_threads();
    void wake_hellos() const;
    // A connection waits in the listener's queue.
    bool connection_pending() const;
    // Asks the hello loop to close its oldest waiting connection; whether it had one.
    bool free_descriptor();
    void hello_loop();
    void start_worker(std::shared_ptr<Connection> connection);
    void serve(const std::shared_ptr<Connection>& connection);
    void read_loop(const std::shared_ptr<Connection>& connection, FrameReader& reader);
    void close_connection(const std::shared_ptr<Connection>& connection);
    Reply request_on(Connection& connection, Json message, milliseconds timeout);
};

void BridgeServer::State::accept_loop() {
    peer::RefusalCount refused(log_target, "web bridge", timing.refusal_log);
    while (!stopping) {
        // A waiting accept holds the descriptor it will give, so a host still gets one when the rest
        // are taken.
        int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (stopping) {
                break;
            }
            int error = errno;
            if (error == EINTR || error == ECONNABORTED) {
                continue;
            }
            log::debug(log_target, "web bridge accept: {}", system_text(error));
            // Out of descriptors with a connection in the queue and others yet to say hello: the oldest
            // of those makes room, so no number of them keeps a host out. (An accept fails so even
            // with nobody in the queue: it takes its descriptor first.)
            if ((error == EMFILE || error == ENFILE) && connection_pending() && free_descriptor()) {
                continue;
            }
            // Else pause instead of spinning on the same error.
            std::unique_lock lock(stop_mutex);
            stop_signal.wait_for(lock, timing.accept_backoff, [this] { return stopping.load(); });
            continue;
        }
        // Another user of the machine is never read: refused before a byte is.
        if (!users.is_own_user(socket)) {
            refused.add();
            ::close(socket);
            continue;
        }
        try {
            auto connection = std::make_shared<Connection>(socket);
            std::lock_guard lock(arrivals_mutex);
            arrivals.push_back(std::move(connection));
        } catch (const std::bad_alloc&) {
            ::close(socket);
            continue;
        }
        wake_hellos();
    }
}

bool BridgeServer::State::connection_pending() const {
    pollfd queue{listener, POLLIN, 0};
    return ::poll(&queue, 1, 0) == 1 && (queue.revents & POLLIN) != 0;
}

void BridgeServer::State::wake_hellos() const {
    (void)::eventfd_write(wake, 1);
}

void BridgeServer::State::stop_threads() {
    stopping = true;
    {
        std::lock_guard lock(stop_mutex);
        stop_signal.notify_all();
    }
    {
        std::lock_guard lock(arrivals_mutex);
        descriptor_answer.notify_all();
    }
    wake_hellos();
    ::shutdown(listener, SHUT_RDWR);
    if (acceptor.joinable()) {
        acceptor.join();
    }
    if (hellos.joinable()) {
        hellos.join();
    }
}

bool BridgeServer::State::free_descriptor() {
    std::unique_lock lock(arrivals_mutex);
    descriptor_wanted = true;
    descriptor_freed = false;
    wake_hellos();
    descriptor_answer.wait_for(lock, timing.accept_backoff,
                               [this] { return !descriptor_wanted || stopping.load(); });
    descriptor_wanted = false;
    return descriptor_freed;
}

// Every connection yet to say hello is read here, without waiting on any: the first frame's bytes as
// they come, each connection within its deadline. A connection holds one descriptor and no thread
// until its hello is taken.
void BridgeServer::State::hello_loop() {
    std::vector<Waiting> waiting;  // oldest first
    std::vector<pollfd> polled;
    while (true) {
        auto now = Clock::now();
        {
            std::lock_guard lock(arrivals_mutex);
            if (stopping) {
                break;
            }
            for (auto& connection : arrivals) {
                if (waiting.size() >= std::max<std::size_t>(limits.waiting_hellos, 1)) {
                    waiting.erase(waiting.begin());
                }
                waiting.push_back(
                    {.connection = std::move(connection), .deadline = now + timing.hello_deadline});
            }
            arrivals.clear();
        }
        polled.assign(1, pollfd{wake, POLLIN, 0});
        for (const Waiting& entry : waiting) {
            polled.push_back({entry.connection->fd, POLLIN, 0});
        }
        int timeout = -1;
        if (!waiting.empty()) {
            auto left = std::chrono::ceil<milliseconds>(waiting.front().deadline - now).count();
            timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
        }
        if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            log::debug(log_target, "web bridge hellos: {}", system_text(errno));
        }
        if (polled[0].revents != 0) {
            eventfd_t count = 0;
            (void)::eventfd_read(wake, &count);
        }
        now = Clock::now();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            Waiting& entry = waiting[i];
            Progress progress =
                polled[i + 1].revents != 0 ? read_available(entry, limits.hello_bytes) : Progress::More;
            if (progress == Progress::Whole && valid_hello(entry.payload, token)) {
                start_worker(entry.connection);
            }
            entry.over = progress != Progress::More || entry.deadline <= now;
        }
        // A connection let go of here closes with its last owner.
        std::erase_if(waiting, [](const Waiting& entry) { return entry.over; });
        // Only after the round's reads: a host whose hello has come is linked by now, never pushed out.
        std::lock_guard lock(arrivals_mutex);
        if (descriptor_wanted) {
            descriptor_freed = !waiting.empty();
            if (descriptor_freed) {
                waiting.erase(waiting.begin());
            }
            descriptor_wanted = false;
            descriptor_answer.notify_all();
        }
    }
}

void BridgeServer::State::start_worker(std::shared_ptr<Connection> connection) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(workers_mutex);
    workers.remove_if([](const Worker& worker) { return worker.done->load(); });
    try {
        std::jthread thread([this, connection, done]() mutable {
            serve(connection);
            connection.reset();
            done->store(true);
        });
        workers.push_back({connection, done, std::move(thread)});
    } catch (const std::system_error&) {
        // No thread, no reader: the connection is closed before it is ever listed.
        connection->shut_down();
    }
}

void BridgeServer::State::serve(const std::shared_ptr<Connection>& connection) {
    int one = 1;
    ::setsockopt(connection->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        // Listed before the reply goes out, so a host told it is linked can be asked at once; the
        // writer lock keeps any request frame behind the reply.
        std::lock_guard writer(connection->writer);
        {
            std::lock_guard lock(connections_mutex);
            if (stopping) {
                ::shutdown(connection->fd, SHUT_RDWR);
                return;
            }
            connections.push_back(connection);
            connected = true;
        }
        auto written =
            write_frame(connection->fd, hello_reply,
                        {.order = ByteOrder::Little, .deadline = Clock::now() + timing.write_timeout});
        if (!written) {
            ::shutdown(connection->fd, SHUT_RDWR);  // the reader below sees it and unlists the host
        }
    }
    log::info(log_target, "web bridge: host linked");
    // The host may have sent its first frames right behind the hello: they are still on the socket.
    FrameReader reader(connection->fd);
    read_loop(connection, reader);
    close_connection(connection);
}

void BridgeServer::State::read_loop(const std::shared_ptr<Connection>& connection, FrameReader& reader) {
    while (true) {
        auto frame = reader.read();
        if (!frame) {
            return;
        }
        Json message = json::parse_or_null(*frame);
        if (!message.is_object()) {
            continue;
        }
        if (auto id = message.find("id"); id != message.end() && id->is_string()) {
            std::lock_guard lock(connection->pending_mutex);
            auto entry = connection->pending.find(id->get<std::string>());
            if (entry != connection->pending.end()) {
                entry->second->set(std::move(message));
                connection->pending.erase(entry);
            }
            continue;
        }
        if (!message.contains("event")) {
            continue;
        }
        std::shared_ptr<EventHandler> callback;
        {
            std::lock_guard lock(handler_mutex);
            callback = handler;
        }
        if (callback && *callback) {
            try {
                (*callback)(std::move(message));
            } catch (...) {
                // The handler's failure must not end the reader of every later reply.
            }
        }
    }
}

void BridgeServer::State::close_connection(const std::shared_ptr<Connection>& connection) {
    std::map<std::string, std::shared_ptr<ReplySlot>> waiting;
    {
        std::lock_guard lock(connection->pending_mutex);
        connection->closed = true;
        waiting.swap(connection->pending);
    }
    for (auto& [id, slot] : waiting) {
        slot->set(std::unexpected(BridgeError::disconnected()));
    }
    connection->shut_down();
    std::lock_guard lock(connections_mutex);
    std::erase(connections, connection);
    connected = !connections.empty();
}

Reply BridgeServer::State::request_on(Connection& connection, Json message, milliseconds timeout) {
    if (!message.is_object()) {
        return std::unexpected(BridgeError::protocol("request is not an object"));
    }
    std::string id = std::to_string(next_id.fetch_add(1));
    message["id"] = id;
    std::string payload = json::compact(message);
    // Refused before a byte goes out: nothing was sent, so the caller may paste instead.
    if (payload.size() > limits.request_bytes) {
        log::debug(log_target, "web bridge write: {}", "request too large");
        return std::unexpected(BridgeError::not_connected());
    }
    auto reply = std::make_shared<ReplySlot>();
    {
        std::lock_guard lock(connection.pending_mutex);
        if (connection.closed) {
            return std::unexpected(BridgeError::not_connected());
        }
        connection.pending.emplace(id, reply);
    }
    std::expected<void, std::error_code> written;
    {
        std::lock_guard lock(connection.writer);
        written = write_frame(connection.fd, payload,
                              {.order = ByteOrder::Little, .deadline = Clock::now() + timing.write_timeout});
    }
    if (!written) {
        {
            std::lock_guard lock(connection.pending_mutex);
            connection.pending.erase(id);
        }
        log::debug(log_target, "web bridge write: {}", written.error().message());
        // Part of a frame may be out: the stream is out of step, so the connection ends.
        connection.shut_down();
        return std::unexpected(BridgeError::not_connected());
    }
    if (!reply->wait_for(timeout)) {
        std::lock_guard lock(connection.pending_mutex);
        if (connection.pending.erase(id) > 0) {
            return std::unexpected(BridgeError::timeout());
        }
        // The reader handed the reply over just as the time ran out.
    }
    Reply result = reply->take();
    if (!result) {
        return result;
    }
    if (auto ok = result->find("ok"); ok != result->end() && ok->is_boolean() && !ok->get<bool>()) {
        auto error = result->find("error");
        return std::unexpected(BridgeError::rejected(
            error != result->end() && error->is_string() ? error->get<std::string>() : "rejected"));
    }
    return result;
}

BridgeServer::BridgeServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

BridgeServer::~BridgeServer() {
    stop();
}

std::expected<std::shared_ptr<BridgeServer>, BridgeError> BridgeServer::listen(
    const std::filesystem::path& bridge_file, Timing timing, Limits limits, EventHandler events) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return std::unexpected(BridgeError::protocol(system_text(errno)));
    }
    auto fail = [listener](int error) {
        ::close(listener);
        return std::unexpected(BridgeError::protocol(system_text(error)));
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        return fail(errno);
    }
    socklen_t length = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(errno);
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        return fail(errno);
    }
    auto state = std::make_shared<State>();
    state->wake = wake;
    state->timing = timing;
    state->limits = limits;
    state->port = ntohs(address.sin_port);
    state->token = new_token();
    state->listener = listener;
    if (events) {
        state->handler = std::make_shared<EventHandler>(std::move(events));
    }
    if (auto written = server::write_bridge_file(bridge_file, {state->port, state->token}); !written) {
        ::close(wake);
        ::close(listener);
        return std::unexpected(BridgeError::protocol(written.error().message()));
    }
    try {
        state->hellos = std::jthread([raw = state.get()] { raw->hello_loop(); });
        state->acceptor = std::jthread([raw = state.get()] { raw->accept_loop(); });
    } catch (const std::system_error& error) {
        state->stop_threads();
        ::close(state->wake);
        ::close(listener);
        return std::unexpected(BridgeError::protocol(error.code().message()));
    }
    log::info(log_target, "web bridge listening on 127.0.0.1:{}", state->port);
    return std::shared_ptr<BridgeServer>(new BridgeServer(std::move(state)));
}

void BridgeServer::stop() {
    State& s = *state_;
    if (s.stopping.exchange(true)) {
        return;
    }
    s.stop_threads();
    std::list<State::Worker> workers;
    {
        std::lock_guard lock(s.workers_mutex);
        workers.swap(s.workers);
    }
    for (auto& worker : workers) {
        if (auto connection = worker.connection.lock()) {
            connection->shut_down();
        }
    }
    workers.clear();  // joins every reader
    ::close(s.listener);
    ::close(s.wake);
}

std::uint16_t BridgeServer::port() const {
    return state_->port;
}

const std::string& BridgeServer::token() const {
    return state_->token;
}

const Timing& BridgeServer::timing() const {
    return state_->timing;
}

bool BridgeServer::is_connected() const {
    return state_->connected.load();
}

std::size_t BridgeServer::connection_count() const {
    std::lock_guard lock(state_->connections_mutex);
    return state_->connections.size();
}

void BridgeServer::set_event_handler(EventHandler handler) {
    auto shared = std::make_shared<EventHandler>(std::move(handler));
    std::lock_guard lock(state_->handler_mutex);
    state_->handler = std::move(shared);
}

std::expected<json::Json, BridgeError> BridgeServer::request(const WriteKey&, json::Json message,
                                                             milliseconds timeout, Pin* pin) {
    return ask(std::move(message), timeout, pin);
}

std::expected<json::Json, BridgeError> BridgeServer::ask(json::Json message, milliseconds timeout, Pin* pin) {
    State& s = *state_;
    std::lock_guard request_lock(s.request_mutex);
    std::vector<std::shared_ptr<Connection>> linked;
    {
        std::lock_guard lock(s.connections_mutex);
        linked = s.connections;
    }
    if (linked.empty()) {
        return std::unexpected(BridgeError::not_connected());
    }
    std::shared_ptr<Connection> chosen = linked.back();
    if (linked.size() > 1) {
        bool confirmed = false;
        for (const auto& connection : linked) {
            auto probe = s.request_on(*connection, Json{{"op", "ping"}}, s.timing.probe_timeout);
            if (probe) {
                auto focused = probe->find("focused");
                if (focused != probe->end() && focused->is_boolean() && focused->get<bool>()) {
                    chosen = connection;
                    confirmed = true;
                    break;
                }
            }
        }
        // A write into a browser that may be behind the window in front would land out of sight, and a
        // read there describes another page than the one in front: neither is sent, and the caller
        // pastes into the real front window or takes the page as unknown.
        if (!confirmed && needs_focus(message)) {
            log::debug(log_target, "web bridge: no linked host confirms the focus, request not sent");
            return std::unexpected(BridgeError::not_connected());
        }
    }
    if (pin != nullptr) {
        if (pin->set && pin->connection.lock() != chosen) {
            // Built on another browser's answer (a field id, a block): it means nothing in this one.
            log::debug(log_target,
                       "web bridge: another host is chosen than the pinned one, request not sent");
            return std::unexpected(BridgeError::not_connected());
        }
        pin->connection = chosen;
        pin->set = true;
    }
    return s.request_on(*chosen, std::move(message), timeout);
}

namespace server {
namespace {
std::mutex cell_mutex;
std::shared_ptr<BridgeServer>& cell() {
    static std::shared_ptr<BridgeServer> server;
    return server;
}
}  // namespace

std::expected<void, BridgeError> start(BridgeServer::EventHandler events, Timing timing) {
    auto path = bridge_file_path();
    if (!path) {
        return std::unexpected(BridgeError::protocol("no config directory"));
    }
    std::lock_guard lock(cell_mutex);
    if (cell()) {
        return {};
    }
    auto started = BridgeServer::listen(*path, timing, {}, std::move(events));
    if (!started) {
        return std::unexpected(started.error());
    }
    cell() = std::move(*started);
    return {};
}

std::shared_ptr<BridgeServer> bridge() {
    std::lock_guard lock(cell_mutex);
    return cell();
}

}  // namespace server
}  // namespace tavorin::bridge
