// The page-audio panel in a real shell App on Xvfb with the real widget page: opened without a patient
// page in front it says so; with a listed segment the page fetches it through the agent from the fake
// service's bytes and plays it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/consultation/page_audio.h"
#include "app/main/start.h"
#include "app/support/agent_harness.h"
#include "app/support/source_files.h"
#include "core/base/tasks.h"
#include "core/base/wav.h"
#include "core/storage/config.h"
#include "peers/fake_page_audios.h"
#include "peers/fake_service.h"
#include "shell/app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/test_assets.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using test::FakePageAudios;
using test::FakeService;
using test::source_file;

namespace {

// Upper limit for each wait on the app and for draining tasks at teardown.
constexpr auto kWait = 30s;

// The test's eye on the real page: the segment line and the length of the joined recording, whenever
// the segment line shows something other than its loading text.
const char* kEye = R"js(<script>
(() => {
  let last = '';
  setInterval(async () => {
    const seg = document.getElementById('aseg');
    const player = document.getElementById('player');
    const text = seg ? seg.textContent : '';
    let bytes = -1;
    if (player && player.src) {
      try { bytes = (await (await fetch(player.src)).arrayBuffer()).byteLength; } catch (e) { bytes = -2; }
    }
    const now = text + '|' + bytes;
    if (now === last) return;
    last = now;
    window.agent.invoke('test_seen', { segment: text, bytes });
  }, 50);
})();
</script>)js";

// Runs the app against the fake service and keeps what the injected script reports. In those
// reports bytes is -1 while the player has no source and -2 when fetching it failed, so neither
// can pass for a real length.
class PanelAgent {
  public:
    // The configuration has to be on disk, pointing at the fake service, before the app is built.
    PanelAgent() {
        consultation::Timing timing;
        timing.api.second = 50ms;
        consultation::timing.set(timing);
        auto path = config::path().value();
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement.
        std::ofstream(path) << json::compact(Json{{"transcriber", "tavorin"},
                                                  {"apiToken", std::string(FakeService::token)},
                                                  {"apiUrl", service.transcription_url()},
                                                  {"apiBaseUrl", service.base_url()}});
        std::string page = source_file("ui/index.html");
        // Inserted before the last closing body tag. A page without one makes rfind return npos,
        // and insert then throws.
        page.insert(page.rfind("</body>"), kEye);
        assets.add("/index.html", page);
        assets.add("/logo.png", source_file("ui/logo.png"));
        auto built = test::build_page_app(
            assets, {{.label = "widget", .page = "index.html", .width = 300, .height = 200}},
            "ch.tavorin.test.page_audio",
            [this](shell::App&, const shell::Call& call, const shell::Reply& reply) {
                // Returning false leaves every command but the script's own unhandled here.
                if (call.command != "test_seen") {
                    return false;
                }
                std::lock_guard lock(mutex);
                seen.push_back(call.args);
                reply.ok();
                return true;
            });
        // A constructor cannot use ASSERT, so a failed build leaves app null and each test checks
        // it first.
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
        if (built) {
            app = std::move(*built);
        }
    }
    ~PanelAgent() {
        // The app goes first, while the members its handler uses still exist. Tasks are drained
        // next, and the shared timing is reset only after that.
        app.reset();
        EXPECT_TRUE(tasks::drain(kWait));
        consultation::timing.set({});
    }
    // Runs the app until some report received so far matches, not just the latest, and gives false
    // once the wait runs out. The lock is taken anew for each check, so reports can arrive in
    // between.
    bool saw(const std::function<bool(const Json&)>& match) {
        return app->run_until(
            [&] {
                std::lock_guard lock(mutex);
                return std::ranges::any_of(seen, match);
            },
            kWait);
    }

    test::TempHome home;
    // Declared before audios, which is built on it, and before app, so that both are destroyed
    // ahead of the service.
    FakeService service;
    FakePageAudios audios{service};
    test::TestAssets assets;
    std::mutex mutex;
    std::vector<Json> seen;
    std::unique_ptr<shell::App> app;
};

TEST(PageAudioPanel, OpenedWithoutAPatientPageItSaysSoAndClosesAgain) {
    PanelAgent agent;
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.app->handle();
    page_audio::toggle(handle);
    // The message may not be there as soon as toggle returns, so the app has to run until it
    // appears.
    ASSERT_TRUE(agent.app->run_until(
        [&] {
            auto shown = page_audio::panel(handle);
            return shown && shown->state == "message";
        },
        kWait));
    EXPECT_EQ(page_audio::panel(handle)->message,
              "Ouvrez le dossier du patient dans le navigateur, puis cliquez sur « Audio ».");
    // The lookup never reached the service: the message was decided without it.
    EXPECT_EQ(agent.service.count("findPageAudios"), 0u);
    page_audio::toggle(handle);
    EXPECT_FALSE(page_audio::panel(handle));

    // No thread for the fetch: the panel says so instead of loading for ever.
    {
        // Scoped so that threads are refused for this one toggle only. The checks that follow do
        // not run the app, so the message must already be set when toggle returns.
        tasks::RefuseThreads refuse;
        page_audio::toggle(handle);
    }
    ASSERT_TRUE(page_audio::panel(handle));
    EXPECT_EQ(page_audio::panel(handle)->state, "message");
    EXPECT_EQ(page_audio::panel(handle)->message, "Audio indisponible pour le moment : réessayez.");
}

TEST(PageAudioPanel, ThePagePlaysASegmentFetchedFromTheService) {
    PanelAgent agent;
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.app->handle();
    std::vector<float> samples(1600, 0.25f);  // 0.1 s at 16 kHz
    std::string url = agent.audios.add_segment("take.wav", wav::encode(samples, 16000));
    // Puts the panel straight into its found state, skipping the lookup, so the test covers only
    // fetching and playing. For 1600 samples the script should report 44 + 2 * 1600 = 3244 bytes.
    page_audio::set_panel(
        handle,
        PageAudioPanel{
            "found",
            std::nullopt,
            {PageAudioReport{
                "r1", "IRM", "2026-12-16T08:00:00Z", {PageAudio{"a1", "2026-12-16T08:01:00Z", 100, url}}}},
            1});
    // Joined behind a 44-byte header, 16-bit mono: the page decoded the very bytes the service sent.
    EXPECT_TRUE(agent.saw([](const Json& seen) { return seen.value("bytes", -1) == 44 + 2 * 1600; })) << [&] {
        // Evaluated only on failure, to show the last report; the handler shares this list, hence
        // the lock.
        std::lock_guard lock(agent.mutex);
        return agent.seen.empty() ? std::string("nothing seen") : json::compact(agent.seen.back());
    }();
    auto gets = agent.service.requests();
    auto segment = std::ranges::find_if(gets, [](const auto& r) { return r.path == "/segments/take.wav"; });
    ASSERT_NE(segment, gets.end());
    EXPECT_EQ(segment->method, "GET");
    // The configuration holds an API token, but the request for the segment's bytes must not carry
    // it.
    EXPECT_FALSE(segment->has_header("Authorization"));
}

}  // namespace
