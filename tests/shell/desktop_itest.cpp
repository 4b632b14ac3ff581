// The configured windows, menus, global shortcuts and window queries on a real X server.
#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "shell/app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/run_for.h"
#include "shell/support/test_assets.h"
#include "shell/support/x11_probe.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// The ceiling for one wait on a condition, not a fixed pause; a wait that runs into it counts as a
// failure.
constexpr auto kWait = 10s;
// The first page of a program starts WebKit's processes and its caches: on a loaded machine that takes
// as long as the agent's own start, which is given this much.
constexpr auto kFirstPageLoad = 60s;

// Compares whole names, so "_NET_WM_STATE" is not found in a list that holds only
// "_NET_WM_STATE_ABOVE".
bool has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Filled by the handlers that start() registers, which hold a reference to it. The tests therefore
// declare it before the app, so that it is destroyed after the app.
struct Events {
    std::vector<std::string> menu;
    std::vector<std::pair<std::uint32_t, shell::ShortcutState>> shortcuts;
};

// Builds an app around the given windows, pages and commands and routes its shortcuts and menu
// picks into events. A failed build is recorded as a test failure and gives null, which each
// caller must assert on before using the app.
std::unique_ptr<shell::App> start(Events& events, const test::TestAssets& assets, std::string id,
                                  std::vector<shell::WindowConfig> windows,
                                  shell::CommandTable commands = {}) {
    shell::Builder builder;
    builder.commands(std::move(commands));
    builder.global_shortcuts(
        [&events](shell::App&, const shell::Shortcut& shortcut, shell::ShortcutState state) {
            events.shortcuts.emplace_back(shortcut.id(), state);
        });
    builder.on_menu_event([&events](shell::App&, const std::string& id) { events.menu.push_back(id); });
    auto built = builder.build(test::test_context(assets, std::move(windows), std::move(id)), {"test"});
    // An expectation and not an assertion, because a fatal assertion returns without a value and
    // this function has to return one.
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return built ? std::move(std::get<shell::Started>(*built).app) : nullptr;
}

// An application with one window "widget" on a blank page.
std::unique_ptr<shell::App> start_blank_widget(Events& events, test::TestAssets& assets, std::string id,
                                               int width, int height) {
    // The page goes into the assets before the app is built, as the window asks for it by this
    // name.
    assets.add("/index.html", "<!DOCTYPE html>");
    return start(events, assets, std::move(id),
                 {{.label = "widget", .page = "index.html", .width = width, .height = height}});
}

// The windows come from the generated configuration itself, so the tests see the real sizes and
// flags; no embedded pages are needed for that.
std::vector<shell::WindowConfig> configured_windows() {
    return context::generate({}).config.windows;
}

// The events of one window, by kind.
struct WindowEvents {
    std::vector<shell::WindowEvent> all;

    void attach(shell::Window& window) {
        window.on_event([this](shell::App&, const shell::WindowEvent& event) { all.push_back(event); });
    }
    // Keeps the order of arrival, so back() is the latest position reported.
    std::vector<shell::Point> moves() const {
        std::vector<shell::Point> points;
        for (const shell::WindowEvent& event : all) {
            if (event.kind == shell::WindowEvent::Kind::Moved) {
                points.push_back(event.position);
            }
        }
        return points;
    }
    std::size_t count(shell::WindowEvent::Kind kind) const {
        return std::count_if(all.begin(), all.end(),
                             [kind](const shell::WindowEvent& event) { return event.kind == kind; });
    }
};

// Turns the points into text for failure messages, for example "(300,400) (310,406) " with the
// coordinates written out in full.
std::string describe(const std::vector<shell::Point>& points) {
    std::string text;
    for (const shell::Point& point : points) {
        text += "(" + std::to_string(point.x) + "," + std::to_string(point.y) + ") ";
    }
    return text;
}

}  // namespace

