// The browser sign-in of the real tavorin-agent on Xvfb: at start, without a session, it opens the
// fake web app's page in the desktop's default browser (a handler of the test's that notes the
// address); the test browses it as the user would, the page sends the browser on to the agent's
// loopback callback, and the agent trades the code with the fake service and stores the session.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.

#include <signal.h>

#include <filesystem>
#include <thread>

#include "app/login_update/login.h"
#include "app/support/agent_windows.h"
#include "app/support/running_agent.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/ledger.h"
#include "core/storage/state_file.h"
#include "desktop/support/test_app.h"
#include "peers/fake_web_app.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

using Then = test::FakeWebApp::Then;

// A fresh agent folder pointing at the fakes, and the desktop's default browser replaced by a handler
// that only writes down what it was asked to open.
class AgentSignIn : public ::testing::Test {
  protected:
    AgentSignIn()
        : web_(service_),
          config_dir_(*files::config_dir()),
          opened_(std::filesystem::path(std::getenv("HOME")) / "opened.txt") {
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
        std::error_code ignored;
        std::filesystem::remove_all(config_dir_, ignored);
        std::filesystem::remove(*files::state_dir() / "Logs" / "agent.log", ignored);
        std::filesystem::remove(opened_, ignored);
        std::filesystem::remove(opened_.string() + ".env", ignored);
        EXPECT_TRUE(config::write_json_pretty(
            *config::path(), {{"apiBaseUrl", service_.base_url()}, {"webAppUrl", web_.origin()}}));
        // The welcome was shown at an earlier start: the agent signs in at this one.
        state_file::set("welcome", true);
        test::install_test_browser(opened_);
    }

    // The address the agent had the browser open.
    std::string opened() {
        std::string last;
        test::eventually(
            [&] {
                std::string text = files::read(opened_).value_or("");
                if (text.empty()) {
                    return false;
                }
                text.pop_back();
                last = text.substr(text.rfind('\n') + 1);
                return true;
            },
            60s);
        return last;
    }
    json::Json settings() { return config::read_json_object(*config::path()); }

    test::FakeService service_;
    test::FakeWebApp web_;
    std::filesystem::path config_dir_;
    std::filesystem::path opened_;
};

}  // namespace

TEST_F(AgentSignIn, SignsInThroughTheBrowserAndStoresTheSessionProtected) {
    test::RunningAgent agent;
    std::string url = opened();
    ASSERT_TRUE(url.starts_with(web_.origin() + "/desktop-login?challenge=")) << url << "\n"
                                                                              << test::agent_log();
    std::vector<test::RawReply> replies = test::browse(url);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].bytes, login::loopback::success_reply());
    ASSERT_TRUE(test::wait_log("[tavorin_agent::login][INFO] sign-in: signed in", 30s)) << test::agent_log();
    EXPECT_EQ(files::read(opened_.string() + ".env"), std::nullopt)
        << "the browser keeps its accessibility bridge, so the agent can read its pages";

    test::RecordedRequest exchange = service_.last("exchangeDesktopAuthCode");
    EXPECT_FALSE(exchange.has_header("Authorization"));
    EXPECT_EQ(exchange.json()["code"], web_.code());
    EXPECT_EQ(web_.exchanges(), 1u);

    EXPECT_EQ(web_.session_problems(*config::path()), "");
    EXPECT_EQ(test::agent_log().find(web_.code()), std::string::npos) << "the code is never logged";
}

TEST_F(AgentSignIn, ACallbackWithoutTheStateGetsTheExpiredPage) {
    for (Then then : {Then::WrongState, Then::NoCode}) {
        SCOPED_TRACE(then == Then::WrongState ? "wrong state" : "missing code");
        std::error_code ignored;
        std::filesystem::remove(*files::state_dir() / "Logs" / "agent.log", ignored);
        std::filesystem::remove(opened_, ignored);
        web_.then(then);
        test::RunningAgent agent;
        std::vector<test::RawReply> replies = test::browse(opened());
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[1].bytes, login::loopback::expired_reply());
        EXPECT_TRUE(test::wait_log("sign-in: deep link received, does not match this sign-in", 30s))
            << test::agent_log();
        EXPECT_EQ(service_.count("exchangeDesktopAuthCode"), 0u);
        EXPECT_FALSE(settings().contains("apiToken"));
    }
}

