/*
 * Runs the generation of a report from a dictation against a fake service. create_and_generate
 * first prepares the report (setReport, a merge of attachments or setReportAudio), then, like
 * generate, sends processReport and polls getReport until the report shows an outcome or the time
 * limit passes. A case sets the processReport reply and the states shown afterwards before it
 * makes the call. The hardest rule checked is when a state counts as this run's outcome and when
 * it is left from an earlier run.
 */
#include "core/service/report.h"

#include <gtest/gtest.h>

#include "peers/fake_generation.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/report_writes.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using test::FakeGeneration;
using test::FakeReply;
using test::FakeReports;
using test::FakeService;

namespace {

// The error of a run that reaches job.time_limit. The tables also compare with it to find the
// cases that need a short limit.
constexpr std::string_view kTooLong = "génération trop longue (> 5 min)";

// A service second lasts 40 ms here, so the 30 s of a poll and the processReport limit stay short.
struct Generation : ::testing::Test {
    // store is built on service, reports on both and client on the URLs of service, so this order
    // of declaration matters.
    FakeService service;
    FakeReports store{service};
    FakeGeneration reports{service, store};
    report::GenerationJob job;
    ReportTemplate tmpl;
    api::ApiClient client = api::ApiClient::create(service.base_url(), service.transcription_url(),
                                                   std::string(FakeService::token));

    Generation() {
        // Only limits counted in service seconds shrink: 50 s become 50 x 40 ms = 2 s.
        // job.time_limit is real time, which is why the cases that must reach it set it to a few
        // hundred milliseconds.
        client.timing.second = 40ms;
        job.process_timeout = 50s;  // 2 s here
        job.poll_interval = 1ms;
        // Long enough for a loaded machine; only the cases that must run out set a short one.
        job.time_limit = 30s;
        tmpl.id = "tpl-1";
        tmpl.name = "Consultation";
        tmpl.prompt = "Rédige";
    }

    // The smallest state that ends polling with a text.
    static Json done(std::string content) {
        return {{"status", "completed"}, {"content", std::move(content)}};
    }
};

}  // namespace

// After a time-out, a lost connection, a 502 or a 524 the service may still be working on the
// report, so polling goes on. A 500 or a refused token is an answer to the request itself and ends
// the run.
TEST(ReportPolling, ProcessFailuresThatStillPoll) {
    struct Case {
        std::string_view name;
        api::ApiError error;
        bool polls;
    } cases[] = {
        {"time-out", {api::ApiError::Timeout{95}}, true},
        {"network", {api::ApiError::Network{"connexion perdue"}}, true},
        {"bad gateway", {api::ApiError::Http{"processReport", 502, std::nullopt}}, true},
        {"origin time-out", {api::ApiError::Http{"processReport", 524, std::nullopt}}, true},
        {"server error", {api::ApiError::Http{"processReport", 500, std::nullopt}}, false},
        {"unauthorized", {api::ApiError::Unauthorized{}}, false},
        {"not configured", {api::ApiError::NotConfigured{}}, false},
        {"other", {api::ApiError::Other{"x"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report::polls_after(c.error), c.polls);
    }
}

// Content is returned with its whitespace, but a blank one doesn't count and the documents are
// tried in order: "" is blank, 3 isn't text, so "doc" is taken. A report that isn't an object
// gives nothing.
TEST(ReportPolling, ReportContent) {
    struct Case {
        std::string_view name;
        Json report;
        std::optional<std::string> content;
    } cases[] = {
        {"content untrimmed", {{"content", " a\n"}}, " a\n"},
        {"blank content falls back to documents",
         {{"content", " \n"}, {"documents", {{{"content", ""}}, {{"content", 3}}, {{"content", "doc"}}}}},
         "doc"},
        {"nothing", {{"content", nullptr}}, std::nullopt},
        {"not an object", Json(nullptr), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::report_content(c.report), c.content);
    }
}

TEST_F(Generation, ProcessReplyDecidesWhetherToPoll) {
    struct Case {
        std::string_view name;
        FakeReply reply;
        std::optional<std::string> error;  // display text; none: the new report comes back
        // Only the last case changes this. Its answer takes 2500 ms against a limit of 25 x 40 ms
        // = 1 s, so it times out and the text has to come from polling.
        std::chrono::seconds process_timeout = 50s;
    } cases[] = {
        {"success", FakeReply::json(Json::object()), std::nullopt},
        {"bad gateway", FakeReply::json({{"message", "upstream"}}, 502), std::nullopt},
        {"origin time-out after a long wait",
         [] {
             auto r = FakeReply::json(Json::object(), 524);
             r.delay = 30ms;
             return r;
         }(),
         std::nullopt},
        {"unauthorized", FakeReply::json(Json::object(), 401), "jeton refusé (HTTP 401)"},
        {"server error", FakeReply::json({{"message", "boom"}}, 500), "processReport : HTTP 500 — boom"},
        // Last: its late answer must not reach a later case. The request itself must arrive within the
        // limit (1 s here), the answer not.
        {"no answer in time",
         [] {
             auto r = FakeReply::json(Json::object());
             r.delay = 2500ms;
             return r;
         }(),
         std::nullopt, 25s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        reports.process_reply(c.reply);
        reports.after_process({done("Nouveau rapport")});
        // job is shared by the cases, so the limit is set again for each one.
        job.process_timeout = c.process_timeout;
        auto result =
            report::create_and_generate(test::into(client, "r-1"), "dictée", "fr", std::nullopt, job, tmpl);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), *c.error);
            // An error that doesn't allow polling comes back at once, without a single read of the
            // report.
            EXPECT_EQ(service.count("getReport"), 0u);
        } else {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(*result, "Nouveau rapport");
        }
    }
}

