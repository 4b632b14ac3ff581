// The real agent program on Xvfb: its start, the idle pill it draws without taking the focus, the
// browser link through the real host, the shortcuts another program already holds, and a bridge that
// cannot start.
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/support/agent_windows.h"
#include "app/support/dictating_agent.h"
#include "app/support/running_agent.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/state_file.h"
#include "desktop/support/test_app.h"
#include "peers/fake_browser.h"
#include "peers/fake_extension.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "shell/support/gtk_session.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

using test::agent_log;
using test::agent_window;
using test::program;
using test::RunningAgent;
using test::Shown;
using test::wait_log;

// Takes the key with Ctrl+Alt for the test's own connection, as another program would.
void grab_ctrl_alt(Display* display, KeySym key) {
    XGrabKey(display, XKeysymToKeycode(display, key), ControlMask | Mod1Mask, DefaultRootWindow(display),
             True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
}

}  // namespace

TEST(Agent, DrawsTheIdlePillWithoutTakingTheFocusAndLinksTheBrowser) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    test::XSession x;
    test::TestApp target({"--title", "Dossier"});
    ASSERT_TRUE(target.started());
    x.focus(target.window());
    Window focused_before = 0;
    int revert = 0;
    ASSERT_TRUE(test::eventually([&] {
        XGetInputFocus(x.display(), &focused_before, &revert);
        return focused_before != None && focused_before != PointerRoot;
    }));

    test::store_session();             // the user signed in: the agent starts idle
    state_file::set("welcome", true);  // an earlier start showed the set-up window
    RunningAgent agent;
    ASSERT_TRUE(wait_log("] start: ")) << agent_log();
    std::optional<Shown> pill;
    ASSERT_TRUE(
        test::eventually([&] { return (pill = agent_window(x.display(), agent.pid())).has_value(); }, 60s))
        << agent_log();
    // The widget page has drawn its first view once the chip reported its width: the window then has
    // the bar's size, 8 pixels of margin included.
    ASSERT_TRUE(test::eventually(
        [&] {
            pill = agent_window(x.display(), agent.pid());
            return pill && pill->width == 308 && pill->height == 102;
        },
        60s))
        << (pill ? std::to_string(pill->width) + "x" + std::to_string(pill->height) : "no window");
    int screen_width = DisplayWidth(x.display(), DefaultScreen(x.display()));
    int screen_height = DisplayHeight(x.display(), DefaultScreen(x.display()));
    EXPECT_LE(pill->x + pill->width, screen_width) << "on screen";
    EXPECT_LE(pill->y + pill->height, screen_height);
    EXPECT_GT(pill->x, screen_width / 2) << "at the bottom right";
    EXPECT_GT(pill->y, screen_height / 2);

    Window focused_after = 0;
    XGetInputFocus(x.display(), &focused_after, &revert);
    EXPECT_EQ(focused_after, focused_before) << "the widget never takes the keyboard";

    // The pill as the user sees it, once the page has painted it.
    int drawn = 0;
    int violet = 0;
    GdkPixbuf* shot = nullptr;
    auto capture = [&] {
        XImage* image = XGetImage(x.display(), DefaultRootWindow(x.display()), pill->x, pill->y,
                                  static_cast<unsigned>(pill->width), static_cast<unsigned>(pill->height),
                                  AllPlanes, ZPixmap);
        if (!image) {
            return false;
        }
        if (shot) {
            g_object_unref(shot);
        }
        shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, pill->width, pill->height);
        drawn = 0;
        violet = 0;
        for (int row = 0; row < pill->height; ++row) {
            for (int col = 0; col < pill->width; ++col) {
                unsigned long pixel = XGetPixel(image, col, row);
                guchar* out = gdk_pixbuf_get_pixels(shot) + row * gdk_pixbuf_get_rowstride(shot) + col * 3;
                out[0] = static_cast<guchar>((pixel >> 16) & 0xff);
                out[1] = static_cast<guchar>((pixel >> 8) & 0xff);
                out[2] = static_cast<guchar>(pixel & 0xff);
                drawn += (pixel & 0xffffff) != 0;
                // The page's violet (the record button): a ground alone is no drawn pill.
                violet += out[2] > 180 && out[2] > out[0] + 60 && out[2] > out[1] + 80;
            }
        }
        XDestroyImage(image);
        return drawn > pill->width * pill->height / 3 && violet > 50;
    };
    bool painted = test::eventually(capture, 30s);
    std::filesystem::path saved = test::bin_dir().parent_path() / "idle-pill.png";
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(gdk_pixbuf_save(shot, saved.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
    EXPECT_TRUE(painted) << "the page drew the pill: " << drawn << " pixels of " << pill->width * pill->height
                         << ", see " << saved;

    // The bridge file is the user's alone, and the extension links through the real host.
    auto config = std::filesystem::path(std::getenv("XDG_CONFIG_HOME"));
    struct stat info {};
    ASSERT_EQ(stat((config / "TavorinAgent" / "web-bridge.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(
        std::filesystem::exists(config / "google-chrome" / "NativeMessagingHosts" / "ch.tavorin.agent.json"));
    test::FakeBrowser browser(program("tavorin-web-host"));
    EXPECT_EQ(browser.channel().read(), R"({"op":"linked"})");
    test::FakeExtension extension(browser.channel());
    EXPECT_TRUE(wait_log("web bridge: host linked", 20s)) << agent_log();
}

namespace {

// The agent's web processes: children of the agent named so by WebKit.
std::vector<pid_t> web_processes_of(pid_t agent) {
    std::vector<pid_t> found;
    std::istringstream children(
        tavorin::files::read(fmt::format("/proc/{0}/task/{0}/children", agent)).value_or(""));
    for (pid_t child = 0; children >> child;) {
        if (tavorin::files::read(fmt::format("/proc/{}/comm", child))
                .value_or("")
                .starts_with("WebKitWebProces")) {
            found.push_back(child);
        }
    }
    return found;
}

}  // namespace

// A page process killed under the running agent: the widget's page is loaded again and draws the pill
// with its state, instead of a black widget for the rest of the session.
TEST(Agent, TheWidgetIsDrawnAgainWhenItsPageProcessEnds) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    test::XSession x;
    test::store_session();
    state_file::set("welcome", true);
    RunningAgent agent;
    ASSERT_TRUE(wait_log("] start: ")) << agent_log();
    ASSERT_TRUE(
        test::eventually([&] { return test::drawn_widget(x.display(), agent.pid()).has_value(); }, 60s))
        << agent_log();

    std::vector<pid_t> processes = web_processes_of(agent.pid());
    ASSERT_FALSE(processes.empty());
    for (pid_t process : processes) {
        ASSERT_EQ(::kill(process, SIGKILL), 0);
    }
    EXPECT_TRUE(wait_log("webview widget: the page's process ended (crashed)", 30s)) << agent_log();
    std::optional<Shown> drawn;
    EXPECT_TRUE(test::eventually(
        [&] {
            drawn = test::drawn_widget(x.display(), agent.pid());
            // A page loaded again runs in a new process; one left black has none.
            std::vector<pid_t> now = web_processes_of(agent.pid());
            return drawn && std::ranges::any_of(now, [&](pid_t p) {
                       return std::ranges::find(processes, p) == processes.end();
                   });
        },
        60s))
        << agent_log();
    ASSERT_TRUE(drawn);
    EXPECT_EQ(drawn->width, 308) << "the idle pill's size: the page asked for its state";
    EXPECT_EQ(drawn->height, 102);
}

TEST(Agent, StartEndsWhenTheDictationShortcutIsTakenAndSaysWhy) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    test::XSession other;
    grab_ctrl_alt(other.display(), XK_d);
    RunningAgent agent;
    EXPECT_EQ(agent.wait_exit(90s), 101) << agent_log();
    std::string log = agent_log();
    EXPECT_NE(log.find("[tavorin_agent][ERROR] start stopped: ⌃⌥D not registered"), std::string::npos) << log;
}

TEST(Agent, ATakenReportShortcutEndsTheStartOnceItsFailureCardHasShown) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    test::XSession other;
    grab_ctrl_alt(other.display(), XK_r);
    RunningAgent agent;
    // The failure card, 400 × 132 and 8 pixels of margin, shows for its 4 s before the program ends.
    EXPECT_TRUE(test::eventually(
        [&] { return agent_window(other.display(), agent.pid(), 408, 140).has_value(); }, 60s))
        << agent_log();
    EXPECT_EQ(agent.wait_exit(90s), 101) << agent_log();
    std::string log = agent_log();
    EXPECT_NE(log.find("[tavorin_agent][ERROR] start stopped: ⌃⌥R not registered"), std::string::npos) << log;
}

