/*
 * Two handlers do the work: the login page on the fake's own server notes the challenge and state
 * of a visit and answers with a redirect or a page, and the exchange on the given service checks a
 * code and verifier against that visit. They run on server threads and share one State behind a
 * mutex, so an exchange needs an earlier visit and the latest visit decides which verifier fits.
 * The free functions at the end are plain socket clients that read until the peer closes, and
 * browse follows redirects by calling raw_get in turn.
 */
#include "peers/fake_web_app.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/base/json.h"
#include "core/service/auth.h"
#include "core/storage/files.h"
#include "core/storage/protect.h"

namespace tavorin::test {
namespace {

// Walks the pairs between the & signs and returns the first value for the key as it stands,
// without percent-decoding. For "challenge=abc&port=4000" and the key "port", the first pair ends
// at 13, the next starts at 14, and "4000" comes back. A key present with nothing after its =
// gives an empty string, an absent key gives nullopt.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    std::size_t at = 0;
    while (at <= query.size()) {
        std::size_t end = query.find('&', at);
        std::string_view pair =
            query.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // The character after the key must be the equals sign, so "state" does not match
        // "statement=1". The size test comes first because it keeps the index within the pair.
        if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=') {
            return std::string(pair.substr(key.size() + 1));
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// A socket connected to 127.0.0.1 at the port, with a receive limit; -1 when nothing listens.
int connect_loopback(std::uint16_t port, std::chrono::seconds receive_limit) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit holds for each single recv, not for the reply as a whole.
    timeval limit{static_cast<time_t>(receive_limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The loop ends on an orderly close (0) as well as on an error or an expired receive limit (-1),
// so the caller gets the bytes that came so far and cannot tell these cases apart.
std::string read_to_end(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

// The mutex guards next, visit, visits, code_used and exchanges, which the handlers and the test's
// thread both touch. The code and token are not changed after construction, and the port is set
// before the server thread starts, so these are read without the lock.
struct FakeWebApp::State {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    Then next = Then::Callback;
    std::optional<Visit> visit;
    std::size_t visits = 0;
    std::string code = "one-time-code-7c1e";
    // The fake service takes it as the bearer of the calls that follow the sign-in.
    std::string token = std::string(FakeService::token);
    bool code_used = false;
    std::size_t exchanges = 0;
};

FakeWebApp::FakeWebApp(FakeService& service) : state_(std::make_shared<State>()) {
    // The first handler is stored inside the server that State owns, so a shared_ptr in it would
    // form a cycle and State would never be freed. The weak one also lets the service's handler
    // notice that the web app is gone.
    std::weak_ptr<State> weak = state_;
    // One request per connection: the server closes after its reply, which is what the reading
    // clients wait for.
    state_->server.set_keep_alive_max_count(1);
    state_->server.Get("/desktop-login", [weak](const httplib::Request& in, httplib::Response& out) {
        auto state = weak.lock();
        if (!state) {
            return;
        }
        // Without a question mark, find gives npos and adding 1 wraps to 0, so the whole target is
        // searched and yields no key. The min keeps the start within the string.
        std::string query = in.target.substr(std::min(in.target.size(), in.target.find('?') + 1));
        Visit visit{query_value(query, "challenge").value_or(""), query_value(query, "state").value_or(""),
                    std::nullopt};
        if (auto port = query_value(query, "port")) {
            visit.port = static_cast<std::uint16_t>(std::stoul(*port));
        }
        std::lock_guard lock(state->mutex);
        state->visit = visit;
        ++state->visits;
        std::string callback =
            visit.port ? "http://127.0.0.1:" + std::to_string(*visit.port) + "/callback" : "";
        switch (state->next) {
            case Then::Callback:
                callback += "?code=" + state->code + "&state=" + visit.state;
                break;
            case Then::WrongState:
                callback += "?code=" + state->code + "&state=" + std::string(43, 'A');
                break;
            case Then::NoCode:
                callback += "?state=" + visit.state;
                break;
            case Then::Stay:
                callback.clear();
                break;
        }
        // Without a port the switch may still have appended a query, leaving "?code=..." with no
        // address in front. Testing the port as well keeps that from going out as a redirect.
        if (callback.empty() || !visit.port) {
            out.set_content("<!doctype html><p>Connectez-vous à Tavorin.</p>", "text/html; charset=utf-8");
            return;
        }
        out.status = 302;
        out.set_header("Location", callback);
    });
    service.on("exchangeDesktopAuthCode", [weak](const RecordedRequest& request) {
        auto state = weak.lock();
        if (!state) {
            return FakeReply::empty(500);
        }
        json::Json body = request.json();
        std::lock_guard lock(state->mutex);
        // The order matters: the visit is tested before its challenge is read. A code sent before
        // a page visit is refused, as is a verifier that belongs to an earlier visit.
        bool known = body.is_object() && body.value("code", "") == state->code && !state->code_used &&
                     state->visit &&
                     auth::SignIn::challenge(body.value("codeVerifier", "")) == state->visit->challenge;
        if (!known) {
            return FakeReply::json({{"message", "code inconnu"}}, 401);
        }
        // The code is spent only by a successful exchange; a wrong verifier leaves it usable. As
        // nothing resets the flag, the count of exchanges cannot pass 1.
        state->code_used = true;
        ++state->exchanges;
        return FakeReply::json({{"token", state->token}, {"email", std::string(email)}});
    });
    state_->port = state_->server.bind_to_any_port("127.0.0.1");
    if (state_->port <= 0) {
        throw std::runtime_error("fake web app: no loopback port");
    }
    // The thread holds its own shared_ptr, so State lives until the listening loop has returned.
    state_->thread = std::thread([state = state_] { state->server.listen_after_bind(); });
    // Once the constructor returns the server is running, so stop() in the destructor has a loop
    // to end.
    while (!state_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Stopping makes listen_after_bind return; joining first would wait forever.
FakeWebApp::~FakeWebApp() {
    state_->server.stop();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

std::string FakeWebApp::origin() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

void FakeWebApp::then(Then next) {
    std::lock_guard lock(state_->mutex);
    state_->next = next;
}

std::optional<FakeWebApp::Visit> FakeWebApp::last_visit() const {
    std::lock_guard lock(state_->mutex);
    return state_->visit;
}

std::size_t FakeWebApp::visits() const {
    std::lock_guard lock(state_->mutex);
    return state_->visits;
}

std::string FakeWebApp::code() const {
    return state_->code;
}

std::string FakeWebApp::token() const {
    return state_->token;
}

// Uses the state of the latest visit; before a visit the link ends in an empty state.
std::string FakeWebApp::deep_link() const {
    std::lock_guard lock(state_->mutex);
    return "tavorin-agent://auth/callback?code=" + state_->code +
           "&state=" + (state_->visit ? state_->visit->state : std::string());
}

std::size_t FakeWebApp::exchanges() const {
    std::lock_guard lock(state_->mutex);
    return state_->exchanges;
}

// Collects every failed check instead of stopping at the first, so one message shows the whole
// picture.
std::string FakeWebApp::session_problems(const std::filesystem::path& settings) const {
    std::string problems;
    struct stat info {};
    if (::stat(settings.c_str(), &info) != 0 || (info.st_mode & 0777) != 0600) {
        problems += "the file is not 0600; ";
    }
    std::string text = files::read(settings).value_or("");
    json::Json stored = json::parse_or_null(text);
    if (json::string_or(stored, "transcriber") != "tavorin") {
        problems += "transcriber is not tavorin; ";
    }
    if (json::string_or(stored, "account") != email) {
        problems += "account is not the signed-in address; ";
    }
    // Searches the raw text rather than one key, so a token written under another name is found
    // too.
    if (text.find(token()) != std::string::npos) {
        problems += "the token is stored in the clear; ";
    }
    if (protect::unprotect(json::string_or(stored, "apiToken")) != token()) {
        problems += "apiToken does not open to the session's token; ";
    }
    return problems;
}

RawReply raw_get(const std::string& url) {
    RawReply reply;
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) {
        return reply;
    }
    std::string rest = url.substr(prefix.size());
    std::size_t slash = rest.find('/');
    auto port = static_cast<std::uint16_t>(std::stoul(rest.substr(0, slash)));
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    int fd = connect_loopback(port, std::chrono::seconds(30));
    if (fd < 0) {
        return reply;
    }
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUser-Agent: Mozilla/5.0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    reply.bytes = read_to_end(fd);
    ::close(fd);
    std::size_t head_end = reply.bytes.find("\r\n\r\n");
    std::string head = reply.bytes.substr(0, head_end);
    reply.body = head_end == std::string::npos ? "" : reply.bytes.substr(head_end + 4);
    if (head.starts_with("HTTP/1.")) {
        // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
        reply.status = std::stoi(head.substr(9, 3));
    }
    for (std::string_view name : {"\r\nLocation: ", "\r\nlocation: "}) {
        if (std::size_t at = head.find(name); at != std::string::npos) {
            std::size_t start = at + name.size();
            // When Location is the last header, no line end follows it in head; find then gives
            // npos and substr stops at the end of the string.
            reply.location = head.substr(start, head.find("\r\n", start) - start);
        }
    }
    return reply;
}

std::vector<RawReply> browse(const std::string& url) {
    std::vector<RawReply> replies;
    std::string next = url;
    for (int hop = 0; hop < 6 && !next.empty(); ++hop) {
        replies.push_back(raw_get(next));
        const RawReply& last = replies.back();
        // A redirect without a Location leaves next empty and ends the loop, as does the status 0
        // of a failed request.
        next = last.status >= 300 && last.status < 400 ? last.location : "";
    }
    return replies;
}

bool loopback_port_open(std::uint16_t port) {
    int fd = connect_loopback(port, std::chrono::seconds(1));
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

Trickled trickle_request(std::uint16_t port, std::string_view first, std::chrono::milliseconds gap) {
    Trickled result;
    int fd = connect_loopback(port, std::chrono::seconds(20));
    if (fd < 0) {
        return result;
    }
    (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    std::atomic<bool> answered{false};
    std::thread trickle([&] {
        // A peer that has closed makes send fail, which ends the loop too; MSG_NOSIGNAL turns the
        // signal that would kill the process into that failure.
        while (!answered && ::send(fd, "h", 1, MSG_NOSIGNAL) == 1) {
            std::this_thread::sleep_for(gap);
        }
    });
    auto sent = std::chrono::steady_clock::now();
    result.reply = read_to_end(fd);
    result.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    // The thread must be told and joined before the socket is closed, or it could send on a
    // descriptor number already given to something else. The join may wait for one more gap.
    answered = true;
    trickle.join();
    ::close(fd);
    return result;
}

}  // namespace tavorin::test