TEST(Desktop, ConfiguredWindowsExistHiddenWithTheirFlags) {
    test::TempHome home;
    test::TestAssets assets;
    assets.add("/index.html", "<!DOCTYPE html><body style='background:transparent'>");
    assets.add("/live.html", "<!DOCTYPE html>");
    Events events;
    // Both configured pages must be among the assets by now, since the two windows are created
    // during the build.
    auto app = start(events, assets, "ch.tavorin.test.flags", configured_windows());
    ASSERT_TRUE(app);
    test::XProbe x;
    ASSERT_TRUE(x.display());

    struct Case {
        std::string label;
        long width;
        long height;
    };
    for (const Case& c : {Case{"widget", 60, 60}, Case{"live", 420, 90}}) {
        SCOPED_TRACE(c.label);
        shell::Window* window = app->window(c.label);
        ASSERT_NE(window, nullptr);
        std::uint64_t id = window->native_id();
        ASSERT_NE(id, 0u);
        // Asked twice on purpose: the program's own view of the window and the server's could
        // differ.
        EXPECT_FALSE(window->visible());
        EXPECT_FALSE(x.mapped(id));
        EXPECT_EQ(x.depth(id), 32) << "an RGBA visual: the page paints its own shape";
        // _MOTIF_WM_HINTS: flags, functions, decorations; no decorations at all.
        std::vector<long> motif = x.cardinals(id, "_MOTIF_WM_HINTS");
        ASSERT_GE(motif.size(), 3u);
        // Bit 2 of the flags says that the decorations field is meant; without it the 0 in the
        // third field would carry no meaning.
        EXPECT_TRUE(motif[0] & 2) << "decorations hinted";
        EXPECT_EQ(motif[2], 0) << "no frame or title bar";

        // Made an overlay before it is shown, so that the hints are in place when the window
        // manager first sees the window.
        window->set_overlay();
        window->show_no_activate();
        ASSERT_TRUE(app->run_until([&] { return x.mapped(id); }, kWait));
        // WM_NORMAL_HINTS: min and max size equal, so the user cannot resize.
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(x.display(), id, &hints, &supplied));
        // The two flags tell that the sizes were supplied at all; the numbers below count only
        // with them.
        EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
        EXPECT_EQ(std::pair(long(hints.min_width), long(hints.min_height)), std::pair(c.width, c.height));
        EXPECT_EQ(std::pair(long(hints.max_width), long(hints.max_height)), std::pair(c.width, c.height));
        std::vector<std::string> state = x.atoms(id, "_NET_WM_STATE");
        EXPECT_TRUE(has(state, "_NET_WM_STATE_ABOVE"));
        EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR"));
        EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_PAGER"));
        // Xlib allocates this structure and returns null when the property is missing, hence the
        // assertion before it is read and the XFree after.
        XWMHints* wm = XGetWMHints(x.display(), id);
        ASSERT_NE(wm, nullptr);
        // The input field is valid only when this flag is set, so the flag is checked first.
        EXPECT_TRUE(wm->flags & InputHint);
        EXPECT_FALSE(wm->input) << "an overlay never takes the keyboard";
        XFree(wm);
        // A user time of 0 is the window manager convention for a window that asks not to be
        // focused when it is mapped.
        EXPECT_EQ(x.cardinals(id, "_NET_WM_USER_TIME"), std::vector<long>{0}) << "not focused on map";

        // The way back from the overlay, as a window that takes text needs the keyboard again.
        window->set_focusable(true);
        test::run_for(*app, 50ms);
        // Read again from the server, because the structure fetched earlier is a copy and would
        // not show the change.
        wm = XGetWMHints(x.display(), id);
        ASSERT_NE(wm, nullptr);
        EXPECT_TRUE(wm->input) << "focusable again";
        XFree(wm);
    }
}

