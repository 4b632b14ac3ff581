// Pages in real WebKitGTK windows on Xvfb: the script interface, commands, events, bytes, and what a
// page from elsewhere cannot do.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/app.h"
#include "shell/support/built_app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/loopback_server.h"
#include "shell/support/run_for.h"
#include "shell/support/test_assets.h"
#include "shell/support/x11_probe.h"
#include "support/temp_home.h"

// After gtest: Xlib's macros.
#include <unistd.h>

#include "shell/support/x11_windows.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;

// Turns each outcome into plain JSON, so that one report carries them all: an answer becomes ok, a
// rejection becomes error, and an ArrayBuffer, which JSON cannot hold, becomes a list of byte
// values. The calls are awaited one after another. The listener for ping is set before the report
// goes out, so the test can emit the event once it has seen the report.
const char* kProbePage = R"html(<!DOCTYPE html><meta charset="utf-8"><script>
(async () => {
  const settle = (promise) => promise.then(
    (value) => ({ ok: value instanceof ArrayBuffer ? { bytes: Array.from(new Uint8Array(value)) } : value }),
    (error) => ({ error }));
  const r = { agent: typeof window.agent };
  r.echo = await settle(agent.invoke('echo', { text: 'été <b>' }));
  r.noArgs = await settle(agent.invoke('echo'));
  r.fail = await settle(agent.invoke('fail', {}));
  r.bytes = await settle(agent.invoke('bytes', {}));
  r.twice = await settle(agent.invoke('twice', {}));
  r.dropped = await settle(agent.invoke('dropped', {}));
  r.later = await settle(agent.invoke('later', {}));
  r.plugin = await settle(agent.invoke('plugin:autostart|enable', {}));
  r.badArgs = await settle(agent.invoke('echo', [1, 2]));
  r.missing = await fetch('missing.html').then((response) => response.status, (e) => 'fetch failed: ' + e);
  agent.listen('ping', (payload) => agent.invoke('pong', { payload }));
  await agent.invoke('report', r);
})();
</script>)html";

// Tries to get away twice: with a new window at once, and with a new address after its report is
// answered. The report comes first so that the test knows the script ran, even though both
// attempts must leave no trace on the server.
const char* kNavigatePage = R"html(<!DOCTYPE html><meta charset="utf-8"><script>
const away = new URLSearchParams(location.search).get('away');
window.open(away + '/popup');
agent.invoke('report', { leaving: true }).then(() => { location.href = away + '/away'; });
</script>)html";

// Reports each value of the raw commands and events as the page's JSON.stringify sees it.
const char* kRawPage = R"html(<!DOCTYPE html><meta charset="utf-8"><script>
(async () => {
  const settle = (promise) => promise.then((value) => ({ ok: JSON.stringify(value) }), (error) => ({ error }));
  const r = {};
  r.reply = await settle(agent.invoke('raw', {}));
  r.malformed = await settle(agent.invoke('raw_malformed', {}));
  agent.listen('raw', (payload) => agent.invoke('raw_event', { text: JSON.stringify(payload) }));
  await agent.invoke('report', r);
})();
</script>)html";

// Keys out of byte order, a number as the writer formats it, and a key that a script literal would
// take for the prototype.
constexpr std::string_view kOrdered = R"({"b":{"y":1,"x":[2,"z"]},"a":0.5,"__proto__":{"k":"v"}})";

// Collects what the pages sent, for the test to wait on and compare. The report and pong values
// stay empty until their command arrives, so has_value serves as the sign that the page got that
// far.
struct Recorder {
    std::mutex mutex;
    std::vector<shell::Call> calls;
    std::optional<json::Json> report;
    std::optional<json::Json> pong;
    std::optional<shell::Reply> later;

    // Returns a copy in order of arrival, made under the lock, so the caller must not hold the
    // mutex already.
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& call : calls) {
            out.push_back(call.command);
        }
        return out;
    }
};

