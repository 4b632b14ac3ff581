// The patient record in a real shell App on Xvfb, the fake extension linked through the real host and
// bridge, and the fake service: the page's text read through the extension, summarised by the service
// and added as a note to the consultation the capture was asked for, and the card each failure leaves.
// The page's text is never logged.
#include <gtest/gtest.h>

#include <fstream>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/login_update/login.h"
#include "app/owner/gate.h"
#include "app/support/agent_harness.h"
#include "app/support/browser_link.h"
#include "app/support/dictating_agent.h"
#include "app/support/library_leaks.h"
#include "app/widget/widget.h"
#include "core/base/tasks.h"
#include "core/storage/config.h"
#include "peers/fake_browser.h"
#include "peers/fake_extension.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/log_capture.h"
#include "web-bridge/server.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using test::FakeReply;
using test::Scripted;

namespace {

// The limit of each wait that names none of its own, and of the drain in TearDown. A wait ends as
// soon as its condition holds, so a high value costs time only when a case fails.
constexpr auto kWait = 20s;
// What the page shows in these cases. The log checks search for the surname in capitals and the
// allergen, so a changed text needs those checks changed with it.
constexpr const char* kPageText = "Patient : DUPONT Marie, née le 3.4.1950 — allergie pénicilline";

// Runs the agent in a harness against the fake service, with a fake extension linked on demand.
// The cases call the consultation functions directly, then read the cards and notes out of the
// agent's state.
class PatientRecord : public ::testing::Test {
  protected:
    // The timings and the sign-in are in place before the harness starts, so the agent meets them
    // from its first step. A failed ASSERT skips the test body, but TearDown still runs.
    void SetUp() override {
        consultation::Timing timing;
        // Stays while the test reads it, on a loaded machine too; the cases dismiss their cards themselves.
        timing.result_card = 10s;
        timing.api.second = 50ms;
        consultation::timing.set(timing);
        test::sign_in_to(service);
        harness = std::make_unique<test::AgentHarness>();
        ASSERT_TRUE(harness->started());
        handle = harness->handle();
        // The process's one bridge; a silent page is given up quickly.
        bridge::Timing bridge_timing;
        // Has to stay above the 400 ms after which the first test's late page answers: that answer
        // must still count, while a silent page ends here.
        bridge_timing.operations.page_text = 500ms;
        ASSERT_TRUE(bridge::server::start({}, bridge_timing));
    }

    // The link is closed first, while the app it needs still exists; then the harness goes, and
    // the tasks left over are waited for. The timings live outside the fixture, so the defaults
    // come back last, when that work should have ended.
    void TearDown() override {
        unlink();
        harness.reset();
        EXPECT_TRUE(tasks::drain(kWait));
        consultation::timing.set({});
    }

    // Starts the browser's host, then the extension on top of it, which needs `*browser`. A failed
    // ASSERT only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void link(test::Page page = {}) {
        ASSERT_TRUE(test::start_linked_host(browser));
        ASSERT_TRUE(test::open_extension(harness->app(), *browser, extension, std::move(page)));
    }
    // Passes no app when the harness was never made, as after a set-up that broke off early.
    void unlink() { test::close_link(harness ? &harness->app() : nullptr, browser, extension); }

