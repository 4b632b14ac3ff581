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

#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "app/support/agent_windows.h"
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

// An item file as an earlier run wrote it: the record's line, then `audio_bytes` of audio, a hole on
// disk.
void write_item(const std::filesystem::path& path, Json record, std::uint64_t audio_bytes) {
    record["audioBytes"] = audio_bytes;
    std::string head = json::compact(record) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + audio_bytes)), 0);
    ::close(fd);
}

// A write lease on a file: another process's open of it waits until it is let go, or until the system's
// lease-break time has run out (45 s unless the machine says otherwise).
class HeldOpen {
  public:
    explicit HeldOpen(const std::filesystem::path& path) {
        // The lease's holder is told of an open with SIGIO: a handler, unlike SIG_IGN, is not handed
        // to the agent this test starts.
        struct sigaction told {};
        told.sa_handler = [](int) {};
        told.sa_flags = SA_RESTART;
        ::sigaction(SIGIO, &told, nullptr);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        held_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
        why_ = held_ ? "" : std::strerror(errno);
    }
    ~HeldOpen() { release(); }
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;

    bool held() const { return held_; }
    const std::string& why() const { return why_; }
    void release() {
        if (fd_ >= 0) {
            (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);  // closed next, which lets it go anyway
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_ = -1;
    bool held_ = false;
    std::string why_;
};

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
        EXPECT_TRUE(logged("unfinished work offered again: recording " + item.id, 30s)) << test::agent_log();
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

// An earlier run left a large recording: the start does not wait for the folder. With the folder's read
// held (its files under leases, so the agent's opens of them wait), the widget shows, drawn, before
// anything is offered; once the read goes on, the recording comes back on its card.
TEST_F(KeptWork, ALargeRecordingLeftByAnEarlierRunNeverKeepsTheWidgetFromShowing) {
    ASSERT_TRUE(files::ensure_private_dir(dir_));
    const Json owner = {{"account", nullptr}, {"consultation", nullptr}, {"label", ""}};
    // Listed first, another account's: a second lease, so that the read is held twice the break time.
    const auto first = dir_ / "000000000000000-elsewhere.item";
    ASSERT_NO_FATAL_FAILURE(write_item(first,
                                       {{"kind", "text"},
                                        {"text", "Compte rendu d'un autre compte"},
                                        {"owner", {{"account", "autre-compte"}, {"consultation", nullptr}}}},
                                       0));
    const std::string id = ledger::new_item_id();
    ASSERT_NO_FATAL_FAILURE(write_item(
        dir_ / (id + ".item"),
        {{"kind", "recording"},
         {"reportId", "rapport-garde"},
         {"take", {{"id", "prise-garde"}, {"createdAt", ""}, {"startedAt", ""}, {"durationMs", 8000}}},
         {"storagePath", nullptr},
         {"recordMs", 8000},
         {"mode",
          {{"id", "tpl-consult"},
           {"kind", "template"},
           {"template", {{"id", "tpl-consult"}, {"name", "Consultation"}, {"prompt", ""}}}}},
         {"owner", owner}},
        std::uint64_t{256} << 20));

    std::optional<HeldOpen> held_first(std::in_place, first);
    std::optional<HeldOpen> held(std::in_place, dir_ / (id + ".item"));
    if (!held_first->held() || !held->held()) {
        GTEST_SKIP() << "no file leases here: " << held_first->why() << held->why();
    }
    ASSERT_NO_FATAL_FAILURE(start_agent());
    EXPECT_TRUE(
        test::eventually([&] { return test::drawn_widget(x_.display(), agent_->pid()).has_value(); }, 60s))
        << test::agent_log();
    EXPECT_EQ(test::agent_log().find("unfinished work offered again", log_start_), std::string::npos)
        << "offered while the folder's read was held: " << test::agent_log();

    held_first.reset();
    held.reset();
    EXPECT_TRUE(logged("unfinished work offered again: recording " + id, 60s)) << test::agent_log();
    ledger::Store::Listing left = ledger::Store(dir_, {}).list();
    EXPECT_EQ(left.items.size(), 2u) << "both still on disk";
    EXPECT_TRUE(left.unreadable.empty());
    ASSERT_EQ(::kill(agent_->pid(), SIGTERM), 0);
    ASSERT_TRUE(agent_->wait_exit(30s).has_value()) << test::agent_log();
    EXPECT_EQ(ledger::Store(dir_, {}).list().items.size(), 2u) << "kept for the next start";
    agent_.reset();
}