// The handler refers to the recorder, which must therefore outlive the app. The tests declare the
// recorder first, so the app is destroyed before it.
shell::CommandTable table(Recorder& recorder) {
    return [&recorder](shell::App&, const shell::Call& call, const shell::Reply& reply) {
        {
            // Locked for the append only, so the mutex is free before an answer goes out. The call
            // is noted before the choice below, so names() also shows commands that this table
            // does not know.
            std::lock_guard lock(recorder.mutex);
            recorder.calls.push_back(call);
        }
        if (call.command == "echo") {
            // Sends back what arrived and the label of the calling window, so the page's report
            // can show both.
            reply.ok(json::Json{{"args", call.args}, {"window", call.window}});
        } else if (call.command == "fail") {
            reply.error("pas de réponse après 30 s");
        } else if (call.command == "bytes") {
            // The length is needed: the data begins with a zero byte, at which a plain literal
            // would end. The byte 0xff never occurs in UTF-8, so it shows that the data is not
            // handled as text.
            reply.bytes(std::string("\x00\x01\xff", 3));
        } else if (call.command == "twice") {
            // The page must see the first answer only; the second and the error after it must
            // change nothing.
            reply.ok("first");
            reply.ok("second");
            reply.error("third");
        } else if (call.command == "dropped") {
            // The reply goes away unanswered.
        } else if (call.command == "later") {
            // Answered from another thread, as a task would.
            std::thread([reply] {
                // The copy of the reply held by this thread keeps the call open after the handler
                // has returned. The pause makes it likely that the answer really comes later than
                // that return.
                std::this_thread::sleep_for(20ms);
                reply.ok(42);
            }).detach();
        } else if (call.command == "raw") {
            // Passed on as text, since parsing it and writing it again could change the order of
            // the keys.
            reply.ok(shell::RawJson{std::string(kOrdered)});
        } else if (call.command == "raw_malformed") {
            // Each half is valid JSON but the two together are not one value, so the page must get
            // an error instead of the first half.
            reply.ok(shell::RawJson{R"({"a":1} {"b":2})"});
        } else if (call.command == "raw_event") {
            reply.ok();
        } else if (call.command == "report") {
            recorder.report = call.args;
            reply.ok();
        } else if (call.command == "pong") {
            recorder.pong = call.args;
            reply.ok();
        } else {
            // Makes the page's call fail with "unknown command:" and the name, as the probe page
            // sees for plugin:autostart|enable.
            return false;
        }
        return true;
    };
}

shell::WindowConfig window(std::string label, std::string page) {
    return {.label = std::move(label), .page = std::move(page), .width = 300, .height = 200};
}

// The result can be null, so each test checks it before use.
std::unique_ptr<shell::App> start(shell::Context context, Recorder& recorder) {
    return test::build_app(std::move(context), table(recorder));
}

}  // namespace

TEST(Pages, LocalPageCallsCommandsGetsAnswersAndEvents) {
    test::TempHome home;
    test::TestAssets assets;
    assets.add("/probe.html", kProbePage);
    Recorder recorder;
    auto app = start(test::test_context(assets, {window("widget", "probe.html")}, "ch.tavorin.test.pages"),
                     recorder);
    ASSERT_TRUE(app);
    // The page loads and its commands are handled while the loop runs, so the wait has to run the
    // loop; a plain sleep would get nothing done.
    ASSERT_TRUE(app->run_until([&] { return recorder.report.has_value(); }, kWait)) << "page never reported";

    const json::Json& r = *recorder.report;
    EXPECT_EQ(r["agent"], "object");
    EXPECT_EQ(r["echo"]["ok"], (json::Json{{"args", {{"text", "été <b>"}}}, {"window", "widget"}}));
    EXPECT_EQ(r["noArgs"]["ok"]["args"], json::Json::object()) << "no arguments: an empty object";
    EXPECT_EQ(r["fail"], (json::Json{{"error", "pas de réponse après 30 s"}}));
    // The three bytes come back as 0, 1 and 255: the leading zero did not end the data and the
    // last byte was not replaced.
    EXPECT_EQ(r["bytes"], (json::Json{{"ok", {{"bytes", {0, 1, 255}}}}}));
    EXPECT_EQ(r["twice"], (json::Json{{"ok", "first"}})) << "only the first answer counts";
    EXPECT_EQ(r["dropped"], (json::Json{{"error", "the command gave no answer"}}));
    EXPECT_EQ(r["later"], (json::Json{{"ok", 42}}));
    EXPECT_EQ(r["plugin"], (json::Json{{"error", "unknown command: plugin:autostart|enable"}}));
    EXPECT_EQ(r["badArgs"], (json::Json{{"error", "the arguments must be one JSON object"}}));
    // A page that is not among the assets gives a normal response with a status. Had the fetch
    // itself failed, the probe would have sent a text here instead of a number.
    EXPECT_EQ(r["missing"], 404);

    // An event to the window by label, from another thread.
    shell::AppHandle handle = app->handle();
    // Joined before the loop runs again, so emit_to must only hand the event over; if it waited
    // for the loop, the test would hang here.
    std::thread([handle] {
        handle.emit_to("widget", "ping", json::Json{{"phase", "idle"}, {"n", 1}});
    }).join();
    ASSERT_TRUE(app->run_until([&] { return recorder.pong.has_value(); }, kWait));
    EXPECT_EQ((*recorder.pong)["payload"], (json::Json{{"phase", "idle"}, {"n", 1}}));
}

