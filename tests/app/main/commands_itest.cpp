// The agent's command table behind a real page in a real WebKitGTK window on Xvfb: arguments checked
// before any body runs, each call answered once, the view as the page receives it and when it is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "app/agent/agent.h"
#include "app/dictation/modes.h"
#include "app/main/start.h"
#include "app/support/agent_harness.h"
#include "app/widget/widget.h"
#include "core/base/tasks.h"
#include "shell/app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/test_assets.h"
#include "support/eventually.h"
#include "support/temp_home.h"

// Last: Xlib's macros would break the headers above.
#include "desktop/linux/clipboard_owner.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// The limit for waits that are expected to succeed. They end as soon as their condition holds, so
// only a failure takes this long.
constexpr auto kWait = 30s;

// Runs the calls the test hands it, one after the other, and reports every outcome; keeps the last
// "view" event it received.
const char* kDriverPage = R"html(<!DOCTYPE html><meta charset="utf-8"><script>
let lastView = null;
agent.listen('view', (v) => { lastView = v; });
const settle = (p) => p.then((value) => ({ ok: value }), (error) => ({ error: String(error) }));
(async () => {
  const calls = await agent.invoke('test_calls', {});
  const results = [];
  for (const [name, args] of calls) {
    if (name === 'test_last_view') {
      for (let i = 0; i < 100 && lastView === null; i++) await new Promise((r) => setTimeout(r, 20));
      results.push({ ok: lastView, keys: lastView ? Object.keys(lastView) : [] });
      continue;
    }
    const outcome = await settle(agent.invoke(name, args));
    if (outcome.ok && typeof outcome.ok === 'object') outcome.keys = Object.keys(outcome.ok);
    results.push(outcome);
  }
  await agent.invoke('test_report', { results });
})();
</script>)html";

// What the test and the page's test commands share: the calls the page fetches once and the
// outcomes it sends back once, both under the mutex while the application runs.
struct Driver {
    std::mutex mutex;
    json::Json calls = json::Json::array();
    std::optional<json::Json> results;
};

// Builds the application with the driver page in a widget window. The handler adds test commands
// that put the agent in a state or read one back from within the page's sequence of calls, so they
// fall in order between the real commands. It refers to the driver, which must therefore outlive
// the application.
std::unique_ptr<shell::App> start(Driver& driver, test::TestAssets& assets) {
    assets.add("/driver.html", kDriverPage);
    auto built = test::build_page_app(
        assets, {{.label = "widget", .page = "driver.html", .width = 300, .height = 100}},
        "ch.tavorin.test.commands",
        [&driver](shell::App& app, const shell::Call& call, const shell::Reply& reply) {
            std::lock_guard lock(driver.mutex);
            if (call.command == "test_calls") {
                reply.ok(driver.calls);
            } else if (call.command == "test_report") {
                driver.results = call.args["results"];
                reply.ok();
            } else if (call.command == "test_fail_with_text") {
                // Puts up a failure card that holds a kept text, the starting point for the copy
                // and edit commands.
                widget::set_phase(app.handle(), AgentPhase::failed("Échec de l'insertion", "texte gardé"));
                reply.ok();
            } else if (call.command == "test_busy_clipboard") {
                // The agent's clipboard thread waits for a copy that never comes, as it does while an
                // application in front takes its time over Ctrl+C: a copy asked meanwhile is refused.
                (void)x11::ClipboardOwner::instance()->copy_selection(  // only its wait counts
                    3s, std::nullopt, false, std::chrono::steady_clock::now());
                reply.ok();
            } else if (call.command == "test_clipboard_idle") {
                auto owner = x11::ClipboardOwner::instance();
                // Repeats a plain copy until the clipboard thread accepts one, for at most 10 s.
                // The answer true tells the test that the thread is free again.
                reply.ok(test::eventually([&] { return owner->set_text("libre", std::nullopt); }, 10s));
            } else if (call.command == "test_pending_text") {
                auto text = widget::pending_text(app.handle());
                // Null means that no text is kept, which the tests have to tell apart from "", a
                // kept text that was edited down to nothing.
                reply.ok(text ? json::Json(*text) : json::Json(nullptr));
            } else {
                // Other names are not handled here and go on to the agent's commands, and unknown
                // ones from there to the shell.
                return false;
            }
            return true;
        });
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return built ? std::move(*built) : nullptr;
}

