// The browser sign-in in a real shell application: the fake web app's page sends the browser on to
// the real loopback listener, the code is exchanged with the fake service, the session lands in
// config.json and the widget shows each step. Durations are shrunk; the browser is the test's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "app/agent/agent.h"
#include "app/ledger/ledger.h"
#include "app/login_update/login.h"
#include "app/main/diagnostics.h"
#include "app/support/agent_harness.h"
#include "app/widget/widget.h"
#include "core/report/templates.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/protect.h"
#include "desktop/support/test_app.h"
#include "peers/fake_web_app.h"
#include "shell/log_service.h"
#include "shell/support/gtk_session.h"
#include "support/full_folder.h"
#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

using Then = test::FakeWebApp::Then;

const std::string kExpired =
    "Lien de connexion expiré (ouvert avant un redémarrage de l'agent). Cliquez ici puis « Se connecter… » "
    "pour recommencer.";
const std::string kSignedIn = "Connecté · dr.muster@praxis.example";

std::string callback_address(std::uint16_t port, std::string_view target) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(target);
}

// The agent with its settings pointing at the fake service and web app, and a browser that only
// remembers what it was asked to open.
class SignIn : public ::testing::Test {
  protected:
    SignIn() : web_(service_) {
        protect::testing::forget_cached_keys();
        write_settings({{"apiBaseUrl", service_.base_url()}, {"webAppUrl", web_.origin()}});
        options_.timing = {.listener_life = 5s,
                           .accept_poll = 20ms,
                           .request_deadline = 400ms,
                           .exchange_limit = 2s,
                           // Long enough to be seen on a loaded machine: the exchange runs while the
                           // test still reads the browser's replies, and the message must still be up.
                           .done_shown = 2s};
        options_.open_url = [this](std::string_view url) {
            std::lock_guard lock(mutex_);
            opened_.emplace_back(url);
            return true;
        };
    }

    void write_settings(const json::Json& settings) {
        ASSERT_TRUE(config::write_json_pretty(*config::path(), settings).has_value());
    }
    // A session stored as the file holds it: its token in the clear, for the test to find it on disk.
    void write_signed_in() {
        write_settings({{"apiBaseUrl", service_.base_url()},
                        {"webAppUrl", web_.origin()},
                        {"transcriber", "tavorin"},
                        {"apiToken", "stored"},
                        {"account", "a@b.example"},
                        {"apiUrl", service_.base_url() + "/transcribeAudioPromptFromStorage"}});
    }
    std::string opened() {
        std::lock_guard lock(mutex_);
        return opened_.empty() ? "" : opened_.back();
    }
    std::size_t opened_count() {
        std::lock_guard lock(mutex_);
        return opened_.size();
    }
    Agent& agent() { return harness_.handle().state<Agent>(); }
    AgentPhase phase() { return agent().phase.get(); }
    bool wait_phase(const AgentPhase& expected, std::chrono::milliseconds limit = 10s) {
        return harness_.run_until([&] { return phase() == expected; }, limit);
    }
    // Starts a sign-in and gives the port of its listener.
    std::uint16_t start() {
        login::start(harness_.handle(), options_);
        std::string url = opened();
        std::size_t at = url.find("&port=");
        EXPECT_NE(at, std::string::npos) << url;
        return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(url.substr(at + 6)));
    }
    json::Json settings() { return config::read_json_object(*config::path()); }
    // A sign-in whose user signs in on the web app and leaves the page open: its deep link.
    std::string abandoned(test::FakeWebApp& web) {
        web.then(Then::Stay);
        start();
        EXPECT_EQ(test::browse(opened()).size(), 1u);
        return web.deep_link();
    }

    test::TempHome home_;
    test::FakeService service_;
    test::FakeWebApp web_;
    test::AgentHarness harness_;
    login::Options options_;
    std::mutex mutex_;
    std::vector<std::string> opened_;
};

}  // namespace

