// Saving and reloading a consultation against the fake service: the bodies byte for byte, the save
// lock's order, the marks a save clears, and the refresh loop's waits.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/consultation/consultation.h"
#include "app/ledger/ledger.h"
#include "app/support/service_sync.h"
#include "core/base/tasks.h"
#include "core/storage/config.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using test::FakeReply;
using test::FakeReports;
using test::FakeService;

namespace {

// Drives save, reload, the refresh loop and the sending of files on a state filled by hand, then
// checks the requests that reached the fake, the marks left on the consultation, and the log or
// the ledger on disk. A save turns the changed and removed ids into one setReport, and a reload
// brings the service's version back. The reload a save asks for runs as a separate task, so
// tasks::drain comes before it is counted. The state's lock is taken for short blocks only,
// because the calls under test need it too.
constexpr auto kDrain = 20s;

// Adds a ready consultation to ServiceSync, which brings the state, the fake service and its
// reports, the refresh count and the signed-in switch used below.
class ConsultationSync : public test::ServiceSync {
  protected:
    // A consultation started in the agent, with one note and a title.
    void add_new(std::string title = "DUPONT Marie") {
        auto locked = state.lock();
        Consultation c = Consultation::create("r1", "2026-03-10T07:00:00.000Z");
        c.title = std::move(title);
        c.notes = {api::Note{"n1", "Allergie : pénicilline", "2026-03-10T07:01:00.000Z"}};
        // These two lists say what a save has to send. A confirmed save empties them and a failed
        // one leaves them, which is how the tests tell the two apart. The created mark is not set
        // here, so a test that needs a report already on the service sets it.
        c.changed_ids = {"n1"};
        c.removed_ids = {"x-old"};
        locked->consultations.push_back(std::move(c));
        locked->open = "r1";
    }

    // A copy made under the lock, which is released at the end of the statement, so later checks
    // read a fixed picture. The consultation must exist: find gives null for an unknown id.
    Consultation record() { return *state.lock()->find("r1"); }
};

// Compared as text, so the order of the keys counts: alphabetical at each level. It has no
// removedAttachmentIds although add_new holds a removal, since a report being created has nothing
// to remove.
const std::string kFirstBody =
    R"({"attachments":[{"content":"Allergie : pénicilline","createdAt":"2026-03-10T07:01:00.000Z","id":"n1",)"
    R"("type":"note"}],"createdAt":"2026-03-10T07:00:00.000Z","reportId":"r1","title":"DUPONT Marie"})";

}  // namespace

TEST_F(ConsultationSync, FirstSaveCreatesTheReportThenReadsItBack) {
    add_new();
    // Runs on this thread, so the setReport is answered when it returns. The reload is not, hence
    // the drain further down.
    consultation::save(sync(), "r1");
    ASSERT_EQ(service.count("setReport"), 1u);
    EXPECT_EQ(service.last("setReport").body, kFirstBody);
    Consultation c = record();
    EXPECT_TRUE(c.created);
    EXPECT_FALSE(c.unsaved);
    EXPECT_TRUE(c.changed_ids.empty());
    EXPECT_TRUE(c.removed_ids.empty()) << "a first save clears the removals it had, unsent";
    // At least one, because the reload may already have added its own redraw.
    EXPECT_GE(refreshes.load(), 1);
    ASSERT_TRUE(tasks::drain(kDrain));
    EXPECT_EQ(service.count("getReport"), 1u) << "the reload the first save asks for";
    EXPECT_EQ(service.last("getReport").body, R"({"reportId":"r1"})");

    // An empty title is not sent.
    state.lock()->consultations.clear();
    add_new("");
    // Renamed in place, so the fake gets a report it does not hold yet and the save is again a
    // first one.
    state.lock()->find("r1")->id = "r2";
    consultation::save(sync(), "r2");
    EXPECT_EQ(service.last("setReport").json().contains("title"), false) << service.last("setReport").body;
}

TEST_F(ConsultationSync, LaterSaveSendsOnlyWhatChangedThroughTheReportsAttachments) {
    // The service's version has a file F, an older n1, and an n2 that the local consultation does
    // not know.
    reports.put({{"id", "r1"},
                 {"attachments",
                  {{{"id", "F"}, {"type", "file"}, {"filename", "a.pdf"}, {"status", "processed"}},
                   {{"id", "n1"}, {"type", "note"}, {"content", "ancien"}, {"createdAt", "t"}},
                   {{"id", "n2"}, {"type", "note"}, {"content", "gardée"}, {"createdAt", "t"}}}}});
    add_new();
    {
        auto locked = state.lock();
        Consultation* c = locked->find("r1");
        // With this mark the save starts from the service's list: n1 is replaced because it is in
        // changed_ids, F is dropped because it is in removed_ids, and n2 stays as the service has
        // it. The creation date and the unchanged title are not sent again.
        c->created = true;
        c->removed_ids = {"F"};
    }
    consultation::save(sync(), "r1");
    EXPECT_EQ(service.last("setReport").body,
              R"({"attachments":[{"content":"Allergie : pénicilline","createdAt":"2026-03-10T07:01:00.000Z",)"
              R"("id":"n1","type":"note"},{"content":"gardée","createdAt":"t","id":"n2","type":"note"}],)"
              R"("removedAttachmentIds":["F"],"reportId":"r1"})");
    EXPECT_TRUE(record().removed_ids.empty());
    EXPECT_TRUE(record().changed_ids.empty());

    // Nothing left to send: no call, the unsaved mark untouched, no redraw.
    state.lock()->find("r1")->unsaved = true;
    service.clear_requests();
    int before = refreshes.load();
    // The first save emptied both lists of ids. They decide whether there is something to send;
    // the unsaved mark alone does not.
    consultation::save(sync(), "r1");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(record().unsaved);
    EXPECT_EQ(refreshes.load(), before);
}