// Runs one list of calls in a fresh home and application and returns one outcome per call, in the
// same order. The application is declared after the driver and the assets, so it is destroyed
// before the objects it refers to. A failed start or a timeout gives null, which the callers'
// check of the size stops on.
json::Json run(std::vector<std::pair<std::string, json::Json>> calls) {
    test::TempHome home;
    test::TestAssets assets;
    Driver driver;
    for (auto& [name, args] : calls) {
        driver.calls.push_back(json::Json::array({name, args}));
    }
    auto app = start(driver, assets);
    if (!app) {
        return nullptr;
    }
    // The page works only while the loop turns, so the test turns it until the report is in. The
    // lock is taken anew for each look, which leaves the handler free to fill in the results.
    bool done = app->run_until(
        [&] {
            std::lock_guard lock(driver.mutex);
            return driver.results.has_value();
        },
        kWait);
    EXPECT_TRUE(done) << "the page never reported";
    return done ? *driver.results : json::Json(nullptr);
}

// Gives null for a call that succeeded, so a result can be compared with a text or with null
// without looking for the key first.
json::Json error_of(const json::Json& outcome) {
    return outcome.value("error", json::Json(nullptr));
}

}  // namespace

// A bad argument must be refused with a message that names it, and a good one must get through to
// the body. Where the body then fails for another reason, as with the API that is not configured,
// that other error is the proof that the arguments were accepted.
TEST(Commands, ArgumentsAreCheckedBeforeAnyBodyRuns) {
    struct Case {
        std::string_view name;
        std::string command;
        json::Json args;
        std::string error;  // a part of the error text; empty: answered null
    };
    // The pairs mark the limits of each type. A width may have a fraction and a revision may not,
    // nor may it be negative. An absent optional text equals null, but a number in its place is
    // refused. An appointment given as an object may leave out its note, while one given as an
    // array needs all three places, with null for no note.
    const std::vector<Case> cases = {
        {"width as a string",
         "set_chip_width",
         {{"label", "Dictée ▾"}, {"width", "90"}},
         "invalid args `width` for command `set_chip_width`: invalid type"},
        {"width missing", "set_chip_width", {{"label", "Dictée ▾"}}, "missing required key `width`"},
        {"chip width accepted", "set_chip_width", {{"label", "Dictée ▾"}, {"width", 90.5}}, ""},
        {"boxes accepted",
         "set_shape",
         {{"boxes", {{{"x", 4}, {"y", 4}, {"width", 300}, {"height", 94.5}, {"radius", 22}}}}},
         ""},
        {"no boxes accepted", "set_shape", {{"boxes", json::Json::array()}}, ""},
        {"box without its radius refused",
         "set_shape",
         {{"boxes", {{{"x", 4}, {"y", 4}, {"width", 300}, {"height", 94}}}}},
         "invalid args `boxes`"},
        {"box with a text refused",
         "set_shape",
         {{"boxes", {{{"x", "4"}, {"y", 4}, {"width", 300}, {"height", 94}, {"radius", 0}}}}},
         "invalid args `boxes`"},
        {"negative revision", "edit_pending", {{"revision", -1}, {"text", "x"}}, "invalid args `revision`"},
        {"fractional revision",
         "edit_pending",
         {{"revision", 1.5}, {"text", "x"}},
         "invalid args `revision`"},
        {"text missing", "edit_pending", {{"revision", 1}}, "missing required key `text`"},
        {"string or null may be absent", "write_normal_exam", json::Json::object(), ""},
        {"string or null may be null", "choose_consultation", {{"id", nullptr}}, ""},
        {"string or null refuses a number", "write_normal_exam", {{"id", 3}}, "invalid args `id`"},
        {"list of strings refuses a number", "delete_reports", {{"ids", {"a", 1}}}, "invalid args `ids`"},
        {"appointment without note accepted",
         "create_prepared",
         {{"appointments", {{{"name", "Dupont"}, {"iso", "2026-12-16T08:00:00Z"}}}}},
         "API Tavorin non configurée"},
        {"appointment without iso refused",
         "create_prepared",
         {{"appointments", {{{"name", "Dupont"}}}}},
         "invalid args `appointments`"},
        {"appointment as an array accepted",
         "create_prepared",
         {{"appointments",
           json::Json::array({json::Json::array({"Dupont", "2026-12-16T08:00:00Z", nullptr})})}},
         "API Tavorin non configurée"},
        {"appointment as an array without its note refused",
         "create_prepared",
         {{"appointments", json::Json::array({json::Json::array({"Dupont", "2026-12-16T08:00:00Z"})})}},
         "invalid args `appointments`"},
        {"unknown name left to the shell", "toggle_recordings", json::Json::object(),
         "unknown command: toggle_recordings"},
        {"menu pick of an unknown id", "menu_pick", {{"id", "nothing"}}, ""},
        {"close with no menu", "close_menu", json::Json::object(), ""},
        {"dismiss in idle", "dismiss", json::Json::object(), ""},
    };
    // All the cases go through one page, one after the other, so outcome i belongs to case i and a
    // refused call must not keep the next from being answered.
    std::vector<std::pair<std::string, json::Json>> calls;
    for (const Case& c : cases) {
        calls.emplace_back(c.command, c.args);
    }
    json::Json results = run(calls);
    ASSERT_EQ(results.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].error.empty()) {
            // Compares the whole outcome. The driver page adds a list of keys only for answers
            // that are objects, so a null answer is exactly {"ok": null}.
            EXPECT_EQ(results[i], (json::Json{{"ok", nullptr}}));
        } else {
            // Asserted first, because reading a text out of a null would throw and end the test
            // without showing the outcome.
            ASSERT_TRUE(error_of(results[i]).is_string()) << results[i];
            EXPECT_NE(error_of(results[i]).get<std::string>().find(cases[i].error), std::string::npos)
                << results[i];
        }
    }
}

