/*
 * Joins the agent to its desktop through one lazily made backend and one bridge adapter, both
 * function-local statics shared by the whole process. desktop() combines the two into the value an
 * insertion works with, and application_name and open_url use the desktop library directly. The
 * window functions look their windows up by label on each call and keep no pointer to them.
 * Callers must expect a null backend, since making one can fail and is tried again later.
 */
#include "app/agent/platform.h"

#include <memory>
#include <mutex>

#include "app/main/shortcuts.h"
#include "core/base/log.h"
#include "desktop/input.h"
#include "desktop/linux/linux_backend.h"
#include "desktop/tables.h"
#include "web-bridge/server.h"

namespace tavorin::platform {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::platform";

// Asks whatever bridge runs at the moment of each call.
class ServerBridge final : public desktop::BrowserBridge {
  public:
    // The answer holds only for this moment. The other methods look the bridge up again, so a
    // caller still has to handle a not-connected error after a true here.
    bool is_connected() override {
        auto server = bridge::server::bridge();
        return server && server->is_connected();
    }
    std::expected<desktop::TakeInsert, desktop::BridgeError> insert_take(const WriteKey& key,
                                                                         std::string_view markdown,
                                                                         std::string_view page) override {
        return with([&](bridge::BridgeServer& s) {
            return s.insert_take(key, std::string(markdown), std::string(page));
        });
    }
    std::expected<desktop::TakeInsert, desktop::BridgeError> insert_take_with_context(
        const WriteKey& key, std::string_view markdown, const desktop::BrowserCaret& expected, int before,
        int after, std::string_view page) override {
        return with([&](bridge::BridgeServer& s) {
            return s.insert_take_with_context(key, std::string(markdown), expected, counted(before),
                                              counted(after), std::string(page));
        });
    }
    std::expected<desktop::FocusFill, desktop::BridgeError> fill_focused(const WriteKey& key,
                                                                         std::string_view text,
                                                                         std::optional<std::string_view> html,
                                                                         std::string_view page) override {
        // An absent html stays absent instead of becoming an empty string, so the server can tell
        // the two apart.
        return with([&](bridge::BridgeServer& s) {
            return s.fill_focused(key, std::string(text),
                                  html ? std::optional<std::string>(*html) : std::nullopt, std::string(page));
        });
    }
    std::expected<std::optional<desktop::BrowserCaret>, desktop::BridgeError> caret_context(
        int before, int after) override {
        return with(
            [&](bridge::BridgeServer& s) { return s.caret_context(counted(before), counted(after)); });
    }
    std::expected<std::optional<std::string>, desktop::BridgeError> page_url() override {
        return with([](bridge::BridgeServer& s) { return s.page_url(); });
    }
    std::expected<std::optional<std::string>, desktop::BridgeError> selection() override {
        return with([](bridge::BridgeServer& s) { return s.selection(); });
    }

  private:
    // A plain conversion would wrap a negative count to a huge one: -1 would become
    // 18446744073709551615. Here it becomes 0, and 12 stays 12.
    static std::uint64_t counted(int n) { return n > 0 ? static_cast<std::uint64_t>(n) : 0; }

    // The return type is that of the passed call, which must be a std::expected able to take a
    // BridgeError, or the not-connected return does not compile.
    template <typename F>
    static auto with(F&& call) -> decltype(call(std::declval<bridge::BridgeServer&>())) {
        auto server = bridge::server::bridge();
        if (!server) {
            return std::unexpected(desktop::BridgeError::not_connected());
        }
        return call(*server);
    }
};

}  // namespace

// Nothing is made here. The clock is kept by reference and must outlive the slot.
BackendSlot::BackendSlot(Factory make, std::chrono::milliseconds retry_after, desktop::Clock& clock)
    : make_(std::move(make)), retry_after_(retry_after), clock_(clock) {}

// The mutex stays held while the factory runs, so threads that arrive together wait for one
// backend instead of making two. The slot keeps ownership, and a backend once made is not
// replaced, so the pointer stays valid as long as the slot.
desktop::Backend* BackendSlot::get() {
    std::lock_guard lock(mutex_);
    if (made_) {
        return made_.get();
    }
    // A first use that failed for a passing reason (no descriptor left, the display restarting) must
    // not leave the agent without its desktop until restart.
    if (failed_at_ && clock_.now() - *failed_at_ < retry_after_) {
        // With a back-off of 1000 ms, a call 400 ms after a failure returns null without trying;
        // one at exactly 1000 ms tries again, as the comparison is strict.
        return nullptr;
    }
    made_ = make_();
    if (!made_) {
        // Read after the attempt, so a slow failure does not use up its own back-off. Each new
        // failure restarts the wait, which also limits how often the warning is logged.
        failed_at_ = clock_.now();
        log::warn(kTarget, "no desktop backend (no X display)");
    }
    return made_.get();
}

desktop::Backend* backend() {
    static BackendSlot slot([] { return desktop::make_linux_backend(); }, Timing{}.backend_retry);
    return slot.get();
}

desktop::BrowserBridge& browser_bridge() {
    static ServerBridge adapter;
    return adapter;
}

std::optional<desktop::Desktop> desktop() {
    desktop::Backend* made = backend();
    if (!made) {
        return std::nullopt;
    }
    // The bridge pointer is set even while no bridge runs; the route learns of that from the
    // adapter's errors, not from a null pointer.
    return desktop::Desktop{
        .backend = *made, .bridge = &browser_bridge(), .options = {.shortcut_keys = main::shortcut_keys()}};
}

void show_widget(shell::App& app) {
    if (shell::Window* window = app.window("widget")) {
        window->show_no_activate();
    }
}

void set_widget_focusable(shell::App& app, bool focusable) {
    if (shell::Window* window = app.window("widget")) {
        window->set_focusable(focusable);
    }
}

std::expected<void, std::string> style_overlay_windows(shell::App& app) {
    // Checked before anything is styled, so a failure leaves the live window untouched as well.
    shell::Window* widget = app.window("widget");
    if (!widget) {
        return std::unexpected("no widget window");
    }
    widget->set_overlay();
    widget->set_closable(false);
    if (shell::Window* live = app.window("live")) {
        live->set_ignore_cursor_events(true);
        live->set_overlay();
        live->set_closable(false);
    }
    return {};
}

std::optional<std::string> application_name(const std::optional<desktop::FrontProcess>& window,
                                            std::string_view exe) {
    // The class counts only if the window's process runs this very exe. Otherwise an empty class
    // is passed, so that another application's window cannot give its name to this one.
    std::string_view wm_class = window && window->exe == exe ? std::string_view(window->wm_class) : "";
    return desktop::application_name(wm_class, exe, desktop::application_dirs());
}

bool open_url(std::string_view url) {
    desktop::Backend* made = backend();
    return made && desktop::open_url(*made, url);
}

}  // namespace tavorin::platform
