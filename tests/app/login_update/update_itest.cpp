// The agent's updates in a real shell application with the shell's updater: the check loop on a clock
// the test steps, what each outcome logs and shows, the kept download, the install into a folder of
// programs and the restart of the installed program once this process has ended.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/login_update/update.h"
#include "app/support/agent_harness.h"
#include "app/support/dictating_agent.h"
#include "app/widget/widget.h"
#include "core/base/tasks.h"
#include "core/storage/files.h"
#include "desktop/support/test_app.h"
#include "peers/fake_generation.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "peers/fake_update_host.h"
#include "shell/support/gtk_session.h"
#include "support/log_capture.h"

// The last test copies these variables for the process it spawns.
extern char** environ;

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// Used for the addresses given to the updater as well as for serving and counting requests on the
// fake host, so the two cannot drift apart.
constexpr std::string_view kManifest = "/agent/latest.json";
constexpr std::string_view kRelease = "/releases/tavorin-agent-0.2.0.tar";

std::filesystem::path temp_dir() {
    // mkdtemp fills in the six X in place, so it needs a writable string. The returned path copies
    // the name before the string goes.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavorin-programs.XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

void write(const std::filesystem::path& path, std::string_view bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Each sleep is recorded and lasts until the test lets it end.
class SteppedClock final : public desktop::Clock {
  public:
    // Real time: only the sleeps are under the test's control.
    desktop::Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(desktop::Duration duration) override {
        // Runs before the lock is taken and before the sleep is counted. Once wait_sleeps(n) has
        // returned true, the hook's work for the n-th sleep is therefore done and visible to the
        // test.
        if (on_sleep) {
            on_sleep();
        }
        std::unique_lock lock(mutex_);
        sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(duration));
        // The sleep's number, from one. It ends when as many releases have been given: after one
        // release, sleep 1 returns while sleep 2 still waits. A release given before its sleep
        // begins is not lost.
        std::size_t mine = sleeps_.size();
        // The sleeping loop and the waiting test share one condition variable, so everyone is
        // woken and checks its own condition.
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= mine || stopped_; });
    }
    bool wait_sleeps(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // False when the limit passes first; the callers assert on it rather than hang.
        return changed_.wait_for(lock, limit, [&] { return sleeps_.size() >= count; });
    }
    std::vector<std::chrono::milliseconds> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    // Ends the current sleep and makes later ones return at once, so the loop must already have
    // been asked to stop or it would run round without pausing.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    std::function<void()> on_sleep;  // runs on the loop's thread as each sleep begins

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::size_t released_ = 0;
    bool stopped_ = false;
};

// An agent whose updater settings name the test's host and key, and a folder of programs to update.
class Updates : public ::testing::Test {
  protected:
    // The harness's callback reads host_ and key_ while the harness is being built. Both are
    // declared before harness_ and so already exist, whatever the order written here.
    Updates()
        : dir_(temp_dir()),
          harness_(
              [this](shell::Context& context) {
                  context.config.version = "0.1.0";
                  context.config.updater.endpoint = host_.origin() + std::string(kManifest);
                  context.config.updater.pubkey = key_.public_key_setting();
              },
              true) {
        // Old and new contents differ for both programs, so a test can tell from the bytes whether
        // each one was swapped.
        write(dir_ / "tavorin-agent", "old agent");
        write(dir_ / "tavorin-web-host", "old host");
        release_ = test::make_archive({{"tavorin-agent", "new agent"}, {"tavorin-web-host", "new host"}});
    }
    ~Updates() override {
        // The stop request comes before the clock lets go: the loop then wakes with the request
        // already set and does not begin another check.
        stop_.request_stop();
        clock_.stop();
        // The loop's thread leaves the clock before the clock goes.
        EXPECT_TRUE(tasks::drain(20s));
        // The overload with an error code does not throw, which matters in a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    update::Options options() {
        update::Options options;
        options.clock = &clock_;
        options.updater.ca_file = host_.ca_file();
        options.updater.limits.low_speed_time = 1s;
        options.updater.installation = shell::Installation{
            .dir = dir_, .programs = {"tavorin-agent", "tavorin-web-host"}, .main_program = "tavorin-agent"};
        // Takes the place of the real restart, which would end the test's own process. It records
        // the program under the lock, since the test polls restarted() meanwhile, and answers with
        // restart_result_.
        options.restart = [this](const shell::AppHandle&, const std::filesystem::path& program) {
            std::lock_guard lock(mutex_);
            restarted_ = program;
            return restart_result_;
        };
        options.stop = stop_.get_token();
        return options;
    }
    // Serves the manifest only. The release address is the same for every version, so a case which
    // needs the archive must also serve it, or rely on an earlier case having done so.
    void offer(std::string_view version, std::string signature) {
        json::Json manifest = {
            {"version", version},
            {"platforms",
             {{"linux-x86_64",
               {{"url", host_.origin() + std::string(kRelease)}, {"signature", std::move(signature)}}}}}};
        host_.serve(std::string(kManifest), test::FakeReply::json(manifest));
    }
    void offer_release(std::chrono::milliseconds delay = 0ms) {
        // The signature covers the current release_ and its comment names the version. A test that
        // wants another archive must assign release_ before this call.
        offer("0.2.0", key_.sign(release_, test::release_comment("0.2.0")));
        test::FakeReply reply = test::FakeReply::text(release_, 200, "application/x-tar");
        reply.delay = delay;
        host_.serve(std::string(kRelease), reply);
    }
    shell::AppHandle handle() { return harness_.handle(); }
    AgentPhase phase() { return handle().state<Agent>().phase.get(); }
    std::optional<std::filesystem::path> restarted() {
        std::lock_guard lock(mutex_);
        return restarted_;
    }