TEST_F(SignIn, TheBrowserHandsTheCodeToTheListenerAndTheSessionIsStoredProtected) {
    test::LogCapture log;
    std::uint16_t port = start();
    std::string url = opened();
    EXPECT_TRUE(url.starts_with(web_.origin() + "/desktop-login?challenge=")) << url;
    EXPECT_EQ(phase(), AgentPhase::signing_in());
    auto pending = agent().pending_sign_in.get();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->port, port);

    std::vector<test::RawReply> replies = test::browse(url);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 302);
    EXPECT_EQ(replies[1].bytes, login::loopback::success_reply()) << "the page, byte for byte";
    ASSERT_TRUE(web_.last_visit().has_value());
    EXPECT_EQ(web_.last_visit()->state, pending->state);
    EXPECT_EQ(web_.last_visit()->challenge, auth::SignIn::challenge(pending->verifier));

    ASSERT_TRUE(wait_phase(AgentPhase::done(kSignedIn))) << "phase " << phase().text << "\n" << log.all();
    ASSERT_TRUE(wait_phase(AgentPhase::idle(), options_.timing.done_shown + 5s))
        << "Idle once the message has been read";

    test::RecordedRequest exchange = service_.last("exchangeDesktopAuthCode");
    EXPECT_FALSE(exchange.has_header("Authorization")) << "no bearer token before there is a session";
    EXPECT_EQ(exchange.header("User-Agent"), "TavorinAgent/0.1.0 (desktop)");
    EXPECT_EQ(exchange.json(), (json::Json{{"code", web_.code()}, {"codeVerifier", pending->verifier}}));
    EXPECT_EQ(web_.exchanges(), 1u);

    EXPECT_EQ(web_.session_problems(*config::path()), "");
    json::Json stored = settings();
    EXPECT_EQ(stored["apiUrl"], service_.base_url() + "/transcribeAudioPromptFromStorage");
    EXPECT_EQ(stored["webAppUrl"], web_.origin()) << "other keys stay";
    EXPECT_EQ(log.all().find(web_.token()), std::string::npos) << "the token is never logged";
    EXPECT_EQ(log.all().find(web_.code()), std::string::npos) << "nor the code";

    EXPECT_FALSE(agent().pending_sign_in.get().has_value());
    EXPECT_TRUE(test::eventually([&] { return !test::loopback_port_open(port); }, 2s))
        << "the listener ends at its callback";
    for (std::string_view line :
         {"[tavorin_agent::login][INFO] sign-in: deep link received, exchanging the code",
          "[tavorin_agent::login][INFO] sign-in: signed in"}) {
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.all();
    }
}

TEST_F(SignIn, ACallbackWithoutThisSignInsStateGetsTheExpiredLinkNeverTheSuccessPage) {
    struct Case {
        std::string_view name;
        Then then;
    };
    for (const Case& c : {Case{"wrong state", Then::WrongState}, Case{"missing code", Then::NoCode}}) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        web_.then(c.then);
        std::uint16_t port = start();
        std::vector<test::RawReply> replies = test::browse(opened());
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[1].bytes, login::loopback::expired_reply());
        ASSERT_TRUE(wait_phase(AgentPhase::failed(kExpired)));
        EXPECT_FALSE(agent().pending_sign_in.get().has_value());
        EXPECT_TRUE(test::eventually([&] { return !test::loopback_port_open(port); }, 2s));
        EXPECT_TRUE(
            log.contains("sign-in: deep link received, does not match this sign-in (other state / no code)"));
        EXPECT_EQ(service_.count("exchangeDesktopAuthCode"), 0u);
        EXPECT_FALSE(settings().contains("apiToken"));
    }
}

TEST_F(SignIn, TheListenerAnswersOtherRequests404AndCutsASlowClientOffAtOneDeadline) {
    std::uint16_t port = start();
    for (std::string_view target : {"/favicon.ico", "/callback", "/callback/x?code=c"}) {
        SCOPED_TRACE(target);
        test::RawReply reply = test::raw_get(callback_address(port, target));
        EXPECT_EQ(reply.bytes, login::loopback::not_found_reply());
    }

    // A client that sends its first line and then a byte at a time never reaches its blank line: it is
    // answered at the request's deadline, judged on what came, and the listener goes on.
    test::Trickled slow = test::trickle_request(port, "POST /callback?code=x HTTP/1.1\r\n", 50ms);
    EXPECT_EQ(slow.reply, login::loopback::not_found_reply());
    EXPECT_GE(slow.took, options_.timing.request_deadline - 50ms);
    EXPECT_LT(slow.took, 2s) << "one deadline for the request, not one per read";

    std::vector<test::RawReply> replies = test::browse(opened());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].bytes, login::loopback::success_reply()) << "still listening";
    EXPECT_TRUE(wait_phase(AgentPhase::done(kSignedIn)));
}

