#include "app/support/agent_harness.h"

#include <gtest/gtest.h>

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

}  // namespace tavorin::test