    // Declaration order matters: the host, the key and the folder come before the harness, whose
    // construction uses the first two. The members after it are destroyed first, which is why the
    // destructor waits for the background tasks.
    test::FakeUpdateHost host_;
    test::MinisignKey key_;
    std::filesystem::path dir_;
    test::AgentHarness harness_;
    std::string release_;
    SteppedClock clock_;
    std::stop_source stop_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> restarted_;
    // A default-made expected<void> is a success, so the restart succeeds unless a test sets an
    // error here.
    std::expected<void, std::string> restart_result_;
};

}  // namespace

TEST_F(Updates, TheLoopWaitsThirtySecondsThenSixHoursAfterEachCheckHasEnded) {
    // The delay makes an early sleep visible: a loop that did not wait for the download would
    // begin its second sleep with no version kept.
    offer_release(300ms);
    // Filled on the loop's thread and read here only after wait_sleeps(), whose lock orders the
    // two.
    std::vector<std::optional<std::string>> held_at_sleep;
    clock_.on_sleep = [&] { held_at_sleep.push_back(update::pending_version(handle())); };
    update::start(handle(), options());

    ASSERT_TRUE(clock_.wait_sleeps(1));
    EXPECT_EQ(clock_.sleeps()[0], 30000ms);
    EXPECT_EQ(host_.count(kManifest), 0u) << "no check during the first 30 s";

    clock_.release();
    ASSERT_TRUE(clock_.wait_sleeps(2));
    // 6 h × 3600 s × 1000 ms.
    EXPECT_EQ(clock_.sleeps()[1], 21600000ms);
    EXPECT_EQ(host_.count(kManifest), 1u);
    ASSERT_EQ(held_at_sleep.size(), 2u);
    EXPECT_EQ(held_at_sleep[1], "0.2.0") << "the 6 h count from the end of the check, download included";
    EXPECT_EQ(phase(), AgentPhase::notice("Mise à jour 0.2.0 prête : clic droit"))
        << "a periodic check announces a new download";

    // The same version again: no second download, and a periodic check shows nothing.
    widget::set_phase(handle(), AgentPhase::idle());
    // The second release ends the second sleep, so the third one marks the end of the second
    // check.
    clock_.release();
    ASSERT_TRUE(clock_.wait_sleeps(3));
    EXPECT_EQ(host_.count(kManifest), 2u);
    EXPECT_EQ(host_.count(kRelease), 1u);
    EXPECT_EQ(phase(), AgentPhase::idle());
}