TEST_F(ConsultationSync, TwoSavesAtOnceGiveOneSetReport) {
    add_new();
    // Each task holds its own copy of the Sync.
    auto first = tasks::spawn([s = sync()] { consultation::save(s, "r1"); });
    auto second = tasks::spawn([s = sync()] { consultation::save(s, "r1"); });
    ASSERT_TRUE(first.wait_for(kDrain));
    ASSERT_TRUE(second.wait_for(kDrain));
    ASSERT_TRUE(tasks::drain(kDrain));
    // The save that gets the lock second finds the ids cleared and the report created, so it
    // returns without a call. Without the lock both could see a first save still to do and create
    // the report twice.
    EXPECT_EQ(service.count("setReport"), 1u);
    EXPECT_EQ(service.count("getReport"), 1u) << "only the first save's reload";
}

TEST_F(ConsultationSync, AnEditDuringASaveStaysChangedAndGoesAgain) {
    reports.put({{"id", "r1"}, {"attachments", Json::array()}});
    add_new();
    state.lock()->find("r1")->created = true;
    // The user edits the note while the save reads the report.
    std::atomic<bool> edited{false};
    service.on("getReport", [this, &edited](const test::RecordedRequest&) {
        // The second save reads the report too, and so may a reload; the exchange lets only the
        // first read make the edit.
        if (!edited.exchange(true)) {
            // n1 is already in changed_ids, so the list does not show this edit: the save has to
            // notice that the note no longer holds what it sent. Taking the lock here also
            // requires that the save does not hold it while it waits for the answer.
            state.lock()->find("r1")->notes[0].content = "Allergie : pénicilline et amoxicilline";
        }
        // This handler stands in for the fake's own answer, so it has to return the report itself.
        return FakeReply::json({{"report", reports.report("r1").value()}});
    });
    consultation::save(sync(), "r1");
    ASSERT_EQ(service.count("setReport"), 1u);
    EXPECT_NE(service.last("setReport").body.find("\"Allergie : pénicilline\""), std::string::npos)
        << "the content taken when the save began";
    EXPECT_EQ(record().changed_ids, (std::vector<std::string>{"n1"})) << "edited again while it was sent";
    // The save did go through, so only the id left in changed_ids carries the newer text to the
    // next save.
    EXPECT_FALSE(record().unsaved);

    consultation::save(sync(), "r1");
    ASSERT_EQ(service.count("setReport"), 2u);
    EXPECT_NE(service.last("setReport").body.find("et amoxicilline"), std::string::npos);
    EXPECT_TRUE(record().changed_ids.empty());
}

// A change the service refused is on disk for its account until a save goes through: after a restart
// it comes back for that account only, and its next save sends what the first would have.
TEST_F(ConsultationSync, AnUnconfirmedChangeIsKeptOnDiskForItsAccount) {
    // Comes first, so that the ledger is written under a temporary home.
    test::TempHome home;
    add_new();
    consultation::Sync refused = sync_for("https://service|doctor-a");
    // For one call only: the second save below uses the same Sync and is accepted.
    service.script_once("setReport", FakeReply::json({{"message", "indisponible"}}, 503));
    consultation::save(refused, "r1");
    std::vector<ledger::Item> kept = ledger::named_of_kind("consultation");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].record["notes"][0]["content"], "Allergie : pénicilline");

    // The next run: only the account's own changes come back.
    EXPECT_TRUE(consultation::left_unconfirmed("https://service|doctor-b").empty());
    std::vector<Consultation> back = consultation::left_unconfirmed("https://service|doctor-a");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].unsaved);
    // The consultation in memory is replaced by the one rebuilt from disk, so the equal body below
    // shows that nothing needed for the create was lost on the way.
    state.lock()->consultations = std::move(back);
    consultation::save(refused, "r1");
    EXPECT_EQ(service.last("setReport").body, kFirstBody) << "the whole create body again";
    EXPECT_TRUE(ledger::named_of_kind("consultation").empty()) << "confirmed: its item goes";
}