// Another account of the machine can read the sign-in's state and port from the browser's command
// line. Its connections are closed unread: its wrong callback does not end the sign-in, its silent
// connections do not hold the real callback back, and it never signs the agent in.
TEST_F(SignIn, AnotherUsersConnectionsNeitherEndNorDelayNorCompleteTheSignIn) {
    options_.timing.request_deadline = 3s;
    test::LogCapture log;
    std::uint16_t port = start();
    std::string state = agent().pending_sign_in.get()->state;
    const std::string forged = "GET /callback?code=ATTACKERCODE&state=" + state + " HTTP/1.1\r\n\r\n";
    const std::string wrong = "GET /callback?code=c&state=other HTTP/1.1\r\n\r\n";
    test::Signal holding;
    test::Signal done;
    // 0 when every request was closed unanswered and three silent connections are held.
    auto other_user = [&]() {
        for (const std::string* request : {&wrong, &forged}) {
            int fd = test::connect_loopback(port);
            if (fd < 0) {
                return 3;
            }
            (void)::send(fd, request->data(), request->size(),
                         MSG_NOSIGNAL);  // the agent's reply is what is checked
            pollfd ready{fd, POLLIN, 0};
            char byte = 0;
            // Closed unread: the end of the stream, or a reset for the request left unread.
            if (::poll(&ready, 1, 5000) != 1 || ::recv(fd, &byte, 1, 0) > 0) {
                return 1;  // answered, or left waiting
            }
            ::close(fd);
        }
        for (int i = 0; i < 3; ++i) {
            if (test::connect_loopback(port) < 0) {
                return 3;
            }
        }
        holding.post();
        (void)done.wait(std::chrono::seconds(30));  // the checks below say what ended
        return 0;
    };
    auto child = test::ChildProcess::run(true, other_user);
    if (!child) {
        GTEST_SKIP() << "no switch to uid " << test::other_uid << " here (the tests need root for it)";
    }
    ASSERT_TRUE(holding.wait(15s)) << "the other user's requests were answered";
    EXPECT_EQ(agent().pending_sign_in.get()->state, state) << "the sign-in still waits";
    EXPECT_EQ(phase(), AgentPhase::signing_in());

    auto begun = std::chrono::steady_clock::now();
    std::vector<test::RawReply> replies = test::browse(opened());
    auto took = std::chrono::steady_clock::now() - begun;
    done.post();
    EXPECT_EQ(child->wait(5s), 0);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].bytes, login::loopback::success_reply());
    EXPECT_LT(took, options_.timing.request_deadline) << "not behind the silent connections";
    ASSERT_TRUE(wait_phase(AgentPhase::done(kSignedIn))) << log.all();
    EXPECT_EQ(service_.count("exchangeDesktopAuthCode"), 1u);
    EXPECT_EQ(service_.last("exchangeDesktopAuthCode").json()["code"], web_.code());
    EXPECT_TRUE(log.contains("sign-in: connections of another user refused: "));
}

