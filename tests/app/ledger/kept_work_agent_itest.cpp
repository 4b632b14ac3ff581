// The doctor's unfinished work with the real agent: a recording the service refused is on disk, private,
// with its mode and owner, the moment its card offers « Réessayer »; a kill or the session's end leave
// it there, and the next start offers it again. A second agent of the same user, another login on the
// same home, leaves the folder to the first.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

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
    // A dictation the service refuses to transcribe, until the agent has its recording on disk: the
    // audio the service heard.
    std::string dictate_refused() {
        test::answer_transcription(service_, {.status = 500});
        std::size_t heard_before = service_.count("transcription");
        test::press_dictation_shortcut(x_.display());
        EXPECT_TRUE(logged("/kept.wav", 20s)) << test::agent_log();
        std::this_thread::sleep_for(1500ms);
        test::press_dictation_shortcut(x_.display());
        EXPECT_TRUE(test::eventually([&] { return service_.count("transcription") > heard_before; }, 30s))
            << test::agent_log();
        EXPECT_TRUE(logged("recording kept on disk", 30s)) << test::agent_log();
        return base64::decode(service_.last("transcription").json()["audioBase64"].get<std::string>())
            .value_or("");
    }
    // How often this test's agents logged `needle`.
    std::size_t times_logged(std::string_view needle) {
        std::string log = test::agent_log();
        std::size_t times = 0;
        for (std::size_t at = log.find(needle, log_start_); at != std::string::npos;
             at = log.find(needle, at + needle.size())) {
            ++times;
        }
        return times;
    }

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
    // Ctrl+C in the terminal that started the agent and that terminal closed end it as a log-out does.
    for (const Case& c : {Case{"kill -9", SIGKILL}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT},
                          Case{"SIGHUP", SIGHUP}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_);
        ASSERT_NO_FATAL_FAILURE(start_agent());
        std::string heard = dictate_refused();
        ASSERT_FALSE(HasFailure());

        ASSERT_EQ(::kill(agent_->pid(), c.signal), 0);
        std::optional<int> exit = agent_->wait_exit(30s);
        ASSERT_TRUE(exit.has_value()) << test::agent_log();
        EXPECT_EQ(*exit, c.signal == SIGKILL ? 128 + SIGKILL : 0) << test::agent_log();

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
        if (c.signal != SIGKILL) {
            EXPECT_TRUE(logged(fmt::format("session end: {} received", c.name), 1s)) << test::agent_log();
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

// A server of the test's own that tells on a descriptor where it listens: started with `arguments`, in
// which "{fd}" stands for that descriptor; ended with SIGKILL.
class OwnServer {
  public:
    explicit OwnServer(std::vector<std::string> arguments) {
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        // Made before the fork: the child of a threaded process only calls the system.
        for (std::string& argument : arguments) {
            if (std::size_t at = argument.find("{fd}"); at != std::string::npos) {
                argument.replace(at, 4, std::to_string(fds[1]));
            }
        }
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') {
            told_ += c;
        }
        ::close(fds[0]);
    }
    ~OwnServer() { end(); }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    // What it told; empty when it did not start.
    const std::string& told() const { return told_; }
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::string told_;
};

// An X server of the test's own, so that it can go away under the agent alone.
class OwnDisplay {
  public:
    OwnDisplay()
        : server_({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   "-noreset"}) {}

    std::string name() const { return server_.told().empty() ? std::string() : ":" + server_.told(); }
    void end() { server_.end(); }

  private:
    OwnServer server_;
};

// A session bus of the test's own: another login's, whose agent is no second instance of this session's
// (that one would hand its command line over and end).
class OwnBus {
  public:
    OwnBus() : server_({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}) {}

    const std::string& address() const { return server_.told(); }

  private:
    OwnServer server_;
};

// The widget showing a card, taller than the pill, once its page has drawn it.
std::optional<test::Shown> drawn_card(Display* display, pid_t agent) {
    return test::agent_widget(display, agent, [display](const test::Shown& shown) {
        return shown.height > 120 && test::painted_page(test::Screenshot(display, shown));
    });
}