// processReport answered: what the report shows (past "processing") is this run's outcome, also a text
// written again exactly as the old one.
TEST_F(Generation, PollOutcomes) {
    const Json old_text{{"status", "completed"}, {"content", "Ancien rapport"}};
    struct Case {
        std::string_view name;
        // What getReport shows after processReport, in turn; the last state stays. nullptr is a
        // reply without a report member, which means "not yet" and not a failure.
        std::vector<Json> states;
        std::optional<std::string> text;
        std::optional<std::string> error;
        // What is stored before the run; by default nothing but the id added below.
        Json before = Json::object();
    } cases[] = {
        {"processing with content keeps polling",
         {{{"status", "processing"}, {"content", "à moitié"}}, done("fini")},
         "fini",
         std::nullopt},
        {"content with a failed status is the report",
         {{{"status", "failed"}, {"content", "texte"}}},
         "texte",
         std::nullopt},
        {"content without status", {{{"content", "texte"}}}, "texte", std::nullopt},
        {"documents when the content is blank",
         {{{"status", "completed"}, {"content", "  "}, {"documents", {{{"content", "doc"}}}}}},
         "doc",
         std::nullopt},
        {"no report member, then the report",
         {nullptr, Json{{"status", "queued"}}, done("enfin")},
         "enfin",
         std::nullopt},
        {"completed without text",
         {{{"status", "completed"}}},
         std::nullopt,
         "Tavorin n'a rien rédigé à partir de cette dictée"},
        {"failed", {{{"status", "failed"}}}, std::nullopt, "génération échouée côté serveur"},
        {"error", {{{"status", "error"}}}, std::nullopt, "génération échouée côté serveur"},
        {"status of another case", {{{"status", "Completed"}}}, std::nullopt, std::string(kTooLong)},
        {"never a report", {nullptr}, std::nullopt, std::string(kTooLong)},
        {"the old text written again", {old_text}, "Ancien rapport", std::nullopt, old_text},
        {"processing, then the old text again",
         {{{"status", "processing"}}, old_text},
         "Ancien rapport",
         std::nullopt,
         old_text},
        {"the old text gone",
         {{{"status", "completed"}, {"content", ""}}},
         std::nullopt,
         "Tavorin n'a rien rédigé à partir de cette dictée",
         old_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json stored = c.before;
        // A report of its own for each case keeps what one case stored out of the next.
        stored["id"] = "r-" + std::string(c.name);
        store.put(stored);
        reports.after_process(c.states);
        // Cases that must run out get 300 ms. The 30 s of the others are never waited for, as the
        // 10 s check below makes sure.
        job.time_limit = c.error == kTooLong ? 300ms : 30s;
        auto start = std::chrono::steady_clock::now();
        auto result = report::generate(test::into(client, "r-" + std::string(c.name)), job, tmpl);
        if (c.text) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(*result, *c.text);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not held until the limit";
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), *c.error);
        }
    }
}

