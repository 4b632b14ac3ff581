/*
 * Covers the writes that build up a report (text, attachments, audio, page link) and the reads
 * they depend on. Each write goes through test::into(client, id), which ties it to one report; a
 * case then compares the body the fake recorded, the report it now stores, or both. An upload
 * takes two requests, getUploadUrl and then a PUT to the URL it returned. Scripted failures show
 * that a failed read or first save stops the writes that would follow.
 */
#include "core/service/report_ops.h"

#include <gtest/gtest.h>

#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/report_writes.h"

using namespace tavorin;
using namespace tavorin::api;
using json::Json;
using test::FakeReply;
using test::FakeReports;
using test::FakeService;

namespace {

class ReportOps : public ::testing::Test {
  protected:
    FakeService service;
    FakeReports reports{service};
    ApiClient client = [this] {
        ApiClient c = ApiClient::create(service.base_url(), service.transcription_url(),
                                        std::string(FakeService::token));
        // Limits are counted in these service seconds, so at 50 ms each a 30 s limit would run out
        // after 1.5 s of real time.
        c.timing.second = std::chrono::milliseconds(50);
        return c;
    }();

    // a, b and c are attachments the service already has. b2 has the id of b with a new text, so a
    // merge must replace b, while d has an id of its own and must be added.
    Json a{{"id", "A"}, {"type", "file"}, {"filename", "a.pdf"}};
    Json b{{"id", "B"}, {"type", "note"}, {"content", "ancienne"}};
    Json c{{"id", "C"}, {"type", "image"}, {"filename", "c.png"}};
    Note b2{"B", "nouvelle", "2024-01-01T00:00:00.000Z"};
    Note d{"D", "d", "2024-01-01T00:00:00.000Z"};

    // Gives the ids in stored order, which the merge cases compare. The report must exist, as
    // value() throws otherwise; without an attachments member the loop finds null and the result
    // is empty.
    std::vector<std::string> stored_ids(std::string_view report_id) {
        std::vector<std::string> ids;
        Json stored = reports.report(report_id).value();
        for (const auto& item : stored["attachments"]) {
            ids.push_back(item["id"]);
        }
        return ids;
    }
};

}  // namespace

// A new report is saved with two setReport bodies: the first has everything, the second only the
// id and the completed status. The stored content must survive the second one, so the members a
// body leaves out stay as they were.
TEST_F(ReportOps, SaveNewReportSendsTwoBodies) {
    ASSERT_TRUE(save_new_report(test::into(client, "r1"), "Titre", "Texte", std::nullopt));
    auto sent = service.requests_for("setReport");
    ASSERT_EQ(sent.size(), 2u);
    Json first = sent[0].json();
    // Without attachments the member is left out, not sent as null or as an empty list.
    EXPECT_FALSE(first.contains("attachments"));
    EXPECT_EQ(first["content"], "Texte");
    EXPECT_EQ(first["status"], "completed");
    EXPECT_EQ(first["title"], "Titre");
    // 24 characters is the length of a UTC time with milliseconds, such as
    // 2024-01-01T00:00:00.000Z.
    EXPECT_EQ(first["createdAt"].get<std::string>().size(), 24u);
    EXPECT_EQ(sent[1].body, R"({"reportId":"r1","status":"completed"})");
    EXPECT_EQ(reports.report("r1").value()["content"], "Texte");

    auto attachments = notes_attachments_json({d}, std::nullopt, "t");
    ASSERT_TRUE(save_new_report(test::into(client, "r2"), "T", "x", attachments));
    EXPECT_EQ(service.last("setReport").json()["reportId"], "r2");
    EXPECT_EQ(reports.report("r2").value()["attachments"], *attachments);
}

TEST_F(ReportOps, FailedFirstSaveSendsNoSecond) {
    service.script("setReport", FakeReply::json({{"message", "plein"}}, 507));
    auto done = save_new_report(test::into(client, "r1"), "T", "x", std::nullopt);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "setReport : HTTP 507 \u2014 plein");
    // The short second body would mark the report completed although its content was never stored,
    // so it must not follow a failed first save.
    EXPECT_EQ(service.count("setReport"), 1u);
}

