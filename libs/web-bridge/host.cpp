#include "web-bridge/host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/base/json.h"
#include "core/base/peer_user.h"
#include "web-bridge/frame.h"

extern char** environ;

namespace tavorin::host {
namespace {

using bridge::ByteOrder;
using Clock = std::chrono::steady_clock;
using json::Json;

// One frame to the agent, whole within the limit, in one call where the socket takes it all: one
// segment for a small frame despite TCP_NODELAY. While the agent takes nothing the browser's end is
// watched as well: once the browser has gone, nobody waits for what the agent might still take.
bool send_to_agent(int socket, std::string_view payload, milliseconds limit) {
    return bridge::write_frame(
               socket, payload,
               {.order = ByteOrder::Little, .deadline = Clock::now() + limit, .watched = STDIN_FILENO})
        .has_value();
}

// The relay is over for the browser or the agent: code 0 and no message. The process's end closes
// the connection; shutting it down first would fail the main thread's read, and its code 1 could
// win the race to the exit.
[[noreturn]] void relay_over() {
    std::_Exit(0);
}

// The browser's frames until the agent is linked, kept in order. From then on the reader of standard
// input sends each frame itself, without waking another thread for it.
class Outbox {
  public:
    // Keeps the frame while the agent is not linked; once it is, the socket to send it on.
    std::optional<int> keep(std::string_view frame) {
        std::lock_guard lock(mutex_);
        if (socket_ >= 0) {
            return socket_;
        }
        kept_.emplace_back(frame);
        arrived_.notify_one();
        return std::nullopt;
    }
    // The first frame, when one arrives within the wait.
    std::optional<std::string> first(milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, wait, [this] { return !kept_.empty(); })) {
            return std::nullopt;
        }
        return kept_.front();
    }
    // Sends the kept frames and hands the socket to the reader, under one lock: no frame overtakes another.
    bool link(int socket, milliseconds limit) {
        std::lock_guard lock(mutex_);
        for (const auto& frame : kept_) {
            if (!send_to_agent(socket, frame, limit)) {
                return false;
            }
        }
        kept_.clear();
        socket_ = socket;
        return true;
    }

