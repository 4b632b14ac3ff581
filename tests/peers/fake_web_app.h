#pragma once
// The web app's desktop sign-in for the tests: its /desktop-login page on a loopback server of its own,
// which, once "the user has signed in", sends the browser on to the agent's loopback callback with a
// one-time code; and the service's exchangeDesktopAuthCode on a FakeService, which trades that code and
// the PKCE verifier (checked against the page's challenge) for a session. A small browser follows the
// page and its redirect, reading every reply whole off the socket.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peers/fake_service.h"

namespace tavorin::test {

class FakeWebApp {
  public:
    // Where the signed-in user's browser goes next.
    enum class Then {
        Callback,    // the agent's callback with the code and the page's state
        WrongState,  // the callback with the code and another state
        NoCode,      // the callback with the state only
        Stay,        // nowhere: the user leaves the page open (the deep link may follow)
    };

    struct Visit {
        std::string challenge;
        std::string state;
        std::optional<std::uint16_t> port;
    };

    static constexpr std::string_view email = "dr.muster@praxis.example";

    explicit FakeWebApp(FakeService& service);
    ~FakeWebApp();
    FakeWebApp(const FakeWebApp&) = delete;
    FakeWebApp& operator=(const FakeWebApp&) = delete;

    std::string origin() const;  // http://127.0.0.1:PORT, the webAppUrl setting
    void then(Then next);
    std::optional<Visit> last_visit() const;
    std::size_t visits() const;
    std::string code() const;   // the one-time code it hands out
    std::string token() const;  // the session the exchange answers
    // The deep link the web app would open instead of the loopback callback.
    std::string deep_link() const;
    std::size_t exchanges() const;  // successful ones
    // What is wrong with the session this sign-in stored in the settings file: the file 0600, the
    // service chosen, the account, and the token present only in its protected form. Empty when all
    // of it holds.
    std::string session_problems(const std::filesystem::path& settings) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// One HTTP reply as it came off the socket.
struct RawReply {
    std::string bytes;
    int status = 0;
    std::string location;  // the Location header, empty when absent
    std::string body;
};

// GET of an http://127.0.0.1:PORT/... address over a socket of its own, the reply read to its end.
RawReply raw_get(const std::string& url);

// As a browser opening the address: the page, then each redirect, at most five.
std::vector<RawReply> browse(const std::string& url);

// Whether something accepts connections on 127.0.0.1 at the port.
bool loopback_port_open(std::uint16_t port);

// A client that sends `first` at once, then a byte every `gap` and never its blank line; the reply
// read to its end (at most 20 s) and how long it took to come.
struct Trickled {
    std::string reply;
    std::chrono::milliseconds took{0};
};
Trickled trickle_request(std::uint16_t port, std::string_view first, std::chrono::milliseconds gap);

}  // namespace tavorin::test
