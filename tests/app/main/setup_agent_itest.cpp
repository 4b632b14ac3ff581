// The real agent's set-up window on Xvfb: shown by itself at the first start only, and by the link
// tavorin-agent://setup that a second start hands over; 500 × 620, centred, with the keyboard, and
// photographed once its checklist is drawn.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/support/agent_windows.h"
#include "app/support/running_agent.h"
#include "core/storage/state_file.h"
#include "shell/support/gtk_session.h"

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

// Shown, centred on the screen and focused, then photographed once the page drew its buttons.
void expect_set_up_window(XSession& x, pid_t agent, const std::string& picture) {
    std::optional<Shown> window;
    ASSERT_TRUE(
        eventually([&] { return (window = agent_window(x.display(), agent, 500, 620)).has_value(); }, 60s))
        << agent_log();
    int screen_width = DisplayWidth(x.display(), DefaultScreen(x.display()));
    int screen_height = DisplayHeight(x.display(), DefaultScreen(x.display()));
    EXPECT_EQ(window->x, (screen_width - 500) / 2) << "centred";
    EXPECT_EQ(window->y, (screen_height - 620) / 2);
    EXPECT_TRUE(eventually([&] { return focused_top_level(x.display()) == window->window; }, 20s))
        << "the set-up window has the keyboard";
    EXPECT_NE(agent_log().find("[tavorin_agent::setup][INFO] setup window opened"), std::string::npos);

    // The checklist came back from setup_status once "Se connecter" is drawn in the brand colour in
    // the list, above the "Terminer" button at the bottom.
    Shown list{window->window, window->x, window->y + 100, window->width, 420};
    auto brand = [](int r, int g, int b) { return r == 0x70 && g == 0x5c && b == 0xee; };
    // A loaded machine can take a minute to start the page's web process under the sanitizers.
    bool drawn = eventually([&] { return Screenshot(x.display(), list).count(brand) > 100; }, 90s);
    Screenshot shot(x.display(), *window);
    std::filesystem::path saved = shot.save(picture);
    // Tells a page never drawn from a checklist never answered: the title is drawn before any status.
    Shown header{window->window, window->x, window->y, window->width, 100};
    int title = Screenshot(x.display(), header).count([](int r, int g, int b) { return r + g + b < 200; });
    EXPECT_TRUE(drawn) << "see " << saved << "; dark pixels of the title: " << title << "; " << agent_log();
}

}  // namespace

TEST(SetupWindow, ShownByItselfAtTheFirstStartOnly) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    XSession x;
    {
        RunningAgent first;
        ASSERT_TRUE(wait_log("] start: ")) << agent_log();
        expect_set_up_window(x, first.pid(), "agent-setup-window.png");
        EXPECT_EQ(state_file::get("welcome"), true);
    }

    RunningAgent second;
    ASSERT_TRUE(eventually([&] { return agent_widget(x.display(), second.pid()).has_value(); }, 60s))
        << agent_log();
    std::this_thread::sleep_for(2s);  // well beyond the welcome's 0.8 s
    EXPECT_FALSE(agent_window(x.display(), second.pid(), 500, 620).has_value()) << "not at a later start";
}

TEST(SetupWindow, OpenedByTheLinkASecondStartHandsOver) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    state_file::set("welcome", true);
    XSession x;
    RunningAgent agent;
    ASSERT_TRUE(eventually([&] { return agent_widget(x.display(), agent.pid()).has_value(); }, 60s))
        << agent_log();
    EXPECT_FALSE(agent_window(x.display(), agent.pid(), 500, 620).has_value());

    RunningAgent link({"tavorin-agent://setup"});
    EXPECT_EQ(link.wait_exit(30s), 0) << "the second start hands the link over and ends";
    expect_set_up_window(x, agent.pid(), "agent-setup-window-link.png");
}