TEST(Desktop, SizePositionAndQueries) {
    test::TempHome home;
    test::TestAssets assets;
    Events events;
    auto app = start_blank_widget(events, assets, "ch.tavorin.test.queries", 60, 60);
    ASSERT_TRUE(app);
    shell::Window* window = app->window("widget");
    window->show_no_activate();
    window->set_size({200, 120});
    window->set_position({300, 400});
    // Size and place travel through the server and come back as events, so they are polled while
    // the app runs. Both answers are optional and are tested before their fields are read.
    ASSERT_TRUE(app->run_until(
        [&] {
            auto size = window->inner_size();
            auto origin = window->client_origin();
            return size && size->width == 200 && size->height == 120 && origin && origin->x == 300 &&
                   origin->y == 400;
        },
        kWait));
    // At scale 1 the program's units and the server's pixels are the same numbers, which the
    // comparisons with Xlib below rely on.
    EXPECT_EQ(window->scale_factor(), 1.0);
    auto outer = window->outer_position();
    ASSERT_TRUE(outer);
    // The same point as the client origin: with no frame around it, the window's outer corner is
    // its client corner.
    EXPECT_EQ(std::pair(outer->x, outer->y), std::pair(300.0, 400.0));

    test::XProbe x;
    x.move_pointer(123, 456);
    ASSERT_TRUE(app->run_until(
        [&] {
            auto cursor = app->cursor_position();
            return cursor && cursor->x == 123 && cursor->y == 456;
        },
        kWait));
    // The same place read on a thread of its own, while the UI thread does not run.
    std::optional<shell::Point> elsewhere;
    // The join blocks this thread at once, so the reader gets its answer without the app's loop
    // turning. Waiting on the loop in there would hang the test.
    std::thread([&] { elsewhere = shell::CursorReader().position(); }).join();
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(std::pair(elsewhere->x, elsewhere->y), std::pair(123.0, 456.0));
    auto area = app->primary_work_area();
    ASSERT_TRUE(area);
    // The display these tests run on must be a single 1280 by 800 monitor with no panel taking a
    // share of it.
    EXPECT_EQ(std::tuple(area->x, area->y, area->width, area->height), std::tuple(0.0, 0.0, 1280.0, 800.0));
    // With one monitor, its work area wherever the point lies.
    for (shell::Point point : {shell::Point{640, 400}, shell::Point{5000, -300}, shell::Point{-40, 900}}) {
        auto at = app->work_area_at(point);
        ASSERT_TRUE(at);
        EXPECT_EQ(std::tuple(at->x, at->y, at->width, at->height), std::tuple(0.0, 0.0, 1280.0, 800.0));
    }

    // A page laid out at the window's size holds up GTK's natural size for a window the user cannot
    // resize: the widget grows for a panel and must shrink again once it closes.
    auto xid = static_cast<::Window>(window->native_id());
    // Asks the server directly, because the toolkit could report the size it asked for while the
    // real window kept the old one.
    auto on_server = [&] {
        XWindowAttributes attributes{};
        XGetWindowAttributes(x.display(), xid, &attributes);
        return std::pair(attributes.width, attributes.height);
    };
    // From 200x120 the window first grows to 418x212 and then shrinks twice, ending at 50x40,
    // below the 60x60 it was created with. Neither the last size nor the first may act as a floor.
    for (std::pair<int, int> size : {std::pair(418, 212), std::pair(376, 102), std::pair(50, 40)}) {
        SCOPED_TRACE(std::to_string(size.first) + "x" + std::to_string(size.second));
        window->set_size({static_cast<double>(size.first), static_cast<double>(size.second)});
        EXPECT_TRUE(app->run_until([&] { return on_server() == size; }, kWait))
            << "still " << on_server().first << "x" << on_server().second;
        XSizeHints hints{};
        long supplied = 0;
        ASSERT_TRUE(XGetWMNormalHints(x.display(), xid, &hints, &supplied));
        // The limits must move along with each size; old ones left behind would hold the window at
        // its former size.
        EXPECT_EQ(std::pair(hints.min_width, hints.min_height), size);
        EXPECT_EQ(std::pair(hints.max_width, hints.max_height), size) << "the user cannot resize it";
    }
}