// The changes kept for one account are never written with another account's client: they stay changed,
// and on disk for their own account.
TEST_F(ConsultationSync, AnotherAccountsClientWritesNothing) {
    test::TempHome home;
    add_new();
    consultation::Sync mixed = sync_for("https://service|doctor-b");
    // Only the account's name changes; the client inside still belongs to doctor-b. The save has
    // to see that the two differ before it sends.
    mixed.account = "https://service|doctor-a";
    consultation::save(mixed, "r1");
    EXPECT_EQ(service.count("setReport"), 0u);
    EXPECT_TRUE(record().unsaved);
    EXPECT_FALSE(record().created);
    EXPECT_EQ(ledger::named_of_kind("consultation").size(), 1u);
}

TEST_F(ConsultationSync, AFailedFirstSaveStaysAFirstSave) {
    add_new();
    service.script_once("setReport", FakeReply::json({{"message", "plein"}}, 507));
    test::LogCapture log;
    consultation::save(sync(), "r1");
    EXPECT_TRUE(log.contains("[WARN] consultation non enregistrée dans Tavorin : setReport : HTTP 507"))
        << log.all();
    Consultation c = record();
    EXPECT_FALSE(c.created);
    EXPECT_TRUE(c.unsaved);
    EXPECT_EQ(c.changed_ids, (std::vector<std::string>{"n1"}));
    // The removal stays as well, although a create body does not carry it: the lists are emptied
    // only by a save that is confirmed.
    EXPECT_EQ(c.removed_ids, (std::vector<std::string>{"x-old"}));
    EXPECT_FALSE(c.first_save_uncertain) << "a refusal is an answer";

    consultation::save(sync(), "r1");
    ASSERT_EQ(service.count("setReport"), 2u);
    EXPECT_EQ(service.last("setReport").body, kFirstBody) << "the whole create body again";
    EXPECT_EQ(service.count("getReport"), 0u) << "no read before it: the first refusal was certain";
    EXPECT_TRUE(record().created);
    EXPECT_FALSE(record().unsaved);
}

TEST_F(ConsultationSync, AFirstSaveWithoutAnswerIsReadBeforeItIsSentAgain) {
    // Set before the save, so that its call gives up well before the late reply comes.
    short_call_limits();
    add_new();
    FakeReply late = FakeReply::json({{"ok", true}});
    late.delay = 1500ms;  // beyond the 300 ms limit
    service.script_once("setReport", late);
    consultation::save(sync(), "r1");
    EXPECT_TRUE(record().first_save_uncertain);
    EXPECT_TRUE(record().unsaved);

    // It did land; the service has since added a file of its own and kept no title.
    reports.put(
        {{"id", "r1"},
         {"attachments",
          {{{"id", "n1"}, {"type", "note"}, {"content", "Allergie : pénicilline"}, {"createdAt", "t"}},
           {{"id", "F"}, {"type", "file"}, {"status", "processed"}}}}});
    {
        auto locked = state.lock();
        Consultation* c = locked->find("r1");
        c->notes.push_back(api::Note{"n2", "deuxième", "2026-03-10T07:02:00.000Z"});
        // Recorded as an edit made after the uncertain save, so the next one has both n1 and n2 to
        // send.
        c->mark_changed("n2");
    }
    // Cleared so that the first request in the list is the first one of the second save.
    service.clear_requests();
    consultation::save(sync(), "r1");
    ASSERT_EQ(service.count("setReport"), 1u);
    EXPECT_EQ(service.requests()[0].operation, "getReport") << "read first";
    // The report was found, so this is an update: n1 is replaced in its place, F is kept as the
    // service has it, and n2 goes to the end. The removal is now sent, and the title too, since
    // the report read back had none.
    EXPECT_EQ(service.requests_for("setReport")[0].body,
              R"({"attachments":[{"content":"Allergie : pénicilline","createdAt":"2026-03-10T07:01:00.000Z",)"
              R"("id":"n1","type":"note"},{"id":"F","status":"processed","type":"file"},)"
              R"({"content":"deuxième","createdAt":"2026-03-10T07:02:00.000Z","id":"n2","type":"note"}],)"
              R"("removedAttachmentIds":["x-old"],"reportId":"r1","title":"DUPONT Marie"})");
    EXPECT_TRUE(record().created);
    EXPECT_FALSE(record().first_save_uncertain);
    ASSERT_TRUE(tasks::drain(kDrain));
    EXPECT_EQ(service.count("getReport"), 2u) << "the read before, then the reload after";

    // When it did not land (the service does not know the report), the create body goes again.
    state.lock()->consultations.clear();
    add_new();
    {
        auto locked = state.lock();
        Consultation* c = locked->find("r1");
        c->id = "r9";
        // Same doubt as before, but the fake holds no r9, so the read finds nothing and the save
        // falls back to creating.
        c->first_save_uncertain = true;
    }
    service.clear_requests();
    consultation::save(sync(), "r9");
    ASSERT_EQ(service.count("setReport"), 1u);
    // The creation date is sent only when a report is created, so finding it tells the create body
    // from an update.
    EXPECT_NE(service.requests_for("setReport")[0].body.find(R"("createdAt":"2026-03-10T07:00:00.000Z")"),
              std::string::npos);
    EXPECT_EQ(service.requests_for("getReport")[0].body, R"({"reportId":"r9"})");
}