    // The socket, once linked: from then on nothing is kept.
    std::optional<int> socket() {
        std::lock_guard lock(mutex_);
        return socket_ >= 0 ? std::optional<int>(socket_) : std::nullopt;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> kept_;
    int socket_ = -1;
};

void write_stderr(std::string_view line) {
    std::string text = std::string(line) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

int fail(std::string_view text) {
    write_stderr(fmt::format("tavorin-web-host: {}", text));
    return 1;
}

std::expected<void, std::error_code> write_stdout_frame(std::string_view payload) {
    return bridge::write_frame(STDOUT_FILENO, payload, {.order = ByteOrder::Native, .socket = false});
}

std::optional<int> connect_loopback(std::uint16_t port, milliseconds limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (result != 0 && errno == EINPROGRESS) {
        pollfd entry{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&entry, 1, static_cast<int>(limit.count())) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            result = 0;
        }
    }
    if (result != 0) {
        ::close(fd);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The token goes only to a server of this user: a stale port may be anyone's now. The kernel is asked
// about this connection's far end alone; one still in the agent's queue may be known only once the
// agent has taken it.
bool agent_is_mine(int fd, const Timing& timing) {
    peer::UserCheck users;
    auto deadline = Clock::now() + timing.connect_attempt;
    while (true) {
        if (auto uid = users.server_uid_of(fd)) {
            return *uid == ::getuid();
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(timing.owner_poll);
    }
}

std::optional<std::filesystem::path> own_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::nullopt;
    }
    return path;
}

[[noreturn]] void launch_mode(const std::filesystem::path& bridge_file, const Timing& timing) {
    bool launched = false;
    if (auto probe = connect_agent(bridge_file, timing.probe, timing); !probe) {
        if (auto self = own_executable()) {
            Launch launch = launch_agent(*self);
            launched = launch.launched;
            if (launch.report) {
                write_stderr(*launch.report);
            }
        }
    }
    std::string reply = json::compact(Json{{"launched", launched}, {"ok", true}});
    if (auto written = write_stdout_frame(reply); !written) {
        std::_Exit(fail(written.error().message()));
    }
    std::_Exit(0);
}

// The mode, once chosen: a browser that closes its end right after a launch request still gets its agent.
class ModeChoice {
  public:
    enum Mode { Undecided, Launch, Relay };
    void set(Mode mode) {
        {
            std::lock_guard lock(mutex_);
            mode_ = mode;
        }
        chosen_.notify_all();
    }
    Mode wait() {
        std::unique_lock lock(mutex_);
        chosen_.wait(lock, [this] { return mode_ != Undecided; });
        return mode_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable chosen_;
    Mode mode_ = Undecided;
};
ModeChoice mode_choice;

bool is_pipe(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

// The browser has closed its end or broken the framing: in relay mode that ends the host.
void browser_gone() {
    if (mode_choice.wait() == ModeChoice::Launch) {
        return;
    }
    std::_Exit(0);
}

// A begun payload read whole into `payload`: its head, the `held` bytes waiting in `pipe`, the rest
// from the browser. False when the browser has gone.
bool read_whole(const bridge::FrameStart& start, std::string& payload, int pipe = -1, std::size_t held = 0) {
    bool whole = true;
    // GCC 12 may hand the operation the capacity instead of the length asked for: only the length counts.
    payload.resize_and_overwrite(start.length, [&](char* data, std::size_t) {
        std::memcpy(data, start.head.data(), start.head.size());
        char* rest = data + start.head.size();
        whole = (held == 0 || bridge::read_exact(pipe, rest, held)) &&
                bridge::read_exact(STDIN_FILENO, rest + held, start.length - start.head.size() - held);
        return std::size_t{start.length};
    });
    return whole;
}

// The rest of a large browser frame reaches the agent without a copy through this process: it moves
// from standard input into a private pipe until the frame is whole (nothing of a frame goes out before
// it is), and from there into the socket.
class FramePipe {
  public:
    enum class Taken { Whole, Full, Ended };

    FramePipe() {
        int fds[2];
        if (!is_pipe(STDIN_FILENO) || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            return;
        }
        read_end_ = fds[0];
        write_end_ = fds[1];
        ::fcntl(write_end_, F_SETPIPE_SZ, 1 << 20);
        int size = ::fcntl(write_end_, F_GETPIPE_SZ);
        capacity_ = size > 0 ? static_cast<std::size_t>(size) : 0;
    }
    ~FramePipe() {
        for (int fd : {read_end_, write_end_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    FramePipe(const FramePipe&) = delete;
    FramePipe& operator=(const FramePipe&) = delete;

    // A slot of the pipe holds a page at most, and the rest may begin and end inside one.
    bool fits(std::size_t rest) const {
        static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return rest + 2 * page <= capacity_;
    }
    int read_end() const { return read_end_; }

    // Moves `count` bytes of standard input into the pipe; `held` counts those moved. Full: the
    // browser wrote in pieces too small for the pipe's slots, and the rest is still to be read.
    Taken take(std::size_t count, std::size_t& held) {
        held = 0;
        while (held < count) {
            ssize_t moved =
                ::splice(STDIN_FILENO, nullptr, write_end_, nullptr, count - held, SPLICE_F_NONBLOCK);
            if (moved > 0) {
                held += static_cast<std::size_t>(moved);
                continue;
            }
            if (moved < 0 && errno == EINTR) {
                continue;
            }
            if (moved == 0 || errno != EAGAIN) {
                return Taken::Ended;
            }
            pollfd room{write_end_, POLLOUT, 0};
            if (::poll(&room, 1, 0) != 1) {
                return Taken::Full;
            }
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, -1) < 0 && errno != EINTR) {
                return Taken::Ended;
            }
        }
        return Taken::Whole;
    }

  private:
    int read_end_ = -1;
    int write_end_ = -1;
    std::size_t capacity_ = 0;
};

// Once linked, a large frame goes out on a thread of its own while the reader takes the next one
// from the browser into the other pipe: the browser's writes then never wait for the agent's socket.
// Every other frame the reader sends itself once those before it are out, without waking anyone.
class AgentSender {
  public:
    AgentSender(int socket, milliseconds limit) : socket_(socket), limit_(limit) {}

    // Relays a begun frame whose rest is still on standard input. False when the browser has gone.
    bool relay_large(const bridge::FrameStart& start) {
        std::size_t rest = start.length - start.head.size();
        FramePipe* pipe = free_pipe();
        std::size_t held = 0;
        auto taken = pipe->fits(rest) && start_thread() ? pipe->take(rest, held) : FramePipe::Taken::Full;
        if (taken == FramePipe::Taken::Ended) {
            return false;
        }
        if (taken == FramePipe::Taken::Full) {
            std::string payload;
            if (!read_whole(start, payload, pipe->read_end(), held)) {
                return false;
            }
            send_now(payload);
            return true;
        }
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({start.length, std::string(start.head), rest, pipe});
        }
        changed_.notify_all();
        return true;
    }
    // Waits until the queued frames are out, then sends this one.
    void send_now(std::string_view payload) {
        wait_until_sent();
        if (!send_to_agent(socket_, payload, limit_)) {
            relay_over();
        }
    }
    void wait_until_sent() {
        if (!started_) {
            return;
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.empty() && !sending_; });
    }

  private:
    struct Spliced {
        std::uint32_t length;
        std::string head;
        std::size_t rest;  // in the pipe
        FramePipe* pipe;
    };

    // A pipe neither sent from nor waiting its turn.
    FramePipe* free_pipe() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() + (sending_ ? 1 : 0) < 2; });
        FramePipe* busy = sending_ ? sending_ : !queue_.empty() ? queue_.front().pipe : nullptr;
        auto& pipe = pipes_[0] && busy == &*pipes_[0] ? pipes_[1] : pipes_[0];
        if (!pipe) {
            pipe.emplace();  // made for the first large frame that needs it
        }
        return &*pipe;
    }
    bool start_thread() {
        if (!started_) {
            try {
                // Never joined: the process ends with _Exit.
                std::thread([this] { run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
                return false;  // the reader sends every frame itself
            }
        }
        return true;
    }
    void run() {
        while (true) {
            Spliced frame;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty(); });
                frame = std::move(queue_.front());
                queue_.pop_front();
                sending_ = frame.pipe;
            }
            // One whole frame within the limit, as for any other.
            bridge::WriteOptions options{
                .order = ByteOrder::Little, .deadline = Clock::now() + limit_, .watched = STDIN_FILENO};
            if (!bridge::write_frame_start(socket_, frame.length, frame.head, options) ||
                !bridge::splice_frame_rest(frame.pipe->read_end(), socket_, frame.rest, options)) {
                relay_over();
            }
            {
                std::lock_guard lock(mutex_);
                sending_ = nullptr;
            }
            changed_.notify_all();
        }
    }

    const int socket_;
    const milliseconds limit_;
    std::optional<FramePipe> pipes_[2];
    bool started_ = false;  // the reader's alone
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Spliced> queue_;
    FramePipe* sending_ = nullptr;
};

