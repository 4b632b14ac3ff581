// The recorder on a real PulseAudio server of its own (no desktop needed): a private daemon with a null
// output (whose monitor is the default source at first) and a sine source standing in for a microphone.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/dictation/audio_input.h"
#include "app/dictation/recorder.h"
#include "core/base/wav.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

// Handed to posix_spawn in SetUp, so the variables set there reach the daemon as well as this
// process.
extern char** environ;

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// Gives each test a sound server that shares nothing with the desktop's: socket, runtime and state
// folders all lie in a temporary home. Members are destroyed in reverse order, after TearDown has
// ended the daemon, so the variables are restored before the home goes.
class PulseServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here also skips the test body, but TearDown still runs; pid_ is then still -1.
        if (::access("/usr/bin/pulseaudio", X_OK) != 0) {
            GTEST_SKIP() << "pulseaudio is not installed";
        }
        socket_ = home_.path() / "native";
        // These must be in place before the spawn: the daemon inherits them, and pactl and the
        // recorder find the private socket through PULSE_SERVER. The test audio variable is
        // cleared so that the real capture path runs.
        env_.push_back(
            std::make_unique<test::ScopedEnv>("PULSE_RUNTIME_PATH", (home_.path() / "run").string()));
        env_.push_back(
            std::make_unique<test::ScopedEnv>("PULSE_STATE_PATH", (home_.path() / "state").string()));
        env_.push_back(std::make_unique<test::ScopedEnv>("PULSE_SERVER", "unix:" + socket_.string()));
        env_.push_back(std::make_unique<test::ScopedEnv>("TAVORIN_AGENT_TEST_AUDIO", std::nullopt));
        std::string protocol = "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1";
        // With -n no default script is loaded, so the only modules are the two given with -L.
        // Without daemonizing, the spawned pid is the server itself, which the tests can stop and
        // TearDown can reap. A negative idle time keeps it alive while no client is connected.
        std::vector<std::string> args = {"pulseaudio",
                                         "-n",
                                         "--daemonize=no",
                                         "--exit-idle-time=-1",
                                         "--use-pid-file=no",
                                         "--log-target=stderr",
                                         "--log-level=error",
                                         "-L",
                                         protocol,
                                         "-L",
                                         "module-null-sink sink_name=out"};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must stay untouched until the spawn.
        // The list ends with a null pointer, as posix_spawn requires.
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid_, "/usr/bin/pulseaudio", nullptr, nullptr, argv.data(), environ), 0);
        // Up to 200 tries with 50 ms between them, so at least 10 s before giving up. The
        // assertion after the loop asks once more and decides.
        for (int i = 0; i < 200 && !pactl("info"); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(pactl("info")) << "the sound server did not come up";
    }

    void TearDown() override {
        // With the initial -1, kill would signal every process this user may signal. SIGCONT comes
        // first because a stopped process acts on SIGTERM only once it is continued; without it
        // waitpid would hang after the test that sends SIGSTOP.
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // True only if the shell command exits with 0. The command goes to the shell unquoted, so
    // arguments with spaces or shell characters need their own quoting.
    static bool pactl(const std::string& command) {
        return std::system(("pactl " + command + " >/dev/null 2>&1").c_str()) == 0;
    }

    recorder::Options options(audio_input::PulseTiming pulse = {}) {
        return {audio_input::pulse_host(pulse), {.tick = 50ms, .start_wait = 5s, .finish_wait = 5s}};
    }

    test::TempHome home_;
    std::filesystem::path socket_;
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    pid_t pid_ = -1;
};

// The null output's monitor is the only source here, and it must not count as a microphone even
// though it is the default.
TEST_F(PulseServer, AMonitorIsNoMicrophone) {
    auto handle = recorder::start(nullptr, options());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "Aucun micro disponible");
}

