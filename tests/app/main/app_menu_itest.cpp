// The menu picks, the mode chosen in the widget's own menu, the set-up window and the pointer watch in
// a real shell application on Xvfb, through the real command table.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/agent/agent.h"
#include "app/dictation/modes.h"
#include "app/main/app_menu.h"
#include "app/main/autostart.h"
#include "app/main/setup.h"
#include "app/main/start.h"
#include "app/support/agent_harness.h"
#include "app/support/source_files.h"
#include "app/widget/pointer_watch.h"
#include "app/widget/widget.h"
#include "core/base/tasks.h"
#include "core/storage/state_file.h"
#include "shell/app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/test_assets.h"
#include "shell/support/x11_probe.h"
#include "support/temp_home.h"
#include "support/thread_sleeps.h"

// After gtest: Xlib's macros.
#include "app/support/agent_windows.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// The longest a wait for something expected may take. A wait that succeeds returns as soon as its
// condition holds, so the size of this limit costs time only in a failing run.
constexpr auto kWait = 30s;

// Runs the steps the test hands it and reports their outcomes; "pick" picks the entry of the open
// widget menu that has the given label, as a click on its row does. Every "pointer" event is handed
// back as it comes.
const char* kDriverPage = R"html(<!DOCTYPE html><meta charset="utf-8"><script>
const settle = (p) => p.then((value) => ({ ok: value }), (error) => ({ error: String(error) }));
agent.listen('pointer', (p) => agent.invoke('test_pointer', { p }));
(async () => {
  const steps = await agent.invoke('test_steps', {});
  const results = [];
  for (const [name, args] of steps) {
    if (name === 'pick') {
      const view = await agent.invoke('current_view', {});
      const entry = view.menu && view.menu.entries.find((e) => e.label === args.label);
      results.push(entry ? await settle(agent.invoke('menu_pick', { id: entry.id })) : { error: 'no row' });
    } else {
      results.push(await settle(agent.invoke(name, args)));
    }
  }
  await agent.invoke('test_report', { results });
})();
</script>)html";

// What the test body and the page's test commands share. The steps are filled in before the loop
// runs. After that the command handler and the test both reach the fields, so each access then
// takes the mutex.
struct Driver {
    std::mutex mutex;
    json::Json steps = json::Json::array();
    // Empty until the page sends its report. run_steps waits for it to be filled, so a Driver
    // serves one run of steps only.
    std::optional<json::Json> results;
    // One entry per "pointer" event, in the order the page received them: an object with x and y,
    // or null when the mouse has left the widget.
    std::vector<json::Json> pointer;

    // Returns a copy taken under the lock, so a test can count or compare the events while the
    // handler may still append more.
    std::vector<json::Json> pointer_events() {
        std::lock_guard lock(mutex);
        return pointer;
    }
};

// Builds the application around the driver page. The handler below answers the three test commands
// and returns false for other names, which leaves them to the agent's own commands. It keeps a
// reference to the driver, so the driver must outlive the application.
std::unique_ptr<shell::App> start(Driver& driver, test::TestAssets& assets, const std::string& identifier,
                                  std::vector<shell::WindowConfig> windows) {
    assets.add("/driver.html", kDriverPage);
    assets.add("/setup.html", test::source_file("ui/setup.html"));
    auto built = test::build_page_app(
        assets, std::move(windows), identifier,
        [&driver](shell::App&, const shell::Call& call, const shell::Reply& reply) {
            std::lock_guard lock(driver.mutex);
            if (call.command == "test_steps") {
                reply.ok(driver.steps);
            } else if (call.command == "test_report") {
                driver.results = call.args["results"];
                reply.ok();
            } else if (call.command == "test_pointer") {
                driver.pointer.push_back(call.args["p"]);
                reply.ok();
            } else {
                return false;
            }
            return true;
        },
        [](shell::Builder& builder) {
            shell::AutostartConfig autostart = main::autostart::plugin();
            autostart.program =
                "/opt/tavorin-agent/tavorin-agent";  // installed: a build tree's never registers
            builder.autostart(std::move(autostart));
            builder.on_menu_event(
                [](shell::App& app, const std::string& id) { main::on_menu_event(app, id); });
        });
    // A failed build is reported here and gives a null pointer, so the tests assert on the result
    // before they use it.
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return built ? std::move(*built) : nullptr;
}