// The browser's frames, read from the start so a slow agent never blocks the browser. Once the agent
// is linked each frame goes out as it was read, its payload unchanged.
void stdin_reader(Outbox& outbox, milliseconds agent_write) {
    bridge::FrameReader browser(STDIN_FILENO);
    std::optional<AgentSender> sender;
    while (true) {
        auto start = browser.begin({.order = ByteOrder::Native});
        if (!start) {
            if (sender) {
                sender->wait_until_sent();
            }
            return browser_gone();
        }
        if (!sender) {
            if (auto socket = outbox.socket()) {
                sender.emplace(*socket, agent_write);
            }
        }
        if (sender) {
            if (start->whole()) {
                sender->send_now(start->head);
            } else if (!sender->relay_large(*start)) {
                sender->wait_until_sent();
                return browser_gone();
            }
            continue;
        }
        std::string large;
        if (!start->whole() && !read_whole(*start, large)) {
            return browser_gone();
        }
        std::string_view frame = start->whole() ? start->head : std::string_view(large);
        // An agent that cannot take a whole frame ends the relay: the stream may be out of step.
        if (auto socket = outbox.keep(frame); socket && !send_to_agent(*socket, frame, agent_write)) {
            relay_over();
        }
    }
}

int relay(const std::filesystem::path& bridge_file, Outbox& outbox, const Timing& timing) {
    const auto give_up = Clock::now() + timing.connect_wait;
    std::optional<AgentLink> link;
    std::optional<bridge::FrameReader> agent;
    std::string reply;
    while (true) {
        auto left = std::chrono::duration_cast<milliseconds>(give_up - Clock::now());
        auto found = connect_agent(bridge_file, std::max(left, milliseconds(0)), timing);
        if (!found) {
            return fail(bridge::BridgeError::not_connected().display());
        }
        link.emplace(std::move(*found));
        int fd = link->fd();
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string hello = json::compact(Json{{"op", "hello"}, {"token", link->file().token}});
        auto hello_deadline = Clock::now() + timing.hello_reply;
        if (auto written =
                bridge::write_frame(fd, hello, {.order = ByteOrder::Little, .deadline = hello_deadline});
            !written) {
            return fail(written.error().message());
        }
        // One reader for the whole stream: the agent's first request may come in the hello reply's
        // segment.
        agent.emplace(fd);
        auto read = agent->read({.order = ByteOrder::Little, .deadline = Clock::now() + timing.hello_reply});
        if (read) {
            reply = std::move(*read);
            break;
        }
        // An agent whose room for hellos was full closed the connection unread: another try, while the
        // wait for the agent lasts.
        if (read.error() != bridge::FrameErrc::end_of_stream ||
            Clock::now() + timing.retry_pause >= give_up) {
            return fail(read.error().message());
        }
        agent.reset();
        link.reset();
        std::this_thread::sleep_for(timing.retry_pause);
    }
    int fd = link->fd();
    auto parsed = json::parse_strict(reply);
    if (!parsed) {
        return fail(parsed.error().description());
    }
    const Json* ok = parsed->is_object() ? json::member(*parsed, "ok") : nullptr;
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
        return fail(bridge::BridgeError::rejected("agent refused the connection").display());
    }
    if (auto written = write_stdout_frame(R"({"op":"linked"})"); !written) {
        return fail(written.error().message());
    }
    if (!outbox.link(fd, timing.agent_write)) {
        relay_over();
    }
    while (true) {
        auto frame = agent->read({.order = ByteOrder::Little});
        if (!frame) {
            return fail(frame.error().message());
        }
        if (auto written = write_stdout_frame(*frame); !written) {
            return fail(written.error().message());
        }
    }
}

}  // namespace

