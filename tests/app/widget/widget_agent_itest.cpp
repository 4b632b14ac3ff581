// The widget's window in the real agent on Xvfb: the keyboard lent to a kept text is taken back once the
// doctor clicks into another application, a window manager's close leaves the agent's windows in
// place, a dragged pill ends inside the screen, and where nothing composites the window is cut to the
// pill.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "app/support/agent_windows.h"
#include "app/support/dictating_agent.h"
#include "app/support/running_agent.h"
#include "core/storage/state_file.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "shell/support/x11_probe.h"

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

bool has(const std::string& line, std::string_view part) {
    return line.find(part) != std::string::npos;
}

// Whether the window asks for the keyboard (WM_HINTS input).
std::optional<bool> takes_input(Display* display, Window window) {
    XWMHints* hints = XGetWMHints(display, window);
    if (!hints) {
        return std::nullopt;
    }
    std::optional<bool> input;
    if (hints->flags & InputHint) {
        input = hints->input != 0;
    }
    XFree(hints);
    return input;
}

// GDK answers a _NET_WM_PING while it reads the X events, and reads again only after it has dispatched
// one of those it read: a few answered pings in a row leave nothing sent to the agent before them
// undispatched. False too when the window is gone.
bool agent_caught_up(Window window, int rounds = 5) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return false;
    }
    static bool gone = false;
    gone = false;
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
        gone = gone || error->error_code == BadWindow;
        return 0;
    });
    Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    bool answered = true;
    for (long round = 1; round <= rounds && answered; ++round) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping);
        event.xclient.data.l[1] = round;  // in place of a time: tells the answers apart
        event.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display, window, False, NoEventMask, &event);
        XSync(display, False);
        answered =
            !gone && eventually(
                         [&] {
                             while (XPending(display) > 0) {
                                 XEvent reply{};
                                 XNextEvent(display, &reply);
                                 if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                                     static_cast<Atom>(reply.xclient.data.l[0]) == ping &&
                                     reply.xclient.data.l[1] == round &&
                                     static_cast<Window>(reply.xclient.data.l[2]) == window) {
                                     return true;
                                 }
                             }
                             return false;
                         },
                         30s);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return answered;
}

// The window's bounding shape as the X server has it, in the window's coordinates; none when it has
// none (the whole window).
std::optional<std::vector<XRectangle>> bounding_shape(Display* display, Window window) {
    Bool shaped = False;
    Bool clip = False;
    int x = 0, y = 0, cx = 0, cy = 0;
    unsigned w = 0, h = 0, cw = 0, ch = 0;
    if (!XShapeQueryExtents(display, window, &shaped, &x, &y, &w, &h, &clip, &cx, &cy, &cw, &ch) || !shaped) {
        return std::nullopt;
    }
    int count = 0;
    int ordering = 0;
    XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
    std::vector<XRectangle> shape(rectangles, rectangles + count);
    XFree(rectangles);
    return shape;
}

bool in_shape(const std::vector<XRectangle>& shape, int x, int y) {
    return std::ranges::any_of(shape, [&](const XRectangle& r) {
        return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
    });
}

// A user signed in at an earlier start, which showed the set-up window: the agent starts idle.
void store_returning_user() {
    store_session();
    state_file::set("welcome", true);
}

// The widget once the agent has drawn it; none after the time limit.
std::optional<Shown> drawn_pill(Display* display, pid_t agent) {
    std::optional<Shown> pill;
    bool drawn = eventually([&] { return (pill = drawn_widget(display, agent)).has_value(); }, 60s);
    return drawn ? pill : std::nullopt;
}

}  // namespace