    Agent& agent() { return handle.state<Agent>(); }
    // Lets the harness run until `done` holds or the limit passes; false means the time ran out.
    // Callers that need the result must assert it.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
        return harness->run_until(done, limit);
    }
    // The condition never holds, so the whole time passes. Used before checking that something did
    // not happen, to give a wrong note or request the time to show up.
    void pump_for(std::chrono::milliseconds time) {
        (void)until([] { return false; }, time);  // only the wait counts
    }
    // A copy of the cards of one consultation at this moment. Two calls may see different states,
    // so checks that belong together should share one result.
    std::vector<DossierCard> cards_of(const std::string& id) {
        std::vector<DossierCard> found;
        for (const DossierCard& card : agent().consultation.get().cards) {
            if (card.consultation_id == id) {
                found.push_back(card);
            }
        }
        return found;
    }
    // The state is held in a local because `found` points into it. An unknown id gives the same
    // empty list as a consultation without notes.
    std::vector<std::string> notes_of(const std::string& id) {
        std::vector<std::string> texts;
        ConsultationState state = agent().consultation.get();
        if (const Consultation* found = state.find(id)) {
            for (const api::Note& note : found->notes) {
                texts.push_back(note.content);
            }
        }
        return texts;
    }
    // False also when the consultation has no card at all, so it cannot tell a finished capture
    // from one that never began.
    bool loading(const std::string& id) { return std::ranges::any_of(cards_of(id), &DossierCard::loading); }

    // Declared before `reports`, which is built on it, and so destroyed after it.
    test::FakeService service;
    test::FakeReports reports{service};
    std::unique_ptr<test::AgentHarness> harness;
    shell::AppHandle handle;
    std::unique_ptr<test::FakeBrowser> browser;
    // Empty until link() has succeeded; the failure cases use that to link only once.
    std::unique_ptr<test::FakeExtension> extension;
};