AgentLink::~AgentLink() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

AgentLink::AgentLink(AgentLink&& other) noexcept : file_(std::move(other.file_)), fd_(other.fd_) {
    other.fd_ = -1;
}

Timing timing_from_environment() {
    Timing timing;
    const char* text = std::getenv("TAVORIN_WEB_HOST_TIMING");
    if (!text) {
        return timing;
    }
    Json overrides = json::parse_or_null(text);
    if (!overrides.is_object()) {
        return timing;
    }
    auto take = [&overrides](std::string_view key, milliseconds& value) {
        const Json* member = json::member(overrides, key);
        if (member && member->is_number_unsigned()) {
            auto wanted = member->get<std::uint64_t>();
            value = wanted > static_cast<std::uint64_t>(max_wait.count()) ? max_wait : milliseconds(wanted);
        }
    };
    take("firstMessageMs", timing.first_message);
    take("probeMs", timing.probe);
    take("connectWaitMs", timing.connect_wait);
    take("connectAttemptMs", timing.connect_attempt);
    take("retryPauseMs", timing.retry_pause);
    take("helloReplyMs", timing.hello_reply);
    take("agentWriteMs", timing.agent_write);
    return timing;
}

std::optional<AgentLink> connect_agent(const std::filesystem::path& bridge_file, milliseconds wait,
                                       const Timing& timing) {
    auto deadline = Clock::now() + wait;
    while (true) {
        if (auto file = bridge::read_bridge_file(bridge_file)) {
            if (auto fd = connect_loopback(file->port, timing.connect_attempt)) {
                AgentLink link(std::move(*file), *fd);
                if (agent_is_mine(link.fd(), timing)) {
                    return link;
                }
            }
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(timing.retry_pause);
    }
}

std::filesystem::path agent_path_beside(const std::filesystem::path& host_exe) {
    return host_exe.parent_path() / "tavorin-agent";
}

Launch launch_agent(const std::filesystem::path& host_exe) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(host_exe, error);
    if (error) {
        return {};
    }
    auto agent = agent_path_beside(resolved);
    struct stat info {};
    if (::stat(agent.c_str(), &info) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    std::string program = agent.string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    bool launched = spawned == 0;
    return {launched,
            fmt::format("tavorin-web-host: agent {} ({})", launched ? "launched" : "not launched", program)};
}

int run() {
    // A closed peer must give an error to report, not end the program behind the exit codes' back.
    ::signal(SIGPIPE, SIG_IGN);
    Timing timing = timing_from_environment();
    auto bridge_file = bridge::server::bridge_file_path();
    if (!bridge_file) {
        return fail("no config directory");
    }
    // The browser's pipes hold 64 KiB; a frame of a mebibyte would cost sixteen hand-overs each way.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        if (is_pipe(fd)) {
            ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
        }
    }
    static Outbox outbox;
    try {
        // Never joined: it ends the process when the browser closes standard input.
        std::thread(stdin_reader, std::ref(outbox), timing.agent_write).detach();
    } catch (const std::system_error& error) {
        return fail(error.code().message());
    }
    if (auto first = outbox.first(timing.first_message)) {
        Json message = json::parse_or_null(*first);
        if (message.is_object()) {
            auto op = message.find("op");
            if (op != message.end() && op->is_string() && op->get_ref<const std::string&>() == "launch") {
                mode_choice.set(ModeChoice::Launch);
                launch_mode(*bridge_file, timing);
            }
        }
    }
    mode_choice.set(ModeChoice::Relay);
    return relay(*bridge_file, outbox, timing);
}

}  // namespace tavorin::host
