#pragma once
// A scripted desktop: a clock that moves only when waited on, a clipboard whose reads, restore and
// changes are set by the test, and a focused control whose text grows when the paste arrives.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/backend.h"
#include "desktop/tables.h"
#include "support/write_keys.h"

namespace tavorin::test {

using namespace std::chrono_literals;

class FakeClock final : public desktop::Clock {
  public:
    desktop::Instant now() override { return now_; }
    void sleep_for(desktop::Duration duration) override { now_ += duration; }
    void advance_to(desktop::Instant at) { now_ = std::max(now_, at); }
    desktop::Duration elapsed() const { return now_ - start_; }

  private:
    desktop::Instant start_ = desktop::Instant() + std::chrono::hours(1);
    desktop::Instant now_ = start_;
};

// What the focused control does once the paste arrives.
struct FakeControl {
    desktop::FocusedTarget::Kind kind = desktop::FocusedTarget::Kind::Text;
    bool caret_text = true;            // can read the text before the caret
    bool length_readable = true;       // reports a length
    std::string before;                // text before the caret before the paste
    std::string shown;                 // what shows up after the paste (the control's own form)
    std::int64_t growth = 0;           // length change once it arrived
    desktop::Duration arrives = 0ms;   // after the Ctrl+V
    std::uint32_t owner_pid = 0;       // 0: the front process
    std::optional<std::string> after;  // text after the caret; none: the control reads no context
};

class FakeBackend final : public desktop::Backend {
  public:
    explicit FakeBackend(FakeClock& clock) : clock_(clock) {}

    // Script.
    std::optional<desktop::FrontProcess> front = desktop::FrontProcess{42, "gedit"};
    // In front from the moment the modifiers are up: the Alt+Tab the held Alt was part of.
    std::optional<desktop::FrontProcess> front_once_released;
    // In front from the Ctrl+V on, and the one that reads the clipboard: the focus moving at the last
    // instant.
    std::optional<desktop::FrontProcess> front_at_chord;
    const desktop::AppTables* app_tables = &desktop::linux_tables();
    desktop::LengthUnit unit = desktop::LengthUnit::CodePoint;
    desktop::Duration modifiers_until = 0ms;  // modifiers held until this much time passed
    std::vector<desktop::KeyName> down;       // keys held until `down_until` passed
    desktop::Duration down_until = 0ms;
    bool clipboard_available = true;
    std::optional<desktop::Duration> read_after_chord;  // the target reads this long after Ctrl+V
    bool manager_reads_at_once = false;                 // a clipboard manager reads the new content at once
    bool changed_by_other = false;                      // somebody took the clipboard before the restore
    FakeControl control;
    desktop::Selection selection;
    std::optional<std::string> copied;  // what copy_selection finds
    bool set_text_ok = true;
    desktop::ScreenSize screen{1280, 800};
    std::function<void()> on_focus_read;  // runs as the focused field is read

    // Record.
    std::vector<std::string> events;
    std::optional<desktop::Instant> chord_at;
    std::vector<std::pair<int, int>> clicks;
    std::vector<std::string> launched;
    std::optional<std::string> guarded_text;
    std::optional<std::string> guarded_html;
    std::vector<desktop::Duration> copy_timeouts;

    const desktop::AppTables& tables() const override { return *app_tables; }
    desktop::LengthUnit length_unit() const override { return unit; }
    std::optional<desktop::FrontProcess> front_process() override {
        return front_once_released && !modifiers_held() ? front_once_released : front;
    }
    bool modifiers_held() override { return clock_.elapsed() < modifiers_until; }
    bool keys_held(std::span<const desktop::KeyName> keys) override;
    void send_chord(const WriteKey& key, desktop::Chord chord, desktop::Duration gap) override;
    desktop::ScreenSize screen_size() override { return screen; }
    void click(int x, int y, desktop::Duration hold) override;
    std::unique_ptr<desktop::GuardedClipboard> set_guarded(std::string_view text,
                                                           std::optional<std::string_view> html) override;
    bool set_text(std::string_view text, std::optional<std::string_view> html) override;
    std::optional<std::string> copy_selection(desktop::Duration timeout, desktop::Instant asked) override;
    desktop::FocusedTarget focused_target(std::uint32_t pid) override;
    desktop::Selection selected_text(std::uint32_t pid) override;
    std::optional<std::string> describe_front_window(const desktop::DumpLimits&) override {
        return std::nullopt;
    }
    bool launch_uri(std::string_view uri) override;

    FakeClock& clock() { return clock_; }
    bool arrived() const;

  private:
    FakeClock& clock_;
};

}  // namespace tavorin::test
