// The patient record read from the page in front and summarised by the fake service: each of its
// outcomes, the card texts they give, and the warnings that go to the log.
#include <gtest/gtest.h>

#include "app/consultation/consultation.h"
#include "core/base/tasks.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/log_capture.h"

using namespace tavorin;
using namespace std::chrono_literals;
using bridge::PageText;
using json::Json;
using test::FakeReply;
using test::FakeService;

// Runs read_patient_record once per row of a table, with a new fake service each time, and
// compares the value or error with the row. A source made of two functions feeds the read: one
// gives the page, the other an API client or nothing when signed out. The read can stop at either
// before any request leaves, so each row also checks whether extractPatientRecord was called. The
// shared timing is set before the loop and put back after the tasks are drained.
TEST(PatientRecord, EveryOutcomeAndItsCard) {
    struct Case {
        const char* name;
        std::optional<PageText> page;  // none: no browser linked
        bool signed_in;
        std::optional<FakeReply> reply;  // of extractPatientRecord; none: the fake's note
        // Rows that should end before a note comes back hold "x", so a read that wrongly went
        // through would show it as its result. A null stands for a reply without a note.
        Json note;
        std::string result;  // the note, or the card's text
        bool is_note;
        const char* warning;
    };
    // The one page that lets the read go on to the service. Its name is what the log is searched
    // for below.
    const PageText text{PageText::Kind::Text, "Patient : DUPONT Marie, née le 3.4.1950"};
    const Case cases[] = {
        {"no browser linked", std::nullopt, true, {}, "x", "Extension Tavorin non reliée", false, nullptr},
        {"page without the focus",
         PageText{PageText::Kind::NotInFront, ""},
         true,
         {},
         "x",
         "Cliquez dans la page du dossier patient, puis réessayez",
         false,
         "page non lue (NotInFront)"},
        {"an older extension",
         PageText{PageText::Kind::OldExtension, ""},
         true,
         {},
         "x",
         "Rechargez l'extension Tavorin (chrome://extensions, ↻)",
         false,
         "page non lue (OldExtension)"},
        {"an empty page",
         PageText{PageText::Kind::Empty, ""},
         true,
         {},
         "x",
         "Ouvrez le dossier du patient dans le navigateur",
         false,
         "page non lue (Empty)"},
        {"a failed read",
         PageText{PageText::Kind::Failed, "lien \"coupé\""},
         true,
         {},
         "x",
         "Ouvrez le dossier du patient dans le navigateur",
         false,
         // As the log line holds it: the message's backslashes escaped.
         R"(page non lue (Failed("lien \\"coupé\\"")))"},
        {"signed out", text, false, {}, "x", "Non connecté à Tavorin", false, nullptr},
        {"the service fails", text, true, FakeReply::json({{"message", "boom"}}, 500), "x",
         "Dossier patient indisponible, réessayez", false,
         "dossier patient non lu : extractPatientRecord : HTTP 500"},
        {"the service does not answer", text, true, FakeReply::stalled(), "x",
         "Dossier patient indisponible, réessayez", false, "dossier patient non lu : pas de réponse"},
        {"no note", text, true, {}, nullptr, "Aucune information patient sur cette page", false, nullptr},
        {"a blank note", text, true, {}, " \n ", "Aucune information patient sur cette page", false, nullptr},
        {"a note", text, true, {}, "  Allergie : pénicilline  ", "Allergie : pénicilline", true, nullptr},
    };
    consultation::Timing timing;
    timing.api.second = 10ms;
    consultation::timing.set(timing);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        test::FakeReports reports{service};
        reports.set_patient_note(c.note);
        // Scripted for one call. Without a reply in the row, the fake answers with the note set
        // above.
        if (c.reply) {
            service.script_once("extractPatientRecord", *c.reply);
        }
        // Both functions capture the row and the service by reference, so the source must not
        // outlive this turn of the loop.
        consultation::PatientRecordSource source{[&] { return c.page; },
                                                 [&]() -> std::optional<api::ApiClient> {
                                                     if (!c.signed_in) {
                                                         return std::nullopt;
                                                     }
                                                     auto client = api::ApiClient::create(
                                                         service.base_url(), service.transcription_url(),
                                                         std::string(FakeService::token));
                                                     // The client takes its timing here. Without this
                                                     // line the row that never gets an answer would wait
                                                     // by the timing the client was created with.
                                                     client.timing = consultation::timing.get().api;
                                                     return client;
                                                 }};
        test::LogCapture logs;
        auto read = consultation::read_patient_record(source);
        EXPECT_EQ(read.has_value(), c.is_note);
        // error() is read only when there is no value, so one column can hold both the note and
        // the card's text.
        EXPECT_EQ(read ? *read : read.error(), c.result);
        if (c.warning) {
            EXPECT_TRUE(logs.contains(c.warning)) << logs.all();
        } else {
            EXPECT_FALSE(logs.contains("[WARN]")) << logs.all();
        }
        // A request is expected even where the service fails or stays silent. Only an unreadable
        // page, no browser or a signed-out user stops the read before it.
        EXPECT_EQ(service.count("extractPatientRecord") > 0,
                  c.page && c.page->kind == PageText::Kind::Text && c.signed_in);
        if (c.page && c.page->kind == PageText::Kind::Text && c.signed_in) {
            EXPECT_EQ(service.last("extractPatientRecord").body, Json({{"pageText", text.text}}).dump());
        }
        EXPECT_FALSE(logs.contains("DUPONT")) << "the page text is never logged";
    }
    // Drained before the timing goes back to its defaults, so that no task left from a row runs
    // under changed limits.
    EXPECT_TRUE(tasks::drain(20s));
    consultation::timing.set({});
}
