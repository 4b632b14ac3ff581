#include "app/main/setup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/base/tasks.h"
#include "core/storage/files.h"
#include "core/storage/state_file.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace tavorin::main;

namespace {

// The defaults describe a computer with nothing set up but with microphone consent given, so a
// case names only what differs from that.
struct Computer {
    config::AgentConfig settings;
    bool consent = true;
    // None means no microphone was found, while an empty string means one was found without a
    // readable name. The second still counts as done and gives the detail "Autorisé · " with
    // nothing after it.
    std::optional<std::string> microphone;
    bool linked = false;
    bool autostart = false;
    bool built_here = false;  // the program runs from a build tree
    // Raised by the microphone probe, so a test can tell whether the device was asked for at all
    // and not just what the row says.
    int microphone_lookups = 0;

    // The callbacks capture this object's address, so it must stay alive and in place while they
    // are used. They read the fields at call time, not when the probes are made.
    setup::Probes probes() {
        return {.config = [this] { return settings; },
                .microphone_allowed = [this] { return consent; },
                .microphone =
                    [this] {
                        ++microphone_lookups;
                        return microphone;
                    },
                .extension_linked = [this] { return linked; },
                .autostart_enabled = [this] { return autostart; },
                .autostart_available = [this] { return !built_here; }};
    }
};

// Both the "tavorin" transcriber and a non-empty token are needed to count as signed in. The
// account address only changes the text, so passing none still gives a finished row.
config::AgentConfig signed_in(std::optional<std::string> account) {
    config::AgentConfig settings;
    settings.transcriber = "tavorin";
    settings.api_token = "sealed-token";
    settings.account = std::move(account);
    return settings;
}

const SetupCheck kSignInRow{"account", "Compte Tavorin", CheckState::Todo,
                            "Connectez-vous pour que Tavorin transcrive et rédige vos dictées.",
                            "Se connecter"};
const SetupCheck kNoMicrophoneRow{"microphone", "Micro", CheckState::Todo,
                                  "Aucun micro détecté. Branchez un micro ou un casque.", std::nullopt};
const SetupCheck kUnlinkedRow{
    "extension", "Extension du navigateur", CheckState::Optional,
    "Pour les dossiers patients web (Chrome, Edge) : installez l'extension, elle se "
    "relie seule à Tavorin Agent.",
    "Installer l'extension"};
const SetupCheck kAutostartOffRow{"autostart", "Lancement automatique", CheckState::Optional,
                                  "Désactivé : vous lancerez Tavorin Agent vous-même.", "Activer"};

}  // namespace

TEST(SetupChecklist, FourRowsWithTheirTextsForEveryState) {
    // Only the token is set and the transcriber keeps its default, which shows that a token alone
    // does not finish the account row.
    config::AgentConfig mock_with_token;
    mock_with_token.api_token = "sealed-token";
    // Transcriber and address stay valid and only the token is emptied, so the unfinished row can
    // come from nothing else.
    config::AgentConfig empty_token = signed_in("dr@example.ch");
    empty_token.api_token = "";
    struct Case {
        std::string_view name;
        Computer computer;
        std::vector<SetupCheck> rows;
    };
    const Case cases[] = {
        {"nothing set up", {}, {kSignInRow, kNoMicrophoneRow, kUnlinkedRow, kAutostartOffRow}},
        {"a program of a build tree: the row says why it offers nothing",
         {.built_here = true},
         {kSignInRow,
          kNoMicrophoneRow,
          kUnlinkedRow,
          {"autostart", "Lancement automatique", CheckState::Optional,
           "Lancement automatique indisponible : programme non installé (dossier de compilation).",
           std::nullopt}}},
        {"everything set up",
         {.settings = signed_in("dr.weber@example.ch"),
          .microphone = "Micro-casque USB Analog Stereo",
          .linked = true,
          .autostart = true},
         {{"account", "Compte Tavorin", CheckState::Done, "Connecté : dr.weber@example.ch", std::nullopt},
          {"microphone", "Micro", CheckState::Done, "Autorisé · Micro-casque USB Analog Stereo",
           std::nullopt},
          {"extension", "Extension du navigateur", CheckState::Done,
           "Reliée : Tavorin écrit dans les dossiers patients web.", std::nullopt},
          {"autostart", "Lancement automatique", CheckState::Done,
           "Tavorin Agent démarre à l'ouverture de votre session.", std::nullopt}}},
        {"signed in without an address, a microphone without a readable name",
         {.settings = signed_in(std::nullopt), .microphone = ""},
         {{"account", "Compte Tavorin", CheckState::Done, "Connecté : compte Tavorin", std::nullopt},
          {"microphone", "Micro", CheckState::Done, "Autorisé · ", std::nullopt},
          kUnlinkedRow,
          kAutostartOffRow}},
        {"a token with the mock transcriber is no account",
         {.settings = mock_with_token},
         {kSignInRow, kNoMicrophoneRow, kUnlinkedRow, kAutostartOffRow}},
        {"an empty token is no account",
         {.settings = empty_token},
         {kSignInRow, kNoMicrophoneRow, kUnlinkedRow, kAutostartOffRow}},
        {"refused consent wins over a missing microphone",
         {.consent = false},
         {kSignInRow,
          {"microphone", "Micro", CheckState::Todo,
           "L'accès au micro est coupé dans Windows. Activez « Accès au microphone » et « Autoriser les "
           "applications de bureau à accéder à votre microphone ».",
           "Ouvrir les réglages"},
          kUnlinkedRow,
          kAutostartOffRow}},
    };
    // Each case is copied because the table is const, while probes() needs an object it can change
    // to count lookups. The callbacks then point at this copy, which lives until the end of the
    // pass.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole vectors also fixes the number of rows and their order, not just their
        // texts.
        EXPECT_EQ(setup::status(c.computer.probes()), c.rows);
        EXPECT_EQ(c.computer.microphone_lookups, c.computer.consent ? 1 : 0)
            << "no device is looked up when the consent is refused";
    }
}