TEST(Desktop, TheCursorReaderSeesWhatCanBringThePointerIntoAWindowAndNothingElse) {
    test::TempHome home;
    test::TestAssets assets;
    Events events;
    auto app = start_blank_widget(events, assets, "ch.tavorin.test.cursor", 200, 100);
    ASSERT_TRUE(app);
    shell::Window* window = app->window("widget");
    window->set_position({300, 400});
    window->show_no_activate();
    test::XProbe x;
    // At (5, 700) the pointer rests outside the window, which covers x from 300 to 500 and y from
    // 400 to 500. The steps below need that start.
    x.move_pointer(5, 700);
    ASSERT_TRUE(app->run_until(
        [&] {
            // Waits for the published geometry as well as the mapping, since the window's id is
            // read from it further down.
            auto geometry = app->handle().window_geometry("widget");
            return x.mapped(window->native_id()) && geometry && geometry->origin.x == 300 &&
                   geometry->origin.y == 400;
        },
        kWait));
    std::uint64_t xid = window->native_id();
    EXPECT_EQ(app->handle().window_geometry("widget")->xid, xid) << "published with the geometry";

    shell::CursorReader reader;
    EXPECT_TRUE(reader.may_have_entered(xid)) << "nothing is known of a window before its first call";
    // The reader's round trip comes after everything the server sent before it, so each step is
    // judged on what it did alone.
    auto after = [&](const std::function<void()>& step) {
        step();
        (void)reader.position();
        return reader.may_have_entered(xid);
    };
    // Returns the move as a function for after() to run later. The coordinates are captured by
    // value because the parameters are gone by then.
    auto warp = [&](int to_x, int to_y) { return [&x, to_x, to_y] { x.warp_pointer(to_x, to_y); }; };
    // Moves the window and runs the app until it reports the new origin, so that the step is
    // complete when the reader is asked.
    auto place = [&](double to_x, double to_y) {
        window->set_position({to_x, to_y});
        return app->run_until(
            [&] {
                auto origin = window->client_origin();
                return origin && origin->x == to_x && origin->y == to_y;
            },
            kWait);
    };
    (void)after([] {});
    // seen is the answer may_have_entered must give after the step, counting only what happened
    // since the call before it.
    struct Step {
        std::string_view name;
        std::function<void()> step;
        bool seen;
    };
    // The order matters, as each step starts where the last one left the pointer. A device's move
    // counts wherever it leads, while a warp counts only when it crosses the window's edge, in or
    // out. In the last step the window of 200 by 100 comes to (20, 680) and covers the pointer
    // resting at (60, 720).
    const Step steps[] = {
        {"nothing happened", [] {}, false},
        {"a device moved the pointer elsewhere", [&] { x.move_pointer(40, 700); }, true},
        {"a program warped the pointer elsewhere", warp(60, 720), false},
        {"a program warped the pointer into the window", warp(350, 450), true},
        {"a program warped it out again", warp(60, 720), true},
        {"the window moved under the resting pointer", [&] { ASSERT_TRUE(place(20, 680)); }, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(after(s.step), s.seen);
    }

    // Under another program's grab no crossing reaches the window: the device's move is what is seen.
    ASSERT_TRUE(place(300, 400));
    (void)after([] {});
    // The grab is taken on the probe's connection, so to the app it belongs to another client.
    ASSERT_TRUE(x.grab_pointer());
    // Sets the baseline: a true here would make the next line pass without the move having done
    // anything.
    EXPECT_FALSE(after([] {})) << "the grab alone, away from the window";
    EXPECT_TRUE(after([&] { x.move_pointer(350, 450); })) << "moved into the window under the grab";
    x.ungrab_pointer();
    auto at = reader.position();
    ASSERT_TRUE(at);
    EXPECT_EQ(std::pair(at->x, at->y), std::pair(350.0, 450.0));
}

// Moves the window in five ways and waits each time for two things in turn: first that the server
// has it in place, then that the app's own answer agrees. The two waits tell a move that never
// happened from an origin that went stale.
TEST(Desktop, ClientOriginIsWhereTheServerHasTheWindowAfterEveryMove) {
    test::TempHome home;
    test::TestAssets assets;
    Events events;
    auto app = start_blank_widget(events, assets, "ch.tavorin.test.origin", 80, 60);
    ASSERT_TRUE(app);
    shell::Window* window = app->window("widget");
    test::XProbe x;
    auto xid = static_cast<::Window>(window->native_id());
    ASSERT_NE(xid, 0u);
    // The server's own answer, one round trip of the test's connection.
    auto on_server = [&] {
        int sx = 0;
        int sy = 0;
        ::Window child = 0;
        // Translates the window's corner to the root window, which holds even if a window manager
        // has put the window inside a frame; its own x and y would then be relative to that frame.
        XTranslateCoordinates(x.display(), xid, DefaultRootWindow(x.display()), 0, 0, &sx, &sy, &child);
        return std::pair(sx, sy);
    };
    struct Step {
        std::string_view name;
        std::function<void()> move;
        std::pair<int, int> expected;
    };
    const Step steps[] = {
        {"placed before it is shown",
         [&] {
             window->set_position({300, 400});
             window->show_no_activate();
         },
         {300, 400}},
        {"moved by the program",
         [&] {
             window->set_position({520, 210});
         },
         {520, 210}},
        {"moved by another client",
         [&] {
             // Sent on the test's own connection, so the app learns of the move only from the
             // events it gets.
             XMoveWindow(x.display(), xid, 150, 90);
             // Pushes the request out and waits until the server has handled it; Xlib would
             // otherwise keep it in its buffer.
             XSync(x.display(), False);
         },
         {150, 90}},
        {"moved while hidden, then shown",
         [&] {
             // A hidden window can be moved without being mapped, so the place set here has to
             // survive until it is shown again.
             window->hide();
             window->set_position({640, 333});
             window->show_no_activate();
         },
         {640, 333}},
        {"moved and resized at once",
         [&] {
             window->set_size({120, 40});
             window->set_position({20, 700});
         },
         {20, 700}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.move();
        ASSERT_TRUE(app->run_until([&] { return on_server() == step.expected; }, kWait)) << "never moved";
        // The window's own events of the move come in meanwhile; the origin must follow them.
        test::run_for(*app, 100ms);
        EXPECT_TRUE(app->run_until(
            [&] {
                auto origin = window->client_origin();
                return origin &&
                       std::pair(static_cast<int>(origin->x), static_cast<int>(origin->y)) == step.expected;
            },
            kWait))
            << "the origin never followed the move";
        // Other threads read the same client area without asking the UI thread.
        auto shared = app->handle().window_geometry("widget");
        auto origin = window->client_origin();
        auto size = window->inner_size();
        ASSERT_TRUE(shared && origin && size);
        EXPECT_EQ(std::tuple(shared->origin.x, shared->origin.y, shared->size.width, shared->size.height,
                             shared->scale),
                  std::tuple(origin->x, origin->y, size->width, size->height, *window->scale_factor()));
    }
    // The window pointer is not used after this; the handle is asked by label instead.
    window->close();
    EXPECT_FALSE(app->handle().window_geometry("widget")) << "a closed window has no client area";
}

TEST(Desktop, APageIsHiddenWhileItsWindowIs) {
    // What lets a page of a hidden window stop its animations.
    test::TempHome home;
    test::TestAssets assets;
    // The page reports once when it loads and again at each change, so the test also learns the
    // state it started in.
    assets.add("/seen.html", R"html(<!DOCTYPE html><body><script>
const tell = () => agent.invoke('seen', { hidden: document.hidden });
document.addEventListener('visibilitychange', tell);
tell();
</script>)html");
    Events events;
    std::vector<bool> seen;
    auto app = start(events, assets, "ch.tavorin.test.visibility",
                     {{.label = "widget", .page = "seen.html", .width = 60, .height = 60}},
                     [&](shell::App&, const shell::Call& call, const shell::Reply& reply) {
                         if (call.command == "seen") {
                             seen.push_back(call.args["hidden"].get<bool>());
                         }
                         // Each call is answered and reported as handled, so the page's promise
                         // settles.
                         reply.ok();
                         return true;
                     });
    ASSERT_TRUE(app);
    shell::Window* window = app->window("widget");
    // Looks at the latest report only, so an earlier one with the same value cannot satisfy the
    // wait. The empty test protects back() before the page has loaded.
    auto now_hidden = [&](bool hidden) {
        return app->run_until([&] { return !seen.empty() && seen.back() == hidden; }, kWait);
    };
    // The page has to load and run its script although its window has not been shown yet.
    EXPECT_TRUE(now_hidden(true)) << "a window created hidden";
    window->show_no_activate();
    EXPECT_TRUE(now_hidden(false)) << "shown";
    window->hide();
    EXPECT_TRUE(now_hidden(true)) << "hidden again";
    window->show_no_activate();
    EXPECT_TRUE(now_hidden(false)) << "shown again";
}

// Runs in two halves. First the program sizes and places the window itself and no Moved event may
// come; then a simulated user drags it and the final place must be reported. The page takes part
// by saying when it listens for the press and when the drag has begun.
TEST(Desktop, OwnMovesAreNotReportedAndADragIs) {
    test::TempHome home;
    test::TestAssets assets;
    // A press anywhere starts a drag, as the widget's handle does.
    assets.add("/drag.html", R"html(<!DOCTYPE html><body style="margin:0;height:100vh"><script>
document.body.addEventListener('mousedown', () => agent.startDragging().then(() => agent.invoke('dragging', {})));
agent.invoke('listening', {});
</script>)html");
    Events events;
    bool listening = false;
    bool dragging = false;
    auto app = start(events, assets, "ch.tavorin.test.moves",
                     {{.label = "widget", .page = "drag.html", .width = 60, .height = 60}},
                     [&](shell::App&, const shell::Call& call, const shell::Reply& reply) {
                         // Once set, the flag stays set, whatever commands follow.
                         listening = listening || call.command == "listening";
                         dragging = dragging || call.command == "dragging";
                         reply.ok();
                         return true;
                     });
    ASSERT_TRUE(app);
    shell::Window* window = app->window("widget");
    WindowEvents seen;
    seen.attach(*window);
    window->set_position({300, 400});
    window->show();

    // Each of the program's own sizes and places, once it is on the screen.
    struct Step {
        shell::Point position;
        shell::Size size;
    };
    // After the first placing, the steps change the place alone, then the size alone, then both,
    // because each combination can reach the window as a different kind of configure event.
    for (const Step& step : {Step{{300, 400}, {200, 120}}, Step{{500, 200}, {200, 120}},
                             Step{{500, 200}, {160, 90}}, Step{{240, 380}, {200, 120}}}) {
        window->set_size(step.size);
        window->set_position(step.position);
        // Waits for each step to arrive, or a later one could overtake it and its events would
        // never be produced.
        ASSERT_TRUE(app->run_until(
            [&] {
                auto size = window->inner_size();
                auto outer = window->outer_position();
                return size && size->width == step.size.width && size->height == step.size.height && outer &&
                       outer->x == step.position.x && outer->y == step.position.y;
            },
            kWait));
    }
    // Time for late events, since an empty list right after the last move would prove little.
    test::run_for(*app, 300ms);
    // Shows that the handler was attached and the server's answers reached it; otherwise the empty
    // list on the next line could mean that nothing was heard.
    EXPECT_GT(seen.count(shell::WindowEvent::Kind::Resized), 0u) << "the configures came";
    EXPECT_TRUE(seen.moves().empty()) << describe(seen.moves());

    // The user's drag: press on the page, which starts it, move, release. A loaded machine may show the
    // window before its page listens.
    ASSERT_TRUE(app->run_until([&] { return listening; }, kWait));
    test::XProbe x;
    // The window was left at (240, 380), so the pointer presses 20 pixels in from its left and top
    // edges.
    x.move_pointer(260, 400);
    test::run_for(*app, 100ms);
    x.button(1, true);
    // The drag must have begun before the pointer moves, or the first moves would be lost and the
    // final place would be off.
    ASSERT_TRUE(app->run_until([&] { return dragging; }, kWait)) << "the page never started the drag";
    for (int step = 1; step <= 5; ++step) {
        x.move_pointer(260 + step * 10, 400 + step * 6);
        test::run_for(*app, 30ms);
    }
    x.button(1, false);
    // The last step puts the pointer at 260 + 50 = 310 and 400 + 30 = 430. With the grip 20 pixels
    // in, the window ends at (290, 410).
    ASSERT_TRUE(app->run_until(
        [&] {
            auto moves = seen.moves();
            return !moves.empty() && moves.back().x == 290 && moves.back().y == 410;
        },
        kWait))
        << describe(seen.moves());
    // The window's own answer must agree with the last event, as a caller may use either.
    auto outer = window->outer_position();
    ASSERT_TRUE(outer);
    EXPECT_EQ(std::pair(outer->x, outer->y), std::pair(290.0, 410.0));
}

TEST(Desktop, WindowManagerCloseIsRefusedUnlessClosable) {
    test::TempHome home;
    test::TestAssets assets;
    assets.add("/index.html", "<!DOCTYPE html>");
    Events events;
    auto app = start(events, assets, "ch.tavorin.test.close",
                     {{.label = "widget", .page = "index.html", .width = 60, .height = 60},
                      {.label = "setup", .page = "index.html", .width = 200, .height = 200}});
    ASSERT_TRUE(app);
    test::XProbe x;
    struct Case {
        std::string label;
        bool closable;
    };
    for (const Case& c : {Case{"widget", false}, Case{"setup", true}}) {
        SCOPED_TRACE(c.label);
        shell::Window* window = app->window(c.label);
        ASSERT_NE(window, nullptr);
        window->set_closable(c.closable);
        WindowEvents seen;
        seen.attach(*window);
        // Noted while the window exists; the closable one is gone later and its pointer must not
        // be followed then.
        std::uint64_t id = window->native_id();
        window->show();
        ASSERT_TRUE(app->run_until([&] { return x.mapped(id); }, kWait));

        x.ask_to_close(id);
        // The request is reported in both cases; only what follows it depends on the closable
        // flag.
        ASSERT_TRUE(
            app->run_until([&] { return seen.count(shell::WindowEvent::Kind::CloseRequested) > 0; }, kWait));
        // Gives a close that should not happen the time to happen, and one that should the time to
        // finish.
        test::run_for(*app, 200ms);
        if (c.closable) {
            EXPECT_EQ(app->window(c.label), nullptr);
            EXPECT_EQ(seen.count(shell::WindowEvent::Kind::Destroyed), 1u);
        } else {
            // The same object under the same label, so the window was not closed and made anew.
            EXPECT_EQ(app->window(c.label), window);
            EXPECT_TRUE(x.mapped(id)) << "the window stays";
            EXPECT_EQ(seen.count(shell::WindowEvent::Kind::Destroyed), 0u);
        }
    }
}

TEST(Desktop, MenuPickReachesTheMenuHandlerWithItsId) {
    test::TempHome home;
    test::TestAssets assets;
    assets.add("/index.html", "<!DOCTYPE html>");
    Events events;
    auto app = start(events, assets, "ch.tavorin.test.menu",
                     {{.label = "widget", .page = "index.html", .width = 200, .height = 200}});
    ASSERT_TRUE(app);
    shell::Window* window = app->window("widget");
    window->show();
    test::XProbe x;
    x.move_pointer(50, 50);
    test::run_for(*app, 200ms);

    using Kind = shell::MenuItem::Kind;
    // In the two entries that set them, the last values are enabled and checked, so "account" is
    // shown greyed out and "autostart" starts with its tick.
    shell::Menu menu{
        {Kind::Item, "account", "Compte : dr@example.ch", false},
        {Kind::Separator},
        {Kind::Check, "autostart", "Lancer à l'ouverture de session", true, true},
        {Kind::Item, "quit", "Quitter Tavorin Agent"},
    };
    ASSERT_TRUE(window->popup_menu(menu));
    test::run_for(*app, 300ms);
    // The disabled entry and the separator are skipped by the keyboard.
    x.tap("Down");
    // The first press lands on "autostart", this one on "quit".
    x.tap("Down");
    x.tap("Return");
    ASSERT_TRUE(app->run_until([&] { return !events.menu.empty(); }, kWait));
    EXPECT_EQ(events.menu, std::vector<std::string>{"quit"});

    ASSERT_TRUE(window->popup_menu(menu));
    test::run_for(*app, 300ms);
    x.tap("Down");
    x.tap("Return");
    // The list was not cleared, so the second pick is expected behind the first.
    ASSERT_TRUE(app->run_until([&] { return events.menu.size() == 2; }, kWait));
    EXPECT_EQ(events.menu[1], "autostart");
}

TEST(Desktop, GlobalShortcutFiresOncePerPressWhateverTheLocks) {
    test::TempHome home;
    test::TestAssets assets;
    Events events;
    auto app = start(events, assets, "ch.tavorin.test.keys", {});
    ASSERT_TRUE(app);
    shell::Shortcut dictate{shell::kControl | shell::kAlt, shell::letter_key('D')};
    // The number is pinned because the handler passes on only the id, and the events below are
    // compared with it.
    EXPECT_EQ(dictate.id(), 589846u);
    ASSERT_TRUE(app->register_shortcut(dictate));
    EXPECT_TRUE(app->is_registered(dictate));
    test::XProbe x;

    // Held: the key repeats as presses; one toggle, one release.
    x.key("Control_L", true);
    x.key("Alt_L", true);
    x.key("d", true);
    x.key("d", true);
    x.key("d", true);
    x.key("d", false);
    x.key("Alt_L", false);
    x.key("Control_L", false);
    ASSERT_TRUE(app->run_until([&] { return events.shortcuts.size() >= 2; }, kWait));
    // The wait above ends at two events; this pause lets surplus ones from the repeated presses
    // arrive and spoil the comparison.
    test::run_for(*app, 100ms);
    using State = shell::ShortcutState;
    EXPECT_EQ(events.shortcuts, (std::vector<std::pair<std::uint32_t, State>>{{589846, State::Pressed},
                                                                              {589846, State::Released}}));

    // With Num Lock on the shortcut still works; an extra Shift makes it another shortcut.
    events.shortcuts.clear();
    // Num Lock counts as a modifier to the X server, so a key grabbed for Control and Alt alone
    // would not match while it is on.
    x.tap("Num_Lock");
    x.key("Control_L", true);
    x.key("Alt_L", true);
    x.tap("d");
    x.key("Shift_L", true);
    x.tap("d");
    x.key("Shift_L", false);
    x.key("Alt_L", false);
    x.key("Control_L", false);
    // Switched back, since the lock belongs to the display and would carry over into whatever runs
    // next.
    x.tap("Num_Lock");
    ASSERT_TRUE(app->run_until([&] { return events.shortcuts.size() >= 2; }, kWait));
    test::run_for(*app, 100ms);
    // The first tap gives a press and a release; the one with Shift adds nothing, which leaves
    // two.
    EXPECT_EQ(events.shortcuts.size(), 2u);

    ASSERT_TRUE(app->unregister_shortcut(dictate));
    // A second removal fails, so a caller can tell that nothing was registered.
    EXPECT_FALSE(app->unregister_shortcut(dictate));
    events.shortcuts.clear();
    x.key("Control_L", true);
    x.key("Alt_L", true);
    x.tap("d");
    x.key("Alt_L", false);
    x.key("Control_L", false);
    // There is no event to wait for, so the app runs for a fixed time in which a leftover grab
    // would show itself.
    test::run_for(*app, 200ms);
    EXPECT_TRUE(events.shortcuts.empty());
}

TEST(Desktop, ShortcutGrabbedByAnotherClientIsReportedTaken) {
    test::TempHome home;
    test::TestAssets assets;
    Events events;
    auto app = start(events, assets, "ch.tavorin.test.taken", {});
    ASSERT_TRUE(app);
    test::XProbe other;
    Display* display = other.display();
    KeyCode r = XKeysymToKeycode(display, XStringToKeysym("r"));
    // The server allows one client at a time to hold a key with a given set of modifiers, so this
    // makes the app's own attempt fail.
    XGrabKey(display, r, ControlMask | Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync,
             GrabModeAsync);
    // The grab has to be at the server before the app asks. The two use separate connections, and
    // nothing else orders their requests.
    XSync(display, False);

    auto taken = app->register_shortcut({shell::kControl | shell::kAlt, shell::letter_key('R')});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, shell::ShortcutError::Kind::AlreadyTaken);
    // A refused shortcut must leave no trace, or the app would believe it holds a key that never
    // fires.
    EXPECT_FALSE(app->is_registered({shell::kControl | shell::kAlt, shell::letter_key('R')}));
    // Another key is free.
    EXPECT_TRUE(app->register_shortcut({shell::kControl | shell::kAlt, shell::letter_key('C')}));
}

// Loads the real setup page with made-up answers, waits until it is painted and saves a picture of
// it. The window is created after the build, because the context is given none.
TEST(Desktop, SetupWindowScreenshot) {
    test::TempHome home;
    test::TestAssets assets;
    std::string source = std::getenv("TAVORIN_SOURCE_DIR") ? std::getenv("TAVORIN_SOURCE_DIR") : ".";
    for (const char* name : {"setup.html", "logo.png"}) {
        std::ifstream file(std::filesystem::path(source) / "ui" / name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // An empty result stands for a missing file as well; going on without it would only show
        // up later as a page that never paints.
        ASSERT_FALSE(bytes.empty()) << name;
        assets.add(std::string("/") + name, bytes);
    }
    int status_calls = 0;
    shell::Builder builder;
    builder.commands([&](shell::App&, const shell::Call& call, const shell::Reply& reply) {
        if (call.command != "setup_status") {
            // False hands the command back as not handled here; only the status call gets an
            // answer.
            return false;
        }
        ++status_calls;
        reply.ok(json::Json::parse(R"([
          {"id":"account","title":"Compte Tavorin","state":"todo","detail":"Connectez-vous pour dicter","action":"Se connecter"},
          {"id":"microphone","title":"Microphone","state":"ok","detail":"Microphone par défaut","action":null},
          {"id":"extension","title":"Extension du navigateur","state":"optional","detail":"Pour écrire dans les pages web","action":"Installer"},
          {"id":"autostart","title":"Lancer à l'ouverture de session","state":"ok","detail":"Activé","action":null}])"));
        return true;
    });
    auto built = builder.build(test::test_context(assets, {}, "ch.tavorin.test.shot"), {"test"});
    ASSERT_TRUE(built);
    auto app = std::move(std::get<shell::Started>(*built).app);
    auto window = app->create_window({.label = "setup",
                                      .page = "setup.html",
                                      .width = 500,
                                      .height = 620,
                                      .focus = true,
                                      .transparent = false,
                                      .decorations = true,
                                      .always_on_top = false,
                                      .skip_taskbar = false,
                                      .title = "Tavorin Agent"});
    ASSERT_TRUE(window);
    (*window)->show();
    // The page asks for the status from its script, so a first call proves that the page was
    // loaded and is running.
    ASSERT_TRUE(app->run_until([&] { return status_calls >= 1; }, kFirstPageLoad));

    // Wraps the existing X window for GDK without creating one; the reference returned is given up
    // at the end of the test.
    GdkWindow* native =
        gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), (*window)->native_id());
    ASSERT_NE(native, nullptr);
    // Painted once the brand colour of the buttons is on the screen; a loaded machine takes a while.
    auto painted = [](GdkPixbuf* shot) {
        int channels = gdk_pixbuf_get_n_channels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* pixels = gdk_pixbuf_get_pixels(shot);
        for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
            for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
                // Rows may be padded, so a row starts at y times the stride and not at y times the
                // width. For three channels, pixel 2 of row 1 begins at stride + 6.
                const guchar* p = pixels + y * stride + x * channels;
                // A single exact match is enough, as edges blended by smoothing have other values.
                if (p[0] == 0x70 && p[1] == 0x5c && p[2] == 0xee) {
                    return true;
                }
            }
        }
        return false;
    };
    GdkPixbuf* shot = nullptr;
    bool brand = app->run_until(
        [&] {
            // Each turn releases the picture of the turn before, so that only the last one is left
            // to be saved and freed below.
            if (shot) {
                g_object_unref(shot);
            }
            shot = gdk_pixbuf_get_from_window(native, 0, 0, 500, 620);
            return shot && painted(shot);
        },
        kWait);
    // Only the picture itself is asserted here. Whether the colour was found is checked after
    // saving, so a failed run still leaves an image to look at.
    ASSERT_NE(shot, nullptr);
    const char* bin = std::getenv("TAVORIN_BIN_DIR");
    std::filesystem::path dir = std::filesystem::path(bin ? bin : ".") / ".." / "artifacts";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(gdk_pixbuf_save(shot, (dir / "setup-window.png").c_str(), "png", nullptr, nullptr));
    EXPECT_TRUE(brand) << "the page was painted";
    g_object_unref(shot);
    g_object_unref(native);
}
