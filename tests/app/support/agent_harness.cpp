/*
 * Builds real shell applications inside the test process, with the agent's managed states
 * registered. The three ways in share one order: turn the accessibility bridge off, fill a
 * Builder, build it with a test context, then pass the result through started_app, which reduces
 * it to an owned App or an error text. They differ in the windows, the application id and the
 * commands they set up.
 */
#include "app/support/agent_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <variant>

#include "app/main/start.h"

namespace tavorin::test {

namespace {

// The App the build started; one whose id another process holds only forwarded its command line.
std::expected<std::unique_ptr<shell::App>, std::string> started_app(
    std::expected<std::variant<shell::Started, shell::Forwarded>, std::string> built) {
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    // The result was taken by value, so the App can be moved out of the variant to the caller, who
    // then owns it.
    if (auto* started = std::get_if<shell::Started>(&*built)) {
        return std::move(started->app);
    }
    return std::unexpected("another instance holds the application id");
}

// As the agent runs: GTK's own accessibility bridge in this process would share libatspi's bus
// connection with the reader of the focused field, which libdbus does not survive.
void without_accessibility_bridge() {
    // This changes the environment of the whole process and stays set afterwards. It has to come
    // before the build, as the bridge looks at the variable when GTK starts.
    setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace

AgentHarness::AgentHarness(std::function<void(shell::Context&)> adjust, bool updater) {
    assets_.add("/widget.html", "<!doctype html><meta charset=utf-8><p>widget</p>");
    without_accessibility_bridge();
    shell::Builder builder;
    if (updater) {
        builder.updater();
    }
    main::manage_states(builder, std::nullopt);
    // The id is fixed, so if another process already holds it the build is only forwarded and the
    // harness has no App.
    shell::Context context =
        test_context(assets_, {{.label = "widget", .page = "widget.html", .width = 300, .height = 100}},
                     "ch.tavorin.test.harness");
    if (adjust) {
        adjust(context);
    }
    auto built = started_app(builder.build(std::move(context), {"test"}));
    // A constructor cannot use gtest's ASSERT macros, which return a value-less result early; the
    // failure is recorded here and app_ stays null, which a test sees through started().
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    if (built) {
        app_ = std::move(*built);
    }
}

AgentHarness::~AgentHarness() = default;

bool AgentHarness::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // Without an App this returns false at once, without waiting for the time-out.
    return app_ && app_->run_until(done, timeout);
}

std::expected<std::unique_ptr<shell::App>, std::string> build_flow_app(
    const TestAssets& assets, const std::filesystem::path& insertions, std::string_view name,
    const std::function<std::vector<shell::WindowConfig>(shell::Builder&)>& prepare) {
    without_accessibility_bridge();
    shell::Builder builder;
    main::manage_states(builder, insertions);
    // Runs before the build because it may still add to the builder, and the windows it returns go
    // into the context below.
    std::vector<shell::WindowConfig> windows =
        prepare ? prepare(builder) : std::vector<shell::WindowConfig>{};
    // The process id in the application id lets several test processes use the same name at once
    // without one being forwarded to another.
    auto built =
        builder.build(test_context(assets, std::move(windows),
                                   "ch.tavorin.test." + std::string(name) + std::to_string(getpid())),
                      {"test"});
    return started_app(std::move(built));
}

std::expected<std::unique_ptr<shell::App>, std::string> build_page_app(
    const TestAssets& assets, std::vector<shell::WindowConfig> windows, const std::string& identifier,
    PageCommands commands, const std::function<void(shell::Builder&)>& adjust) {
    without_accessibility_bridge();
    shell::Builder builder;
    main::manage_states(builder, std::nullopt);
    builder.commands([commands = std::move(commands)](shell::App& app, const shell::Call& call,
                                                      const shell::Reply& reply) {
        // The page's commands come first and a true result stops there, so a page can replace one
        // of the agent's commands and the call is not handled twice. Unlike `adjust`, `commands`
        // is called without a check for empty.
        return commands(app, call, reply) || main::invoke_handler(app, call, reply);
    });
    if (adjust) {
        adjust(builder);
    }
    return started_app(builder.build(test_context(assets, std::move(windows), identifier), {"test"}));
}

}  // namespace tavorin::test