TEST_F(ConsultationSync, SignedOutSavesAndReloadsNothing) {
    add_new();
    state.lock()->find("r1")->unsaved = true;
    signed_in = false;
    consultation::save(sync(), "r1");
    consultation::reload(sync(), "r1");
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(record().unsaved);
    signed_in = true;
    // Signed in again, so that the missing created mark is the only thing left to stop the reload.
    consultation::reload(sync(), "r1");
    EXPECT_TRUE(service.requests().empty()) << "a consultation not on the service is never read back";
}

TEST_F(ConsultationSync, ReloadMergesOrForgetsAndNeverWipesOnAnUnreadableReply) {
    struct Case {
        std::string_view name;
        FakeReply reply;
        bool merged;
        // A row with neither mark set is a reply that must change nothing and leave a warning.
        bool forgotten;
    };
    const Case cases[] = {
        {"deletedAt null is not deleted",
         FakeReply::json(
             {{"report", {{"title", "Nouveau titre"}, {"dailyIndex", 4}, {"deletedAt", nullptr}}}}),
         true, false},
        {"deletedAt set", FakeReply::json({{"report", {{"deletedAt", "2026-03-10T08:00:00.000Z"}}}}), false,
         true},
        {"no report", FakeReply::json({{"ok", true}}), false, false},
        {"report null", FakeReply::json({{"report", nullptr}}), false, false},
        {"report a list", FakeReply::json({{"report", Json::array()}}), false, false},
        {"refused", FakeReply::json({{"message", "non"}}, 500), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto locked = state.lock();
            locked->consultations.clear();
        }
        add_new();
        {
            auto locked = state.lock();
            locked->find("r1")->created = true;
            // An edit under way, to see that forgetting the consultation also ends the edit and
            // closes it.
            locked->editing_note = "n1";
        }
        service.script_once("getReport", c.reply);
        int before = refreshes.load();
        test::LogCapture log;
        consultation::reload(sync(), "r1");
        // Held to the end of the turn, since found points into the locked state.
        auto locked = state.lock();
        const Consultation* found = locked->find("r1");
        EXPECT_EQ(found == nullptr, c.forgotten);
        EXPECT_EQ(locked->open.has_value(), !c.forgotten);
        EXPECT_EQ(locked->editing_note.has_value(), !c.forgotten);
        if (found) {
            EXPECT_EQ(found->title, c.merged ? "Nouveau titre" : "DUPONT Marie");
            // The merged report lists no attachments at all. The note stays because n1 is still in
            // changed_ids.
            EXPECT_EQ(found->notes.size(), 1u) << "the unsaved note survives any merge";
        }
        // A redraw is asked for only when the state changed, not for a reply that was set aside.
        EXPECT_EQ(refreshes.load() > before, c.merged || c.forgotten);
        if (c.forgotten) {
            EXPECT_TRUE(log.contains("[INFO] consultation supprimée dans Tavorin")) << log.all();
        } else if (!c.merged) {
            EXPECT_TRUE(log.contains("[WARN] consultation non relue depuis Tavorin : ")) << log.all();
        }
    }
}