TEST_F(ReportOps, SetAndReadContent) {
    ASSERT_TRUE(set_report_content(test::into(client, "r1"), "Le texte"));
    EXPECT_EQ(service.last("setReport").body,
              R"({"content":"Le texte","reportId":"r1","status":"completed"})");
    auto text = read_report_content(client, "r1");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->kind, ReportText::Kind::Text);
    EXPECT_EQ(text->text, "Le texte");
    EXPECT_EQ(service.last("getReport").body, R"({"reportId":"r1"})");
}

// A blank content is NoText and comes back as an empty string. A deleted report is Gone even
// though its content is still there, and so is an explicit null report. A reply without the report
// member, without a body or with a report that isn't an object says nothing about the report, so
// it is a failed read.
TEST_F(ReportOps, ReadContentTellsATextNoTextAGoneReportAndAFailedReadApart) {
    using Kind = ReportText::Kind;
    struct Case {
        std::string_view name;
        std::optional<FakeReply> reply;  // none: the stored report answers
        Json stored;
        std::optional<Kind> kind;  // none: a failed read
        std::string_view text;
    };
    const std::vector<Case> cases = {
        {"a text", std::nullopt, {{"id", "r"}, {"content", "x"}, {"deletedAt", nullptr}}, Kind::Text, "x"},
        {"a blank text", std::nullopt, {{"id", "r"}, {"content", " "}}, Kind::NoText, ""},
        {"no text at all", std::nullopt, {{"id", "r"}}, Kind::NoText, ""},
        {"deleted",
         std::nullopt,
         {{"id", "r"}, {"content", "x"}, {"deletedAt", "2024-01-01T00:00:00.000Z"}},
         Kind::Gone,
         ""},
        {"report null",
         FakeReply::json({{"report", nullptr}}),
         {{"id", "r"}, {"content", "x"}},
         Kind::Gone,
         ""},
        {"no report member",
         FakeReply::json(Json::object()),
         {{"id", "r"}, {"content", "x"}},
         std::nullopt,
         ""},
        {"empty body", FakeReply::empty(200), {{"id", "r"}, {"content", "x"}}, std::nullopt, ""},
        {"report not an object",
         FakeReply::json({{"report", "r"}}),
         {{"id", "r"}, {"content", "x"}},
         std::nullopt,
         ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        reports.put(k.stored);
        // The scripted replies run beside a stored report that has text, so a Text result would
        // show that the reply was ignored.
        if (k.reply) {
            service.script_once("getReport", *k.reply);
        }
        auto read = read_report_content(client, "r");
        // From here on read and k.kind are both set or both empty, which the dereference of k.kind
        // further down relies on.
        ASSERT_EQ(read.has_value(), k.kind.has_value());
        if (!read) {
            EXPECT_EQ(read.error().text(), "getReport : rapport illisible");
            continue;
        }
        EXPECT_EQ(read->kind, *k.kind);
        EXPECT_EQ(read->text, k.text);
    }
}

// The stored A, B, C are merged with b2 and d: b2 takes the place of B at index 1 and D goes to
// the end. With C removed this leaves A, B, D, without removals A, B, C, D.
TEST_F(ReportOps, UpdateAttachmentsMergesWithWhatTheServiceHas) {
    struct Case {
        std::string_view name;
        std::vector<std::string> removed;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"with a removed id", {"C"}, {"A", "B", "D"}},
        {"without removed ids", {}, {"A", "B", "C", "D"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The previous case changed the stored list, so each one starts again from a, b, c.
        reports.put({{"id", "r1"}, {"content", "texte"}, {"attachments", {a, b, c}}});
        service.clear_requests();
        ASSERT_TRUE(update_report_attachments(test::into(client, "r1"), {b2, d}, k.removed));
        Json body = service.last("setReport").json();
        // The list of removed ids is sent only when there is something to remove.
        EXPECT_EQ(body.contains("removedAttachmentIds"), !k.removed.empty());
        EXPECT_EQ(stored_ids("r1"), k.expected);
        EXPECT_EQ(reports.report("r1").value()["attachments"][1], b2.to_json());
        EXPECT_EQ(reports.report("r1").value()["content"], "texte");  // the rest of the report untouched
    }
    // The raw body is searched because parsing loses the order of the members; position 1 is right
    // after the opening brace.
    EXPECT_EQ(service.last("setReport").body.find("\"attachments\""), 1u);  // attachments first
}

// The write sends the whole merged list, so going on from a list that couldn't be read would lose
// A, B and C. Even a null report, which read_report_content takes as Gone, is a failed read here.
TEST_F(ReportOps, UnreadableReportIsAFailedReadAndNothingIsWritten) {
    struct Case {
        std::string_view name;
        FakeReply reply;
    };
    const std::vector<Case> cases = {
        {"empty body", FakeReply::empty(200)},
        {"cut off", FakeReply::malformed(200)},
        {"no report member", FakeReply::json({{"ok", true}})},
        {"report null", FakeReply::json({{"report", nullptr}})},
        {"report not an object", FakeReply::json({{"report", "r1"}})},
        {"attachments not a list", FakeReply::json({{"report", {{"id", "r1"}, {"attachments", "x"}}}})},
    };
    reports.put({{"id", "r1"}, {"attachments", {a, b, c}}});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        service.script_once("getReport", k.reply);
        auto done = update_report_attachments(test::into(client, "r1"), {d}, {});
        ASSERT_FALSE(done);
        EXPECT_TRUE(done.error().is<ApiError::Other>());
        // Requests aren't cleared between the cases, so this covers all those run so far.
        EXPECT_EQ(service.count("setReport"), 0u);
    }
    EXPECT_EQ(stored_ids("r1"), (std::vector<std::string>{"A", "B", "C"}));
}

// A missing attachments member counts as an empty list, unlike the text "x" in the cases above,
// which is an error.
TEST_F(ReportOps, ReportWithoutAttachmentsGetsTheNotesAlone) {
    reports.put({{"id", "r1"}, {"content", "x"}});
    ASSERT_TRUE(update_report_attachments(test::into(client, "r1"), {d}, {}));
    EXPECT_EQ(stored_ids("r1"), std::vector<std::string>{"D"});
    service.script_once("getReport", FakeReply::json({{"message", "x"}}, 500));
    EXPECT_FALSE(update_report_attachments(test::into(client, "r1"), {d}, {}));
    // The one write is from the first call; the failed getReport kept the second from writing.
    EXPECT_EQ(service.count("setReport"), 1u);
}

TEST_F(ReportOps, UploadGoesWithoutTheToken) {
    // The length is given because the bytes contain zeros: built from the literal alone, the
    // string would end after RIFF.
    auto path = upload_audio(test::into(client, "r1"), std::string("RIFF\0\0WAVE", 10), "a1");
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, "reports/r1/audios/a1.wav");
    EXPECT_EQ(service.last("getUploadUrl").body,
              R"({"contentType":"audio/wav","fileName":"a1.wav","storagePath":"reports/r1/audios/a1.wav"})");
    auto uploads = reports.uploads();
    ASSERT_EQ(uploads.count("reports/r1/audios/a1.wav"), 1u);
    EXPECT_EQ(uploads["reports/r1/audios/a1.wav"].bytes, std::string("RIFF\0\0WAVE", 10));
    EXPECT_EQ(uploads["reports/r1/audios/a1.wav"].content_type, "audio/wav");
    auto put = service.requests().back();
    EXPECT_EQ(put.method, "PUT");
    // The PUT goes to whatever URL the reply named, so the token of the API calls must not travel
    // with it.
    EXPECT_FALSE(put.has_header("Authorization"));
    EXPECT_EQ(put.header("User-Agent"), api::user_agent);
}