// Another user floods the listener while the sign-in waits: the refusals are counted, not logged one
// by one, so agent.log keeps its history and the lines the diagnostics copy sends.
TEST_F(SignIn, AnotherUsersFloodIsCountedInAgentLogWithoutPushingItsHistoryOut) {
    constexpr int flood = 400;
    ASSERT_TRUE(shell::install_log_service(main::diagnostics::log_plugin()));
    log::info(login::log_target, "history before the flood");
    options_.timing.listener_life = 60s;
    options_.timing.accept_poll = 1ms;
    options_.timing.refusal_log = 60s;
    std::uint16_t port = start();
    test::Signal flooded;
    auto other_user = [&]() {
        for (int i = 0; i < flood; ++i) {
            int fd = test::connect_loopback(port);
            if (fd < 0) {
                return 3;
            }
            // Closed by the listener unread: the end of the stream.
            pollfd ready{fd, POLLIN, 0};
            char byte = 0;
            if (::poll(&ready, 1, 5000) != 1 || ::recv(fd, &byte, 1, 0) > 0) {
                return 1;
            }
            ::close(fd);
        }
        flooded.post();
        return 0;
    };
    auto child = test::ChildProcess::run(true, other_user);
    if (!child) {
        log::set_sink(nullptr);
        log::set_filter(nullptr);
        GTEST_SKIP() << "no switch to uid " << test::other_uid << " here (the tests need root for it)";
    }
    bool refused_all = flooded.wait(30s) && child->wait(5s) == 0;
    // The real callback ends the listener, and its count with it.
    std::vector<test::RawReply> replies = test::browse(opened());
    bool signed_in = wait_phase(AgentPhase::done(kSignedIn));
    log::set_sink(nullptr);
    log::set_filter(nullptr);
    ASSERT_TRUE(refused_all);
    ASSERT_TRUE(signed_in);

    std::string agent_log = files::read(*main::diagnostics::log_dir() / "agent.log").value_or("");
    EXPECT_NE(agent_log.find("][tavorin_agent::login][INFO] history before the flood\n"), std::string::npos);
    constexpr std::string_view counted =
        "][tavorin_agent::login][INFO] sign-in: connections of another user refused: ";
    int lines = 0;
    int refusals = 0;
    for (std::size_t at = agent_log.find(counted); at != std::string::npos;
         at = agent_log.find(counted, at + 1)) {
        ++lines;
        refusals += std::atoi(agent_log.c_str() + at + counted.size());
    }
    EXPECT_EQ(refusals, flood) << agent_log;
    EXPECT_LE(lines, 2) << "the first refusal at once, the rest when the listener ended";
    EXPECT_LT(agent_log.size(), 4000u) << agent_log;
}

TEST_F(SignIn, AnAbandonedSignInCompletesByDeepLinkAndACodeIsUsedOnce) {
    test::LogCapture log;
    std::string link = abandoned(web_);
    std::uint16_t port = *agent().pending_sign_in.get()->port;

    login::handle_callback(harness_.handle(), link, options_);
    ASSERT_TRUE(wait_phase(AgentPhase::done(kSignedIn)));
    EXPECT_TRUE(test::eventually([&] { return !test::loopback_port_open(port); }, 2s))
        << "its sign-in is no longer pending";

    // The same code once more, by the deep link: nothing is pending, nothing is exchanged.
    login::handle_callback(harness_.handle(), link, options_);
    EXPECT_TRUE(log.contains("sign-in: deep link received, no sign-in in progress"));
    EXPECT_EQ(service_.count("exchangeDesktopAuthCode"), 1u);
}

TEST_F(SignIn, ASecondStartReplacesTheFirst) {
    std::uint16_t first_port = start();
    std::string first_link =
        "tavorin-agent://auth/callback?code=c&state=" + agent().pending_sign_in.get()->state;
    std::uint16_t second_port = start();
    EXPECT_NE(first_port, second_port);
    EXPECT_TRUE(test::eventually([&] { return !test::loopback_port_open(first_port); }, 2s))
        << "the first listener stops";
    EXPECT_TRUE(test::loopback_port_open(second_port));

    login::handle_callback(harness_.handle(), first_link, options_);
    EXPECT_TRUE(wait_phase(AgentPhase::failed(kExpired)));
    EXPECT_FALSE(agent().pending_sign_in.get().has_value());
    EXPECT_EQ(service_.count("exchangeDesktopAuthCode"), 0u);
}

