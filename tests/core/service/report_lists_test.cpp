/*
 * Checks how reports are listed and how one is picked from the list, with an ApiClient talking to
 * a fake service. A case fills the fake's store or scripts one operation's reply, makes the call,
 * then compares the result and the requests the fake recorded. Looking up the last report's
 * sections goes through getReports, getReport and axenita/reportSections in turn, so request
 * counts show where that chain stopped. The helper cases work on plain Json and need no service.
 */
#include "core/service/report_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <thread>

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

// service is declared first because members are built in declaration order: reports is built on it
// and client asks it for its URLs.
class ReportLists : public ::testing::Test {
  protected:
    FakeService service;
    FakeReports reports{service};
    ApiClient client =
        ApiClient::create(service.base_url(), service.transcription_url(), std::string(FakeService::token));

    static Json report(std::string id, std::string created, Json extra = Json::object()) {
        Json r{{"id", std::move(id)}, {"createdAt", std::move(created)}};
        r.update(extra);
        return r;
    }
    static std::vector<std::string> ids(const std::vector<ReportRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) {
            out.push_back(r.id);
        }
        return out;
    }
    static std::vector<std::string> ids(const std::vector<const Json*>& items) {
        std::vector<std::string> out;
        for (const auto* r : items) {
            out.push_back(r->value("id", "-"));
        }
        return out;
    }
};

}  // namespace

// B (chat mode), gone (a deletedAt date) and the entry whose id is the number 5 are the three
// newest, yet all are dropped. A null deletedAt is no deletion, so kept stays. T1 and T2 share a
// time and keep the order they were put in; undated has no createdAt and sorts last.
TEST_F(ReportLists, ListIsNewestFirstWithoutChatDeletedOrUnreadable) {
    reports.put(report("A", "2024-03-05T10:00:00.000Z"));
    reports.put(report("B", "2024-03-05T12:00:00.000Z", {{"mode", "chat"}}));
    reports.put(report("C", "2024-03-05T11:00:00.000Z", {{"mode", "consultation"}}));
    reports.put(report("T1", "2024-03-05T09:00:00.000Z"));
    reports.put(report("T2", "2024-03-05T09:00:00.000Z"));
    reports.put(report("gone", "2024-03-05T13:00:00.000Z", {{"deletedAt", "2024-03-06T00:00:00.000Z"}}));
    reports.put(report("kept", "2024-03-05T08:00:00.000Z", {{"deletedAt", nullptr}}));
    reports.put({{"id", 5}, {"createdAt", "2024-03-05T14:00:00.000Z"}});
    reports.put({{"id", "undated"}});
    auto listed = list_reports(client, 100);
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"C", "A", "T1", "T2", "kept", "undated"}));
    // The request doesn't carry the limit, so the cut to it happens in the client.
    EXPECT_EQ(service.last("getReports").body, "{}");
}

TEST_F(ReportLists, LimitKeepsTheNewest) {
    for (int i = 0; i < 40; ++i) {
        // Padded minutes put r00 to r39 at 10:00 to 10:39. The newest 15 are r39 down to r25,
        // since 39 - 15 + 1 = 25.
        reports.put(report(fmt::format("r{:02}", i), fmt::format("2024-03-05T10:{:02}:00.000Z", i)));
    }
    auto listed = list_reports(client, 15);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 15u);
    EXPECT_EQ(listed->front().id, "r39");
    EXPECT_EQ(listed->back().id, "r25");
}

TEST_F(ReportLists, ListErrorsAndOddReplies) {
    // A reports member that isn't a list and a 200 with no body both count as an empty list; the
    // 401 does give an error.
    service.script_once("getReports", FakeReply::json({{"reports", "none"}}));
    EXPECT_TRUE(list_reports(client, 5).value().empty());
    service.script_once("getReports", FakeReply::empty(200));
    EXPECT_TRUE(list_reports(client, 5).value().empty());
    service.script_once("getReports", FakeReply::json({{"message", "x"}}, 401));
    auto refused = list_reports(client, 5);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ApiError::Unauthorized>());
}

