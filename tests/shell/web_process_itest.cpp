// The web processes behind the windows on Xvfb: the agent's own pages, shown or hidden, share one,
// each still talking to its own window; a page from elsewhere never shares theirs.
#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/storage/files.h"
#include "shell/app.h"
#include "shell/support/built_app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/loopback_server.h"
#include "shell/support/run_for.h"
#include "shell/support/test_assets.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;

// Says which window it is in, and answers each event with the window that got it.
const char* kPage = R"html(<!DOCTYPE html><meta charset="utf-8"><script>
agent.listen('ping', (payload) => agent.invoke('pong', { payload }));
agent.invoke('ready', {});
</script>)html";

struct Seen {
    Seen() { assets.add("/page.html", kPage); }
    test::TestAssets assets;  // the app's pages live as long as it does
    std::mutex mutex;
    std::set<std::string> ready;
    std::map<std::string, json::Json> pongs;  // by window
};

// Web processes among this process's descendants.
std::vector<pid_t> web_processes() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    DIR* proc = ::opendir("/proc");
    for (dirent* entry = proc ? ::readdir(proc) : nullptr; entry; entry = ::readdir(proc)) {
        char* end = nullptr;
        pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, &end, 10));
        if (pid <= 0 || *end) {
            continue;
        }
        // A process may end between the listing and the read: it is then simply not counted.
        std::string line = files::read(fmt::format("/proc/{}/stat", pid)).value_or("");
        auto open = line.find('(');
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
        name[pid] = line.substr(open + 1, close - open - 1);
    }
    if (proc) {
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    for (const auto& [pid, comm] : name) {
        if (!comm.starts_with("WebKitWebProces")) {
            continue;
        }
        for (pid_t up = parent[pid]; up > 1; up = parent.contains(up) ? parent[up] : 0) {
            if (up == ::getpid()) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// The web processes of an app already destroyed end on their own time; a count taken before they have
// would include them.
bool no_web_process_left() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!web_processes().empty()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::unique_ptr<shell::App> start(std::vector<shell::WindowConfig> windows, Seen& seen,
                                  shell::PageReload reload = {}) {
    auto commands = [&seen](shell::App&, const shell::Call& call, const shell::Reply& reply) {
        std::lock_guard lock(seen.mutex);
        if (call.command == "ready") {
            seen.ready.insert(call.window);
        } else if (call.command == "pong") {
            seen.pongs[call.window] = call.args["payload"];
        } else {
            return false;
        }
        reply.ok();
        return true;
    };
    shell::Context context =
        test::test_context(seen.assets, std::move(windows), "ch.tavorin.test.webprocess");
    context.config.page_reload = reload;
    return test::build_app(std::move(context), commands);
}

}  // namespace

TEST(WebProcess, TheAgentsPagesShareOneAndEachTalksToItsOwnWindow) {
    ASSERT_TRUE(no_web_process_left());
    test::TempHome home;
    Seen seen;
    auto app = start({{.label = "widget", .page = "page.html", .width = 60, .height = 60, .visible = true},
                      {.label = "live", .page = "page.html", .width = 420, .height = 90},
                      {.label = "setup", .page = "page.html", .width = 300, .height = 200}},
                     seen);
    ASSERT_TRUE(app);
    auto all_ready = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.ready.size() == 3;
    };
    ASSERT_TRUE(app->run_until(all_ready, kWait)) << "not every page loaded";
    EXPECT_EQ(web_processes().size(), 1u) << "the hidden windows' pages run in the widget's web process";

    shell::AppHandle handle = app->handle();
    std::thread([handle] {
        for (const char* label : {"widget", "live", "setup"}) {
            handle.emit_to(label, "ping", json::Json{{"to", label}});
        }
    }).join();
    auto all_answered = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.pongs.size() == 3;
    };
    ASSERT_TRUE(app->run_until(all_answered, kWait));
    std::lock_guard lock(seen.mutex);
    for (const char* label : {"widget", "live", "setup"}) {
        SCOPED_TRACE(label);
        EXPECT_EQ(seen.pongs[label], (json::Json{{"to", label}})) << "each event reached its own page";
    }
}

