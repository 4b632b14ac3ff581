/*
 * Live dictation that records nothing: a take is refused as soon as it is asked for, and the calls
 * around it return at once, leaving the session and the agent's state as they were.
 */
#include "app/live.h"

#include "app/agent.h"

namespace tavorin::live {

// Without a clock of the caller's, time comes from the steady clock, which a change of the system
// time can't move backwards.
LiveSession::LiveSession(Timing timing_, std::function<Instant()> clock)
    : timing(std::move(timing_)),
      now(clock ? std::move(clock)
                : std::function<Instant()>([] { return std::chrono::steady_clock::now(); })) {}

std::expected<void, std::string> start_take(const shell::AppHandle&) {
    return std::unexpected(std::string("Micro indisponible"));
}
void end_take(const shell::AppHandle&, Instant) {}
void cancel_take(const shell::AppHandle&) {}
void connect_in_background(const shell::AppHandle&) {}
void push_audio(const std::shared_ptr<LiveSession>&, std::uint64_t, std::string) {}
void run_session(const shell::AppHandle&) {}
// The receiver is taken by value, so it ends with this call.
void event_loop(const shell::AppHandle&, channel::Receiver<LiveEvent>, std::shared_ptr<LiveSession>,
                std::uint64_t) {}
std::string display_text(const LiveSession&) {
    return {};
}
// What stands before the caret is not looked at: « foie » after « le » comes back as « foie »,
// with no space in front.
std::string join_chunk(std::string_view, std::string_view, std::string_view chunk) {
    return std::string(chunk);
}
void set_live_text(const shell::AppHandle&, std::string) {}
void clear_live_text(const shell::AppHandle&) {}
void finish_take(const shell::AppHandle&, recorder::RecorderHandle, std::uint64_t) {}
void save_take(const shell::AppHandle&, std::optional<std::string>, std::uint64_t, std::string_view) {}
json::Json format_request(const FormatRequest&) {
    return json::Json::object();
}

}  // namespace tavorin::live