TEST_F(ConsultationSync, LoopCyclePlan) {
    auto processing = [] {
        api::Attachment a;
        a.id = "f";
        a.status = "processing";
        return a;
    };
    consultation::Timing timing = consultation::timing.get();
    // A small count, so that the switch from the short wait to the long one is reached within this
    // test.
    timing.processing_polls = 3;
    consultation::timing.set(timing);

    ConsultationState s;
    // Kept by the caller between cycles: plan_cycle counts in it the short waits given in a row.
    std::uint32_t polls = 0;
    auto plan = consultation::plan_cycle(s, polls);
    EXPECT_EQ(plan.next_wait, 15s);
    EXPECT_FALSE(plan.reload);
    EXPECT_TRUE(plan.saves.empty());

    Consultation open = Consultation::create("o", "t");
    open.created = true;
    open.attachments = {processing()};
    Consultation failed = Consultation::create("f", "t");
    failed.created = true;
    failed.unsaved = true;
    Consultation never = Consultation::create("n", "t");
    // One consultation for each reason: the first is open with a file still being read, so it is
    // reloaded; the second has a failed save; the third was never created. The last two are saved,
    // and the first is not.
    s.consultations = {open, failed, never};
    s.open = "o";
    plan = consultation::plan_cycle(s, polls);
    EXPECT_EQ(plan.next_wait, 3s);
    EXPECT_EQ(plan.reload, "o");
    EXPECT_EQ(plan.saves, (std::vector<std::string>{"f", "n"}));

    // An edit pauses the reload but not the short wait; an edit whose item is gone ends.
    s.consultations[0].notes = {api::Note{"edited", "x", "t"}};
    s.editing_note = "edited";
    plan = consultation::plan_cycle(s, polls);
    EXPECT_EQ(plan.next_wait, 3s);
    EXPECT_FALSE(plan.reload);
    EXPECT_EQ(s.editing_note, "edited");
    s.consultations[0].notes.clear();
    // The third cycle with a file being read, after the two above, so it uses up the last short
    // wait. The next call gives 15 s although the file has not changed.
    plan = consultation::plan_cycle(s, polls);
    // plan_cycle changes the state it is given: it clears the edit when no item has that id any
    // more, and the reload starts again in the same cycle.
    EXPECT_FALSE(s.editing_note.has_value());
    EXPECT_EQ(plan.reload, "o");

    // Three short waits in a row, then the long one while the file is still read.
    EXPECT_EQ(consultation::plan_cycle(s, polls).next_wait, 15s);
    // The wait is 15 s here in any case. What this cycle changes is the count, which goes back to
    // zero, as the 3 s of the last call shows.
    s.consultations[0].attachments[0].status = "processed";
    EXPECT_EQ(consultation::plan_cycle(s, polls).next_wait, 15s);
    s.consultations[0].attachments[0].status = "processing";
    EXPECT_EQ(consultation::plan_cycle(s, polls).next_wait, 3s) << "a new reading starts the count again";
}

TEST_F(ConsultationSync, LoopWaitsThenSavesWhatFailedAndReloadsTheOpenOne) {
    add_new();
    {
        auto locked = state.lock();
        locked->find("r1")->unsaved = true;  // saved while offline
    }
    std::vector<std::chrono::milliseconds> waits;
    // The function given here takes the place of the sleep, and the loop stops when it returns
    // false.
    consultation::run_refresh_loop(sync(), [&](std::chrono::milliseconds wait) {
        waits.push_back(wait);
        // True for the first two waits and false for the third: two cycles run, three waits are
        // recorded.
        return waits.size() <= 2;
    });
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{15s, 15s, 15s}));
    // The first cycle saves the consultation; the second finds it saved and sends nothing.
    EXPECT_EQ(service.count("setReport"), 1u) << "the note saved while offline is not lost";
    EXPECT_EQ(service.requests_for("setReport")[0].body, kFirstBody);
    // A lower bound, because the first save asks for a reload of its own.
    EXPECT_GE(service.count("getReport"), 2u) << "and the open consultation read back at each cycle";
}

namespace {

// The id, time and status are fixed so that bodies can be compared as text. Tests build the same
// file twice, once to join it to the consultation and once to send it.
api::Attachment pdf(std::string id) {
    api::Attachment item = api::Attachment::create("compte rendu.pdf", "application/pdf");
    item.id = std::move(id);
    item.created_at = "2026-03-10T07:05:00.000Z";
    item.status = "uploading";
    return item;
}

}  // namespace

// Starts from a report the service already holds with the same note, and no changed ids, so that
// each setReport seen comes from the file or from what the test itself changed.
class AttachmentSend : public ConsultationSync {
  protected:
    // A consultation on the service with one note, and the file joined to it as the panel shows it.
    void SetUp() override {
        ConsultationSync::SetUp();
        reports.put(Json::parse(R"({"id":"r1","createdAt":"2026-03-10T07:00:00.000Z","attachments":[
            {"id":"n1","type":"note","content":"Allergie","createdAt":"2026-03-10T07:01:00.000Z"}]})"));
        auto locked = state.lock();
        Consultation c = Consultation::create("r1", "2026-03-10T07:00:00.000Z");
        c.created = true;
        c.notes = {api::Note{"n1", "Allergie", "2026-03-10T07:01:00.000Z"}};
        locked->consultations.push_back(std::move(c));
        locked->open = "r1";
    }
    void join(const api::Attachment& item) { state.lock()->find("r1")->attachments.push_back(item); }
    std::string status(const std::string& id) {
        auto locked = state.lock();
        for (const api::Attachment& item : locked->find("r1")->attachments) {
            if (item.id == id) {
                return item.status;
            }
        }
        // Tells a file that was removed from one whose status is empty.
        return "(absent)";
    }
};