// A kept text edited in the card lends the widget the keyboard; a click into another application
// takes it back, so the next Ctrl+Alt+D inserts the kept text there instead of dictating into the card.
TEST(WidgetAgent, TheKeyboardLentToAKeptTextIsTakenBackWhenTheDoctorClicksElsewhere) {
    FakeService service;
    sign_in_to(service);
    answer_transcription(service, {.text = "Texte gardé."});
    XSession x;
    XProbe probe;
    probe.move_pointer(5, 5);
    auto deaf = focused_app(x, "sourd", {"--ignore-paste"});
    DictatingAgent agent(write_take("take.wav", 1.5), &service);
    ASSERT_TRUE(agent.ready()) << agent_log();
    x.focus(deaf->window());
    std::size_t before = insertion_lines().size();
    ASSERT_TRUE(dictate_take(x.display(), service, 1200ms)) << agent_log();
    auto failed = wait_insertion(before);
    ASSERT_TRUE(failed) << agent_log();
    ASSERT_TRUE(has(*failed, R"("outcome":"failed_not_pasted")")) << *failed;

    // The card with the kept text: 400 × 300 and 8 pixels of margin.
    std::optional<Shown> card;
    ASSERT_TRUE(eventually(
        [&] {
            card = agent_widget(x.display(), agent.pid(), [](const Shown& s) { return s.height == 308; });
            return card.has_value();
        },
        30s))
        << agent_log();
    EXPECT_EQ(takes_input(x.display(), card->window), false)
        << "the card does not take the keyboard by itself";

    // A click in the text lends the keyboard: the widget comes to the front with the focus.
    bool lent = false;
    for (int attempt = 0; attempt < 3 && !lent; ++attempt) {
        probe.move_pointer(card->x + card->width / 2, card->y + card->height - 90);
        std::this_thread::sleep_for(300ms);
        probe.button(1, true);
        probe.button(1, false);
        lent = eventually([&] { return focused_top_level(x.display()) == card->window; }, 10s);
    }
    ASSERT_TRUE(lent) << "see " << Screenshot(x.display(), *card).save("kept-text-card.png") << "\n"
                      << agent_log();
    EXPECT_EQ(takes_input(x.display(), card->window), true);

    // The doctor clicks into another application: the widget gives the keyboard up for good.
    auto other = focused_app(x, "autre");
    EXPECT_TRUE(eventually([&] { return takes_input(x.display(), card->window) == false; }, 10s))
        << "the widget is an overlay again";
    ASSERT_TRUE(eventually([&] { return focused_top_level(x.display()) == other->window(); }, 10s));

    press_dictation_shortcut(x.display());
    auto inserted = wait_insertion(before + 1, 30s);
    ASSERT_TRUE(inserted) << "the press dictated into the card instead\n" << agent_log();
    EXPECT_TRUE(has(*inserted, R"("mode":"manual")")) << *inserted;
    EXPECT_TRUE(has(*inserted, R"("outcome":"inserted_verified")")) << *inserted;
    EXPECT_EQ(app_text("autre"), "Texte gardé.");
}

// Neither the widget nor the hidden live window goes when a window manager asks it to close: nothing
// could bring either back.
TEST(WidgetAgent, AWindowManagersCloseLeavesTheWidgetAndTheLiveWindow) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    XSession x;
    XProbe probe;
    store_returning_user();
    RunningAgent agent;
    std::optional<Shown> pill = drawn_pill(x.display(), agent.pid());
    ASSERT_TRUE(pill) << agent_log();
    std::optional<Shown> live;
    for (const Shown& shown : agent_windows(x.display(), agent.pid(), true)) {
        if (shown.width == 420 && shown.height == 90) {
            live = shown;
        }
    }
    ASSERT_TRUE(live) << "the live window exists from the start, hidden";

    for (const Shown& window : {*pill, *live}) {
        probe.ask_to_close(window.window);
        ASSERT_TRUE(agent_caught_up(window.window)) << "the window went on its close\n" << agent_log();
    }
    std::vector<Shown> left = agent_windows(x.display(), agent.pid(), true);
    auto present = [&](const Shown& window) {
        return std::ranges::any_of(left, [&](const Shown& s) { return s.window == window.window; });
    };
    EXPECT_TRUE(present(*pill)) << "the widget";
    EXPECT_TRUE(present(*live)) << "the live window";
    EXPECT_TRUE(agent_widget(x.display(), agent.pid())) << "the widget still shows";
    EXPECT_FALSE(probe.mapped(live->window)) << "the live window stays hidden";
    EXPECT_FALSE(agent.wait_exit(0ms).has_value()) << agent_log();
}