TEST_F(Generation, TimeLimitStopsPollingButAFailedPollEndsAtOnce) {
    // A single state that stays forever, so only the time limit can end this run.
    reports.after_process({{{"status", "processing"}}});
    job.time_limit = 500ms;
    auto start = std::chrono::steady_clock::now();
    auto limited = report::create_and_generate(test::into(client, "r-1"), "", "fr", std::nullopt, job, tmpl);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().text(), kTooLong);
    EXPECT_GE(elapsed, job.time_limit);
    EXPECT_GE(service.count("getReport"), 2u) << "polled again until the limit";

    // With an hour to go, only the failed poll can end the second run.
    job.time_limit = 1h;
    service.clear_requests();
    // The report is new, so nothing reads it before processReport and the stalled reply meets the
    // first poll. That poll gives up after 30 x 40 ms = 1.2 s, and its time-out is the result: the
    // count of 1 shows that it isn't tried again.
    service.script_once("getReport", FakeReply::stalled());
    auto stalled = report::create_and_generate(test::into(client, "r-2"), "", "fr", std::nullopt, job, tmpl);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().is<api::ApiError::Timeout>()) << stalled.error().text();
    EXPECT_EQ(service.count("getReport"), 1u);
}

// When processReport's answer is lost (a gateway error, no answer in time) the service may not have
// taken the request up yet, and a report written again still shows what the earlier run left (its
// text, its "completed" or "failed"): that must not come back as this run's outcome.
TEST_F(Generation, WhatAnEarlierRunLeftIsNotTheNewOutcome) {
    // Four things an earlier run can leave: a text, a failure with or without a text, and a
    // completed report without any.
    const Json old_text{{"status", "completed"}, {"content", "Ancien rapport"}};
    const Json old_failure_with_text{{"status", "failed"}, {"content", "Ancien rapport"}};
    const Json old_failure{{"status", "failed"}, {"content", ""}};
    const Json old_nothing{{"status", "completed"}, {"content", ""}};
    const std::string failed = "génération échouée côté serveur";
    struct Case {
        std::string_view name;
        Json before;
        // A state equal to before is ignored until something differs. With old_text stored,
        // old_text again proves nothing, but once "processing" has been seen the same text is
        // accepted. A changed status counts too: the old text now with "failed" is a failure of
        // this run. So does a text that has gone, which ends as nothing written.
        std::vector<Json> states;
        std::optional<std::string> text;
        // The cases that expect a text have this default as well, so the check for running out
        // must look at text first.
        std::string error = std::string(kTooLong);
    } cases[] = {
        {"old text until the limit", old_text, {old_text}, std::nullopt},
        {"old text, then the new one",
         old_text,
         {old_text, old_text, done("Nouveau rapport")},
         "Nouveau rapport"},
        {"the same text after processing is accepted",
         old_text,
         {old_text, {{"status", "processing"}}, old_text},
         "Ancien rapport"},
        {"a failure of this run beside the old text",
         old_text,
         {old_text, old_failure_with_text},
         std::nullopt,
         failed},
        {"an earlier failure beside the old text, then the new one",
         old_failure_with_text,
         {old_failure_with_text, done("Nouveau rapport")},
         "Nouveau rapport"},
        {"an earlier failure without text, then the new one",
         old_failure,
         {old_failure, old_failure, {{"status", "processing"}}, done("Nouveau rapport")},
         "Nouveau rapport"},
        {"an earlier failure without text until the limit", old_failure, {old_failure}, std::nullopt},
        {"an earlier run that wrote nothing, then the new one",
         old_nothing,
         {old_nothing, done("Nouveau rapport")},
         "Nouveau rapport"},
        {"the old text gone without a new one",
         old_text,
         {old_nothing},
         std::nullopt,
         "Tavorin n'a rien rédigé à partir de cette dictée"},
    };
    // A 524 leads to polling without proof that the run began. In PollOutcomes processReport
    // answered, and there the old text is accepted at once.
    reports.process_reply(FakeReply::json({{"message", "upstream"}}, 524));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run moves through the states and may change the stored report, so both are put back
        // before the second one.
        auto written_before = [&] {
            Json stored = c.before;
            stored["id"] = "r-old";
            store.put(stored);
            reports.after_process(c.states);
        };
        // Marks the report as written before, so that create_and_generate also has to tell the old
        // outcome from the new.
        job.report_exists = true;
        // Only the cases that must run out wait for the limit; the others end on their own.
        bool runs_out = !c.text && c.error == kTooLong;
        job.time_limit = runs_out ? std::chrono::milliseconds(300) : std::chrono::milliseconds(30000);
        written_before();
        auto rewritten = report::generate(test::into(client, "r-old"), job, tmpl);
        written_before();
        auto again =
            report::create_and_generate(test::into(client, "r-old"), "", "fr", std::nullopt, job, tmpl);
        // Both ways into a generation must reach the same outcome from the same start.
        for (const auto* result : {&rewritten, &again}) {
            if (c.text) {
                ASSERT_TRUE(*result) << result->error().text();
                EXPECT_EQ(**result, *c.text);
            } else {
                ASSERT_FALSE(*result);
                EXPECT_EQ(result->error().text(), c.error);
            }
        }
    }
}