TEST_F(AttachmentSend, UploadedListedReadAndReloaded) {
    test::read_attachments_on_request(service, reports, "Ordonnance : ibuprofène");
    join(pdf("f1"));
    // Runs every step on this thread: the upload, the listing in the report, the request to read
    // it, then the reload. The results can be checked as soon as it returns.
    consultation::send_attachment(sync(), "r1", pdf("f1"), "%PDF-1.7 contenu");

    auto uploads = reports.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads.begin()->second.bytes, "%PDF-1.7 contenu");
    EXPECT_EQ(uploads.begin()->second.content_type, "application/pdf");
    // The test fixes only the start of the path. The rest is taken from the upload and used in the
    // expected bodies, so both requests must name the place where the bytes went.
    const std::string path = uploads.begin()->first;
    EXPECT_TRUE(path.starts_with("attachments/r1/f1/")) << path;
    EXPECT_EQ(
        service.last("getUploadUrl").body,
        fmt::format(R"({{"contentType":"application/pdf","fileName":"compte rendu.pdf","storagePath":"{}"}})",
                    path));
    EXPECT_EQ(
        service.last("processAttachment").body,
        fmt::format(
            R"({{"attachmentId":"f1","mimeType":"application/pdf","reportId":"r1","storagePath":"{}"}})",
            path));
    ASSERT_EQ(service.count("setReport"), 1u) << "the consultation had nothing else to save";
    // The file is listed as processing before the service is asked to read it, and the note is
    // carried over from the service's own list.
    EXPECT_EQ(
        service.last("setReport").body,
        R"({"attachments":[{"content":"Allergie","createdAt":"2026-03-10T07:01:00.000Z","id":"n1","type":"note"},)"
        R"({"createdAt":"2026-03-10T07:05:00.000Z","filename":"compte rendu.pdf","id":"f1",)"
        R"("mimeType":"application/pdf","status":"processing","type":"file"}],"reportId":"r1"})");
    // The reload brought the service's reading in.
    EXPECT_EQ(status("f1"), "processed");
    EXPECT_EQ(state.lock()->find("r1")->attachments[0].transcript, "Ordonnance : ibuprofène");
}

TEST_F(AttachmentSend, TheServicesReadingItsBenignAndRealFailures) {
    struct Case {
        const char* name;
        FakeReply reply;
        const char* status;
        bool warned;
    };
    // A silence, a 502 or a 524 leaves open whether the service is still reading the file, so it
    // stays as processing and a later reload can settle it. A 500 or a 401 is a real refusal: the
    // file is marked failed and a warning is logged.
    const Case cases[] = {
        {"a reply", FakeReply::json({{"ok", true}}), "processing", false},
        {"a time-out", FakeReply::stalled(), "processing", false},
        {"502", FakeReply::json({{"message", "bad gateway"}}, 502), "processing", false},
        {"524", FakeReply::json({{"message", "timeout"}}, 524), "processing", false},
        {"500", FakeReply::json({{"message", "boom"}}, 500), "failed", true},
        {"401", FakeReply::json({{"message", "token"}}, 401), "failed", true},
    };
    // Set before the loop, so the reply that never comes is given up quickly.
    short_call_limits();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files pile up in the same report, so each row needs an id of its own, from f1 to f6.
        std::string id = fmt::format("f{}", ++n);
        service.script_once("processAttachment", c.reply);
        join(pdf(id));
        test::LogCapture logs;
        consultation::send_attachment(sync(), "r1", pdf(id), "bytes");
        // The reload ran in every case; the service lists the file as the send wrote it.
        EXPECT_EQ(status(id), c.warned ? "failed" : "processing");
        EXPECT_EQ(logs.contains("pièce jointe non lue par Tavorin"), c.warned);
    }
}

TEST_F(AttachmentSend, TwoFilesReachTheReportOneAfterTheOther) {
    join(pdf("f1"));
    join(pdf("f2"));
    auto first = tasks::spawn([&] { consultation::send_attachment(sync(), "r1", pdf("f1"), "un"); });
    auto second = tasks::spawn([&] { consultation::send_attachment(sync(), "r1", pdf("f2"), "deux"); });
    ASSERT_TRUE(first.wait_for(kDrain) && second.wait_for(kDrain));
    // Each send reads the report's list, adds its file and writes the whole list back. Done one at
    // a time, the second read already holds the first file; if they overlapped, the later write
    // would drop it.
    ASSERT_EQ(service.count("setReport"), 2u);
    Json listed = reports.report("r1").value()["attachments"];
    ASSERT_EQ(listed.size(), 3u) << listed.dump();
    // The note stays first, but either send may get its turn first, so the two files are compared
    // as a set.
    std::set<std::string> files{listed[1]["id"], listed[2]["id"]};
    EXPECT_EQ(files, (std::set<std::string>{"f1", "f2"}));
    EXPECT_EQ(reports.uploads().size(), 2u);
}

