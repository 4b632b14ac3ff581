#pragma once
// The desktop sign-in through the user's browser (an authorization code with a PKCE proof): the
// sign-in page opened with a challenge and a state, the code handed back to a short-lived loopback
// listener or by deep link, the exchange for the session, and the sign-out.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/storage/config.h"
#include "shell/app.h"

namespace tavorin::login {

inline constexpr std::string_view log_target = "tavorin_agent::login";

struct Timing {
    std::chrono::milliseconds listener_life{600000};
    std::chrono::milliseconds accept_poll{150};
    // One deadline for the whole of a request, however slowly its bytes come.
    std::chrono::milliseconds request_deadline{5000};
    std::chrono::milliseconds exchange_limit{30000};
    std::chrono::milliseconds done_shown{2500};
    // Other users' connections refused by the listener: at most one log line this often.
    std::chrono::milliseconds refusal_log{60000};
};

// What a sign-in runs with. The program uses the defaults; tests shrink the durations and stand in
// for the browser.
struct Options {
    Timing timing;
    std::function<bool(std::string_view url)> open_url;  // platform::open_url when empty
};

// Replaces any pending sign-in with a new one and opens the sign-in page. Any thread.
void start(const shell::AppHandle& app, const Options& options = {});
// A callback address from the deep link or the loopback listener. Any thread.
void handle_callback(const shell::AppHandle& app, const std::string& url, const Options& options = {});
// Forgets the session, the templates and the exams, and ends the account's work (end_account_work); a
// pending sign-in stays. Any thread.
void sign_out(const shell::AppHandle& app);
// The end of the work of the account `leaving` names (its stored settings): its consultations closed,
// their unsaved changes sent with its own token or kept for it; the card and the held failures, the
// chosen report and the takes' page registry dropped. Nothing of it is written with another account.
// Any thread.
void end_account_work(const shell::AppHandle& app, const config::AgentConfig& leaving);

// The loopback listener's replies and its reading of one request.
namespace loopback {

inline constexpr std::size_t kChunk = 2048;
inline constexpr std::size_t kMaxRequest = 16383;

std::string_view success_reply();    // 368 bytes: the page that says the sign-in was received
std::string_view expired_reply();    // a callback that does not carry the pending sign-in's state
std::string_view not_found_reply();  // 64 bytes

// Reads from a connected socket until the blank line, more than kMaxRequest bytes, the peer's end or
// the deadline; the bytes as UTF-8, invalid sequences replaced.
std::string read_request(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace loopback

}  // namespace tavorin::login
