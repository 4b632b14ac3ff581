/*
 * Answers each GET on the server's own thread from the pages the test has set, and logs it for the
 * test to query from its thread. Both threads touch pages_ and hits_, so every access to them
 * takes mutex_.
 */
#include "loopback_server.h"

#include <algorithm>

namespace tavorin::test {

LoopbackServer::LoopbackServer() {
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        // A request for /a?x=1 is logged as "/a?1": the name is dropped and further parameters are
        // left out.
        hits_.push_back(request.path + (request.params.empty() ? "" : "?" + request.params.begin()->second));
        auto found = pages_.find(request.path);
        if (found != pages_.end()) {
            response.set_content(found->second, "text/html");
        } else {
            // An unknown path still gets an answer, an empty one, and has been logged above.
            response.set_content("", "text/plain");
        }
    });
    int port = server_.bind_to_any_port("127.0.0.1");
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    serving_ = std::thread([this] { server_.listen_after_bind(); });
}

LoopbackServer::~LoopbackServer() {
    server_.stop();
    if (serving_.joinable()) {
        // The thread uses members that are destroyed after this body, so it has to end first.
        serving_.join();
    }
}

void LoopbackServer::page(std::string path, std::string html) {
    std::lock_guard lock(mutex_);
    pages_[std::move(path)] = std::move(html);
}

std::vector<std::string> LoopbackServer::hits() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

bool LoopbackServer::hit(std::string_view request) const {
    std::lock_guard lock(mutex_);
    return std::find(hits_.begin(), hits_.end(), request) != hits_.end();
}

long LoopbackServer::count(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    return std::count_if(hits_.begin(), hits_.end(),
                         [&](const std::string& hit) { return hit.starts_with(prefix); });
}

std::string LoopbackServer::seen() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& hit : hits_) {
        all += hit + " ";
    }
    return all;
}

}  // namespace tavorin::test