TEST_F(Updates, EachOutcomeIsLoggedAndOnlyAMenuCheckSaysUpToDateOrFailed) {
    update::start(handle(), options());  // the loop waits on the stepped clock throughout
    const AgentPhase idle = AgentPhase::idle();
    // Kept in a variable so that a case's phase before and after is the very same value, start
    // time included.
    const AgentPhase recording = AgentPhase::recording(std::chrono::steady_clock::now());
    const AgentPhase ready = AgentPhase::notice("Mise à jour 0.2.0 prête : clic droit");
    // A key other than the one in the updater's settings: what it signs must be refused.
    test::MinisignKey stranger;
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        bool from_menu;
        AgentPhase before;
        AgentPhase after;
        // Each text must appear in the log. An empty list is stricter than it looks: the check
        // must then log nothing of its own and fetch no archive.
        std::vector<std::string> logged;
        std::optional<std::string> held;  // the kept version afterwards (cases run in order)
    };
    // The order matters: nothing is kept until "new version, periodic", and the cases after it
    // rely on the 0.2.0 which that one leaves. Version 0.1.0 is the configured one, so offering it
    // means up to date. The last case offers 0.3.0 with a signature whose comment names 0.2.0,
    // which is refused while the kept update stays.
    const Case cases[] = {
        {"up to date, periodic",
         [&] { offer("0.1.0", "c2ln"); },
         false,
         idle,
         idle,
         {"[INFO] update: up to date"},
         std::nullopt},
        {"up to date, menu",
         [&] { offer("0.1.0", "c2ln"); },
         true,
         idle,
         AgentPhase::notice("Tavorin Agent est à jour"),
         {"[INFO] update: up to date"},
         std::nullopt},
        {"no content, menu",
         [&] { host_.serve(std::string(kManifest), test::FakeReply::empty(204)); },
         true,
         idle,
         AgentPhase::notice("Tavorin Agent est à jour"),
         {"[INFO] update: up to date"},
         std::nullopt},
        {"up to date, menu, while recording",
         [&] { offer("0.1.0", "c2ln"); },
         true,
         recording,
         recording,
         {"[INFO] update: up to date"},
         std::nullopt},
        {"check error, periodic",
         [&] { host_.serve(std::string(kManifest), test::FakeReply::empty(500)); },
         false,
         idle,
         idle,
         {"[WARN] update check: manifest: HTTP 500"},
         std::nullopt},
        {"check error, menu",
         [&] { host_.serve(std::string(kManifest), test::FakeReply::empty(500)); },
         true,
         idle,
         AgentPhase::notice("Mise à jour : vérification impossible"),
         {"[WARN] update check: manifest: HTTP 500"},
         std::nullopt},
        {"download failed, menu",
         [&] {
             // The comment and the archive are right and only the key is wrong, so the refusal
             // comes from the key. Even from the menu, a failed download is logged but leaves the
             // phase as it was.
             offer("0.2.0", stranger.sign(release_, test::release_comment("0.2.0")));
             host_.serve(std::string(kRelease), test::FakeReply::text(release_));
         },
         true,
         idle,
         idle,
         {"[INFO] update: 0.2.0 available, downloading", "[WARN] update download: signature: made with key"},
         std::nullopt},
        {"new version, periodic",
         [&] { offer_release(); },
         false,
         idle,
         ready,
         {"[INFO] update: 0.2.0 available, downloading", "[INFO] update: 0.2.0 downloaded"},
         "0.2.0"},
        {"same version held, periodic", [&] { offer_release(); }, false, idle, idle, {}, "0.2.0"},
        {"same version held, menu", [&] { offer_release(); }, true, idle, ready, {}, "0.2.0"},
        {"same version held, menu, while recording",
         [&] { offer_release(); },
         true,
         recording,
         recording,
         {},
         "0.2.0"},
        {"a newer one that fails to download leaves the held one",
         [&] { offer("0.3.0", key_.sign(release_, test::release_comment("0.2.0"))); },
         true,
         idle,
         idle,
         {"[WARN] update download: trusted comment: signed for version 0.2.0"},
         "0.2.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Set afresh for each case, since the previous one may have left a notice.
        widget::set_phase(handle(), c.before);
        // The host's counts add up over all the cases, so only the difference says whether this
        // check downloaded.
        std::size_t downloads = host_.count(kRelease);
        test::LogCapture log;
        // Returns when the check is over, download included, so the phase, the log and the kept
        // version can be read straight after.
        update::check(handle(), c.from_menu);
        EXPECT_EQ(phase(), c.after);
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
        }
        if (c.logged.empty()) {
            EXPECT_EQ(log.all().find("tavorin_agent::update"), std::string::npos) << log.all();
            EXPECT_EQ(host_.count(kRelease), downloads) << "no second download";
        }
        EXPECT_EQ(update::pending_version(handle()), c.held);
    }
}