TEST_F(SignIn, ExchangeFailuresAreShownAndStoreNothing) {
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string error;
    };
    const std::string token_key = (*files::config_dir() / "token.key").string();
    const Case cases[] = {
        {"401",
         [&] {
             service_.script_once("exchangeDesktopAuthCode", test::FakeReply::json({{"token", "t"}}, 401));
         },
         "lien de connexion expiré ou déjà utilisé, recommencez"},
        {"500 with a message",
         [&] {
             service_.script_once("exchangeDesktopAuthCode",
                                  test::FakeReply::json({{"message", "panne"}}, 500));
         },
         "le service Tavorin a rencontré une erreur, réessayez dans un moment"},
        {"token a number",
         [&] {
             service_.script_once("exchangeDesktopAuthCode",
                                  test::FakeReply::json({{"token", 5}, {"email", "a@b.example"}}));
         },
         "réponse de connexion incomplète"},
        {"empty token",
         [&] {
             service_.script_once("exchangeDesktopAuthCode",
                                  test::FakeReply::json({{"token", ""}, {"email", "a@b.example"}}));
         },
         "réponse de connexion incomplète"},
        {"not JSON", [&] { service_.script_once("exchangeDesktopAuthCode", test::FakeReply::malformed()); },
         "réponse de connexion incomplète"},
        {"no answer", [&] { service_.script_once("exchangeDesktopAuthCode", test::FakeReply::stalled()); },
         "le service Tavorin a mis trop longtemps à répondre, réessayez dans un moment"},
        {"service over plain http elsewhere",
         [&] {
             write_settings({{"apiBaseUrl", "http://tavorin.example/api"}, {"webAppUrl", web_.origin()}});
         },
         "adresse du service refusée (https requis)"},
        {"no key for the token",
         [&] {
             // No Secret Service answers here, and the key file cannot be made.
             std::filesystem::create_directories(token_key + "/blocked");
             protect::testing::forget_cached_keys();
         },
         "la session n'a pas pu être enregistrée (trousseau de clés ou disque indisponible)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        widget::set_phase(harness_.handle(), AgentPhase::idle());
        write_settings({{"apiBaseUrl", service_.base_url()}, {"webAppUrl", web_.origin()}});
        c.arrange();
        login::handle_callback(harness_.handle(), abandoned(web_), options_);
        std::string message = "Connexion échouée : " + c.error;
        EXPECT_TRUE(wait_phase(AgentPhase::failed(message))) << "phase: " << phase().text;
        EXPECT_FALSE(settings().contains("apiToken"));
        EXPECT_FALSE(agent().pending_sign_in.get().has_value());
    }
}

TEST_F(SignIn, ABusyWidgetKeepsItsPhaseAndTheTimerLeavesANewerOneAlone) {
    // A kept text on screen: the session is stored, nothing is shown.
    std::string link = abandoned(web_);
    widget::set_phase(harness_.handle(), AgentPhase::failed("Insertion impossible", "texte gardé"));
    login::handle_callback(harness_.handle(), link, options_);
    ASSERT_TRUE(test::eventually([&] { return settings().contains("apiToken"); }, 10s));
    harness_.run_until([] { return false; }, 500ms);
    EXPECT_EQ(phase(), AgentPhase::failed("Insertion impossible", "texte gardé"));

    // A dictation begun while "Connecté" shows is not sent back to Idle.
    write_settings({{"apiBaseUrl", service_.base_url()}, {"webAppUrl", web_.origin()}});
    widget::set_phase(harness_.handle(), AgentPhase::idle());
    test::FakeWebApp second(service_);
    write_settings({{"apiBaseUrl", service_.base_url()}, {"webAppUrl", second.origin()}});
    login::handle_callback(harness_.handle(), abandoned(second), options_);
    ASSERT_TRUE(wait_phase(AgentPhase::done(kSignedIn)));
    auto recording = AgentPhase::recording(std::chrono::steady_clock::now());
    widget::set_phase(harness_.handle(), recording);
    harness_.run_until([] { return false; }, options_.timing.done_shown + 400ms);
    EXPECT_EQ(phase(), recording);
}

TEST_F(SignIn, AWebAppOutsideHttpsIsNeverOpened) {
    write_settings({{"apiBaseUrl", service_.base_url()}, {"webAppUrl", "http://tavorin.example"}});
    login::start(harness_.handle(), options_);
    EXPECT_EQ(opened_count(), 0u);
    EXPECT_FALSE(agent().pending_sign_in.get().has_value());
    EXPECT_TRUE(wait_phase(AgentPhase::failed(
        "Connexion impossible : l'adresse de l'application web doit commencer par https://.")));
}

// No browser opens the sign-in page: the card gives its address to copy and says that the doctor is
// signed out until then.
TEST_F(SignIn, WithoutABrowserTheAddressCardSaysTheDoctorIsSignedOut) {
    options_.open_url = [](std::string_view) { return false; };
    login::start(harness_.handle(), options_);
    ASSERT_TRUE(harness_.run_until([&] { return phase().copy_text.has_value(); }, 10s)) << phase().text;
    EXPECT_EQ(phase().text,
              "Vous n'êtes pas connecté. Aucun navigateur ne s'est ouvert : copiez l'adresse ci-dessous dans "
              "votre navigateur pour vous connecter.");
    EXPECT_TRUE(phase().copy_text->starts_with(web_.origin())) << *phase().copy_text;
}