// The label is what app.window("widget") looks up. The pointer test also counts on the width: with
// the window at x 200, the widget ends before x 500.
shell::WindowConfig widget_window() {
    return {.label = "widget", .page = "driver.html", .width = 300, .height = 100};
}

// Runs the loop until the page has reported, then returns one outcome per step, {"ok": value} or
// {"error": text}, in the order of the steps. After a timeout it records a failure and returns
// null, which the caller's check of the size or type then stops on.
json::Json run_steps(shell::App& app, Driver& driver) {
    bool done = app.run_until(
        [&] {
            std::lock_guard lock(driver.mutex);
            return driver.results.has_value();
        },
        kWait);
    EXPECT_TRUE(done) << "the page never reported";
    std::lock_guard lock(driver.mutex);
    return done ? *driver.results : json::Json(nullptr);
}

// A template with just an id and a name. Building it twice from the same texts gives equal values,
// which the comparison of modes below relies on.
ReportTemplate named(std::string id, std::string name) {
    ReportTemplate t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
}

}  // namespace

TEST(AgentMenuInApp, ModePickedInTheWidgetMenuIsAppliedRememberedAndShownOnTheChip) {
    test::TempHome home;
    test::TestAssets assets;
    Driver driver;
    // The page asks for its steps once, when it loads, so they are in place before the application
    // starts.
    driver.steps = json::Json::array({
        json::Json::array({"show_mode_menu", json::Json::object()}),
        json::Json::array({"pick", {{"label", "Lettre"}}}),
        json::Json::array({"current_view", json::Json::object()}),
    });
    auto app = start(driver, assets, "ch.tavorin.test.mode", {widget_window()});
    ASSERT_TRUE(app);
    shell::AppHandle handle = app->handle();
    Agent& agent = handle.state<Agent>();
    TemplateList list;
    list.specialty = "cardiology";
    list.templates = {named("t1", "Lettre"), named("t2", "Consultation")};
    // Set before run_steps turns the loop, so that the menu opened by the first step already has a
    // row labelled "Lettre" for the second one to find.
    agent.templates.set(list);

    json::Json results = run_steps(*app, driver);
    ASSERT_EQ(results.size(), 3u) << results;
    // A label without a row would have given {"error": "no row"} from the driver page, so this
    // null answer also proves that the row existed.
    EXPECT_EQ(results[1], (json::Json{{"ok", nullptr}})) << "the row of the template was offered and picked";
    const json::Json& view = results[2]["ok"];
    EXPECT_EQ(view["menu"], nullptr) << "the pick closes the menu";
    EXPECT_EQ(view["modeLabel"], "Lettre ▾") << "the chip names the template";
    EXPECT_EQ(agent.mode.get(), Mode::from_template(named("t1", "Lettre")));
    // The state file keeps the id of the template, not its name.
    EXPECT_EQ(state_file::get("mode"), "t1");

    // One call of modes::choose: the id given, whether the call reports a change, and what is then
    // remembered and current.
    struct Case {
        std::string_view name;
        std::string id;
        bool changed;
        std::string remembered;
        Mode::Kind kind;
    };
    // The order matters, since each case starts from the mode the one before it left. The page has
    // chosen t1, so choosing t1 again is no change. "gone" falls back to dictation, which is
    // current already, so it reports false, while the empty id falls back to dictation from t2 and
    // reports true.
    const Case cases[] = {
        {"the same template again: remembered, no rewrite", "t1", false, "t1", Mode::Kind::Template},
        {"cursor dictation", "dictation", true, "dictation", Mode::Kind::Dictation},
        {"cursor dictation again", "dictation", false, "dictation", Mode::Kind::Dictation},
        {"an unknown id gives the list's default cursor mode", "gone", false, "dictation",
         Mode::Kind::Dictation},
        {"another template", "t2", true, "t2", Mode::Kind::Template},
        {"the empty id", "", true, "dictation", Mode::Kind::Dictation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the remembered id first. Without this, a call that reports no change could
        // skip the write and the check below would still find the right value.
        state_file::set("mode", "stale");
        EXPECT_EQ(modes::choose(handle, c.id), c.changed);
        EXPECT_EQ(state_file::get("mode"), c.remembered) << "written again in every case";
        EXPECT_EQ(agent.mode.get().kind, c.kind);
    }
}

TEST(AgentMenuInApp, PicksReachTheirActionsAndTheSetUpWindowIsOneCentredFocusedWindow) {
    test::TempHome home;
    test::TestAssets assets;
    Driver driver;
    // The start-at-log-on action is pressed twice to show that it does not toggle: a toggle would
    // end switched off. The last two picks name the account line and a consultation while nobody
    // is signed in, and are still expected to be answered with null.
    driver.steps = json::Json::array({
        json::Json::array({"setup_status", json::Json::object()}),
        json::Json::array({"close_setup", json::Json::object()}),
        json::Json::array({"setup_action", {{"id", "Autostart"}}}),
        json::Json::array({"setup_action", {{"id", "autostart"}}}),
        json::Json::array({"setup_action", {{"id", "autostart"}}}),
        json::Json::array({"menu_pick", {{"id", "account"}}}),
        json::Json::array({"menu_pick", {{"id", "consultation:c-1"}}}),
    });
    auto app = start(driver, assets, "ch.tavorin.test.picks", {widget_window()});
    ASSERT_TRUE(app);
    const shell::Autostart& autostart = app->autostart();
    // The starting point has to be "not registered", or the check after the steps would prove
    // nothing about them.
    ASSERT_FALSE(main::autostart::is_enabled(autostart));

    json::Json results = run_steps(*app, driver);
    ASSERT_EQ(results.size(), 7u) << results;
    // The checklist of a computer with nothing set up: no account, no sound server, no bridge.
    json::Json rows = results[0]["ok"];
    ASSERT_TRUE(rows.is_array()) << results[0];
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0],
              (json::Json{{"id", "account"},
                          {"title", "Compte Tavorin"},
                          {"state", "todo"},
                          {"detail", "Connectez-vous pour que Tavorin transcrive et rédige vos dictées."},
                          {"action", "Se connecter"}}));
    EXPECT_EQ(rows[1]["detail"], "Aucun micro détecté. Branchez un micro ou un casque.");
    EXPECT_EQ(rows[2]["state"], "optional");
    EXPECT_EQ(rows[3]["state"], "optional");
    EXPECT_EQ(rows[3]["action"], "Activer");
    // Starts at 1 because the first outcome carries the checklist, compared above. The other six
    // are plain null answers.
    for (std::size_t i = 1; i < results.size(); ++i) {
        EXPECT_EQ(results[i], (json::Json{{"ok", nullptr}})) << i;
    }
    // "Activer" only switches on: the second press leaves it on.
    EXPECT_TRUE(main::autostart::is_enabled(autostart));
    EXPECT_EQ(state_file::get("autostart"), true);

    // The menu's check item follows the registration at the moment it is built.
    auto checked = [&] {
        auto menu = main::build_app_menu(*app);
        EXPECT_TRUE(menu.has_value());
        for (const shell::MenuItem& item : *menu) {
            if (item.id == "autostart") {
                return item.checked;
            }
        }
        ADD_FAILURE() << "no autostart item";
        return false;
    };
    EXPECT_TRUE(checked());
    main::on_menu_event(*app, "autostart");
    EXPECT_FALSE(main::autostart::is_enabled(autostart)) << "the menu switches both ways";
    EXPECT_EQ(state_file::get("autostart"), false);
    EXPECT_FALSE(checked());

    // "Vérifier l'installation…": one window, 500 × 620, centred, with the keyboard.
    main::on_menu_event(*app, "setup");
    // The pointer is kept to compare with a later lookup. It must not be used once the window has
    // been closed further down.
    shell::Window* window = app->window("setup");
    ASSERT_NE(window, nullptr);
    test::XProbe x;
    Display* display = x.display();
    int screen_width = DisplayWidth(display, DefaultScreen(display));
    int screen_height = DisplayHeight(display, DefaultScreen(display));
    // The position is polled because the window is shown and moved while the loop runs. On a
    // screen of 1280 × 1024 the expected origin would be (390, 202), from (1280 - 500) / 2 and
    // (1024 - 620) / 2.
    ASSERT_TRUE(app->run_until(
        [&] {
            auto origin = window->client_origin();
            return window->visible() && origin && origin->x == (screen_width - 500) / 2 &&
                   origin->y == (screen_height - 620) / 2;
        },
        kWait))
        << "at " << window->client_origin().value_or(shell::Point{-1, -1}).x << ","
        << window->client_origin().value_or(shell::Point{-1, -1}).y;
    EXPECT_EQ(window->inner_size().value_or(shell::Size{}).width, 500);
    EXPECT_EQ(window->inner_size().value_or(shell::Size{}).height, 620);
    // Focus is asked of the X server and compared by native window id, so it is the real keyboard
    // focus that counts and not what the application believes.
    EXPECT_TRUE(
        app->run_until([&] { return test::focused_top_level(display) == window->native_id(); }, kWait))
        << "the set-up window takes the keyboard";

    main::on_menu_event(*app, "setup");
    // Compares the pointers, so a window that had been closed and rebuilt under the same label is
    // not what this check is after: the existing one must be reused.
    EXPECT_EQ(app->window("setup"), window) << "opened again: the same window, never a second";

    main::setup::close(*app);
    // Closing takes effect while the loop runs, so the test turns it until the label no longer
    // finds a window.
    EXPECT_TRUE(app->run_until([&] { return app->window("setup") == nullptr; }, kWait));
    main::setup::close(*app);  // no window: nothing happens

    // Nothing for the account line or an unknown id; "quit" ends the loop with 0.
    main::on_menu_event(*app, "account");
    main::on_menu_event(*app, "nothing-at-all");
    // Posted, so that the pick is made inside run() below. The assertion matters: if the post
    // failed, nothing would end the loop and run() would not return.
    ASSERT_TRUE(app->handle().post([](shell::App& ui) { main::on_menu_event(ui, "quit"); }));
    EXPECT_EQ(app->run(), 0);
}