// A menu check's notice goes after its time, as every notice; one that another phase replaced, or the
// same notice shown again by a later check, stays for its own time.
TEST_F(Updates, AMenuChecksNoticeClearsAfterItsTime) {
    update::Options quick = options();
    quick.timing.notice = 300ms;
    update::start(handle(), quick);  // the loop waits on the stepped clock throughout
    host_.serve(std::string(kManifest), test::FakeReply::empty(500));
    const AgentPhase failed = AgentPhase::notice("Mise à jour : vérification impossible");

    // Taken before the check, so the time measured includes all of the notice's own time.
    auto shown_at = std::chrono::steady_clock::now();
    update::check(handle(), true);
    ASSERT_EQ(phase(), failed);
    ASSERT_TRUE(harness_.run_until([&] { return phase() == AgentPhase::idle(); }, 20s)) << "the notice stays";
    EXPECT_GE(std::chrono::steady_clock::now() - shown_at, quick.timing.notice);

    // Shown again, then shown once more before the first one's time is over: the second keeps its time.
    update::check(handle(), true);
    // Half of 300 ms: if the first notice's timer still counted, it would clear the second one
    // after about 150 ms instead of 300.
    std::this_thread::sleep_for(quick.timing.notice / 2);
    update::check(handle(), true);
    auto again_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(harness_.run_until([&] { return phase() != failed; }, 20s));
    // The clock was read after the check returned, a little later than the notice appeared, hence
    // the tenth of slack. The limit of 270 ms is still far from the 150 ms a stale timer would
    // give.
    EXPECT_GE(std::chrono::steady_clock::now() - again_at, quick.timing.notice * 9 / 10)
        << "the first notice's timer took the second one";

    // A phase shown in between stays.
    update::check(handle(), true);
    const AgentPhase recording = AgentPhase::recording(std::chrono::steady_clock::now());
    widget::set_phase(handle(), recording);
    // The condition is never true, so this runs the application for the full 600 ms, twice the
    // time after which the notice's timer would have fired.
    harness_.run_until([] { return false; }, quick.timing.notice * 2);
    EXPECT_EQ(phase(), recording);
}

TEST_F(Updates, InstallSwapsTheProgramsInAndRestartsUnlessTheWidgetIsBusy) {
    update::start(handle(), options());
    update::install(handle());
    EXPECT_EQ(phase(), AgentPhase::idle()) << "nothing kept, nothing happens";

    offer_release();
    update::check(handle(), true);
    ASSERT_EQ(update::pending_version(handle()), "0.2.0");

    // The same value is compared after the install, which shows that a refused install leaves the
    // recording's phase untouched.
    auto recording = AgentPhase::recording(std::chrono::steady_clock::now());
    widget::set_phase(handle(), recording);
    update::install(handle());
    EXPECT_EQ(phase(), recording);
    EXPECT_EQ(update::pending_version(handle()), "0.2.0") << "put back while busy";

    test::LogCapture log;
    widget::set_phase(handle(), AgentPhase::idle());
    update::install(handle());
    // Shown by the time install() returns, and the update is no longer kept. The swap and the
    // restart end later, so the test waits for the recorded program.
    EXPECT_EQ(phase(), AgentPhase::loading("Mise à jour…"));
    EXPECT_EQ(update::pending_version(handle()), std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return restarted().has_value(); }, 20s)) << log.all();
    // The restart is given the full path of the main program in the updated folder. Both files
    // hold their new contents by then.
    EXPECT_EQ(*restarted(), dir_ / "tavorin-agent");
    EXPECT_EQ(files::read(dir_ / "tavorin-agent"), "new agent");
    EXPECT_EQ(files::read(dir_ / "tavorin-web-host"), "new host");
    EXPECT_TRUE(log.contains("[INFO] update: installing 0.2.0"));
}

TEST_F(Updates, AFailedInstallSaysSoAndDropsTheUpdate) {
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string logged;
    };
    // The first case fails before any restart, with a reason that depends on the system, so only
    // the start of the line is checked. The second fails after the programs are in place.
    const Case cases[] = {
        {"the programs' folder is gone", [&] { std::filesystem::remove_all(dir_); },
         "[WARN] update install: "},
        {"the restart fails", [&] { restart_result_ = std::unexpected("exec refused"); },
         "[WARN] update install: exec refused"},
    };
    update::start(handle(), options());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed in each round: the failed install dropped the update, so the next check has to
        // download it again.
        offer_release();
        update::check(handle(), true);
        ASSERT_EQ(update::pending_version(handle()), "0.2.0");
        // Done after the download, so that the install is the step that fails.
        c.arrange();
        test::LogCapture log;
        widget::set_phase(handle(), AgentPhase::idle());
        update::install(handle());
        const AgentPhase failed = AgentPhase::failed("Mise à jour impossible. Réessayez plus tard.");
        EXPECT_TRUE(test::eventually([&] { return phase() == failed; }, 20s)) << log.all();
        EXPECT_TRUE(log.contains(c.logged)) << log.all();
        EXPECT_EQ(update::pending_version(handle()), std::nullopt) << "the next check downloads anew";
        // Put back for the next case after the first one removed it. It is empty: the second case
        // installs into a folder without the old programs.
        std::filesystem::create_directories(dir_);
    }
}