TEST(Pages, RawJsonReachesThePageAsWritten) {
    test::TempHome home;
    test::TestAssets assets;
    assets.add("/raw.html", kRawPage);
    Recorder recorder;
    auto app =
        start(test::test_context(assets, {window("widget", "raw.html")}, "ch.tavorin.test.raw"), recorder);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->run_until([&] { return recorder.report.has_value(); }, kWait)) << "page never reported";
    // The page's JSON.stringify must give the same text back. A prototype does not show up in that
    // text, so finding __proto__ there proves that it arrived as an ordinary key.
    EXPECT_EQ((*recorder.report)["reply"], (json::Json{{"ok", kOrdered}}));
    EXPECT_EQ((*recorder.report)["malformed"], (json::Json{{"error", "the answer is not one JSON value"}}));

    // Text that is not one JSON value is not sent; what follows it still is.
    shell::AppHandle handle = app->handle();
    std::thread([handle] {
        // Put into a script call as it is, the first text would close that call and run an invoke
        // of its own. The others are an object cut short, nothing at all, and two values in a row.
        for (const char* text : {"1);agent.invoke('pwned',{});(0", R"({"a":1)", "", R"("a" "b")"}) {
            handle.emit_to("widget", "raw", shell::RawJson{text});
        }
        // Sent last from the same thread, so it also marks the end: its arrival shows that the
        // texts before it did not block the way.
        handle.emit_to("widget", "raw", shell::RawJson{std::string(kOrdered)});
    }).join();
    auto events = [&] {
        // The handler appends under the same mutex, so the list cannot change during the loop.
        std::lock_guard lock(recorder.mutex);
        std::vector<std::string> texts;
        for (const shell::Call& call : recorder.calls) {
            if (call.command == "raw_event") {
                texts.push_back(json::string_or(call.args, "text"));
            }
        }
        return texts;
    };
    ASSERT_TRUE(app->run_until([&] { return !events().empty(); }, kWait));
    // The wait above ends at the first event, so a text that should have been held back gets some
    // time to turn up as well.
    test::run_for(*app, 200ms);
    EXPECT_EQ(events(), std::vector<std::string>{std::string(kOrdered)});
    auto names = recorder.names();
    // The table knows no such command, but it would still be in the list, because calls are
    // recorded before they are looked at.
    EXPECT_EQ(std::count(names.begin(), names.end(), "pwned"), 0);
}

// One window starts on a foreign page and must not reach the agent; the other starts on a local
// page and must not get to a foreign one. The server sees what the foreign side does, the recorder
// what reaches the commands.
TEST(Pages, PageFromElsewhereGetsNoAgentAndNoCommand) {
    test::TempHome home;
    test::LoopbackServer server;
    server.page("/remote.html", R"html(<!DOCTYPE html><script>
const report = (what) => fetch('/report?r=' + encodeURIComponent(what));
report('agent:' + typeof window.agent);
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.agent;
if (handler) {
  handler.postMessage({ kind: 'invoke', command: 'echo', args: {} })
    .then(() => report('direct:answered'), (e) => report('direct:refused:' + (e && e.message || e)));
} else {
  report('direct:no handler');
}
</script>)html");
    std::string origin = server.origin();

    test::TestAssets assets;
    assets.add("/navigate.html", kNavigatePage);
    Recorder recorder;
    auto app = start(test::test_context(assets,
                                        {window("remote", origin + "/remote.html"),
                                         window("widget", "navigate.html?away=" + origin)},
                                        "ch.tavorin.test.remote"),
                     recorder);
    ASSERT_TRUE(app);
    // The remote page owes two reports, the type of window.agent and the outcome of its direct
    // message. The local one is awaited too, because it comes just before that page tries to
    // leave.
    bool reported =
        app->run_until([&] { return server.count("/report") >= 2 && recorder.report.has_value(); }, kWait);
    ASSERT_TRUE(reported) << server.seen() << "| local report: " << (recorder.report ? "yes" : "no");
    // Give a refused navigation the time it would need to reach the server.
    test::run_for(*app, 500ms);

    EXPECT_TRUE(server.hit("/report?agent:undefined"));
    EXPECT_EQ(server.count("/report?direct:refused"), 1) << "a direct message from a remote page is refused";
    // An echo from the remote page would stand here too, so the exact list rules out that it was
    // handled and merely not answered.
    EXPECT_EQ(recorder.names(), std::vector<std::string>{"report"})
        << "only the local page's command arrived";
    EXPECT_FALSE(server.hit("/away")) << "navigation away was refused";
    EXPECT_FALSE(server.hit("/popup")) << "no new window";
}