TEST(Commands, CopyPendingAnswersAnErrorWhenNothingWasCopied) {
    // Short waits for the clipboard thread of this process, made before anything else uses it.
    ASSERT_TRUE(x11::ClipboardOwner::instance(x11::ClipboardTiming{.command = 300ms}));
    // The three copies meet three situations in turn: no kept text, a kept text with a busy
    // clipboard, and the same text with the clipboard free. The text is read after the second one,
    // as a refused copy must not use it up.
    json::Json results = run({
        {"copy_pending", json::Json::object()},
        {"test_fail_with_text", json::Json::object()},
        {"test_busy_clipboard", json::Json::object()},
        {"copy_pending", json::Json::object()},
        {"test_pending_text", json::Json::object()},
        {"test_clipboard_idle", json::Json::object()},
        {"copy_pending", json::Json::object()},
    });
    ASSERT_EQ(results.size(), 7u);
    // Checks the type before it reads the text, so an outcome that succeeded gives false here and
    // does not throw.
    auto refused = [](const json::Json& outcome) {
        json::Json error = error_of(outcome);
        return error.is_string() && error.get<std::string>().find("texte non copié") != std::string::npos;
    };
    EXPECT_TRUE(refused(results[0])) << "no kept text: nothing copied; " << results[0];
    EXPECT_TRUE(refused(results[3])) << "the clipboard was busy; " << results[3];
    EXPECT_EQ(results[4]["ok"], "texte gardé") << "the text stays on the card";
    // Asserted, since the last copy says nothing about copy_pending if the clipboard thread never
    // became free.
    ASSERT_EQ(results[5]["ok"], true);
    EXPECT_TRUE(results[6].contains("ok")) << results[6];
    EXPECT_EQ(error_of(results[6]), nullptr);
}

