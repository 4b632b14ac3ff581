// The real agent with a scripted dictation microphone in place of the HID library: the record button's
// press and release make a dictation that reaches the focused application, and the LED follows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/support/dictating_agent.h"
#include "app/support/running_agent.h"
#include "peers/fake_browser.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "speechmike/fake_hid.h"
#include "speechmike/session.h"

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

// What the test's microphone does next, as the fake HID library reads it.
void button(const std::filesystem::path& dir, std::string_view action) {
    std::ofstream(dir / "script", std::ios::app) << action << '\n';
}

std::vector<std::string> led_writes(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::ifstream in(dir / "writes");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("00 02")) {
            out.push_back(line);
        }
    }
    return out;
}

const std::string kLedOn = speechmike::test::hex(speechmike::kLedOnReport);
const std::string kLedOff = speechmike::test::hex(speechmike::kLedOffReport);

}  // namespace

TEST(MicrophoneEndToEnd, PressAndReleaseDictateIntoTheFocusedApplication) {
    auto home = std::filesystem::path(std::getenv("HOME"));
    auto hid = home / "fake-hid";
    std::filesystem::create_directories(hid);

    FakeService service;
    answer_transcription(service, {.text = "Dicté avec le micro."});
    sign_in_to(service);

    XSession x;
    std::unique_ptr<TestApp> target = focused_app(x, "Dossier");
    ASSERT_TRUE(target->started());

    // The agent finds the fake HID library before the real one; the test process has loaded its own
    // libraries already.
    setenv("LD_LIBRARY_PATH", (bin_dir().parent_path() / "fake-hidapi").c_str(), 1);
    setenv("TAVORIN_FAKE_HID_DIR", hid.c_str(), 1);
    setenv("TAVORIN_AGENT_TEST_AUDIO", write_take("take.wav", 2).c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    RunningAgent agent;
    ASSERT_TRUE(wait_log("speechmike: SpeechMike Premium connected")) << agent_log();
    ASSERT_TRUE(eventually([&] { return led_writes(hid) == std::vector<std::string>{kLedOff}; }, 20s))
        << "the LED is set off at the first read";

    button(hid, "press");
    ASSERT_TRUE(wait_log("speechmike: record pressed, dictation starts", 20s)) << agent_log();
    ASSERT_TRUE(eventually(
        [&] {
            return led_writes(hid) == std::vector<std::string>{kLedOff, kLedOn};
        },
        20s))
        << "the LED shows the recording: " << agent_log();
    std::this_thread::sleep_for(1s);
    button(hid, "release");
    ASSERT_TRUE(wait_log("speechmike: record released, the take ends", 20s)) << agent_log();

    // Where the take went, should it not be in the application: the insertion's outcome says whether
    // it was pasted, or kept by the agent because the application did not take the paste in time.
    auto outcomes = [] {
        std::string lines;
        for (const std::string& line : insertion_lines()) {
            lines += line + "\n";
        }
        return lines;
    };
    EXPECT_TRUE(eventually([&] { return app_text("Dossier") == "Dicté avec le micro."; }, 60s))
        << "in the application: " << app_text("Dossier") << "\ninsertions:\n"
        << outcomes() << agent_log();
    EXPECT_TRUE(eventually(
        [&] {
            return led_writes(hid) == std::vector<std::string>{kLedOff, kLedOn, kLedOff};
        },
        20s));
    EXPECT_EQ(agent_log().find("short click"), std::string::npos);
}