TEST_F(AttachmentSend, NothingIsWrittenFromAnUnreadableReportAndARemovedFileStaysRemoved) {
    struct Case {
        const char* name;
        // When none, the fake answers with the report it holds.
        std::optional<FakeReply> get_report;
        bool removed;
        // The bytes go up before the report is read, so an unreadable report still leaves one
        // upload. A removed file is noticed earlier, before the upload.
        std::size_t uploads;
    };
    const Case cases[] = {
        {"a reply without report", FakeReply::json({{"ok", true}}), false, 1},
        {"a report that is not an object", FakeReply::json({{"report", "r1"}}), false, 1},
        {"attachments that are not an array",
         FakeReply::json({{"report", {{"id", "r1"}, {"attachments", "x"}}}}), false, 1},
        {"the file removed before its turn", std::nullopt, true, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = fmt::format("u{}", ++n);
        service.clear_requests();
        if (c.get_report) {
            service.script_once("getReport", *c.get_report);
        }
        join(pdf(id));
        if (c.removed) {
            auto locked = state.lock();
            Consultation* r1 = locked->find("r1");
            // A removal has two parts: the item leaves the list, and its id waits in removed_ids
            // for the next save.
            consultation::remove_item(r1->attachments, id);
            r1->removed_ids.push_back(id);
        }
        std::size_t before = reports.uploads().size();
        consultation::send_attachment(sync(), "r1", pdf(id), "bytes");
        // Only the save of the removal writes the report.
        EXPECT_EQ(service.count("setReport"), c.removed ? 1u : 0u);
        // The service is not asked to read a file that could not be listed in the report.
        EXPECT_EQ(service.count("processAttachment"), 0u);
        // Earlier rows leave their uploads in the fake, so only the difference is compared.
        EXPECT_EQ(reports.uploads().size() - before, c.uploads);
        EXPECT_EQ(status(id), c.removed ? "(absent)" : "not_sent");
        state.lock()->find("r1")->removed_ids.clear();
    }
    // A list rebuilt from an unreadable reply would have overwritten this note.
    EXPECT_EQ(reports.report("r1").value()["attachments"].size(), 1u) << "the note is still there";
}

TEST_F(AttachmentSend, SignedOutOrNeverCreatedIsNotSentWithoutARequest) {
    signed_in = false;
    join(pdf("f1"));
    consultation::send_attachment(sync(), "r1", pdf("f1"), "bytes");
    EXPECT_EQ(status("f1"), "not_sent");
    EXPECT_TRUE(service.requests().empty());

    signed_in = true;
    // Scripted for every call, not just one, so a second try would fail as well.
    service.script("setReport", FakeReply::json({{"message", "down"}}, 503));
    {
        auto locked = state.lock();
        Consultation fresh = Consultation::create("r2", "2026-03-10T08:00:00.000Z");
        // This consultation was never created, so its file can be sent only after a first save.
        // When that save fails, the send stops before it asks where to upload.
        fresh.attachments.push_back(pdf("f2"));
        locked->consultations.push_back(std::move(fresh));
    }
    consultation::send_attachment(sync(), "r2", pdf("f2"), "bytes");
    EXPECT_EQ(state.lock()->find("r2")->attachments[0].status, "not_sent") << "its first save failed";
    EXPECT_EQ(service.count("getUploadUrl"), 0u);
}

// A file under way is on disk for its account while it is sent: an end during the upload leaves it
// there, and the next start sends it again for that account only, to its report, the same bytes.
TEST_F(AttachmentSend, AFileUnderWayAtTheEndIsSentAgainAtTheNextStart) {
    test::TempHome home;
    consultation::Sync doctor_a = sync_for("https://service|doctor-a");
    // The first upload is refused, as an end during it would leave it; what is on disk then is seen.
    std::atomic<int> asked{0};
    // Atomic because the handler runs while the send is under way, outside the thread of the test.
    std::atomic<std::size_t> kept_during_upload{0};
    service.on("getUploadUrl", [&](const test::RecordedRequest& request) {
        // The first call looks at the ledger in the middle of the send, then refuses. Later calls
        // give an address on the fake, made from the path in the request.
        if (asked++ == 0) {
            kept_during_upload = ledger::named_of_kind("file").size();
            return FakeReply::json({{"message", "indisponible"}}, 503);
        }
        return FakeReply::json({{"uploadUrl", service.origin() + "/upload/" +
                                                  request.json()["storagePath"].get<std::string>()}});
    });
    join(pdf("f1"));
    ASSERT_TRUE(consultation::send_attachment_later(doctor_a, "r1", pdf("f1"), "%PDF-1.7 gardé"));
    ASSERT_TRUE(tasks::drain(kDrain));
    EXPECT_EQ(kept_during_upload.load(), 1u) << "on disk while it is sent";
    std::vector<ledger::Item> kept = ledger::named_of_kind("file");
    ASSERT_EQ(kept.size(), 1u) << "the upload failed: the file stays";
    // For a file, this field of the ledger's item holds the file's bytes.
    EXPECT_EQ(kept[0].audio, "%PDF-1.7 gardé");
    EXPECT_EQ(status("f1"), "not_sent");

    // The next run: nothing in memory. Another account sends nothing; its own sends it to the report.
    state.lock()->consultations.clear();
    consultation::Sync doctor_b = sync_for("https://service|doctor-b");
    consultation::send_kept_files(doctor_b);
    ASSERT_TRUE(tasks::drain(kDrain));
    EXPECT_TRUE(reports.uploads().empty());
    // The state holds no consultation by now, so the item on disk and the report on the service
    // are enough to send the file.
    consultation::send_kept_files(doctor_a);
    ASSERT_TRUE(tasks::drain(kDrain));
    auto uploads = reports.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads.begin()->second.bytes, "%PDF-1.7 gardé");
    Json listed = reports.report("r1").value()["attachments"];
    // The note that was there and the file added after it, so the late send kept the report's
    // list.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[1]["id"], "f1");
    EXPECT_EQ(service.count("processAttachment"), 1u);
    EXPECT_TRUE(ledger::named_of_kind("file").empty()) << "confirmed: its item goes";
}