TEST_F(ReportOps, UploadFailures) {
    struct Case {
        std::string_view name;
        FakeReply url_reply;
        std::string text;
    };
    // This URL is on the fake's own origin and gets as far as the PUT, which answers 403. The URLs
    // with another host or scheme are refused before a request is made.
    const std::string put_url = service.origin() + "/put/x";
    const std::vector<Case> cases = {
        {"null reply", FakeReply::empty(200), "getUploadUrl : URL absente"},
        {"null uploadUrl", FakeReply::json({{"uploadUrl", nullptr}}), "getUploadUrl : URL absente"},
        {"refused PUT", FakeReply::json({{"uploadUrl", put_url}}), "upload : HTTP 403"},
        {"plain http elsewhere", FakeReply::json({{"uploadUrl", "http://storage.example.test/x"}}),
         "getUploadUrl : URL refusée"},
        {"other scheme", FakeReply::json({{"uploadUrl", "file:///tmp/x"}}), "getUploadUrl : URL refusée"},
    };
    service.on_path("PUT", "/put/", [](const test::RecordedRequest&) { return FakeReply::empty(403); });
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        service.script("getUploadUrl", k.url_reply);
        auto done = upload_file(test::into(client, "r"), "bytes", "attachments/r/a/x.pdf", "x.pdf",
                                "application/pdf");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), k.text);
    }
    // Only the refused PUT reached the storage; no request left for another host.
    EXPECT_EQ(service.requests_for("").size(), 1u);
}

