#pragma once
// The real agent signed in to the fake service, in the template mode « Consultation » remembered from an
// earlier run: the fixture of the tests that dictate a template with the agent the doctor meets.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "app/support/dictating_agent.h"
#include "core/storage/config.h"
#include "peers/fake_generation.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "support/eventually.h"

namespace tavorin::test {

class TemplateAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sign_in_to(service_);
        settings_.set_settings({{"consultationLanguage", "fr"}});
        settings_.set_prompts(json::Json::array({FakeSettings::prompt("tpl-consult", "Consultation")}));
        // The template mode remembered from an earlier run; the welcome was shown then.
        auto state = config::path()->parent_path() / "state.json";
        std::ofstream(state) << R"({"autostart":false,"mode":"tpl-consult","welcome":true})";
    }

    // The agent started with `audio_seconds` of test audio in the file `take`, its shortcuts registered,
    // and the template mode applied from the service's templates: a press before that would start a live
    // take instead.
    void start_agent(double audio_seconds, std::string_view take = "take.wav") {
        log_start_ = agent_log().size();
        agent_ = std::make_unique<DictatingAgent>(write_take(take, audio_seconds), &service_);
        ASSERT_TRUE(agent_->ready()) << agent_log();
        ASSERT_TRUE(logged("mode tpl-consult", 30s)) << agent_log();
    }
    // A line of this test's agent (the log is the session's, shared by the tests before).
    bool logged(std::string_view needle, std::chrono::milliseconds limit) {
        return eventually([&] { return agent_log().find(needle, log_start_) != std::string::npos; }, limit);
    }

    FakeService service_;
    FakeReports store_{service_};
    FakeGeneration generation_{service_, store_};
    FakeSettings settings_{service_};
    XSession x_;
    std::unique_ptr<DictatingAgent> agent_;
    std::size_t log_start_ = 0;
};

}  // namespace tavorin::test
