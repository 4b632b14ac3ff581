// The doctor's unfinished work with the real agent: a recording the service refused is on disk, private,
// with its mode and owner, the moment its card offers « Réessayer »; a kill or the session's end leave
// it there, and the next start offers it again.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app/support/dictating_agent.h"
#include "core/base/base64.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/ledger.h"
#include "peers/fake_generation.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "peers/fake_transcription.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;

namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

class KeptWork : public ::testing::Test {
  protected:
    void SetUp() override {
        test::sign_in_to(service_);
        settings_.set_settings({{"consultationLanguage", "fr"}});
        settings_.set_prompts(Json::array({test::FakeSettings::prompt("tpl-consult", "Consultation")}));
        auto state = config::path()->parent_path() / "state.json";
        std::ofstream(state) << R"({"autostart":false,"mode":"tpl-consult","welcome":true})";
        dir_ = ledger::default_dir().value();
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void start_agent() {
        log_start_ = test::agent_log().size();
        agent_ = std::make_unique<test::DictatingAgent>(test::write_take("kept.wav", 1.0), &service_);
        ASSERT_TRUE(agent_->ready()) << test::agent_log();
        ASSERT_TRUE(logged("mode tpl-consult", 30s)) << test::agent_log();
    }
    bool logged(std::string_view needle, std::chrono::milliseconds limit) {
        return test::eventually(
            [&] { return test::agent_log().find(needle, log_start_) != std::string::npos; }, limit);
    }
    std::vector<ledger::Item> items() { return ledger::Store(dir_, {}).load().items; }

    test::FakeService service_;
    test::FakeReports store_{service_};
    test::FakeGeneration generation_{service_, store_};
    test::FakeSettings settings_{service_};
    test::XSession x_;
    std::unique_ptr<test::DictatingAgent> agent_;
    std::filesystem::path dir_;
    std::size_t log_start_ = 0;
};

}  // namespace

// The recording the service refused, then the agent killed outright or ended by the session: its file
// is there, whole, with its mode and owner, and the next start offers it again.
TEST_F(KeptWork, ARefusedRecordingOutlivesAKillAndTheSessionsEnd) {
    struct Case {
        std::string_view name;
        int signal;
    };
    for (const Case& c : {Case{"kill -9", SIGKILL}, Case{"SIGTERM", SIGTERM}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        test::answer_transcription(service_, {.status = 500});
        ASSERT_NO_FATAL_FAILURE(start_agent());
        std::size_t heard_before = service_.count("transcription");
        test::press_dictation_shortcut(x_.display());
        ASSERT_TRUE(logged("/kept.wav", 20s)) << test::agent_log();
        std::this_thread::sleep_for(1500ms);
        test::press_dictation_shortcut(x_.display());
        ASSERT_TRUE(test::eventually([&] { return service_.count("transcription") > heard_before; }, 30s))
            << test::agent_log();
        ASSERT_TRUE(logged("recording kept on disk", 30s)) << test::agent_log();
        std::string heard =
            base64::decode(service_.last("transcription").json()["audioBase64"].get<std::string>())
                .value_or("");

        ASSERT_EQ(::kill(agent_->pid(), c.signal), 0);
        ASSERT_TRUE(agent_->wait_exit(30s).has_value()) << test::agent_log();

        EXPECT_EQ(mode_of(dir_), 0700u);
        std::vector<ledger::Item> kept = items();
        ASSERT_EQ(kept.size(), 1u) << test::agent_log();
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
        }
        const ledger::Item& item = kept.front();
        EXPECT_EQ(item.record["kind"], "recording");
        EXPECT_EQ(item.record["mode"]["id"], "tpl-consult");
        EXPECT_EQ(item.record["mode"]["template"]["name"], "Consultation");
        ASSERT_TRUE(item.record["owner"]["consultation"].is_string()) << item.record.dump();
        EXPECT_EQ(item.record["reportId"], item.record["owner"]["consultation"]);
        EXPECT_TRUE(item.record["owner"]["account"].is_string()) << item.record.dump();
        EXPECT_EQ(item.audio, heard) << "the same samples as the service heard";
        if (c.signal == SIGTERM) {
            EXPECT_TRUE(logged("session end: 1 item(s) of unfinished work kept on disk", 1s))
                << test::agent_log();
        }

        // The next start offers it again, with its file where it was until it is sent.
        test::answer_transcription(service_, {.text = "Le patient va bien."});
        ASSERT_NO_FATAL_FAILURE(start_agent());
        EXPECT_TRUE(logged("unfinished work from an earlier run offered again: recording " + item.id, 30s))
            << test::agent_log();
        EXPECT_EQ(items(), kept);
        ASSERT_EQ(::kill(agent_->pid(), SIGTERM), 0);
        ASSERT_TRUE(agent_->wait_exit(30s).has_value()) << test::agent_log();
        EXPECT_EQ(items(), kept) << "still there after an end with the card shown";
        agent_.reset();
    }
}