TEST(WebProcess, APageFromElsewhereRunsInAProcessOfItsOwn) {
    ASSERT_TRUE(no_web_process_left()) << "an earlier app's web process would be counted";
    test::TempHome home;
    test::LoopbackServer server;
    server.page("/remote.html", "<!DOCTYPE html><script>fetch('/report');</script>");
    Seen seen;
    auto app =
        start({{.label = "remote", .page = server.origin() + "/remote.html", .width = 300, .height = 200},
               {.label = "widget", .page = "page.html", .width = 60, .height = 60}},
              seen);
    ASSERT_TRUE(app);
    auto loaded = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.ready.contains("widget") && server.count("/report") >= 1;
    };
    ASSERT_TRUE(app->run_until(loaded, kWait)) << server.seen();
    EXPECT_EQ(web_processes().size(), 2u);
}

// The notice a window shows over its page while it waits for it, as GTK draws it; empty when none shows.
std::string shown_notice() {
    std::string text;
    std::function<void(GtkWidget*)> look = [&](GtkWidget* widget) {
        if (GTK_IS_LABEL(widget) && gtk_widget_get_mapped(widget)) {
            text = gtk_label_get_text(GTK_LABEL(widget));
        }
        if (GTK_IS_CONTAINER(widget)) {
            GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
            for (GList* child = children; child; child = child->next) {
                look(GTK_WIDGET(child->data));
            }
            g_list_free(children);
        }
    };
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window; window = window->next) {
        look(GTK_WIDGET(window->data));
    }
    g_list_free(windows);
    return text;
}

// A page whose process ends is loaded again, and so asks for its state again: at once for the first
// ends, then after a pause that grows while it keeps ending, the window saying so meanwhile; never
// left blank. The log, which support reads, says each step.
TEST(WebProcess, APageWhoseProcessKeepsEndingComesBackAfterAGrowingPause) {
    ASSERT_TRUE(no_web_process_left());
    test::TempHome home;
    test::LogCapture logs;
    Seen seen;
    constexpr auto kFirstPause = 1500ms;
    auto app = start({{.label = "widget", .page = "page.html", .width = 200, .height = 60, .visible = true}},
                     seen, {.at_once = 3, .calm = 60s, .first_pause = kFirstPause, .longest_pause = 60s});
    ASSERT_TRUE(app);
    auto ready = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.ready.contains("widget");
    };
    auto logged = [&](std::string text) {
        return [&logs, text] {
            return std::ranges::any_of(
                logs.lines(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
        };
    };
    auto ends_logged = [&] {
        return std::ranges::count_if(logs.lines(), [](const std::string& line) {
            return line.find("webview widget: the page's process ended (crashed)") != std::string::npos;
        });
    };
    auto kill_page = [&] {
        std::vector<pid_t> processes = web_processes();
        ASSERT_EQ(processes.size(), 1u);
        {
            std::lock_guard lock(seen.mutex);
            seen.ready.clear();
        }
        ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);
    };
    ASSERT_TRUE(app->run_until(ready, kWait));

    // Five ends within the minute: the first three are each followed by the page at once, the fourth
    // and fifth after a pause, the second twice the first.
    for (int end = 1; end <= 5; ++end) {
        SCOPED_TRACE(end);
        kill_page();
        ASSERT_TRUE(app->run_until([&] { return ends_logged() >= end; }, kWait));
        if (end <= 3) {
            EXPECT_TRUE(app->run_until(ready, kWait)) << "the page is there again and asked for its state";
            EXPECT_EQ(shown_notice(), "");
            continue;
        }
        auto pause = kFirstPause * (end == 4 ? 1 : 2);
        auto ended = std::chrono::steady_clock::now();
        ASSERT_TRUE(app->run_until([] { return !shown_notice().empty(); }, kWait))
            << "the window says it waits";
        EXPECT_EQ(shown_notice(), fmt::format("Affichage interrompu, relance dans {} s",
                                              std::chrono::ceil<std::chrono::seconds>(pause).count()));
        EXPECT_TRUE(logged(fmt::format("its process ended {} times in a row, the page again in {} ms", end,
                                       pause.count()))());
        EXPECT_FALSE(app->run_until(ready, pause - 500ms)) << "the page waits for its pause";
        EXPECT_NE(shown_notice(), "") << "and says so all the while";
        EXPECT_TRUE(app->run_until(ready, kWait)) << "then it comes back";
        EXPECT_GE(std::chrono::steady_clock::now() - ended, pause);
        EXPECT_EQ(shown_notice(), "") << "the notice goes with the pause";
    }
}