// A recording of the open consultation still transcribed in the background: the install waits with the
// update kept, its notice comes back once the report is written, and only then may it restart.
TEST_F(Updates, AnInstallWaitsForTheDictationUnderWay) {
    test::FakeService service;
    test::FakeReports store{service};
    test::FakeGeneration generation{service, store};
    generation.after_process({{{"status", "completed"}, {"content", "Le patient va bien."}}});
    // Holds back the transcription's answer until release(), which keeps the dictation under way
    // for as long as the test needs.
    test::HeldTranscription held(service);
    test::sign_in_to(service);
    setenv("TAVORIN_AGENT_TEST_AUDIO", test::write_take("update-take.wav", 0.5).c_str(), 1);
    // Starts from the real functions and replaces those the dictation needs with fixed answers
    // about one consultation, "c-1".
    flow::Consultations consultation = flow::Consultations::real();
    consultation.current_id = [](const shell::AppHandle&) { return std::optional<std::string>("c-1"); };
    consultation.current_context = [](const shell::AppHandle&) {
        return std::optional<ConsultationContext>(ConsultationContext{"c-1", false, {}});
    };
    consultation.context_of = [](const shell::AppHandle&, const std::string& id) {
        return std::optional<ConsultationContext>(ConsultationContext{id, false, {}});
    };
    consultation.commit_note_edit = [](const shell::AppHandle&) {};
    consultation.add_audio = [](const shell::AppHandle&, const std::string&, const api::AudioTake&,
                                const std::string&) {};
    // Atomic because the callback that sets it may run on another thread than the test.
    std::atomic<bool> written{false};
    consultation.report_written = [&](const shell::AppHandle&, const std::string&) { written = true; };
    consultation.is_radiology_account = [](const shell::AppHandle&) { return false; };
    flow::set_consultations(consultation);
    flow::Timing flow_timing;
    flow_timing.poll_interval = 5ms;
    flow::timing.set(flow_timing);
    ReportTemplate report_template;
    report_template.id = "tpl-consult";
    report_template.name = "Consultation";
    // With a template as the mode, the dictation ends in a written report, the step the install
    // must wait for.
    handle().state<Agent>().mode.set(Mode::from_template(report_template));

    update::Options with_poll = options();
    // Short, so that the wait for the dictation's end is noticed soon after it.
    with_poll.timing.dictation_poll = 20ms;
    update::start(handle(), with_poll);
    offer_release();
    update::check(handle(), true);
    ASSERT_EQ(update::pending_version(handle()), "0.2.0");
    // Clears the notice of the finished download so that the dictation starts from an idle widget.
    widget::set_phase(handle(), AgentPhase::idle());

    flow::toggle_dictation(handle());
    ASSERT_EQ(phase().kind, AgentPhase::Kind::Recording);
    // Lets the recording run for 700 ms; the second toggle then stops it and sends it off.
    harness_.run_until([] { return false; }, 700ms);
    flow::toggle_dictation(handle());
    // The request has reached the service and its answer is held, so the dictation is certainly
    // unfinished from here on.
    ASSERT_TRUE(harness_.run_until([&] { return service.count("transcription") == 1; }, 20s));
    ASSERT_EQ(phase(), AgentPhase::idle()) << "the widget is free while the dictation runs";

    // The idle phase alone would allow the install: this refusal has to come from the dictation
    // still being worked on.
    update::install(handle());
    EXPECT_EQ(phase(), AgentPhase::notice("Mise à jour en attente : dictée non terminée"));
    EXPECT_EQ(update::pending_version(handle()), "0.2.0") << "the update is kept";
    // Fifteen times the 20 ms poll, so a restart by mistake would have time to show.
    harness_.run_until([] { return false; }, 300ms);
    EXPECT_FALSE(restarted().has_value()) << "no restart while the dictation runs";
    held.release();
    const AgentPhase ready = AgentPhase::notice("Mise à jour 0.2.0 prête : clic droit");
    ASSERT_TRUE(harness_.run_until([&] { return phase() == ready; }, 20s)) << "the notice comes back";
    EXPECT_TRUE(written.load()) << "the report was written first";
    // The end of the dictation only brings the notice back; the install needs a second request,
    // made below.
    EXPECT_FALSE(restarted().has_value());

    update::install(handle());
    EXPECT_TRUE(test::eventually([&] { return restarted().has_value(); }, 20s));
    // The recording's variable, the consultation functions and the timing are shared by the whole
    // process. One of the functions also refers to `written`, which ends with this test.
    unsetenv("TAVORIN_AGENT_TEST_AUDIO");
    flow::set_consultations(flow::Consultations::real());
    flow::timing.set({});
}

