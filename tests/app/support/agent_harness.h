#pragma once
// A real shell application in the test process with the agent's managed states and a plain widget
// page, for the modules that reach the agent through its handle (sign-in, updates). The rest of the
// set-up sequence does not run.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/support/test_assets.h"

namespace tavorin::test {

class AgentHarness {
  public:
    // `adjust` changes the context before the build (the updater settings, say); `updater` installs
    // the shell's updater service.
    explicit AgentHarness(std::function<void(shell::Context&)> adjust = {}, bool updater = false);
    ~AgentHarness();
    AgentHarness(const AgentHarness&) = delete;
    AgentHarness& operator=(const AgentHarness&) = delete;

    bool started() const { return app_ != nullptr; }
    shell::App& app() { return *app_; }
    shell::AppHandle handle() { return app_->handle(); }
    // Runs the UI loop until `done` holds; false when the time-out came first.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

  private:
    TestAssets assets_;
    std::unique_ptr<shell::App> app_;
};

// The agent's managed states in a real shell App as the dictation flow runs in it: each insertion
// recorded in `insertions`, and, as the agent runs, no accessibility bridge of GTK's own (it would share
// libatspi with the reader of the pastes' targets). `name` and the process make its id. No window
// unless `prepare` returns some; it adds to the build what a test needs (a page, its commands).
std::expected<std::unique_ptr<shell::App>, std::string> build_flow_app(
    const TestAssets& assets, const std::filesystem::path& insertions, std::string_view name,
    const std::function<std::vector<shell::WindowConfig>(shell::Builder&)>& prepare = {});

// A test page's own commands: true when the call was one of them, answered.
using PageCommands = std::function<bool(shell::App&, const shell::Call&, const shell::Reply&)>;

// The agent's managed states in a real shell App that opens `windows`: a call goes to the test page's
// `commands` first, then to the agent's command table. `adjust` adds what else a test needs to the
// build (file dialogs, the menu's events).
std::expected<std::unique_ptr<shell::App>, std::string> build_page_app(
    const TestAssets& assets, std::vector<shell::WindowConfig> windows, const std::string& identifier,
    PageCommands commands, const std::function<void(shell::Builder&)>& adjust = {});

}  // namespace tavorin::test
