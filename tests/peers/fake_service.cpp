/*
 * Answers HTTP requests on loopback with scripted replies and keeps a copy of each request for the
 * test to inspect. A server thread hands a request to State::answer, which names the operation,
 * records the request, checks token and user agent, and asks route for a reply; the constructor's
 * handler then lets hold delay it before filling the response. Test threads set up replies and
 * read the record through the FakeService methods, so both sides share the maps and lists in State
 * under one mutex. Stopping must first wake the held replies, then stop the server, then join its
 * thread.
 */
#include "peers/fake_service.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

#include "core/base/text.h"
#include "core/service/api.h"

namespace tavorin::test {
namespace {

// Lowers both sides because HTTP header names are case-insensitive: "authorization" and
// "Authorization" name the same header.
bool same_name(std::string_view a, std::string_view b) {
    return text::ascii_lower(a) == text::ascii_lower(b);
}

}  // namespace

// Returns at the first match, so later headers of the same name are not seen here. An absent
// header and one with an empty value both give an empty string; has_header tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return same_name(h.first, name); });
}

json::Json RecordedRequest::json() const {
    return json::parse_or_null(body);
}

FakeReply FakeReply::json(const json::Json& value, int status) {
    return FakeReply{.status = status, .body = json::compact(value)};
}
FakeReply FakeReply::text(std::string body, int status, std::string content_type) {
    return FakeReply{.status = status, .body = std::move(body), .content_type = std::move(content_type)};
}
// The body is cleared explicitly because a default FakeReply carries "{}". The request handler
// skips set_content for an empty body, so no content type goes out either.
FakeReply FakeReply::empty(int status) {
    return FakeReply{.status = status, .body = ""};
}
FakeReply FakeReply::malformed(int status) {
    return FakeReply{.status = status, .body = R"({"report":{"id":"r1","notes":[{"id")"};
}
FakeReply FakeReply::stalled() {
    return FakeReply{.stall = true};
}

// What the server threads and the test's threads share. The mutex guards the members below it;
// expected_token and port are set before the server thread starts and are read without a lock
// afterwards.
struct FakeService::State {
    std::string expected_token;
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable released;
    bool stopping = false;
    std::map<std::string, Handler, std::less<>> handlers;
    // Queued replies per operation. A queue that has been used up stays in the map, which is why
    // route checks for an empty queue as well as for a missing one.
    std::map<std::string, std::deque<FakeReply>, std::less<>> once;
    std::vector<std::pair<std::pair<std::string, std::string>, Handler>> path_handlers;
    std::vector<RecordedRequest> requests;

    // Waits for the delay or a stall; both end when the service stops.
    void hold(const FakeReply& reply) {
        // Waiting on the condition variable gives the mutex up, so other requests are still
        // recorded and answered meanwhile. The predicate covers spurious wakeups and a stop that
        // came before the wait began, in which case hold returns at once.
        std::unique_lock lock(mutex);
        if (reply.stall) {
            released.wait(lock, [&] { return stopping; });
        } else if (reply.delay.count() > 0) {
            released.wait_for(lock, reply.delay, [&] { return stopping; });
        }
    }

    // Looks for a queued reply first, then the operation's handler. An operation with neither
    // gives nullopt, which answer turns into 404; it does not fall through to the path handlers.
    std::optional<FakeReply> route(const RecordedRequest& request) {
        std::unique_lock lock(mutex);
        if (!request.operation.empty()) {
            if (auto it = once.find(request.operation); it != once.end() && !it->second.empty()) {
                // Taken and removed under one lock, so two concurrent calls cannot get the same
                // queued reply.
                FakeReply reply = std::move(it->second.front());
                it->second.pop_front();
                return reply;
            }
            auto it = handlers.find(request.operation);
            if (it == handlers.end()) {
                return std::nullopt;
            }
            // The handler is copied and the lock dropped before the call. The mutex is not
            // recursive, so a handler that calls on() or requests() would deadlock otherwise, and
            // the copy stays valid if on() replaces the entry during the call.
            Handler handler = it->second;
            lock.unlock();
            return handler(request);
        }
        // The first registered match wins, so a longer prefix has to be registered before a
        // shorter one that covers it: after "/files", a handler for "/files/a" would not be
        // reached. The path compared still includes the query.
        for (const auto& [key, handler] : path_handlers) {
            if (key.first == request.method && request.path.starts_with(key.second)) {
                Handler copy = handler;
                lock.unlock();
                return copy(request);
            }
        }
        return std::nullopt;
    }