// The old text only tells a stale report from the new one: a failed read of it still lets the report be
// written and returned.
TEST_F(Generation, AFailedReadOfTheOldTextStillGenerates) {
    store.put(Json{{"id", "r-old"}, {"status", "completed"}, {"content", "Ancien rapport"}});
    reports.after_process({done("Nouveau rapport")});
    // The scripted 503 meets the first getReport, the read of the old text before processReport.
    // The polls after it get the stored report again.
    service.script_once("getReport", FakeReply::empty(503));
    auto result = report::generate(test::into(client, "r-old"), job, tmpl);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, "Nouveau rapport");
    EXPECT_EQ(service.count("processReport"), 1u);
}

TEST_F(Generation, NewReportBodies) {
    job.notes = {api::Note{"n-1", "note", "t0"}};
    // false gives the template kind "custom"; the next test leaves it unset, which gives
    // "default".
    tmpl.is_default = false;
    reports.after_process({done("ok")});
    auto generated =
        report::create_and_generate(test::into(client, "r-1"), "  la dictée ", "fr", std::nullopt, job, tmpl);
    ASSERT_TRUE(generated) << generated.error().text();

    auto requests = service.requests();
    std::vector<std::string> operations;
    for (const auto& r : requests) {
        operations.push_back(r.operation);
    }
    // A new report has no earlier text to compare with, so the one getReport is the poll, and it
    // comes after processReport.
    EXPECT_EQ(operations, (std::vector<std::string>{"setReport", "processReport", "getReport"}));

    Json set = service.last("setReport").json();
    ASSERT_TRUE(set["createdAt"].is_string());
    std::string created = set["createdAt"];
    EXPECT_EQ(created.size(), 24u);
    ASSERT_EQ(set["attachments"].size(), 2u);
    EXPECT_EQ(set["attachments"][0]["id"], "n-1");
    Json note = set["attachments"][1];
    // The dictation becomes a note after those of the job, with its outer spaces kept.
    EXPECT_EQ(note["content"], "  la dictée ");
    EXPECT_EQ(note["type"], "note");
    EXPECT_EQ(note["createdAt"], created);
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(note["id"].get<std::string>().size(), 36u);
    // With the two generated members checked and taken out, the rest is compared as a whole, which
    // also shows that nothing else was sent.
    set.erase("createdAt");
    set.erase("attachments");
    EXPECT_EQ(set, Json({{"reportId", "r-1"},
                         {"title", "Agent desktop · Consultation"},
                         {"reportPrompts", {"Rédige"}}}));

    EXPECT_EQ(service.last("processReport").json(), Json({{"reportId", "r-1"},
                                                          {"reportPrompts", {"Rédige"}},
                                                          {"templateName", "Consultation"},
                                                          {"templateKey", "tpl-1"},
                                                          {"templateKind", "custom"}}));
    EXPECT_EQ(service.last("getReport").json(), Json({{"reportId", "r-1"}}));
}

TEST_F(Generation, NormalExamAndBlankTextAddNoNote) {
    reports.after_process({done("ok")});
    // Two separate reasons for no note: the first round has a blank text, the second a real text
    // but a normal exam.
    for (bool normal : {false, true}) {
        SCOPED_TRACE(normal);
        service.clear_requests();
        job.normal_exam = normal;
        tmpl.is_default.reset();
        auto generated = report::create_and_generate(test::into(client, "r-1"), normal ? "texte" : " \n",
                                                     "fr", std::nullopt, job, tmpl);
        ASSERT_TRUE(generated) << generated.error().text();
        EXPECT_FALSE(service.last("setReport").json().contains("attachments"));
        Json process = service.last("processReport").json();
        EXPECT_EQ(process["templateKind"], "default");
        // normalExam is left out when it doesn't apply, not sent as false.
        EXPECT_EQ(process.contains("normalExam"), normal);
        if (normal) {
            EXPECT_EQ(process["normalExam"], true);
        }
    }
}