// Follows one handle through three states: a loop that can take work, a loop that has ended, and
// an app that is gone. Only in the first may a posted function run.
TEST(Pages, PostAfterTheLoopEndedIsAnError) {
    test::TempHome home;
    test::TestAssets assets;
    assets.add("/probe.html", "<!DOCTYPE html>");
    Recorder recorder;
    auto app = start(test::test_context(assets, {}, "ch.tavorin.test.post"), recorder);
    ASSERT_TRUE(app);
    shell::AppHandle handle = app->handle();

    std::atomic<bool> ran{false};
    std::thread::id ui = std::this_thread::get_id();
    std::thread::id ran_on;
    std::thread([&] {
        // The thread is joined before the loop runs, so post can only queue the function. It runs
        // during the wait below, on the test's own thread.
        EXPECT_TRUE(handle.post([&](shell::App&) {
            ran_on = std::this_thread::get_id();
            // Set after the thread's id, so that whoever sees true can read the id as well.
            ran = true;
        }));
    }).join();
    ASSERT_TRUE(app->run_until([&] { return ran.load(); }, kWait));
    EXPECT_EQ(ran_on, ui);

    (void)handle.post([](shell::App& app) { app.exit(7); });
    // The exit is posted before the loop starts, so run must still pick it up and return its code
    // instead of losing it.
    EXPECT_EQ(app->run(), 7);
    // Here post must refuse the function and say so in its result; queueing it without a word
    // would leave the caller waiting for nothing.
    auto late = handle.post([&](shell::App&) { ADD_FAILURE() << "ran after the loop ended"; });
    EXPECT_FALSE(late.has_value());
    // The handle outlives the app, so post has to report an error here without using the destroyed
    // object.
    app.reset();
    EXPECT_FALSE(handle.post([](shell::App&) {}).has_value());
}

// The agent's pages make their own menus: a right click, even before a page listens for it, never
// opens the web view's menu of navigation and reload over the agent's window.
TEST(Pages, ARightClickOpensNoMenuOfTheWebViewsOwn) {
    test::TempHome home;
    test::TestAssets assets;
    assets.add("/plain.html", R"html(<!DOCTYPE html><body style="margin:0;background:#fff">
<script>agent.invoke('report', {});</script>)html");
    Recorder recorder;
    shell::WindowConfig config = window("widget", "plain.html");
    // The probe clicks at a place on the screen, so the window has to be shown there.
    config.visible = true;
    auto app = start(test::test_context(assets, {config}, "ch.tavorin.test.menu"), recorder);
    ASSERT_TRUE(app);
    // The report shows that the page has loaded, so the click lands on it and not on a window that
    // is still empty.
    ASSERT_TRUE(app->run_until([&] { return recorder.report.has_value(); }, kWait)) << "page never reported";

    test::XProbe probe;
    std::vector<test::Shown> shown;
    // The condition stores the list it tests, so once it holds, shown has at least one entry and
    // shown[0] can be used below.
    ASSERT_TRUE(app->run_until(
        [&] { return !(shown = test::agent_windows(probe.display(), ::getpid())).empty(); }, kWait));
    probe.move_pointer(shown[0].x + shown[0].width / 2, shown[0].y + shown[0].height / 2);
    // Lets the loop take in the pointer's arrival before the button goes down.
    test::run_for(*app, 200ms);
    // Button 3 is the right one in X11; press and release together make one click.
    probe.button(3, true);
    probe.button(3, false);
    // Running out of time is the good result here: the wait ends early only if a menu appears, and
    // 1.5 seconds are given for that.
    bool menu = app->run_until(
        [&] {
            auto now = test::agent_windows(probe.display(), ::getpid());
            return std::ranges::any_of(now, [&](const test::Shown& w) {
                // The agent's own window is in the list as well, so the type decides, not the mere
                // presence of a window.
                return test::window_type(probe.display(), w.window) == "_NET_WM_WINDOW_TYPE_POPUP_MENU";
            });
        },
        1500ms);
    EXPECT_FALSE(menu) << "a menu of the web view's own opened";
}
