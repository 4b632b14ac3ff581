// The doctor's unfinished work with the real agent: a recording the service refused is on disk, private,
// with its mode and owner, the moment its card offers « Réessayer »; a kill or the session's end leave
// it there, and the next start offers it again.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/support/template_agent.h"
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

class KeptWork : public test::TemplateAgentTest {
  protected:
    void SetUp() override {
        TemplateAgentTest::SetUp();
        dir_ = ledger::default_dir().value();
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void start_agent() { TemplateAgentTest::start_agent(1.0, "kept.wav"); }
    std::vector<ledger::Item> items() { return ledger::Store(dir_, {}).load().items; }

    std::filesystem::path dir_;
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
        EXPECT_TRUE(logged("unfinished work offered again: recording " + item.id, 30s))
            << test::agent_log();
        EXPECT_EQ(items(), kept);
        ASSERT_EQ(::kill(agent_->pid(), SIGTERM), 0);
        ASSERT_TRUE(agent_->wait_exit(30s).has_value()) << test::agent_log();
        EXPECT_EQ(items(), kept) << "still there after an end with the card shown";
        agent_.reset();
    }
}

namespace {

// An X server of the test's own, so that it can go away under the agent alone.
class OwnDisplay {
  public:
    OwnDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten",
                     "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        ::close(fds[0]);
        if (!number.empty()) {
            name_ = ":" + number;
        }
    }
    ~OwnDisplay() { end(); }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    const std::string& name() const { return name_; }
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

}  // namespace

// The X display goes away while a dictation is transcribed: the agent runs the session's end instead of
// GDK's immediate exit, waits for the dictation's report and says what it leaves.
TEST_F(KeptWork, TheLossOfTheDisplayRunsTheSessionsEnd) {
    OwnDisplay own;
    ASSERT_FALSE(own.name().empty());
    Display* display = nullptr;
    ASSERT_TRUE(
        test::eventually([&] { return (display = XOpenDisplay(own.name().c_str())) != nullptr; }, 10s));
    std::string shared_display = std::getenv("DISPLAY");
    ::setenv("DISPLAY", own.name().c_str(), 1);
    generation_.after_process({{{"status", "completed"}, {"content", "**Examen** : le patient va bien."}}});
    test::HeldTranscription held(service_);
    start_agent();
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    ASSERT_FALSE(HasFatalFailure());

    test::press_dictation_shortcut(display);
    ASSERT_TRUE(logged("/kept.wav", 20s)) << test::agent_log();
    std::this_thread::sleep_for(1500ms);
    test::press_dictation_shortcut(display);
    ASSERT_TRUE(test::eventually([&] { return service_.count("transcription") == 1; }, 30s))
        << test::agent_log();
    XCloseDisplay(display);

    own.end();
    ASSERT_TRUE(logged("display lost: the X display is gone", 20s)) << test::agent_log();
    EXPECT_FALSE(agent_->wait_exit(0ms).has_value()) << "the agent ended during the dictation";
    held.release();
    EXPECT_EQ(agent_->wait_exit(60s), 0) << test::agent_log();
    EXPECT_EQ(service_.count("processReport"), 1u) << "the report was written before the end";
    EXPECT_TRUE(logged("display lost: the agent ends", 1s)) << test::agent_log();
    EXPECT_TRUE(items().empty()) << "nothing left: the dictation was written";
}