TEST_F(ReportOps, UploadTimeOutCountsItsOwn120Seconds) {
    service.on_path("PUT", "/slow/", [](const test::RecordedRequest&) { return FakeReply::stalled(); });
    service.script("getUploadUrl", FakeReply::json({{"uploadUrl", service.origin() + "/slow/x"}}));
    // At 25 ms a second the 120 s of an upload pass in 3 s of real time. The error text still
    // names 120 s, the limit as configured.
    client.timing.second = std::chrono::milliseconds(25);
    auto done = upload_file(test::into(client, "r"), "b", "p", "f", "application/pdf");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), "pas de réponse après 120 s");
}

TEST_F(ReportOps, SetReportAudioBody) {
    reports.put({{"id", "r1"}});
    AudioTake take{"a1", "2024-03-05T08:00:00.000Z", "2024-03-05T08:00:00.000Z", 61000};
    ASSERT_TRUE(
        set_report_audio(test::into(client, "r1"), take, "reports/r1/audios/a1.wav", "bonjour", "fr"));
    Json body = service.last("setReportAudio").json();
    // finishedAt is set during the call and can't be known beforehand, so it is taken from the
    // sent body and put into the expected text; everything else is compared character by
    // character.
    std::string finished = body["audio"]["transcriptionMeta"]["finishedAt"];
    EXPECT_EQ(
        service.last("setReportAudio").body,
        R"({"audio":{"createdAt":"2024-03-05T08:00:00.000Z","durationMs":61000,"id":"a1","language":"fr",)"
        R"("mimetype":"audio/wav","status":"processed","storagePath":"reports/r1/audios/a1.wav",)"
        R"("transcript":"bonjour","transcriptionMeta":{"finishedAt":")" +
            finished +
            R"(","ok":true,"provider":"elevenlabs","route":"desktop-agent",)"
            R"("startedAt":"2024-03-05T08:00:00.000Z"}},"reportId":"r1"})");
    // Reading the stored report back through ReportRecord checks that the written audio has the
    // form the reader expects.
    auto record = ReportRecord::from_json(*reports.report("r1"));
    ASSERT_EQ(record->audios.size(), 1u);
    EXPECT_EQ(record->audios[0].duration_ms, 61000u);
}

// A write made for one report writes into that report alone, whatever report its body names.
TEST_F(ReportOps, AWriteGoesIntoItsOwnReportWhateverTheBodyNames) {
    ASSERT_TRUE(test::into(client, "r1").send("setReport", {{"content", "x"}, {"reportId", "r2"}}, 30));
    EXPECT_EQ(service.last("setReport").json()["reportId"], "r1");
    // Here the report shows only in the storage path, and no reportId may be added on that
    // account.
    ASSERT_TRUE(test::into(client, "r1").send("getUploadUrl", {{"storagePath", "reports/r1/x"}}, 30));
    EXPECT_FALSE(service.last("getUploadUrl").json().contains("reportId"))
        << "a body without one is sent as it is";
}

TEST_F(ReportOps, LinkReportPage) {
    ASSERT_TRUE(link_report_page(test::into(client, "r1"), "https://page.test/patient/1"));
    EXPECT_EQ(service.last("linkReportPage").body,
              R"({"reportId":"r1","url":"https://page.test/patient/1"})");
    EXPECT_EQ(reports.linked_pages("r1"), std::vector<std::string>{"https://page.test/patient/1"});
}