// The application has no window at all here. The pick has to cope with the missing widget and must
// not create one.
TEST(AgentMenuInApp, ConsultationListWithoutAWidgetWindowDoesNothing) {
    test::TempHome home;
    test::TestAssets assets;
    Driver driver;
    auto app = start(driver, assets, "ch.tavorin.test.nowidget", {});
    ASSERT_TRUE(app);
    main::on_menu_event(*app, "consultation-list");
    EXPECT_EQ(app->window("widget"), nullptr);
}

TEST(PointerWatchInApp, PositionsInThePageOnlyWhileOverTheWidgetAndTheWatchEndsWithTheLoop) {
    test::TempHome home;
    test::TestAssets assets;
    Driver driver;
    // No steps are given. The page still reports an empty list, and it does so after it has
    // subscribed to "pointer", which is what the test waits for below.
    auto app = start(driver, assets, "ch.tavorin.test.pointer", {widget_window()});
    ASSERT_TRUE(app);
    shell::Window* window = app->window("widget");
    window->set_position({200, 150});
    window->show_no_activate();
    test::XProbe x;
    // Parks the mouse outside the widget, so that the first event can only come from the move onto
    // it.
    x.move_pointer(5, 5);
    // The expected coordinates are all counted from this origin, so the window must really be
    // there before the watch starts.
    ASSERT_TRUE(app->run_until(
        [&] {
            auto origin = window->client_origin();
            return origin && origin->x == 200 && origin->y == 150;
        },
        kWait));
    ASSERT_TRUE(run_steps(*app, driver).is_array()) << "the page listens";
    // Emptying the task queue now means that the drain at the end of the test waits for the watch
    // alone.
    ASSERT_TRUE(tasks::drain(5s)) << "nothing else runs";

    widget::watch_pointer(app->handle(), {.period = 20ms, .rest_check = 250ms});
    // Waits for at least n events. The exact number and contents are compared separately, so an
    // event too many is caught there.
    auto wait_events = [&](std::size_t n) {
        return app->run_until([&] { return driver.pointer_events().size() >= n; }, kWait);
    };
    // Relative to the origin (200, 150) this is (50, 30), the first position expected below.
    x.move_pointer(250, 180);
    ASSERT_TRUE(wait_events(1));
    x.move_pointer(200, 150);  // the top-left corner belongs to the widget
    ASSERT_TRUE(wait_events(2));
    // The right edge is exclusive: 200 + 300 = 500 is the first column outside, so this gives null
    // and not x 300.
    x.move_pointer(500, 150);  // 300 right of the origin: outside
    ASSERT_TRUE(wait_events(3));
    x.move_pointer(600, 400);
    // A condition that is never true lets the loop run for the whole time given, here 15 periods
    // of the watch in which an extra event could arrive.
    app->run_until([] { return false; }, 300ms);  // a resting or outside mouse sends nothing more
    EXPECT_EQ(driver.pointer_events().size(), 3u);
    // ... and wakes the watch only for its check of the loop, not at every period.
    long before = test::sleeps_of_thread("pointer-watch").value_or(0);
    // In 600 ms a check every 250 ms comes two or three times, so about six wakes at two each. The
    // limit of 10 leaves room for timing and stays far below the 30 of a watch that wakes at every
    // period.
    app->run_until([] { return false; }, 600ms);
    // Two wakes per check (its period, then the wait); every period would be 30.
    EXPECT_LE(test::sleeps_of_thread("pointer-watch").value_or(0) - before, 10);
    // The window moved under the resting mouse: the position relative to it changes.
    window->set_position({560, 380});
    ASSERT_TRUE(wait_events(4));
    EXPECT_EQ(driver.pointer_events(),
              (std::vector<json::Json>{
                  {{"x", 50}, {"y", 30}}, {{"x", 0}, {"y", 0}}, nullptr, {{"x", 40}, {"y", 20}}}));

    // Moves that no device made, or that another program's grab keeps from the widget, are seen too.
    x.move_pointer(5, 5);
    ASSERT_TRUE(wait_events(5));
    app->run_until([] { return false; }, 200ms);
    // The warp sets the pointer without a device movement. From the origin (560, 380) it lands at
    // (10, 10).
    x.warp_pointer(570, 390);  // onto the resting widget
    ASSERT_TRUE(wait_events(6));
    x.move_pointer(5, 5);
    ASSERT_TRUE(wait_events(7));
    app->run_until([] { return false; }, 200ms);
    // The probe holds the grab while it moves the mouse to (580, 400), which is (20, 20) in the
    // widget. The watch has to report it although pointer events go to the probe.
    ASSERT_TRUE(x.grab_pointer());
    x.move_pointer(580, 400);
    ASSERT_TRUE(wait_events(8));
    x.ungrab_pointer();
    auto events = driver.pointer_events();
    // Skips the four events compared above. The range runs to the end, so a ninth event would fail
    // the comparison too.
    EXPECT_EQ(std::vector<json::Json>(events.begin() + 4, events.end()),
              (std::vector<json::Json>{nullptr, {{"x", 10}, {"y", 10}}, nullptr, {{"x", 20}, {"y", 20}}}));

    ASSERT_TRUE(app->handle().post([](shell::App& ui) { ui.exit(0); }));
    EXPECT_EQ(app->run(), 0);
    // Once the loop has ended, posting to it fails and the watch takes that as its signal to
    // finish. A watch that went on would keep the drain from completing within 5 s.
    EXPECT_TRUE(tasks::drain(5s)) << "the watch stops once posting fails";
}