// Run by the test below in a process of its own, which the restart ends.
TEST(UpdateRestartChild, InstallsAndRestarts) {
    // Absent in an ordinary run, where this test skips itself. The parent test sets it along with
    // the endpoint, the key and the CA file, as the fixture's objects do not exist in this
    // process.
    const char* dir = std::getenv("TAVORIN_TEST_UPDATE_DIR");
    if (!dir) {
        GTEST_SKIP() << "started by UpdateRestart only";
    }
    test::AgentHarness harness(
        [](shell::Context& context) {
            context.config.version = "0.1.0";
            context.config.updater.endpoint = std::getenv("TAVORIN_TEST_UPDATE_ENDPOINT");
            context.config.updater.pubkey = std::getenv("TAVORIN_TEST_UPDATE_PUBKEY");
        },
        true);
    ASSERT_TRUE(harness.started());
    // No restart function is given, so the real one runs here. This is the one test that covers
    // it.
    update::Options options;
    // Keeps the loop's own first check out of the way of the explicit one below.
    options.timing.first_check = std::chrono::hours(1);
    options.updater.ca_file = std::getenv("TAVORIN_TEST_UPDATE_CA");
    options.updater.installation = shell::Installation{
        .dir = dir, .programs = {"tavorin-agent", "tavorin-web-host"}, .main_program = "tavorin-agent"};
    update::start(harness.handle(), options);
    update::check(harness.handle(), true);
    ASSERT_EQ(update::pending_version(harness.handle()), "0.2.0");
    update::install(harness.handle());
    // install() has only begun the work: the swap and the restart happen while the application
    // runs, and run() returns when the restart ends it.
    EXPECT_EQ(harness.app().run(), 0) << "the restart ends the program with exit code 0";
}

TEST_F(Updates, TheInstalledProgramStartsOnceThisProcessHasEnded) {
    // The script writes beside itself, found through $0, and repeats a variable from its
    // environment. The line therefore shows both which copy ran and that the environment was
    // handed on.
    const std::string agent_script =
        "#!/bin/sh\necho \"restarted $TAVORIN_TEST_UPDATE_DIR\" > \"$(dirname \"$0\")/restarted\"\n";
    // Assigned before offer_release(), which signs and serves whatever release_ holds at that
    // moment.
    release_ = test::make_archive({{"tavorin-agent", agent_script}, {"tavorin-web-host", "new host"}});
    offer_release();

    // The path of this very test program, started again with a filter that leaves only the child's
    // test.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=UpdateRestartChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    std::vector<std::string> env = {"TAVORIN_TEST_UPDATE_DIR=" + dir_.string(),
                                    "TAVORIN_TEST_UPDATE_ENDPOINT=" + host_.origin() + std::string(kManifest),
                                    "TAVORIN_TEST_UPDATE_PUBKEY=" + key_.public_key_setting(),
                                    "TAVORIN_TEST_UPDATE_CA=" + host_.ca_file().string()};
    // posix_spawn gives the child exactly the list it is handed, so this process's own variables
    // are added too.
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    // Pointers are taken only once `env` is complete: a vector that grows moves its strings, and
    // pointers taken earlier could be left dangling.
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    // The list must end with a null pointer, as must argv.
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    // The installed program waits for the child to end, so its trace is looked for only after
    // this.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child; the exit status has a meaning only when this holds.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test passed";

    // The shell creates the file before it writes the line: wait for the line itself.
    const std::string line = "restarted " + dir_.string() + "\n";
    EXPECT_TRUE(test::eventually([&] { return files::read(dir_ / "restarted") == line; }, 20s))
        << "the installed program was started: " << files::read(dir_ / "restarted").value_or("(no file)");
    // The script and the web host come from the same archive, so both swaps are checked after a
    // real restart.
    EXPECT_EQ(files::read(dir_ / "tavorin-agent"), agent_script);
    EXPECT_EQ(files::read(dir_ / "tavorin-web-host"), "new host");
}