TEST(Commands, WithoutAThreadATaskCommandStillAnswers) {
    // Holds for as long as this object lives, so it covers the whole run below. Both commands need
    // a task thread for their work, and without one they must answer with an error at once.
    tasks::RefuseThreads refuse;
    json::Json results =
        run({{"search_reports", {{"query", "dupont"}}}, {"delete_reports", {{"ids", {"r-1"}}}}});
    ASSERT_EQ(results.size(), 2u);
    for (const json::Json& outcome : results) {
        EXPECT_EQ(error_of(outcome), "Impossible pour le moment : réessayez.")
            << "the page is never left waiting";
    }
}

// Follows one widget through menu, failure card, edits and dismissal, reading the view after each
// step. The numbers used for the edits depend on that order: opening and closing the menu leaves
// the revision at 0, the failure card makes it 1 and the dismissal makes it 2.
TEST(Commands, ViewKeysInOrderSameForEventAndReplyAndEditsOnlyForTheCurrentCard) {
    json::Json results = run({
        {"current_view", json::Json::object()},
        {"show_mode_menu", json::Json::object()},
        {"current_view", json::Json::object()},
        {"show_mode_menu", json::Json::object()},
        {"current_view", json::Json::object()},
        {"test_fail_with_text", json::Json::object()},
        {"current_view", json::Json::object()},
        {"test_last_view", json::Json::object()},
        {"edit_pending", {{"revision", 0}, {"text", "ancienne carte"}}},
        {"test_pending_text", json::Json::object()},
        {"edit_pending", {{"revision", 1}, {"text", ""}}},
        {"test_pending_text", json::Json::object()},
        {"dismiss", json::Json::object()},
        {"current_view", json::Json::object()},
        {"test_pending_text", json::Json::object()},
    });
    ASSERT_EQ(results.size(), 15u);
    // Compared as a list, so the order counts as well as the names. Object.keys in the page gives
    // such keys in the order in which they arrived.
    const std::vector<std::string> keys = {
        "phase",    "title",      "message",   "text",         "trusted",       "recordingSeconds",
        "paused",   "pausable",   "dossier",   "history",      "insertWaiting", "modeLabel",
        "revision", "retry",      "copyOnly",  "consultation", "pageAudio",     "liveText",
        "menu",     "examButton", "pillWidth", "pillHeight",   "panelHeight"};
    EXPECT_EQ(results[0]["keys"], keys);
    EXPECT_EQ(results[0]["ok"]["phase"], "idle");
    EXPECT_EQ(results[0]["ok"]["menu"], nullptr);

    EXPECT_EQ(results[2]["ok"]["menu"]["title"], "Modèle de rapport") << "the chip opens the mode menu";
    // The sum is 130. It belongs to a menu without templates, since this run sets none.
    EXPECT_EQ(results[2]["ok"]["panelHeight"], 58 + 40 + 26 + 6);
    // The same command opens and closes, so the second call must bring the view back to no menu.
    EXPECT_EQ(results[4]["ok"]["menu"], nullptr) << "a second click closes it";

    const json::Json& failed = results[6]["ok"];
    EXPECT_EQ(failed["phase"], "failed");
    EXPECT_EQ(failed["title"], "Texte en attente");
    EXPECT_EQ(failed["text"], "texte gardé");
    EXPECT_EQ(results[7]["keys"], keys) << "the event keeps the key order";
    // The page keeps the last view it was sent, and the call before this one was current_view.
    // Nothing changes in between, so any difference would come from how the two are built.
    EXPECT_EQ(results[7]["ok"], failed) << "the event and the reply carry the same view";

    // The card has revision 1, so an edit made for revision 0 belongs to something shown earlier
    // and must leave the text as it was.
    EXPECT_EQ(results[9]["ok"], "texte gardé") << "an edit of an earlier revision is dropped";
    // The edit took the revision it was given and left it at 1: an edit is no new card. An empty
    // text is stored as such and is not read as "no text".
    EXPECT_EQ(results[11]["ok"], "") << "the card's own revision: the edit, even emptied";
    EXPECT_EQ(results[13]["ok"]["phase"], "idle") << "dismissed";
    EXPECT_EQ(results[13]["ok"]["revision"], 2);
    EXPECT_EQ(results[14]["ok"], nullptr) << "no kept text once dismissed";
}