TEST_F(Generation, ExistingReportGetsTheNoteThenThePrompt) {
    // The stored attachment has to survive: the merge reads it, adds the dictation as a note and
    // writes both back. The prompt follows in a write of its own.
    store.put({{"id", "r-1"}, {"attachments", {{{"id", "a-1"}, {"type", "file"}}}}});
    reports.after_process({done("ok")});
    job.report_exists = true;
    // Notes of the job go only into a new report; here the merged list must hold a-1 and the
    // dictation alone.
    job.notes = {api::Note{"ignored", "x", "t0"}};
    auto generated =
        report::create_and_generate(test::into(client, "r-1"), "suite", "fr", std::nullopt, job, tmpl);
    ASSERT_TRUE(generated) << generated.error().text();

    auto sets = service.requests_for("setReport");
    ASSERT_EQ(sets.size(), 2u);
    Json merged = sets[0].json();
    ASSERT_EQ(merged["attachments"].size(), 2u);
    EXPECT_EQ(merged["attachments"][0]["id"], "a-1");
    EXPECT_EQ(merged["attachments"][1]["content"], "suite");
    // Just reportId and attachments, so the merge can't overwrite another member of the report.
    EXPECT_EQ(merged.size(), 2u);
    EXPECT_EQ(sets[1].json(), Json({{"reportId", "r-1"}, {"reportPrompts", {"Rédige"}}}));
    EXPECT_EQ((*store.report("r-1"))["attachments"].size(), 2u);
}

TEST_F(Generation, AudioCarriesTheTranscriptInsteadOfANote) {
    reports.after_process({done("ok")});
    // The take was created at 10:00:05 and started at 10:00:00, 5000 ms earlier. The body must
    // keep the two apart: the first becomes createdAt, the second startedAt in transcriptionMeta.
    report::Recording audio{{"aud-1", "2026-01-01T10:00:05.000Z", "2026-01-01T10:00:00.000Z", 5000},
                            "users/u/audio/aud-1.wav"};
    auto generated =
        report::create_and_generate(test::into(client, "r-1"), "la dictée", "fr", audio, job, tmpl);
    ASSERT_TRUE(generated) << generated.error().text();
    // The transcript travels with the audio, so a note would hold the same text twice.
    EXPECT_FALSE(service.last("setReport").json().contains("attachments"));
    Json body = service.last("setReportAudio").json();
    ASSERT_TRUE(body["audio"]["transcriptionMeta"]["finishedAt"].is_string());
    body["audio"]["transcriptionMeta"].erase("finishedAt");
    EXPECT_EQ(body, Json({{"reportId", "r-1"},
                          {"audio",
                           {{"id", "aud-1"},
                            {"storagePath", "users/u/audio/aud-1.wav"},
                            {"mimetype", "audio/wav"},
                            {"language", "fr"},
                            {"createdAt", "2026-01-01T10:00:05.000Z"},
                            {"durationMs", 5000},
                            {"status", "processed"},
                            {"transcript", "la dictée"},
                            {"transcriptionMeta",
                             {{"provider", "elevenlabs"},
                              {"route", "desktop-agent"},
                              {"ok", true},
                              {"startedAt", "2026-01-01T10:00:00.000Z"}}}}}}));
}

// Each case refuses the request its kind of preparation depends on, and the 403 must come back
// before processReport is sent. The note merge needs its getReport to succeed, unlike the read of
// the old text in generate, whose failure is put up with.
TEST_F(Generation, AFailedPreparationStartsNoGeneration) {
    struct Case {
        std::string_view name, operation;
        bool exists, with_audio;
    } cases[] = {
        {"new report", "setReport", false, false},
        {"note merge", "getReport", true, false},
        {"audio", "setReportAudio", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing here makes the processReport count below belong to this case alone.
        service.clear_requests();
        service.script_once(std::string(c.operation), FakeReply::json({{"message", "refusé"}}, 403));
        job.report_exists = c.exists;
        std::optional<report::Recording> audio;
        if (c.with_audio) {
            audio = report::Recording{{"a", "t", "t", 1}, "p"};
        }
        auto result = report::create_and_generate(test::into(client, "r-1"), "texte", "fr", audio, job, tmpl);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status(), 403);
        EXPECT_EQ(service.count("processReport"), 0u);
    }
}
