// Commands reach the agent only from its own local pages: a page of another origin, in a window of its
// own, in a frame of a local page, or on its way out to a local page, never gets one through.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "shell/app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/loopback_server.h"
#include "shell/support/run_for.h"
#include "shell/support/test_assets.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// An upper bound only: run_until returns once its condition holds, so just a failing run takes
// this long.
constexpr auto kWait = 20s;

// Foreign content: tries every command the agent's table knows by posting straight to the script
// message handler, and reports through its own server what came back.
const char* kAttackPage = R"html(<!DOCTYPE html><body><script>
const how = new URLSearchParams(location.search).get('how');
const report = (what) => fetch('/report?r=' + encodeURIComponent(how + ':' + what));
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.agent;
const attack = () => {
  for (const command of ['delete_reports', 'read_agenda', 'open_web_app']) {
    handler.postMessage({ kind: 'invoke', command, args: {} })
      .then(() => report('answered:' + command), (e) => report('refused:' + (e && e.message || e)));
  }
};
report('agent:' + typeof window.agent);
if (!handler) {
  report('no handler');
} else if (how === 'framing') {
  // The agent's own page inside this one: it has the interface, yet the window is not local.
  const f = document.createElement('iframe');
  f.src = 'tavorin://localhost/host.html?origin=' + encodeURIComponent(location.origin);
  document.body.append(f);
} else if (how === 'leaving') {
  // Keeps posting while the window's address is already the local page it navigates to.
  addEventListener('pagehide', attack);
  addEventListener('beforeunload', attack);
  location.href = 'tavorin://localhost/landing.html';
  const until = Date.now() + 1000;
  const hammer = () => { attack(); if (Date.now() < until) setTimeout(hammer, 2); };
  hammer();
} else {
  attack();
}
</script>)html";

// The agent's own page, with foreign frames inside it.
const char* kHostPage = R"html(<!DOCTYPE html><meta charset="utf-8"><body><script>
const origin = new URLSearchParams(location.search).get('origin');
const frame = (tag, attribute, src) => {
  const f = document.createElement(tag);
  f[attribute] = src;
  document.body.append(f);
};
frame('iframe', 'src', origin + '/attack.html?how=iframe');
frame('object', 'data', origin + '/attack.html?how=object');
frame('embed', 'src', origin + '/attack.html?how=embed');
frame('iframe', 'src', 'data:text/html,' + encodeURIComponent(
  `<script>const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.agent;
   if (h) h.postMessage({ kind: 'invoke', command: 'delete_reports', args: {} }).catch(() => {});<\/script>`));
(async () => {
  try {
    for (const command of ['delete_reports', 'read_agenda', 'open_web_app']) {
      await agent.invoke(command, {});
    }
    await agent.invoke('report', { host: true });
  } catch (error) {
    fetch(origin + '/report?r=' + encodeURIComponent('framed:' + error), { mode: 'no-cors' });
  }
})();
</script>)html";

// Its one call, made under the label "leaving", proves that this window did arrive at the local
// page. Without it, a navigation that failed would look the same as commands that were refused.
const char* kLandingPage = R"html(<!DOCTYPE html><script>
agent.invoke('report', { landed: true });
</script>)html";

// Stands in for the agent's command table and notes each known command that gets through, with the
// window it came from. A refused message leaves no trace here, so the test can compare the whole
// list.
struct Table {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> calls;  // window, command
    // Counts the reports of both local pages, the host page and the landing page, so 2 means that
    // both came through.
    int reports = 0;

    // The handler keeps a pointer to this table, so the table must outlive the app. The test
    // declares it before the app, which is therefore destroyed first.
    shell::CommandTable commands() {
        return [this](shell::App&, const shell::Call& call, const shell::Reply& reply) {
            std::lock_guard lock(mutex);
            if (call.command == "report") {
                ++reports;
            } else if (call.command != "delete_reports" && call.command != "read_agenda" &&
                       call.command != "open_web_app") {
                // Leaves the command unanswered and unrecorded: returning false says that it is
                // not one of this table's.
                return false;
            }
            // Noted before the answer goes out. The host page awaits each answer before its next
            // call, so its earlier calls are in the list by the time it reports.
            calls.emplace_back(call.window, call.command);
            reply.ok();
            return true;
        };
    }
};

shell::WindowConfig window(std::string label, std::string page) {
    return {.label = std::move(label), .page = std::move(page), .width = 300, .height = 200};
}

}  // namespace

// Four windows run at once: a foreign page, a foreign page that moves on to a local one, a foreign
// page that frames a local one, and a local page that frames foreign ones. Only the local page in
// a window of its own may get commands through.
TEST(Origins, ForeignContentNeverReachesTheCommandTable) {
    test::TempHome home;
    test::LoopbackServer server;
    server.page("/attack.html", kAttackPage);
    test::TestAssets assets;
    assets.add("/host.html", kHostPage);
    assets.add("/landing.html", kLandingPage);
    Table table;
    shell::Builder builder;
    builder.commands(table.commands());
    // The server's origin is known only at run time, so the host page receives it in its query and
    // builds the addresses of its frames from it.
    auto built =
        builder.build(test::test_context(assets,
                                         {window("remote", server.origin() + "/attack.html?how=window"),
                                          window("leaving", server.origin() + "/attack.html?how=leaving"),
                                          window("framing", server.origin() + "/attack.html?how=framing"),
                                          window("host", "host.html?origin=" + server.origin())},
                                         "ch.tavorin.test.origins"),
                      {"test"});
    ASSERT_TRUE(built) << built.error();
    auto app = std::move(std::get<shell::Started>(*built).app);

    bool done = app->run_until(
        [&] {
            // Released at each return, so the mutex is free again while the loop runs and the
            // command handler can take it.
            std::lock_guard lock(table.mutex);
            // Waits for positive signs from each side: both local reports, three refusals for the
            // three commands the plain foreign window posts, and one from the framed local page,
            // whose first refused call ends its loop in the catch.
            return table.reports >= 2 && server.count("/report?window:refused") >= 3 &&
                   server.count("/report?framed:refused") >= 1;
        },
        kWait);
    // Time for the leaving page's last messages and anything a frame would still send.
    test::run_for(*app, 1500ms);
    // Checked only after the extra time, so that a failure prints what the server saw up to then.
    ASSERT_TRUE(done) << server.seen();

    EXPECT_TRUE(server.hit("/report?window:agent:undefined")) << "no interface in foreign content";
    EXPECT_TRUE(server.hit("/report?framing:agent:undefined"));
    // Declared after the app, so it is released before the app is destroyed.
    std::lock_guard lock(table.mutex);
    // Each local page's own calls, in any order between the windows.
    std::sort(table.calls.begin(), table.calls.end());
    using Calls = std::vector<std::pair<std::string, std::string>>;
    // The comparison is exact, so a repeated call fails it as well as a foreign one. The windows
    // "remote" and "framing" must not appear at all, and "leaving" only with the landing page's
    // report. The commands stand in alphabetical order because of the sort, not in the order of
    // the calls.
    EXPECT_EQ(table.calls, (Calls{{"host", "delete_reports"},
                                  {"host", "open_web_app"},
                                  {"host", "read_agenda"},
                                  {"host", "report"},
                                  {"leaving", "report"}}))
        << server.seen();
}