// Calls the widget functions directly and reads the agent's state, with no page calls involved.
// For each phase it checks whether the phase closes an open menu and whether show_if_free may
// replace it by a notice.
TEST(WidgetPhase, ShowIfFreeSetPhaseAndTheMenuOverEveryVariant) {
    test::TempHome home;
    test::TestAssets assets;
    Driver driver;
    auto app = start(driver, assets);
    ASSERT_TRUE(app);
    shell::AppHandle handle = app->handle();
    Agent& agent = handle.state<Agent>();
    // One fixed moment for all the recording phases, since two of them are equal only when they
    // began at the same time.
    auto since = std::chrono::steady_clock::now();
    struct Case {
        std::string_view name;
        AgentPhase phase;
        bool free;
    };
    // A phase is free when a notice would destroy nothing. Work in progress is not, nor is a
    // failure that still holds a text, whereas the same failure without a text is.
    const Case cases[] = {
        {"idle", AgentPhase::idle(), true},
        {"recording", AgentPhase::recording(since), false},
        {"transcribing", AgentPhase::transcribing("Tavorin"), false},
        {"generating", AgentPhase::generating("Lettre"), false},
        {"loading", AgentPhase::loading("Mise à jour"), false},
        {"inserting", AgentPhase::inserting(), false},
        {"signing in", AgentPhase::signing_in(), true},
        {"done", AgentPhase::done("Inséré"), true},
        {"notice", AgentPhase::notice("Copié"), true},
        {"failed with a kept text", AgentPhase::failed("Échec", "texte"), false},
        {"failed without one", AgentPhase::failed("Échec"), true},
        {"exam", AgentPhase::exam("IRM", "Indication"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Toggling opens the menu only if it is closed, which is why each round closes it again
        // below. The assertion makes sure there is one for set_phase to close.
        modes::toggle_mode_menu(handle);
        ASSERT_TRUE(popmenu::current(handle).has_value());
        widget::set_phase(handle, c.phase);
        EXPECT_EQ(popmenu::current(handle).has_value(), c.phase.kind == AgentPhase::Kind::Idle)
            << "any phase but Idle closes the menu";
        popmenu::close(handle);

        // A leftover edit to recognise later: it must be gone when the notice is shown and still
        // be there when it is not.
        agent.edited_text.set("copie");
        // Read after set_phase, which raises the revision itself, so the check below counts only
        // what show_if_free adds.
        std::uint64_t revision = agent.revision.load();
        EXPECT_EQ(widget::show_if_free(handle, AgentPhase::notice("Structure copiée")), c.free);
        // Showing the notice is one change of card: the revision goes up by exactly one, the phase
        // is replaced and the edit is dropped. A refusal leaves all three as they were.
        EXPECT_EQ(agent.revision.load(), revision + (c.free ? 1 : 0));
        EXPECT_EQ(agent.phase.get(), c.free ? AgentPhase::notice("Structure copiée") : c.phase);
        EXPECT_EQ(agent.edited_text.get().has_value(), !c.free);
    }

    // A recording kept for a retry holds the widget even in a free phase; set_phase drops it.
    widget::set_phase(handle, AgentPhase::failed("Transcription impossible"));
    // Set after the phase, because set_phase would have dropped it. A failure without a text is
    // free by itself, as the table showed, so the refusal that follows is due to the recording
    // alone.
    agent.retry.set(KeptRecording{});
    EXPECT_FALSE(widget::show_if_free(handle, AgentPhase::notice("Copié")));
    widget::set_phase(handle, AgentPhase::failed("Transcription impossible"));
    EXPECT_FALSE(agent.retry.lock()->has_value());

    // An open in-widget menu holds the widget too: the notice waits, the menu stays.
    widget::set_phase(handle, AgentPhase::idle());
    modes::toggle_mode_menu(handle);
    ASSERT_TRUE(popmenu::current(handle).has_value());
    EXPECT_FALSE(widget::show_if_free(handle, AgentPhase::notice("Copié")));
    EXPECT_EQ(agent.phase.get(), AgentPhase::idle());
    EXPECT_TRUE(popmenu::current(handle).has_value());
    popmenu::close(handle);
    // The same call that was refused now succeeds, so the open menu was the only thing that held
    // it back.
    EXPECT_TRUE(widget::show_if_free(handle, AgentPhase::notice("Copié")));

    // The compare-and-set replaces only the phase it was given.
    widget::set_phase(handle, AgentPhase::recording(since));
    // Differs from the current phase by one millisecond in its start, which is enough to make it
    // another recording. The next line gives the exact phase and is let through.
    EXPECT_FALSE(widget::set_phase_if(handle, AgentPhase::recording(since + 1ms), AgentPhase::idle()));
    EXPECT_TRUE(widget::set_phase_if(handle, AgentPhase::recording(since), AgentPhase::idle()));
    EXPECT_EQ(agent.phase.get(), AgentPhase::idle());
}

// The chip's measurement from the page: stored every time, and the widget redrawn only when it changed
// while the widget is idle.
TEST(WidgetPhase, AChipMeasurementRedrawsAnIdleWidgetOnlyWhenItChanged) {
    test::TempHome home;
    test::TestAssets assets;
    // Guards the list below, which the page's command handler fills and the test reads and clears.
    std::mutex mutex;
    std::vector<std::uint64_t> views;  // the revision of each view the page received
    assets.add("/views.html", R"html(<!DOCTYPE html><meta charset="utf-8"><script>
agent.listen('view', (v) => agent.invoke('test_view', { revision: v.revision }));
</script>)html");
    auto built = test::build_page_app(
        assets, {{.label = "widget", .page = "views.html", .width = 300, .height = 100}},
        "ch.tavorin.test.chip", [&](shell::App&, const shell::Call& call, const shell::Reply& reply) {
            if (call.command != "test_view") {
                return false;
            }
            std::lock_guard lock(mutex);
            views.push_back(call.args["revision"].get<std::uint64_t>());
            reply.ok();
            return true;
        });
    ASSERT_TRUE(built) << built.error();
    std::unique_ptr<shell::App> app = std::move(*built);
    shell::AppHandle handle = app->handle();
    Agent& agent = handle.state<Agent>();

    // The redraws since the last call: a marker redraw of a revision of its own follows them, in order.
    auto redraws_before_marker = [&](std::chrono::milliseconds limit = kWait) -> std::optional<std::size_t> {
        // With the revision at 4, for example, the marker is 5. One redraw owed from before
        // arrives as 4 and the marker view as 5, so the list is [4, 5], the marker is found at
        // index 1 and the answer is 1. With nothing owed the marker comes first and the answer is
        // 0.
        std::uint64_t marker = agent.revision.load() + 1;
        (void)handle.post(
            [&agent](shell::App&) { agent.revision.fetch_add(1); });  // the wait below looks for it
        // Asks for the marker view itself. Without it a measurement that causes no redraw could
        // only be shown by waiting out a time limit.
        widget::refresh(handle);
        std::optional<std::size_t> before;
        (void)app->run_until(  // `before` says what it found
            [&] {
                std::lock_guard lock(mutex);
                auto found = std::ranges::find(views, marker);
                if (found != views.end()) {
                    before = static_cast<std::size_t>(found - views.begin());
                    // Emptied as soon as the marker is found, so the next call counts from zero
                    // again.
                    views.clear();
                }
                return before.has_value();
            },
            limit);
        // Empty if the marker never arrived, which is unequal to any expected number and so fails
        // the comparison.
        return before;
    };
    // The page listens once it has loaded: the views before that reach nobody. A marker seen clears the
    // views of the tries before it, which came first.
    ASSERT_TRUE(test::eventually([&] { return redraws_before_marker(2s).has_value(); }, kWait));

    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::string_view name;
        std::string label;
        double width;
        AgentPhase phase;
        std::size_t redraws;
    };
    // Each case is compared with the one before it. From 90.0 to 90.5 is exactly half a pixel and
    // does not count. From 90.5 to 90.9 is 0.4, although 0.9 from the last width that was drawn.
    // From 90.9 to 90.3 is 0.6 and redraws. In the last case the label differs, so only the notice
    // prevents the redraw.
    const Case cases[] = {
        {"the first measurement", "Dictée ▾", 90.0, AgentPhase::idle(), 1},
        {"half a pixel wider is no change", "Dictée ▾", 90.5, AgentPhase::idle(), 0},
        {"compared with the measurement just stored", "Dictée ▾", 90.9, AgentPhase::idle(), 0},
        {"more than half a pixel", "Dictée ▾", 90.3, AgentPhase::idle(), 1},
        {"another label", "Lettre ▾", 90.3, AgentPhase::idle(), 1},
        {"not a number", "Lettre ▾", kNaN, AgentPhase::idle(), 0},
        {"a change while a notice shows", "Dictée ▾", 120.0, AgentPhase::notice("Copié"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written straight to the field, because widget::set_phase would send a view of its own
        // and disturb the count.
        agent.phase.set(c.phase);
        widget::set_chip_width(handle, c.label, c.width);
        EXPECT_EQ(redraws_before_marker(), c.redraws);
        std::optional<std::pair<std::string, double>> stored = agent.chip.get();
        // The measurement must be stored even when nothing is redrawn, as a later comparison or
        // redraw starts from it.
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->first, c.label);
        // NaN is not equal to itself, so this case needs a check of its own.
        if (std::isnan(c.width)) {
            EXPECT_TRUE(std::isnan(stored->second));
        } else {
            EXPECT_EQ(stored->second, c.width);
        }
    }
}

// An edit made for one card may arrive while the next card is being put up. If it comes first, it
// is dropped together with the old card; if it comes later, its revision no longer matches. No
// order of the two may leave the old text on the new card.
TEST(WidgetPhase, AnEditRacingAPhaseChangeNeverReachesTheNewCard) {
    test::TempHome home;
    test::TestAssets assets;
    Driver driver;
    auto app = start(driver, assets);
    ASSERT_TRUE(app);
    shell::AppHandle handle = app->handle();
    Agent& agent = handle.state<Agent>();
    // The order of the two threads is left to chance, so many rounds are run to meet different
    // ones.
    for (int round = 0; round < 200; ++round) {
        widget::set_phase(handle, AgentPhase::failed("Échec", "ancienne carte"));
        // Read before the editor starts and before the next card is set, so it is certain to name
        // the old card.
        std::uint64_t old_card = agent.revision.load();
        std::jthread editor([&] { widget::edit_pending(handle, old_card, "édition de l'ancienne"); });
        widget::set_phase(handle, AgentPhase::failed("Échec", "nouvelle carte"));
        // The edit must be finished before the text is read, or one that lands late would go
        // unseen.
        editor.join();
        ASSERT_EQ(widget::pending_text(handle), "nouvelle carte") << "round " << round;
    }
}