// The middle of the card's lowest violet button (« Réessayer » on a kept recording's card), on the
// screen; none when the lower part of the card, where its buttons are, shows none.
std::optional<std::pair<int, int>> lowest_primary_button(Display* display, const test::Shown& card) {
    test::Screenshot shot(display, card);
    auto violet = [](std::array<int, 3> rgb) {  // the widget's brand colour, #705cee
        return std::abs(rgb[0] - 0x70) < 16 && std::abs(rgb[1] - 0x5c) < 16 && std::abs(rgb[2] - 0xee) < 16;
    };
    // From the bottom up: the first band of rows with a long run of violet (a button's ground, not the
    // violet letters of « Fermer »), and its extent.
    int bottom = -1, top = -1, left = shot.width(), right = -1;
    for (int y = shot.height() - 1; y >= shot.height() * 2 / 3; --y) {
        int run_start = 0, longest_start = 0, longest = 0;
        for (int x = 0; x < shot.width(); ++x) {
            if (!violet(shot.rgb(x, y))) {
                run_start = x + 1;
            } else if (x - run_start + 1 > longest) {
                longest_start = run_start;
                longest = x - run_start + 1;
            }
        }
        if (longest < 40) {
            if (bottom >= 0) {
                break;  // above the button
            }
            continue;
        }
        bottom = bottom < 0 ? y : bottom;
        top = y;
        left = std::min(left, longest_start);
        right = std::max(right, longest_start + longest - 1);
    }
    if (bottom < 0) {
        return std::nullopt;
    }
    return std::pair{card.x + (left + right) / 2, card.y + (top + bottom) / 2};
}

void click(Display* display, std::pair<int, int> at) {
    XTestFakeMotionEvent(display, -1, at.first, at.second, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(300ms);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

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

// Two logins of the doctor on one home, with a recording the service refused kept in the folder: the
// agent started first offers it and sends it again; the second says on its widget that the folder is
// the other agent's, offers nothing from it, and the service hears the recording once.
TEST_F(KeptWork, ASecondAgentOfTheSameUserLeavesTheFolderToTheFirst) {
    ASSERT_NO_FATAL_FAILURE(start_agent());
    std::string heard = dictate_refused();
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
    ASSERT_TRUE(agent_->wait_exit(30s).has_value());
    std::vector<ledger::Item> kept = items();
    ASSERT_EQ(kept.size(), 1u) << test::agent_log();
    const std::string offered = "unfinished work offered again: recording " + kept.front().id;

    test::answer_transcription(service_, {.text = "Le patient va bien."});
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(logged(offered, 30s)) << test::agent_log();

    // The other login: a display and a session bus of its own, the same home.
    OwnDisplay own;
    OwnBus bus;
    ASSERT_FALSE(own.name().empty());
    ASSERT_FALSE(bus.address().empty());
    Display* other_display = nullptr;
    ASSERT_TRUE(
        test::eventually([&] { return (other_display = XOpenDisplay(own.name().c_str())) != nullptr; }, 10s));
    std::string shared_display = std::getenv("DISPLAY");
    std::string shared_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("DISPLAY", own.name().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    auto second = std::make_unique<test::RunningAgent>();
    ::setenv("DISPLAY", shared_display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", shared_bus.c_str(), 1);

    EXPECT_TRUE(logged("another agent of this user holds the folder", 60s)) << test::agent_log();
    std::optional<test::Shown> other_card;
    ASSERT_TRUE(test::eventually(
        [&] { return (other_card = drawn_card(other_display, second->pid())).has_value(); }, 60s))
        << "the second agent shows no card\n"
        << test::agent_log();
    std::optional<std::pair<int, int>> other_retry = lowest_primary_button(other_display, *other_card);
    EXPECT_FALSE(other_retry) << "see "
                              << test::Screenshot(other_display, *other_card).save("second-agent.png");
    EXPECT_EQ(times_logged(offered), 1u) << test::agent_log();
    EXPECT_EQ(items(), kept) << "the second agent removed or wrote something there";

    // « Réessayer » pressed wherever the doctor sees it: the first agent sends the recording, once.
    std::size_t heard_before = service_.count("transcription");
    if (other_retry) {
        click(other_display, *other_retry);
    }
    std::optional<test::Shown> card;
    std::optional<std::pair<int, int>> retry;
    ASSERT_TRUE(test::eventually(
        [&] {
            card = drawn_card(x_.display(), agent_->pid());
            return card && (retry = lowest_primary_button(x_.display(), *card)).has_value();
        },
        30s))
        << test::agent_log();
    click(x_.display(), *retry);
    ASSERT_TRUE(test::eventually([&] { return service_.count("transcription") > heard_before; }, 30s))
        << "clicked at " << retry->first << "," << retry->second << " on the card at " << card->x << ","
        << card->y << ", see " << test::Screenshot(x_.display(), *card).save("first-agent.png") << "\n"
        << test::agent_log();
    EXPECT_EQ(
        base64::decode(service_.last("transcription").json()["audioBase64"].get<std::string>()).value_or(""),
        heard);
    // A second agent's retry, clicked first, would have been heard by now.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(service_.count("transcription"), heard_before + 1) << test::agent_log();

    second.reset();
    XCloseDisplay(other_display);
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
    EXPECT_TRUE(left.ignored.empty());
    ASSERT_EQ(::kill(agent_->pid(), SIGTERM), 0);
    ASSERT_TRUE(agent_->wait_exit(30s).has_value()) << test::agent_log();
    EXPECT_EQ(ledger::Store(dir_, {}).list().items.size(), 2u) << "kept for the next start";
    agent_.reset();
}