// The doctor opens another consultation while the capture runs: once the page was read, the note still
// goes to the consultation it was asked for; before, the page may show the other patient already, and
// nothing is sent.
TEST_F(PatientRecord, ThePageReadThroughTheExtensionBecomesANoteOfTheConsultationAskedFor) {
    test::Page page;
    // The blanks around the text are there to be trimmed: the request checked below must hold
    // exactly kPageText.
    page.text = std::string("\n  ") + kPageText + "  \n";
    ASSERT_NO_FATAL_FAILURE(link(page));
    struct Case {
        const char* name;
        bool while_the_page_is_read;  // else while the service summarises it
    };
    const Case cases[] = {
        {"another consultation opened while the service reads the page", false},
        {"another consultation opened while the page is read", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        // The service's requests are cleared for each case but the extension's are not, so its
        // count is compared with this starting value.
        const std::size_t extension_asked = extension->requests_without_pings().size();
        if (c.while_the_page_is_read) {
            // The answer is a good one and only late: the 400 ms leave time to open the second
            // consultation before it arrives, so the switch alone can explain the refusal.
            extension->script("pageText", {.kind = Scripted::Kind::Late,
                                           .reply = {{"focused", true}, {"text", page.text}},
                                           .delay = 400ms});
        } else {
            // Holds the summary back for 400 ms, so that the second consultation opens after the
            // request went out and before its reply.
            FakeReply slow = FakeReply::json({{"note", "  Allergie : pénicilline  "}});
            slow.delay = 400ms;
            service.script_once("extractPatientRecord", slow);
        }
        reports.set_patient_note("  Allergie : pénicilline  ");
        test::LogCapture logs;

        std::string asked = consultation::start(handle, "Consultation de 9 h");
        consultation::add_patient_record(handle);
        ASSERT_TRUE(loading(asked)) << "the loading card shows at once";
        if (!c.while_the_page_is_read) {
            // Once the service has the request, the page has been read and the note is bound to
            // `asked`. Switching before this point would turn this case into the other one.
            ASSERT_TRUE(until([&] { return service.count("extractPatientRecord") == 1; }));
        }
        std::string other = consultation::start(handle, "Consultation de 10 h");

        if (c.while_the_page_is_read) {
            // The message goes to the consultation now open, where the doctor is looking, and not
            // to the one the capture was asked for.
            ASSERT_TRUE(until([&] { return !cards_of(other).empty(); })) << logs.all();
            EXPECT_EQ(cards_of(other)[0].text,
                      "Une autre consultation a été ouverte pendant la lecture de la page : réessayez");
            pump_for(300ms);
            EXPECT_TRUE(notes_of(asked).empty());
            EXPECT_TRUE(notes_of(other).empty());
            EXPECT_TRUE(cards_of(asked).empty()) << "the loading card goes away";
            EXPECT_EQ(service.count("extractPatientRecord"), 0u) << "the page is not sent";
            // A result card stays 10 s, longer than the case, so it is dismissed here; leaving
            // then lets the next case start with no consultation open.
            consultation::dismiss_card(handle, cards_of(other)[0].id);
            consultation::leave(handle);
            continue;
        }
        ASSERT_TRUE(until([&] { return !notes_of(asked).empty(); })) << logs.all();
        EXPECT_EQ(notes_of(asked), std::vector<std::string>{"Allergie : pénicilline"});
        EXPECT_TRUE(notes_of(other).empty()) << "the note stays with the consultation it was asked for";
        ASSERT_TRUE(until([&] { return cards_of(asked).empty(); }, 5s)) << "the loading card goes away";
        EXPECT_TRUE(cards_of(other).empty());

        // Saved with the consultation it belongs to.
        auto saved_with = [&](const std::string& id) {
            // Looks for a save that carries both this id and the note. The search text stops
            // before the accented letter, so it does not depend on how dump() writes it.
            for (const auto& request : service.requests_for("setReport")) {
                Json body = request.json();
                if (body.value("reportId", "") == id && body.contains("attachments") &&
                    body["attachments"].dump().find("Allergie : p") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        EXPECT_TRUE(until([&] { return saved_with(asked); }, 10s));
        // Checked after the wait above, so at least one save carrying the note has been seen by
        // then.
        EXPECT_FALSE(saved_with(other));

        ASSERT_EQ(service.count("extractPatientRecord"), 1u);
        EXPECT_EQ(service.last("extractPatientRecord").json(), Json({{"pageText", kPageText}}));
        EXPECT_EQ(extension->requests_without_pings().size(), extension_asked + 1);
        EXPECT_FALSE(logs.contains("DUPONT")) << logs.all();
        EXPECT_FALSE(logs.contains("pénicilline")) << logs.all();
        consultation::leave(handle);
    }
}

// Sign-out ends the account's work before the next account's: its consultation is closed, what it had
// not saved is sent with its own session (or kept for it while the service refuses it, and sent once it
// is back), its kept card and held failures go; the next account's first capture makes a consultation
// of its own. Nothing of the first account is sent once the second is signed in.
TEST_F(PatientRecord, SignOutEndsTheAccountsWorkBeforeTheNextAccountsFirstCapture) {
    test::Page page;
    page.text = kPageText;
    ASSERT_NO_FATAL_FAILURE(link(page));
    struct Case {
        const char* name;
        bool service_refuses;  // the save at sign-out
    };
    const Case cases[] = {
        {"its changes saved with its own session", false},
        {"its changes kept for it while the service refuses them", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::sign_in_to(service);
        // Read while the account is signed in; it is the key under which its unsent changes are
        // looked up after the sign-out.
        const std::string first_account = config::account_of(config::load_sealed()).value();
        service.clear_requests();
        // The first account's patient, open, with a note no save has sent yet, and kept texts.
        const std::string patient = "patient-x-" + std::to_string(++n);
        {
            // The lock is held only for this block. It must be free again before the sign-out,
            // which empties the same state.
            auto state = agent().consultation.lock();
            Consultation open = Consultation::create(patient, "2026-12-17T08:00:00Z");
            open.title = "Patient de X";
            api::Note note = api::Note::create("Note de X");
            // The id is read before the note is moved into the list on the next line; the other
            // way round it would come from a moved-from note.
            open.mark_changed(note.id);
            open.notes.push_back(std::move(note));
            state->consultations.push_back(std::move(open));
            state->open = patient;
        }
        widget::set_phase(handle, AgentPhase::failed("Texte gardé pour « Patient de X »", "Texte de X"));
        agent().held_failures.lock()->waiting.push_back(
            HeldFailure{"Texte gardé", std::string("Autre texte de X"), std::nullopt, std::nullopt,
                        std::nullopt, std::nullopt});
        if (c.service_refuses) {
            // Only one save is refused, so the later one, after the first account is back, goes
            // through.
            service.script_once("setReport", FakeReply::json({{"message", "busy"}}, 503));
        }
        // Requests from index `from` on whose body names the patient. Passing an earlier value of
        // `requests().size()` leaves out what had been sent by then.
        auto sent_for_patient = [&](std::size_t from) {
            std::vector<test::RecordedRequest> found;
            std::vector<test::RecordedRequest> all = service.requests();
            for (std::size_t i = from; i < all.size(); ++i) {
                if (all[i].body.find(patient) != std::string::npos) {
                    found.push_back(all[i]);
                }
            }
            return found;
        };

        // The local state must be empty as soon as this returns, so the checks on it do not wait.
        // The save goes on in the background and is waited for below.
        login::sign_out(handle);
        EXPECT_EQ(consultation::current_id(handle), std::nullopt);
        EXPECT_TRUE(agent().consultation.get().consultations.empty());
        EXPECT_TRUE(agent().consultation.get().cards.empty());
        EXPECT_TRUE(agent().held_failures.lock()->waiting.empty());
        EXPECT_FALSE(agent().phase.get().pending_text);
        ASSERT_TRUE(until([&] { return !sent_for_patient(0).empty(); })) << "saved with its own session";
        if (c.service_refuses) {
            ASSERT_TRUE(until([&] { return consultation::kept_for(first_account) == 1; }));
        } else {
            pump_for(300ms);
            EXPECT_EQ(consultation::kept_for(first_account), 0u);
            EXPECT_TRUE(std::ranges::any_of(sent_for_patient(0), [](const test::RecordedRequest& r) {
                return r.operation == "setReport" && r.body.find("Note de X") != std::string::npos;
            }));
        }

        // Another account signs in and captures the patient record.
        config::AgentConfig settings;
        settings.api_base_url = service.base_url();
        ASSERT_TRUE(config::save_sign_in(*config::path(), settings, std::string(test::FakeService::token),
                                         "y@test.ch"));
        // Taken after the first account's save was seen, so a request past this index was sent
        // with the second account signed in.
        const std::size_t from = service.requests().size();
        reports.set_patient_note("Allergie de Y");
        // No consultation is open at this point, so the capture has to create one, and its id is
        // there at once.
        consultation::add_patient_record(handle);
        std::optional<std::string> own = consultation::current_id(handle);
        ASSERT_TRUE(own);
        EXPECT_NE(*own, patient);
        ASSERT_TRUE(until([&] { return !notes_of(*own).empty(); }));
        pump_for(500ms);
        std::vector<test::RecordedRequest> since = service.requests();
        since.erase(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(from));
        for (const auto& request : since) {
            EXPECT_EQ(request.body.find(patient), std::string::npos) << request.body;
            EXPECT_EQ(request.body.find("Note de X"), std::string::npos) << request.body;
        }

        if (c.service_refuses) {
            // Back to the first account: what was kept comes back and is sent with its session.
            test::sign_in_to(service);
            consultation::leave(handle);
            consultation::reopen_account(handle, first_account);
            ASSERT_TRUE(agent().consultation.get().find(patient));
            EXPECT_EQ(consultation::current_id(handle), std::nullopt) << "not opened";
            // The refused save is still in the recorded list and holds the same note; counting
            // from here keeps it from passing for the new one.
            const std::size_t back = service.requests().size();
            // The request is looked for without a wait, so this relies on save() returning only
            // after it was sent.
            consultation::save(consultation::sync_of(handle), patient);
            EXPECT_TRUE(std::ranges::any_of(sent_for_patient(back), [](const test::RecordedRequest& r) {
                return r.operation == "setReport" && r.body.find("Note de X") != std::string::npos;
            }));
            EXPECT_EQ(consultation::kept_for(first_account), 0u);
        }
        login::sign_out(handle);
    }
    test::sign_in_to(service);
}

TEST_F(PatientRecord, EachFailureLeavesItsCardAndNoNote) {
    struct Case {
        const char* name;
        bool linked;
        std::optional<Scripted> page_answer;  // none: the page's own text
        std::optional<FakeReply> service_reply;
        // Null stands for a page without patient information; "x" only fills the field where the
        // case fails before a note could be used.
        Json note;  // the service's note when it answers
        std::string card;
        bool asks_service;
        bool signed_in = true;
    };
    const Json text = {{"focused", true}, {"text", kPageText}};
    // The case without an extension has to come first: the link is made at the first linked case
    // and stays for the rest.
    const Case cases[] = {
        {"no extension connected", false, {}, {}, "x", "Extension Tavorin non reliée", false},
        {"the page is not in front",
         true,
         Scripted{.reply = {{"focused", false}, {"text", kPageText}}},
         {},
         "x",
         "Cliquez dans la page du dossier patient, puis réessayez",
         false},
        {"an extension without the operation",
         true,
         Scripted{.reply = {{"ok", false}, {"error", "unknown-op"}}},
         {},
         "x",
         "Rechargez l'extension Tavorin (chrome://extensions, ↻)",
         false},
        {"the page refuses",
         true,
         Scripted{.reply = {{"ok", false}, {"error", "denied"}}},
         {},
         "x",
         "Ouvrez le dossier du patient dans le navigateur",
         false},
        {"the page does not answer",
         true,
         Scripted{.kind = Scripted::Kind::Silent},
         {},
         "x",
         "Ouvrez le dossier du patient dans le navigateur",
         false},
        {"a blank page",
         true,
         Scripted{.reply = {{"focused", true}, {"text", " \n "}}},
         {},
         "x",
         "Ouvrez le dossier du patient dans le navigateur",
         false},
        {"signed out", true, {}, {}, "x", "Non connecté à Tavorin", false, false},
        {"the service fails",
         true,
         {},
         FakeReply::json({{"message", "boom"}}, 500),
         "x",
         "Dossier patient indisponible, réessayez",
         true},
        {"the service does not answer",
         true,
         {},
         FakeReply::stalled(),
         "x",
         "Dossier patient indisponible, réessayez",
         true},
        {"the service finds nothing",
         true,
         {},
         {},
         nullptr,
         "Aucune information patient sur cette page",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.linked && !extension) {
            test::Page page;
            page.text = kPageText;
            ASSERT_NO_FATAL_FAILURE(link(page));
        }
        if (c.page_answer) {
            extension->script("pageText", *c.page_answer);
        }
        if (c.service_reply) {
            service.script_once("extractPatientRecord", *c.service_reply);
        }
        if (!c.signed_in) {
            // Signs out by emptying the settings file alone, without login::sign_out and its
            // clean-up. The temporary stream closes at the end of the statement, so the file is
            // complete before the capture reads it.
            std::ofstream(*config::path(), std::ios::trunc) << "{}";
        }
        reports.set_patient_note(c.note);
        std::size_t asked_before = service.count("extractPatientRecord");
        test::LogCapture logs;

        std::string id = consultation::start(handle, c.name);
        consultation::add_patient_record(handle);
        // The cards as one read saw them: a second read may fall between the panel's own updates.
        std::vector<DossierCard> cards;
        // Waits for the end of the capture, not for the first card: the loading card comes first,
        // and an empty list between the two does not count either.
        ASSERT_TRUE(until([&] {
            cards = cards_of(id);
            return !cards.empty() && std::ranges::none_of(cards, &DossierCard::loading);
        })) << logs.all();
        // The result has taken the loading card's place instead of joining it.
        ASSERT_EQ(cards.size(), 1u);
        EXPECT_EQ(cards[0].kind, "patient");
        EXPECT_EQ(cards[0].title, "Dossier patient");
        EXPECT_EQ(cards[0].text, c.card);
        EXPECT_TRUE(cards[0].closable) << "a result card can be closed";
        EXPECT_TRUE(notes_of(id).empty());
        // The requests are not cleared between cases, hence the difference. A failing service is
        // asked exactly once, so the capture is not repeated by itself.
        EXPECT_EQ(service.count("extractPatientRecord") - asked_before, c.asks_service ? 1u : 0u);
        EXPECT_FALSE(logs.contains("DUPONT")) << logs.all();
        consultation::dismiss_card(handle, cards[0].id);
        consultation::leave(handle);
        if (!c.signed_in) {
            // The cases after this one need the service, so the sign-in is put back at once.
            test::sign_in_to(service);
        }
    }
}

}  // namespace