// A file whose send begins, or reaches its upload, after its consultation left the state with its
// account's end (a sign-out, another account signed in) stays on disk for that account, sent nowhere
// meanwhile; once that account is signed in again, the refresh loop's pass sends it to its report.
TEST_F(AttachmentSend, AFileWhoseAccountLeftBeforeItsSendWaitsForThatAccount) {
    test::TempHome home;
    // Writes the settings anew each time, so signing out leaves no token or account from before.
    // The ledger's account is the service's address and this name joined by a bar.
    auto signed_in_as = [&](std::optional<std::string> account) {
        Json settings = {{"apiBaseUrl", "https://service"}, {"transcriber", "tavorin"}};
        if (account) {
            settings["apiToken"] = "stored";
            settings["account"] = *account;
        }
        ASSERT_TRUE(config::write_json_pretty(*config::path(), settings).has_value());
    };
    struct Case {
        std::string_view name;
        std::optional<std::string> next;  // signed in once the first account's work ended
        std::string file;
    };
    for (const Case& c :
         {Case{"another account", "doctor-b", "f1"}, Case{"signed out", std::nullopt, "f2"}}) {
        SCOPED_TRACE(c.name);
        signed_in_as("doctor-a");
        consultation::Sync doctor_a = sync();
        doctor_a.account = "https://service|doctor-a";  // fixed as the file joined
        {
            auto locked = state.lock();
            // The first round clears the state, so the second has to put the consultation back;
            // the report itself stays in the fake.
            if (!locked->find("r1")) {
                Consultation r1 = Consultation::create("r1", "2026-03-10T07:00:00.000Z");
                r1.created = true;
                locked->consultations.push_back(std::move(r1));
            }
        }
        join(pdf(c.file));
        const std::size_t sent = reports.uploads().size();
        // A shared copy, because the consultation that owns the lock is cleared while the lock is
        // still held.
        std::shared_ptr<tasks::FifoLock> lock = state.lock()->find("r1")->save_lock;
        {
            // The send waits on the consultation's lock, or has not begun, while the account ends.
            auto held = lock->lock_for(kDrain);
            ASSERT_TRUE(held);
            // The send cannot get past the consultation's lock until the block ends, so the
            // account has always left by the time it goes on.
            ASSERT_TRUE(consultation::send_attachment_later(doctor_a, "r1", pdf(c.file), "%PDF-1.7 gardé"));
            // The account leaves before its consultation: a send that finds neither still finds it away.
            signed_in_as(c.next);
            state.lock()->consultations.clear();
        }
        ASSERT_TRUE(tasks::drain(kDrain));
        EXPECT_EQ(reports.uploads().size(), sent) << "nothing sent while its account is away";
        std::vector<ledger::Item> kept = ledger::named_of_kind("file");
        // The consultation is gone from the state, which must not be taken for a removal by the
        // user: that would discard the file.
        ASSERT_EQ(kept.size(), 1u) << "kept, not counted as removed";
        EXPECT_EQ(kept[0].record["account"], "https://service|doctor-a");

        consultation::send_kept_files(sync());
        ASSERT_TRUE(tasks::drain(kDrain));
        EXPECT_EQ(reports.uploads().size(), sent) << "nor by the loop for another account";

        signed_in_as("doctor-a");
        consultation::send_kept_files(sync());
        ASSERT_TRUE(tasks::drain(kDrain));
        // Counted from the uploads at the start of the round: the first goes from 0 to 1, the
        // second from 1 to 2.
        ASSERT_EQ(reports.uploads().size(), sent + 1) << "sent once its account is back";
        EXPECT_TRUE(ledger::named_of_kind("file").empty()) << "confirmed: its item goes";
    }
}

TEST_F(ConsultationSync, ASaveWithoutAThreadGoesAtTheLoopsNextPass) {
    add_new();
    // Marked as created, so that a missing first save is not what puts it in the plan below.
    state.lock()->find("r1")->created = true;
    {
        // Threads are refused only inside this block, so save_later cannot start its task and has
        // to leave the work to the loop.
        tasks::RefuseThreads refuse;
        consultation::save_later(sync(), "r1");
    }
    EXPECT_EQ(service.count("setReport"), 0u);
    std::uint32_t polls = 0;
    EXPECT_EQ(consultation::plan_cycle(*state.lock(), polls).saves, std::vector<std::string>{"r1"});
}
