// The real agent's right-click menu on Xvfb: popped at the pointer over the widget and photographed; an
// entry picked through XTest reaches its action, here the diagnostics put on the real clipboard.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/support/agent_windows.h"
#include "app/support/running_agent.h"
#include "core/storage/state_file.h"
#include "shell/support/gtk_session.h"
#include "shell/support/x11_probe.h"

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

TEST(AgentMenu, PoppedAtThePointerAndCopyDiagnosticsReachesTheClipboard) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    state_file::set("welcome", true);             // no set-up window over the widget
    XSession x;
    XProbe probe;
    probe.move_pointer(5, 5);

    RunningAgent agent;
    ASSERT_TRUE(wait_log("] start: ")) << agent_log();
    std::optional<Shown> pill;
    ASSERT_TRUE(eventually([&] { return (pill = drawn_widget(x.display(), agent.pid())).has_value(); }, 60s))
        << agent_log();

    // A right click on the bar: the page asks for the menu, which opens at the pointer.
    int px = pill->x + pill->width / 2;
    int py = pill->y + pill->height / 2;
    std::optional<Shown> menu = click_for_menu(probe, x.display(), agent.pid(), px, py, 3);
    ASSERT_TRUE(menu.has_value()) << agent_log();
    // Near the screen's bottom right the menu opens up and to the left, a corner at the pointer.
    auto near = [](int a, int b) { return std::abs(a - b) <= 4; };
    bool corner_at_pointer = (near(menu->x, px) || near(menu->x + menu->width, px)) &&
                             (near(menu->y, py) || near(menu->y + menu->height, py));
    EXPECT_TRUE(corner_at_pointer) << "menu at " << menu->x << "," << menu->y << " " << menu->width << "x"
                                   << menu->height << ", pointer at " << px << "," << py;

    // The menu as the user sees it: dark texts on a light ground.
    Screenshot shot;
    auto light = [](int r, int g, int b) { return r + g + b > 600; };
    auto dark = [](int r, int g, int b) { return r + g + b < 200; };
    bool drawn = eventually(
        [&] {
            // GTK may still move or resize a pop-up after it first maps it.
            auto now = shown_now(x.display(), *menu);
            if (!now) {
                return false;
            }
            shot = Screenshot(x.display(), *now);
            return shot.count(light) > shot.area() / 2 && shot.count(dark) > 200;
        },
        20s);
    std::filesystem::path saved = shot.save("agent-menu.png");
    EXPECT_TRUE(drawn) << "see " << saved << "; the agent's pop-ups: " << popups_of(x.display(), agent.pid());

    // "Copier les diagnostics" is the sixth entry the keyboard reaches, signed in or not (the account line
    // cannot be chosen). The pointer goes away first so that it hovers no entry.
    probe.move_pointer(5, 5);
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 6; ++i) {
        probe.tap("Down");
    }
    probe.tap("Return");
    ASSERT_TRUE(wait_log("[tavorin_agent::diagnostics][INFO] diagnostics copied to the clipboard", 30s))
        << agent_log();
    std::string copied;
    EXPECT_TRUE(eventually(
        [&] {
            auto data = x.clipboard("UTF8_STRING");
            copied = data ? data->bytes : "";
            return copied.starts_with("Tavorin Agent 0.1.0 · linux");
        },
        20s))
        << copied;
    EXPECT_NE(copied.find(" · SpeechMike: none\n\n== agent.log (last 300 lines) ==\n"), std::string::npos)
        << copied;
    EXPECT_NE(copied.find("[tavorin_agent::diagnostics][INFO] start: Tavorin Agent 0.1.0"), std::string::npos)
        << "the log's tail is in it";
    EXPECT_NE(copied.find("\n\n== insertions.jsonl (last 30) ==\n"), std::string::npos);
    EXPECT_FALSE(agent.wait_exit(0ms).has_value()) << "the agent runs on";
}
