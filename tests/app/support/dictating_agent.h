#pragma once
// The real agent program signed in to a fake service, with test audio in place of the microphone, and
// what a test needs around it: its log, its insertion log, the dictation shortcut pressed through XTest.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/running_agent.h"
#include "desktop/support/test_app.h"
#include "peers/fake_service.h"

// Tests include gtest before this header: Xlib's macros would break it.
#include <X11/Xlib.h>

namespace tavorin::test {

using namespace std::chrono_literals;

// config.json of the desktop session's settings folder, signed in to the service, and the set-up window
// shown at an earlier start.
void sign_in_to(const FakeService& service);

// A WAV of `seconds` of a tone at 16 kHz, written into the session's home; its path.
std::filesystem::path write_take(std::string_view name, double seconds);

class DictatingAgent {
  public:
    // Starts tavorin-agent with TAVORIN_AGENT_TEST_AUDIO set to `audio` and waits until its set-up has
    // registered the shortcuts: seen by `service` when given (the set-up then asks for the settings).
    explicit DictatingAgent(const std::filesystem::path& audio, const FakeService* service = nullptr);
    DictatingAgent(const DictatingAgent&) = delete;
    DictatingAgent& operator=(const DictatingAgent&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return agent_->pid(); }
    std::optional<int> wait_exit(std::chrono::milliseconds limit) { return agent_->wait_exit(limit); }

  private:
    std::unique_ptr<RunningAgent> agent_;
    bool ready_ = false;
};

// The lines of insertions.jsonl.
std::vector<std::string> insertion_lines();
// Waits until insertions.jsonl has more than `count` lines; the last one, or none.
std::optional<std::string> wait_insertion(std::size_t count, std::chrono::milliseconds limit = 90s);

// The test application in front, titled `name`, writing what it holds to a file of the home named
// after it; and that file's content.
std::unique_ptr<TestApp> focused_app(XSession& x, std::string name, std::vector<std::string> args = {});
std::string app_text(std::string_view name);
// The same under a Chromium name, so that the agent takes it for the browser.
std::unique_ptr<TestApp> browser_app(XSession& x, std::string name);

// Ctrl+Alt+D through XTest, as the user's keyboard would send it; the same with another letter.
void press_dictation_shortcut(Display* display);
void press_ctrl_alt(Display* display, KeySym letter);
// A take of a streamed mode: Ctrl+Alt+D, `length` once the take has asked `service` for its live
// session, and Ctrl+Alt+D again. False when the take never started.
bool dictate_take(Display* display, const FakeService& service, std::chrono::milliseconds length);

}  // namespace tavorin::test