    FakeReply answer(RecordedRequest& request) {
        const std::string prefix = "/api/";
        // The query is cut off for naming the operation only: a POST to "/api/getReport?x=1"
        // becomes "getReport", while request.path keeps the query. Without a '?', find gives npos
        // and substr takes the whole path.
        std::string path = request.path.substr(0, request.path.find('?'));
        // Other methods below /api/ are not operations: a GET of "/api/x" skips both checks and
        // goes to the path handlers.
        bool is_operation = request.method == "POST" && path.starts_with(prefix);
        if (is_operation) {
            request.operation = path == transcription_path ? "transcription" : path.substr(prefix.size());
        }
        {
            // Recorded before the checks, so requests rejected with 401 or 400 also appear in
            // requests() and count().
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        if (is_operation) {
            // The sign-in's code exchange is the one operation made before there is a token.
            bool without_token = request.operation == "exchangeDesktopAuthCode";
            if (!without_token && request.header("Authorization") != "Bearer " + expected_token) {
                return FakeReply::json({{"message", "invalid token"}}, 401);
            }
            if (request.header("User-Agent") != api::user_agent) {
                return FakeReply::json({{"message", "unknown client"}}, 400);
            }
        }
        auto reply = route(request);
        return reply ? std::move(*reply) : FakeReply::empty(404);
    }
};

FakeService::FakeService(std::string expected_token) : state_(std::make_unique<State>()) {
    state_->expected_token = std::move(expected_token);
    // One request per connection: a kept-alive connection would hold stop() for the keep-alive time.
    state_->server.set_keep_alive_max_count(1);
    // Runs on the server's threads and reaches the state through this, which is why stop() has to
    // join before the state goes away.
    auto handle = [this](const httplib::Request& in, httplib::Response& out) {
        RecordedRequest request;
        request.method = in.method;
        request.path = in.target;
        for (const auto& [key, value] : in.headers) {
            request.headers.emplace_back(key, value);
        }
        request.body = in.body;
        FakeReply reply = state_->answer(request);
        state_->hold(reply);
        out.status = reply.status;
        if (!reply.body.empty()) {
            out.set_content(reply.body, reply.content_type.c_str());
        }
    };
    const std::string any = ".*";
    state_->server.Get(any, handle);
    state_->server.Post(any, handle);
    state_->server.Put(any, handle);
    state_->server.Patch(any, handle);
    state_->server.Delete(any, handle);
    state_->server.Options(any, handle);
    // Binding happens before the thread starts, so the port is known to the test and a failure can
    // be thrown from the constructor.
    state_->port = state_->server.bind_to_any_port("127.0.0.1");
    if (state_->port <= 0) {
        throw std::runtime_error("fake service: no loopback port");
    }
    state_->thread = std::thread([this] { state_->server.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the loop would never end.
    while (!state_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeService::~FakeService() {
    stop();
}

// May be called more than once: after the first call the thread is no longer joinable, so the
// destructor's call has nothing left to join.
void FakeService::stop() {
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex so that a handler between testing the predicate and going to sleep
        // cannot miss the notification. It also has to precede the join, because the server
        // finishes its running handlers before the listening thread ends, and a stalled one would
        // block it forever.
        state_->stopping = true;
    }
    state_->released.notify_all();
    state_->server.stop();
    if (state_->thread.joinable()) {
        state_->thread.join();
    }
}

std::uint16_t FakeService::port() const {
    return static_cast<std::uint16_t>(state_->port);
}
std::string FakeService::origin() const {
    return "http://127.0.0.1:" + std::to_string(state_->port);
}
std::string FakeService::base_url() const {
    return origin() + "/api";
}
std::string FakeService::transcription_url() const {
    return origin() + std::string(transcription_path);
}

void FakeService::on(std::string operation, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handlers[std::move(operation)] = std::move(handler);
}

void FakeService::script(std::string operation, FakeReply reply) {
    // Stored as an ordinary handler, so script() and on() replace each other for the same
    // operation. The reply is captured by value and copied for each call.
    on(std::move(operation), [reply](const RecordedRequest&) { return reply; });
}

void FakeService::script_once(std::string operation, FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->once[std::move(operation)].push_back(std::move(reply));
}

void FakeService::on_path(std::string method, std::string path_prefix, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->path_handlers.push_back({{std::move(method), std::move(path_prefix)}, std::move(handler)});
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<RecordedRequest> FakeService::requests_for(std::string_view operation) const {
    std::vector<RecordedRequest> out;
    // requests() returns a copy made under the lock, so moving elements out of it leaves the
    // record untouched.
    for (auto& request : requests()) {
        if (request.operation == operation) {
            out.push_back(std::move(request));
        }
    }
    return out;
}

RecordedRequest FakeService::last(std::string_view operation) const {
    auto matching = requests_for(operation);
    if (matching.empty()) {
        return {};
    }
    return std::move(matching.back());
}

std::size_t FakeService::count(std::string_view operation) const {
    return requests_for(operation).size();
}

void FakeService::clear_requests() {
    // Only the record is emptied; handlers and queued replies stay in force.
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

}  // namespace tavorin::test