TEST_F(SignIn, ASignOutOnAFullDiskSaysItFailedAndStaysSignedOut) {
    auto disk = test::FullFolder::mount(config::path()->parent_path());
    if (!disk) {
        GTEST_SKIP() << disk.error();
    }
    write_signed_in();
    ASSERT_TRUE(config::has_sign_in(config::load_sealed()));
    disk->fill();
    test::LogCapture log;

    login::sign_out(harness_.handle());
    const std::string said = "Déconnexion échouée : config.json ne peut pas être écrit (disque plein)";
    EXPECT_TRUE(wait_phase(AgentPhase::failed(said))) << "phase " << phase().text;
    EXPECT_TRUE(log.contains("sign-out not stored: " + said)) << log.all();
    EXPECT_EQ(settings()["apiToken"], "stored") << "the file could not be written";
    // Signed out all the same for what remains of this session: the menu, the service calls.
    EXPECT_FALSE(config::has_sign_in(config::load_sealed()));
    EXPECT_FALSE(config::has_sign_in(config::load()));

    disk->free();
    login::sign_out(harness_.handle());
    EXPECT_TRUE(wait_phase(AgentPhase::idle()));
    EXPECT_FALSE(settings().contains("apiToken")) << "once there is room, the sign-out is stored";
}

TEST_F(SignIn, SignOutForgetsTheSessionButNotAPendingSignIn) {
    write_signed_in();
    std::filesystem::path cache = *templates::cache_path();
    ASSERT_TRUE(files::write_atomic(cache, "{}").has_value());
    TemplateList list;
    list.templates.push_back(ReportTemplate{});
    list.exam_features = true;
    agent().templates.set(list);
    std::string link = abandoned(web_);

    login::sign_out(harness_.handle());
    json::Json stored = settings();
    EXPECT_FALSE(stored.contains("apiToken"));
    EXPECT_FALSE(stored.contains("account"));
    EXPECT_EQ(stored["transcriber"], "tavorin") << "the rest stays";
    EXPECT_TRUE(stored.contains("apiUrl"));
    EXPECT_FALSE(std::filesystem::exists(cache));
    EXPECT_EQ(agent().templates.get(), TemplateList{});
    EXPECT_TRUE(wait_phase(AgentPhase::idle()));
    ASSERT_TRUE(agent().pending_sign_in.get().has_value()) << "a pending sign-in survives";

    login::handle_callback(harness_.handle(), link, options_);
    EXPECT_TRUE(wait_phase(AgentPhase::done(kSignedIn))) << "and its callback still signs in";
}

// What a doctor's account left kept (a text, here) comes back on a card at that account's sign-in; what
// another account left stays on disk, offered to nobody else.
TEST_F(SignIn, ASignInOffersTheWorkKeptForItsAccountOnly) {
    ledger::set_limits({});
    auto kept_for = [&](std::string account, std::string text) {
        HeldFailure failure{"Aucun champ texte actif", std::move(text)};
        failure.owner = WorkOwner{.account = std::move(account)};
        ledger::keep(failure);
        ASSERT_TRUE(failure.text_ledger);
        failure.text_ledger->keep_for_later();  // as an account's end lets it go
    };
    kept_for(service_.base_url() + "|dr.muster@praxis.example", "Le compte rendu");
    kept_for(service_.base_url() + "|autre@praxis.example", "Celui d'un autre");
    ASSERT_EQ(ledger::held(), 2u);

    start();
    ASSERT_EQ(test::browse(opened()).size(), 2u);
    ASSERT_TRUE(harness_.run_until([&] { return phase().pending_text.has_value(); }, 10s)) << phase().text;
    harness_.run_until([] { return false; }, 200ms);
    EXPECT_EQ(phase().pending_text, "Le compte rendu");
    EXPECT_TRUE(agent().held_failures.lock()->waiting.empty()) << "nothing of the other account";
    EXPECT_EQ(ledger::held(), 2u);
    agent().held_failures.lock()->waiting.clear();
}