// The source runs at 48 kHz, so a result at 16 kHz shows that the recording was resampled.
TEST_F(PulseServer, TheDefaultSourceIsRecordedAt16kHz) {
    ASSERT_TRUE(pactl("load-module module-sine-source source_name=mic rate=48000 frequency=440"));
    ASSERT_TRUE(pactl("set-default-source mic"));
    std::mutex mutex;
    std::size_t chunk_bytes = 0;
    auto handle = recorder::start(
        [&](std::string chunk) {
            // The sink may be called from another thread while the test runs, hence the lock here
            // and around the final checks.
            std::lock_guard lock(mutex);
            chunk_bytes += chunk.size();
        },
        options());
    ASSERT_TRUE(handle) << handle.error();
    std::this_thread::sleep_for(400ms);
    auto wav = recorder::finish(std::move(*handle));
    ASSERT_TRUE(wav) << wav.error();
    auto decoded = wav::decode(*wav);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sample_rate, 16000u);
    EXPECT_GT(decoded->samples.size(), 1600u);  // well over 0.1 s of the 0.4 s
    float peak = 0;
    for (float s : decoded->samples) {
        peak = std::max(peak, std::abs(s));
    }
    EXPECT_GT(peak, 0.01f);  // the sine, not silence
    std::lock_guard lock(mutex);
    EXPECT_GT(chunk_bytes, 0u);
    EXPECT_LE(chunk_bytes, wav->size() - 44);  // chunks are floored one by one
}

// The monitor is checked before the sine source is loaded, while it is still the default.
TEST_F(PulseServer, TheDefaultSourceNamesItselfAndAMonitorIsNone) {
    EXPECT_EQ(audio_input::pulse_host()->default_input_device(), nullptr) << "the null output's monitor";
    ASSERT_TRUE(pactl(
        "load-module module-sine-source source_name=mic source_properties=device.description=Micro-casque"));
    ASSERT_TRUE(pactl("set-default-source mic"));
    auto device = audio_input::pulse_host()->default_input_device();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->description(), "Micro-casque") << "the name the checklist shows";
}

// A stopped process keeps its listening socket, so connecting can succeed while no answer ever
// comes. The 3 s limit lies below the 5 s start_wait of options(), so passing shows that the 200
// ms server_wait ended the attempt.
TEST_F(PulseServer, AHungServerFailsTheStartInsteadOfBlocking) {
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    auto began = std::chrono::steady_clock::now();
    auto handle = recorder::start(nullptr, options({.server_wait = 200ms}));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "Aucun micro disponible");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
}

TEST_F(PulseServer, TheLogTellsOnceThatTheServerWentAwayAndOnceThatItCameBack) {
    (void)audio_input::pulse_host()->default_input_device();  // reachable to begin with
    // Capturing starts after the first question, so whatever that one logs is not counted.
    test::LogCapture log;
    auto ask = [] { return audio_input::pulse_host()->default_input_device(); };
    {
        // No socket exists at this path. Three failed polls must give one warning; once the guard
        // restores the address, two good polls must give one info line, hence two lines in all.
        test::ScopedEnv gone("PULSE_SERVER", "unix:" + (home_.path() / "nothing").string());
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(ask(), nullptr);
        }
    }
    (void)ask();  // only the log counts
    (void)ask();  // only the log counts
    std::vector<std::string> said;
    for (const std::string& line : log.lines()) {
        if (line.find("sound server") != std::string::npos) {
            said.push_back(line);
        }
    }
    ASSERT_EQ(said.size(), 2u) << log.all();
    EXPECT_NE(said[0].find("[WARN] sound server: "), std::string::npos) << said[0];
    EXPECT_TRUE(said[1].ends_with("[INFO] sound server: answering again")) << said[1];
}

// Needs no daemon and therefore no fixture, so it also runs where pulseaudio is not installed.
TEST(PulseNoServer, NoServerMeansNoMicrophone) {
    test::TempHome home;
    test::ScopedEnv server("PULSE_SERVER", "unix:" + (home.path() / "nothing").string());
    test::ScopedEnv no_test_audio("TAVORIN_AGENT_TEST_AUDIO", std::nullopt);
    auto handle = recorder::start(nullptr, {audio_input::pulse_host(), {}});
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "Aucun micro disponible");
}

}  // namespace