// An id must match exactly: other capitals, a trailing space or an empty id start nothing.
// Autostart is a toggle, so running it when already on would switch it off; the case with enabled
// true therefore expects no action.
TEST(SetupChecklist, ActionsByExactIdAndStartAtLogOnOnlySwitchedOn) {
    struct Case {
        std::string id;
        bool enabled;
        std::string done;  // what was started, empty for nothing
        bool built_here = false;
    };
    const Case cases[] = {
        {"account", false, "sign in"},
        {"microphone", false, "microphone settings"},
        {"extension", false, "extension store"},
        {"autostart", false, "toggle"},
        {"autostart", true, ""},
        {"autostart", false, "", true},
        {"Account", false, ""},
        {"account ", false, ""},
        {"AUTOSTART", false, ""},
        {"", false, ""},
        {"setup", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + (c.enabled ? " (enabled)" : ""));
        std::vector<std::string> done;
        setup::action({.sign_in = [&] { done.emplace_back("sign in"); },
                       .open_microphone_settings = [&] { done.emplace_back("microphone settings"); },
                       .open_extension_store = [&] { done.emplace_back("extension store"); },
                       .autostart_enabled = [&] { return c.enabled; },
                       .autostart_toggle = [&] { done.emplace_back("toggle"); },
                       .autostart_available = [&] { return !c.built_here; }},
                      c.id);
        // The whole list is compared, so a second action started by the same id fails as well as a
        // wrong one.
        EXPECT_EQ(done, c.done.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.done});
    }
}

TEST(SetupWelcome, ScheduledUnlessShownAtAnEarlierStartAndStoredBeforeTheWindowOpens) {
    struct Case {
        std::string_view name;
        std::optional<json::Json> stored;  // none: no state.json at all
        bool scheduled;
    };
    // Only a missing value or a stored false schedules the window. The text "true" and the number
    // 1 do not, and must stay in the file as they were.
    const Case cases[] = {
        {"first start, no state.json", std::nullopt, true},
        {"welcome false", json::Json(false), true},
        {"a text is no boolean: not the user's choice", json::Json("true"), false},
        {"a number is no boolean: not the user's choice", json::Json(1), false},
        {"welcome true: shown before", json::Json(true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        if (c.stored) {
            state_file::set("welcome", *c.stored);
        }
        std::mutex mutex;
        std::optional<json::Json> seen_at_open;
        std::atomic<bool> opened{false};
        bool scheduled = setup::show_welcome_once(
            [&] {
                std::lock_guard lock(mutex);
                seen_at_open = state_file::get("welcome");
                // Set last and under the lock, so a test that sees the flag and then takes the
                // mutex finds the stored value already read.
                opened = true;
            },
            {.delay = std::chrono::milliseconds(20)});
        EXPECT_EQ(scheduled, c.scheduled);
        // Checked right after the call returns, so the value must be written by then and not by
        // the later callback. Dereferencing the stored value is valid because the one case without
        // it expects scheduling.
        EXPECT_EQ(state_file::get("welcome"), c.scheduled ? json::Json(true) : *c.stored);
        if (c.scheduled) {
            EXPECT_FALSE(opened.load()) << "the window waits for its delay";
            // Waits at most 500 times 5 ms, about 2.5 seconds, but leaves as soon as the window
            // has opened.
            for (int i = 0; i < 500 && !opened; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            std::lock_guard lock(mutex);
            ASSERT_TRUE(opened.load());
            EXPECT_EQ(seen_at_open, json::Json(true)) << "stored before the window opens";
        } else {
            // Three times the 20 ms delay, so a window scheduled by mistake would have had time to
            // open.
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            EXPECT_FALSE(opened.load());
        }
    }
}

TEST(SetupWelcome, NoThreadForTheWindowLeavesItForTheNextStart) {
    test::TempHome home;
    std::atomic<bool> opened{false};
    auto open = [&] { opened = true; };
    {
        // The inner block ends the refusal before the second call, which needs its thread.
        tasks::RefuseThreads refuse;
        EXPECT_FALSE(setup::show_welcome_once(open, {.delay = std::chrono::milliseconds(0)}))
            << "this start signs in instead";
    }
    // The failed start must leave false behind; a stored true would keep the welcome from showing
    // at the next start.
    EXPECT_EQ(state_file::get("welcome"), json::Json(false));
    EXPECT_TRUE(setup::show_welcome_once(open, {.delay = std::chrono::milliseconds(0)})) << "the next start";
    // The callback refers to a local flag, so the test waits for it here before that flag goes out
    // of scope.
    for (int i = 0; i < 500 && !opened; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(opened.load());
}
