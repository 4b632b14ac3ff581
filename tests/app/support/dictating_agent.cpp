/*
 * Runs the real agent against a fake service and drives a dictation from outside, through
 * environment variables, files and synthetic key presses. The sign-in and the audio file come
 * first, then the agent, which inherits the audio's path when it is spawned. After the shortcut is
 * pressed, results are learned by polling what other processes leave behind: the service's call
 * counts, the insertion log and the test application's text file.
 */
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/support/dictating_agent.h"
#include "core/base/json.h"
#include "core/base/wav.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/state_file.h"
#include "desktop/support/test_app.h"
#include "peers/fake_browser.h"
#include "support/temp_home.h"

namespace tavorin::test {
namespace {

std::filesystem::path logs_dir() {
    return files::state_dir().value() / "Logs";
}

}  // namespace

void sign_in_to(const FakeService& service) {
    store_sign_in(service.base_url(), FakeService::token);
    // A returning user: no set-up window comes to take the focus from the application.
    state_file::set("welcome", true);
}

std::filesystem::path write_take(std::string_view name, double seconds) {
    // The length is cut to a whole sample: 2.5 s gives 40000 samples.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] =
            0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * static_cast<double>(i) / 16000));
    }
    auto path = std::filesystem::path(std::getenv("HOME")) / std::string(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << wav::encode(samples, 16000);
    return path;
}

// The variables go into the test's own environment, which RunningAgent hands to its child at the
// spawn, so they must be set before agent_ is made. A wait that runs out leaves ready_ false for
// the test to check.
DictatingAgent::DictatingAgent(const std::filesystem::path& audio, const FakeService* service) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    setenv("TAVORIN_AGENT_TEST_AUDIO", audio.c_str(), 1);
    agent_ = std::make_unique<RunningAgent>();
    ready_ = wait_log("] start: ", 90s);
    if (ready_ && service) {
        // The set-up asks for the settings right after it registered the shortcuts.
        ready_ = eventually([&] { return service->count("getUserSettings") > 0; }, 60s);
    } else if (ready_) {
        std::this_thread::sleep_for(3s);
    }
}

std::vector<std::string> insertion_lines() {
    std::vector<std::string> lines;
    std::istringstream in(files::read(logs_dir() / "insertions.jsonl").value_or(""));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::optional<std::string> wait_insertion(std::size_t count, std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    // Each poll refills lines, so the result comes from the reading that met the condition. With a
    // count of 2 the wait ends at 3 or more lines, and only the newest is returned.
    if (!eventually([&] { return (lines = insertion_lines()).size() > count; }, limit)) {
        return std::nullopt;
    }
    return lines.back();
}

std::unique_ptr<TestApp> focused_app(XSession& x, std::string name, std::vector<std::string> args) {
    auto out = std::filesystem::path(std::getenv("HOME")) / (name + ".txt");
    args.insert(args.end(), {"--title", name, "--out", out.string()});
    auto app = std::make_unique<TestApp>(args);
    EXPECT_TRUE(app->started());
    x.focus(app->window());
    return app;
}

std::unique_ptr<TestApp> browser_app(XSession& x, std::string name) {
    auto dir = std::filesystem::path(std::getenv("HOME")) / "chromium-bin";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(bin_dir() / "desktop_test_app", dir / "chromium",
                               std::filesystem::copy_options::overwrite_existing);
    // create_symlink fails on an existing name, so a link left by an earlier call goes first. Run
    // through the link, the program's resolved executable path still ends in chromium.
    std::filesystem::remove(dir / "desktop_test_app");
    std::filesystem::create_symlink(dir / "chromium", dir / "desktop_test_app");
    ScopedEnv programs("TAVORIN_BIN_DIR", dir.string());
    return focused_app(x, std::move(name));
}

std::string app_text(std::string_view name) {
    auto out = std::filesystem::path(std::getenv("HOME")) / (std::string(name) + ".txt");
    return read_file(out.string()).value_or("");
}

void press_dictation_shortcut(Display* display) {
    press_ctrl_alt(display, XK_d);
}

void press_ctrl_alt(Display* display, KeySym letter) {
    KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
    KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
    KeyCode key_code = XKeysymToKeycode(display, letter);
    // The modifiers go down before the letter and come up after it, so none stays held for later
    // input. XSync makes the server process each event before the pause.
    for (auto [key, down] : {std::pair{ctrl, True},
                             {alt, True},
                             {key_code, True},
                             {key_code, False},
                             {alt, False},
                             {ctrl, False}}) {
        XTestFakeKeyEvent(display, key, down, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(20ms);
    }
}

bool dictate_take(Display* display, const FakeService& service, std::chrono::milliseconds length) {
    // Counted before the press, so that earlier takes on this service do not pass for the new one.
    // Without a rise in 20 s the second press is not sent.
    std::size_t asked = service.count("getRealtimeToken");
    press_dictation_shortcut(display);
    if (!eventually([&] { return service.count("getRealtimeToken") > asked; }, 20s)) {
        return false;
    }
    std::this_thread::sleep_for(length);
    press_dictation_shortcut(display);
    return true;
}

}  // namespace tavorin::test
