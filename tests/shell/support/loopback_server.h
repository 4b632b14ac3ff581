#pragma once
// A web server of another origin on 127.0.0.1: serves the pages a test gives it and records every
// request ("/path" or "/path?value" with the first parameter's value), so that foreign content can
// report what it could and could not do.
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavorin::test {

class LoopbackServer {
  public:
    LoopbackServer();  // listening on a free port until destroyed
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void page(std::string path, std::string html);
    std::string origin() const { return origin_; }  // http://127.0.0.1:PORT
    std::vector<std::string> hits() const;
    bool hit(std::string_view request) const;
    long count(std::string_view prefix) const;
    std::string seen() const;  // every hit, for a failure message

  private:
    httplib::Server server_;
    std::thread serving_;
    std::string origin_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::vector<std::string> hits_;
};

}  // namespace tavorin::test