// A string status must be exactly "completed", so "Completed" fails, but a missing, null or
// numeric status passes. A deletedAt date excludes even a completed entry, while a null one
// doesn't.
TEST(ReportListHelpers, CompletedReportsStatusTable) {
    Json items = Json::parse(R"([
        {"id":"done","status":"completed"},
        {"id":"nostatus"},
        {"id":"number","status":3},
        {"id":"null","status":null},
        {"id":"pending","status":"pending"},
        {"id":"capital","status":"Completed"},
        {"id":"deleted","status":"completed","deletedAt":"2024-01-01T00:00:00.000Z"},
        {"id":"notdeleted","status":"completed","deletedAt":null}
    ])");
    std::vector<std::string> got;
    for (const auto* item : completed_reports(items)) {
        got.push_back(item->value("id", ""));
        // The pointers lead into items, so it must stay alive and unchanged while they are used.
        EXPECT_GE(item, &items[0]);  // references into the argument
    }
    EXPECT_EQ(got, (std::vector<std::string>{"done", "nostatus", "number", "null", "notdeleted"}));
    EXPECT_TRUE(completed_reports(Json("x")).empty());
}

TEST(ReportListHelpers, StringListAndNotesJson) {
    // The number, the null and the object are skipped, not turned into text. An object in place of
    // the array gives an empty list.
    EXPECT_EQ(json::string_list(Json::parse(R"(["a",1,null,"b",{"c":"d"}])")),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json::string_list(Json::object()).empty());
    std::vector<Note> notes{{"n1", "a", "t"}, {"n2", "b", "t"}};
    auto out = notes_json(notes);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], notes[1].to_json());
}

// newest-pending has text but isn't finished, so it is passed over. fetched is the newest
// completed report and its text comes only from getReport, so the search must read it instead of
// settling for older, whose text is already in the list.
TEST_F(ReportLists, LastReportSectionsPicksTheNewestFinishedWithText) {
    reports.put(
        report("newest-pending", "2024-03-05T12:00:00.000Z", {{"status", "pending"}, {"content", "x"}}));
    reports.put(report("fetched", "2024-03-05T11:00:00.000Z", {{"status", "completed"}}));
    reports.put(report("older", "2024-03-05T10:00:00.000Z", {{"status", "completed"}, {"content", "y"}}));
    // The list entry of "fetched" has no text; its getReport reply has.
    service.on("getReport", [](const test::RecordedRequest& request) {
        return FakeReply::json({{"report", {{"id", request.json()["reportId"]}, {"content", "texte lu"}}}});
    });
    reports.set_sections("fetched", Json::parse(R"({"sections":[{"key":"diagnosis","text":" Grippe "}]})"));
    // titles maps the section key to its heading, and the text is trimmed: " Grippe " becomes
    // "Grippe".
    axenita::Titles titles{{"diagnosis", "Diagnostic"}};
    auto sections = last_report_sections(client, titles);
    ASSERT_TRUE(sections) << sections.error();
    ASSERT_EQ(sections->size(), 1u);
    EXPECT_EQ((*sections)[0], (AxenitaSection{"Diagnostic", "Grippe"}));
    EXPECT_EQ(service.last("getReport").body, R"({"reportId":"fetched"})");
    EXPECT_EQ(service.last("axenita/reportSections").body, R"({"reportId":"fetched"})");
}

TEST_F(ReportLists, LastReportSectionsLooksAtFiveOnly) {
    // The hours run from 10 to 15, so r5 is the newest and r0 the sixth. r5 to r1 each cost one
    // getReport that brings no text, and the search gives up there although r0 has text in the
    // list.
    for (int i = 0; i < 6; ++i) {
        Json extra{{"status", "completed"}};
        if (i == 0) {
            extra["content"] = "the sixth newest has text";
        }
        reports.put(report(fmt::format("r{}", i), fmt::format("2024-03-05T1{}:00:00.000Z", i), extra));
    }
    service.on("getReport", [](const test::RecordedRequest& request) {
        return FakeReply::json({{"report", {{"id", request.json()["reportId"]}}}});
    });
    auto sections = last_report_sections(client, {});
    ASSERT_FALSE(sections);
    EXPECT_EQ(sections.error(), "aucun rapport terminé");
    EXPECT_EQ(service.count("getReport"), 5u);
    EXPECT_EQ(service.count("axenita/reportSections"), 0u);
}

