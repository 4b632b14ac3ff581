// The real agent with a scripted dictation microphone in place of the HID library: the record button's
// press and release make a dictation that reaches the focused application, and the LED follows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/files.h"
#include "core/state_file.h"
#include "core/wav.h"
#include "desktop/support/test_app.h"
#include "peers/fake_browser.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "shell/support/gtk_session.h"
#include "speechmike/fake_hid.h"
#include "speechmike/session.h"

extern char** environ;

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// The agent program, with the test's environment.
class RunningAgent {
  public:
    RunningAgent() {
        std::string path = (test::bin_dir() / "tavorin-agent").string();
        char* argv[] = {path.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ), 0);
    }
    ~RunningAgent() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 500; ++i) {
                int status = 0;
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;

  private:
    pid_t pid_ = -1;
};

std::string agent_log() {
    return files::read(files::state_dir().value() / "Logs" / "agent.log").value_or("");
}

bool wait_log(std::string_view needle, std::chrono::milliseconds limit = 60s) {
    return test::eventually([&] { return agent_log().find(needle) != std::string::npos; }, limit);
}

// Two seconds of a tone, as the test audio of every recording.
std::filesystem::path write_take(const std::filesystem::path& dir) {
    std::vector<float> samples(32000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    }
    auto path = dir / "take.wav";
    EXPECT_TRUE(files::write_atomic(path, wav::encode(samples, 16000)));
    return path;
}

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

    test::FakeService service;
    test::answer_transcription(service, {.text = "Dicté avec le micro."});
    config::AgentConfig settings;
    settings.api_base_url = service.base_url();
    // A returning user: no welcome window comes to take the focus from the application.
    state_file::set("welcome", true);
    ASSERT_TRUE(
        config::save_sign_in(*config::path(), settings, std::string(test::FakeService::token), "dr@test.ch"));

    test::XSession x;
    auto out = home / "dossier.txt";
    test::TestApp target({"--title", "Dossier", "--out", out.string()});
    ASSERT_TRUE(target.started());
    x.focus(target.window());

    // The agent finds the fake HID library before the real one; the test process has loaded its own
    // libraries already.
    setenv("LD_LIBRARY_PATH", (test::bin_dir().parent_path() / "fake-hidapi").c_str(), 1);
    setenv("TAVORIN_FAKE_HID_DIR", hid.c_str(), 1);
    setenv("TAVORIN_AGENT_TEST_AUDIO", write_take(home).c_str(), 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    RunningAgent agent;
    ASSERT_TRUE(wait_log("speechmike: SpeechMike Premium connected")) << agent_log();
    ASSERT_TRUE(test::eventually([&] { return led_writes(hid) == std::vector<std::string>{kLedOff}; }, 20s))
        << "the LED is set off at the first read";

    button(hid, "press");
    ASSERT_TRUE(wait_log("speechmike: record pressed, dictation starts", 20s)) << agent_log();
    ASSERT_TRUE(test::eventually(
        [&] {
            return led_writes(hid) == std::vector<std::string>{kLedOff, kLedOn};
        },
        20s))
        << "the LED shows the recording: " << agent_log();
    std::this_thread::sleep_for(1s);
    button(hid, "release");
    ASSERT_TRUE(wait_log("speechmike: record released, the take ends", 20s)) << agent_log();

    EXPECT_TRUE(test::eventually(
        [&] { return test::read_file(out.string()).value_or("") == "Dicté avec le micro."; }, 60s))
        << "in the application: " << test::read_file(out.string()).value_or("<nothing>") << "\n"
        << agent_log();
    EXPECT_TRUE(test::eventually(
        [&] {
            return led_writes(hid) == std::vector<std::string>{kLedOff, kLedOn, kLedOff};
        },
        20s));
    EXPECT_EQ(agent_log().find("short click"), std::string::npos);
}