// A drag that leaves the pill half off the screen ends with the widget back inside the screen at once.
TEST(WidgetAgent, TheDraggedPillEndsInsideTheScreen) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    XSession x;
    XProbe probe;
    probe.move_pointer(5, 5);
    store_returning_user();
    RunningAgent agent;
    std::optional<Shown> pill = drawn_pill(x.display(), agent.pid());
    ASSERT_TRUE(pill) << agent_log();

    // Pressed on the bar between the chip and the history button, dragged past the bottom-right corner.
    int screen_width = DisplayWidth(x.display(), DefaultScreen(x.display()));
    int screen_height = DisplayHeight(x.display(), DefaultScreen(x.display()));
    int from_x = pill->x + 160;
    int from_y = pill->y + 30;
    bool moved = false;
    for (int attempt = 0; attempt < 3 && !moved; ++attempt) {
        probe.move_pointer(from_x, from_y);
        std::this_thread::sleep_for(300ms);
        probe.button(1, true);
        for (int step = 1; step <= 20; ++step) {
            probe.move_pointer(from_x + (screen_width - 2 - from_x) * step / 20,
                               from_y + (screen_height - 2 - from_y) * step / 20);
            std::this_thread::sleep_for(30ms);
        }
        moved = eventually(
            [&] {
                std::optional<Shown> now = agent_widget(x.display(), agent.pid());
                return now && now->x > pill->x + 40;
            },
            5s);
        probe.button(1, false);
        if (!moved) {
            std::this_thread::sleep_for(500ms);
        }
    }
    ASSERT_TRUE(moved) << "the drag never moved the widget\n" << agent_log();
    std::optional<Shown> dropped;
    EXPECT_TRUE(eventually(
        [&] {
            dropped = agent_widget(x.display(), agent.pid());
            return dropped && dropped->x >= 0 && dropped->y >= 0 &&
                   dropped->x + dropped->width <= screen_width &&
                   dropped->y + dropped->height <= screen_height;
        },
        10s))
        << "left at "
        << (dropped ? std::to_string(dropped->x) + "," + std::to_string(dropped->y) : "nowhere");
    EXPECT_GT(dropped->x, pill->x) << "it stays where it was dropped, inside the screen";
}

// On a screen that nothing composites (this Xvfb) the window is cut to the pill the page draws: around
// it the desktop shows, neither a white nor a black rectangle.
TEST(WidgetAgent, ThePillStandsOnTheDesktopWhereNothingComposites) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
    XSession x;
    XProbe probe;
    probe.move_pointer(5, 5);
    // A ground of one colour, neither white nor black, that only the desktop shows.
    constexpr unsigned long kGround = 0x3a6ea5;
    Window root = DefaultRootWindow(x.display());
    XSetWindowBackground(x.display(), root, kGround);
    XClearWindow(x.display(), root);
    XSync(x.display(), False);
    auto ground = [](std::array<int, 3> p) { return p == std::array<int, 3>{0x3a, 0x6e, 0xa5}; };
    store_returning_user();
    RunningAgent agent;
    std::optional<Shown> pill = drawn_pill(x.display(), agent.pid());
    ASSERT_TRUE(pill) << agent_log();

    // The idle pill: the window less its 4 pixels of margin, its corners rounded.
    const int left = 4, top = 4, right = pill->width - 4, bottom = pill->height - 4;
    std::optional<std::vector<XRectangle>> shape;
    ASSERT_TRUE(eventually(
        [&] {
            shape = bounding_shape(x.display(), pill->window);
            return shape && in_shape(*shape, left, pill->height / 2) &&
                   !in_shape(*shape, left - 1, pill->height / 2);
        },
        30s))
        << "the window is not cut to the pill\n"
        << agent_log();
    for (auto [px, py, inside] : {std::tuple{pill->width / 2, top, true},
                                  {pill->width / 2, bottom - 1, true},
                                  {left, pill->height / 2, true},
                                  {right - 1, pill->height / 2, true},
                                  {pill->width / 2, top - 1, false},
                                  {pill->width / 2, bottom, false},
                                  {right, pill->height / 2, false},
                                  {left, top, false},  // the rounded corners
                                  {right - 1, bottom - 1, false}}) {
        EXPECT_EQ(in_shape(*shape, px, py), inside) << px << "," << py;
    }

    // What the screen shows: the desktop all around the pill, the page inside it.
    std::this_thread::sleep_for(500ms);  // the server has drawn the cut window
    Screenshot shot(x.display(), *pill);
    std::filesystem::path saved = shot.save("pill-without-compositor.png");
    int around = 0;
    int not_ground = 0;
    for (int py = 0; py < pill->height; ++py) {
        for (int px = 0; px < pill->width; ++px) {
            if (in_shape(*shape, px, py)) {
                continue;
            }
            ++around;
            not_ground += ground(shot.rgb(px, py)) ? 0 : 1;
        }
    }
    EXPECT_GT(around, 2 * (pill->width + pill->height) * 4 - 64) << "the margin and the corners are cut";
    EXPECT_EQ(not_ground, 0) << "pixels around the pill are not the desktop's; see " << saved;
    EXPECT_TRUE(painted_page(shot)) << "the pill itself is drawn; see " << saved;
    EXPECT_FALSE(ground(shot.rgb(pill->width / 2, pill->height / 2))) << saved;

    XSetWindowBackgroundPixmap(x.display(), root, None);  // the server's own ground again
    XClearWindow(x.display(), root);
    XSync(x.display(), False);
}