TEST_F(ReportLists, LastReportSectionsErrorsAreTexts) {
    struct Case {
        std::string_view name;
        std::string operation;
        FakeReply reply;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"list refused", "getReports", FakeReply::json({{"message", "x"}}, 401), "jeton refusé (HTTP 401)"},
        {"no reports", "getReports", FakeReply::json({{"reports", Json::array()}}), "aucun rapport terminé"},
        {"report read fails", "getReport", FakeReply::empty(500), "getReport : HTTP 500"},
        {"sections fail", "axenita/reportSections", FakeReply::empty(502),
         "axenita/reportSections : HTTP 502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case keeps its scripted reply from answering the next one.
        FakeService fresh;
        FakeReports store(fresh);
        // r1 is the newer and has no text, which forces the getReport that one case makes fail;
        // that failure ends the search instead of moving on to r0. In the last case r0's text lets
        // the search reach the sections request.
        store.put(report("r1", "2024-03-05T10:00:00.000Z", {{"status", "completed"}}));
        store.put(report("r0", "2024-03-05T09:00:00.000Z", {{"status", "completed"}, {"content", "x"}}));
        fresh.script(c.operation, c.reply);
        ApiClient local = ApiClient::create(fresh.base_url(), "", std::string(FakeService::token));
        auto sections = last_report_sections(local, {});
        ASSERT_FALSE(sections);
        EXPECT_EQ(sections.error(), c.text);
    }
}

TEST_F(ReportLists, ExtractPatientRecord) {
    struct Case {
        std::string_view name;
        Json note;
        std::string expected;
    };
    // A null note or a number is a success with an empty string, the same as a blank note.
    const std::vector<Case> cases = {
        {"trimmed", " Patient: Dupont\n", "Patient: Dupont"},
        {"blank", "  \n", ""},
        {"missing", nullptr, ""},
        {"not text", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.set_patient_note(c.note);
        auto note = extract_patient_record(client, "page");
        ASSERT_TRUE(note);
        EXPECT_EQ(*note, c.expected);
    }
    EXPECT_EQ(service.last("extractPatientRecord").body, R"({"pageText":"page"})");
}

TEST_F(ReportLists, CompleteReportWithSections) {
    // With false nothing is saved and the sections are read at once; an empty list of them is
    // still a success.
    reports.set_sections("r1", Json::parse(R"({"sections":[]})"));
    auto without = complete_report_with_sections(test::into(client, "r1"), "texte", false);
    ASSERT_TRUE(without);
    EXPECT_EQ(service.count("setReport"), 0u);
    EXPECT_EQ(service.count("axenita/reportSections"), 1u);

    std::atomic<bool> earlier_done{false};
    // The last argument runs to its end before the save is sent, so setReport must still count 0
    // inside it.
    auto with = complete_report_with_sections(test::into(client, "r1"), "texte", true, [&] {
        EXPECT_EQ(service.count("setReport"), 0u);  // waited before saving
        earlier_done = true;
    });
    ASSERT_TRUE(with);
    EXPECT_TRUE(earlier_done);
    EXPECT_EQ(service.last("setReport").body, R"({"content":"texte","reportId":"r1","status":"completed"})");

    service.script_once("setReport", FakeReply::empty(500));
    auto failed = complete_report_with_sections(test::into(client, "r1"), "texte", true);
    ASSERT_FALSE(failed);
    // The count stays at 2, one for each successful call: a failed save ends the call before the
    // sections are read.
    EXPECT_EQ(service.count("axenita/reportSections"), 2u);
}

TEST_F(ReportLists, AStopAbandonsTheListInFlight) {
    reports.put(report("A", "2024-03-05T10:00:00.000Z"));
    // The reply is held for 5 s and the stop comes after 200 ms, so returning within 3 s shows the
    // call didn't wait for it.
    service.script_once("getReports",
                        FakeReply{.body = R"({"reports":[]})", .delay = std::chrono::seconds(5)});
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto listed = list_reports(client, 15, stop.get_token());
    // Destroying a std::thread that is still joinable ends the program, so the join comes before
    // the checks.
    stopper.join();
    EXPECT_FALSE(listed.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "not the whole reply";
    EXPECT_EQ(ids(list_reports(client, 15).value()), std::vector<std::string>{"A"})
        << "a later call is unaffected";
}