TEST_F(AgentSignIn, ASlowClientIsAnsweredAtTheRequestsDeadline) {
    web_.then(Then::Stay);
    test::RunningAgent agent;
    ASSERT_EQ(test::browse(opened()).size(), 1u);
    auto visit = web_.last_visit();
    ASSERT_TRUE(visit && visit->port);

    // The whole first line, then a byte every 200 ms and never the blank line.
    test::Trickled slow = test::trickle_request(
        *visit->port, "GET /callback?code=" + web_.code() + "&state=" + visit->state + " HTTP/1.1\r\n",
        200ms);
    EXPECT_EQ(slow.reply, login::loopback::success_reply()) << "judged on its first line";
    EXPECT_GE(slow.took, 4500ms);
    EXPECT_LT(slow.took, 9s) << "one 5 s deadline for the request, not one per read";
    EXPECT_TRUE(test::wait_log("sign-in: signed in", 30s)) << test::agent_log();
}

TEST_F(AgentSignIn, AnAbandonedSignInIsCompletedLaterByTheDeepLink) {
    web_.then(Then::Stay);
    test::RunningAgent agent;
    ASSERT_EQ(test::browse(opened()).size(), 1u) << "the user leaves the page open";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(service_.count("exchangeDesktopAuthCode"), 0u);

    // The link reaches the running agent through a second start, as the desktop delivers it.
    test::RunningAgent link({web_.deep_link()});
    EXPECT_EQ(link.wait_exit(60s), 0) << "handed to the running agent";
    ASSERT_TRUE(test::wait_log("sign-in: signed in", 30s)) << test::agent_log();
    EXPECT_TRUE(test::agent_log().find("sign-in: deep link received, exchanging the code") !=
                std::string::npos);
    EXPECT_TRUE(settings()["apiToken"].is_string());
    EXPECT_EQ(web_.exchanges(), 1u);
}

// With no program for web addresses the widget says so and keeps the sign-in address in its card to
// copy into a browser, instead of saying for good that a browser is signing in.
TEST_F(AgentSignIn, WithoutABrowserTheWidgetGivesTheAddressToCopy) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list", ignored);
    std::filesystem::remove_all(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications",
                                ignored);
    auto nowhere = std::filesystem::path(std::getenv("HOME")) / "no-applications";
    std::filesystem::create_directories(nowhere);
    test::ScopedEnv no_handlers("XDG_DATA_DIRS", nowhere.string());
    test::XSession x;
    test::RunningAgent agent;
    ASSERT_TRUE(test::wait_log("[tavorin_agent::login][INFO] sign-in: no browser opened", 60s))
        << test::agent_log();
    EXPECT_TRUE(test::wait_log("address not opened: shown to copy", 10s)) << test::agent_log();
    // The card with the address: 400 × 300 and 8 pixels of margin.
    std::optional<test::Shown> card;
    EXPECT_TRUE(test::eventually(
        [&] {
            card = test::agent_widget(x.display(), agent.pid(),
                                      [](const test::Shown& s) { return s.height == 308; });
            return card.has_value();
        },
        30s))
        << test::agent_log();
    if (card) {
        // The card drawn, its text and address dark on its light ground (the bar alone has hardly any).
        test::Screenshot shot;
        EXPECT_TRUE(test::eventually(
            [&] {
                shot = test::Screenshot(x.display(), *card);
                return test::painted_page(shot) &&
                       shot.count([](int r, int g, int b) { return r + g + b < 250; }) > 800;
            },
            30s))
            << "see " << shot.save("sign-in-no-browser.png");
        shot.save("sign-in-no-browser.png");
    }
    EXPECT_FALSE(std::filesystem::exists(opened_)) << "nothing was opened";

    // The address is no work of the doctor's: the end keeps nothing of it for the next start.
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    ASSERT_TRUE(agent.wait_exit(30s).has_value()) << test::agent_log();
    EXPECT_EQ(test::agent_log().find("kept text(s) not inserted"), std::string::npos) << test::agent_log();
    EXPECT_TRUE(ledger::Store(*ledger::default_dir(), {}).load().items.empty()) << test::agent_log();
}
