#include "app/support/agent_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "app/start.h"

namespace tavorin::test {

AgentHarness::AgentHarness(std::function<void(shell::Context&)> adjust, bool updater) {
    assets_.add("/widget.html", "<!doctype html><meta charset=utf-8><p>widget</p>");
    shell::Builder builder;
    if (updater) {
        builder.updater();
    }
    main::manage_states(builder, std::nullopt);
    shell::Context context =
        test_context(assets_, {{.label = "widget", .page = "widget.html", .width = 300, .height = 100}},
                     "ch.tavorin.test.harness");
    if (adjust) {
        adjust(context);
    }
    auto built = builder.build(std::move(context), {"test"});
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    if (built) {
        app_ = std::move(std::get<shell::Started>(*built).app);
    }
}

AgentHarness::~AgentHarness() = default;

bool AgentHarness::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return app_ && app_->run_until(done, timeout);
}

std::expected<std::unique_ptr<shell::App>, std::string> build_flow_app(
    const TestAssets& assets, const std::filesystem::path& insertions, std::string_view name,
    const std::function<std::vector<shell::WindowConfig>(shell::Builder&)>& prepare) {
    setenv("NO_AT_BRIDGE", "1", 1);
    shell::Builder builder;
    main::manage_states(builder, insertions);
    std::vector<shell::WindowConfig> windows =
        prepare ? prepare(builder) : std::vector<shell::WindowConfig>{};
    auto built =
        builder.build(test_context(assets, std::move(windows),
                                   "ch.tavorin.test." + std::string(name) + std::to_string(getpid())),
                      {"test"});
    if (!built) {
        return std::unexpected(std::move(built.error()));
    }
    return std::move(std::get<shell::Started>(*built).app);
}

}  // namespace tavorin::test