TEST(Agent, TakenNoteShortcutOnlyWarns) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    test::XSession other;
    grab_ctrl_alt(other.display(), XK_c);
    test::store_session();  // no sign-in opens the browser
    RunningAgent agent;
    ASSERT_TRUE(wait_log("⌃⌥C not registered")) << agent_log();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(agent.wait_exit(0ms).has_value()) << "the agent runs on: " << agent_log();
}

// The bridge file cannot be written, a folder standing in its place: the agent says why, runs on
// without the browser, and a dictation is pasted as always.
TEST(Agent, RunsOnWithoutTheBrowserWhenItsBridgeCannotStart) {
    auto bridge_file =
        std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "TavorinAgent" / "web-bridge.json";
    std::filesystem::remove(bridge_file);  // an earlier agent's
    std::filesystem::create_directories(bridge_file / "occupé");
    struct Cleared {
        std::filesystem::path path;
        ~Cleared() { std::filesystem::remove_all(path); }  // the next tests' agents start their bridge
    } cleared{bridge_file};
    test::FakeService service;
    std::filesystem::remove(config::path().value());  // the earlier tests' session names no service
    test::sign_in_to(service);
    test::answer_transcription(service, {.text = "Sans navigateur."});
    test::XSession x;
    auto app = test::focused_app(x, "dossier");
    // This agent's lines: the log goes on from the tests before.
    std::error_code no_log;
    std::size_t log_start =
        std::filesystem::file_size(files::state_dir().value() / "Logs" / "agent.log", no_log);
    if (no_log) {
        log_start = 0;
    }
    test::DictatingAgent agent(test::write_take("take.wav", 1.5), &service);
    ASSERT_TRUE(agent.ready()) << agent_log();
    std::string log = agent_log();
    EXPECT_NE(log.find("[tavorin_agent][WARN] web bridge not started: ", log_start), std::string::npos)
        << log;
    EXPECT_EQ(log.find("web bridge listening", log_start), std::string::npos) << log;

    x.focus(app->window());
    std::size_t before = test::insertion_lines().size();
    ASSERT_TRUE(test::dictate_take(x.display(), service, 1200ms)) << agent_log();
    auto line = test::wait_insertion(before);
    ASSERT_TRUE(line) << agent_log();
    EXPECT_NE(line->find(R"("outcome":"inserted_verified")"), std::string::npos) << *line;
    EXPECT_EQ(test::app_text("dossier"), "Sans navigateur.");
    EXPECT_FALSE(agent.wait_exit(0ms).has_value()) << agent_log();
}
