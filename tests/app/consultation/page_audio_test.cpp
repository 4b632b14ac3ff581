// The page-audio panel's outcomes, its openings racing each other, the segment download's guards, and
// the take registry against the fake service's report store.
#include "app/consultation/page_audio.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "app/consultation/take_store.h"
#include "core/base/json.h"
#include "core/base/wav.h"
#include "core/service/report_ops.h"
#include "peers/fake_page_audios.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/report_writes.h"

using namespace tavorin;
using namespace std::chrono_literals;
using desktop::PageUrlStatus;
using json::Json;
using test::FakePageAudios;
using test::FakeReply;
using test::FakeReports;
using test::FakeService;

namespace {

// Expected both for a server error and for a reply whose data does not have the right shape, and
// in each of those cases together with a log line. A refused session has its own text in the table
// below and logs nothing.
constexpr std::string_view kUnreachable =
    "Tavorin est injoignable pour le moment. Réessayez dans un instant.";
// Expected when the reply is readable but holds nothing to play: no reports member, a reply that
// is an array, or reports without segments. These are normal answers, so the tests also check that
// nothing is logged for them.
constexpr std::string_view kNothing = "Aucun audio disponible pour cette page";

// The id and the address vary so that a test can tell segments apart. The time and the length are
// fixed, as no check in these tests reads them back.
Json audio(std::string_view id, const std::string& url) {
    return {{"audioId", id}, {"createdAt", "2026-12-16T09:00:00Z"}, {"durationMs", 1200}, {"url", url}};
}

// Pass an empty array for a report without segments: the panel has to tell that apart from a reply
// with no reports at all.
Json report(std::string_view id, Json audios) {
    return {{"reportId", id},
            {"title", "Dr"},
            {"createdAt", "2026-12-16T08:00:00Z"},
            {"audios", std::move(audios)}};
}

PageUrlStatus url(std::string address) {
    return {PageUrlStatus::Kind::Url, std::move(address)};
}

// Runs the page-audio code against a fake service over a real client. The service is declared
// before the two fakes built on it, so it is constructed first and destroyed last; keep that
// order. A test sets up what the service holds or scripts its next reply, calls the code, then
// checks the returned value, the captured log and the requests the service counted. Each test has
// its own service, so counts start at zero.
class PageAudioTest : public ::testing::Test {
  protected:
    // A take's owner as the tests' clients are made: by hand, no account.
    static WorkOwner owner_of(std::optional<std::string> consultation) {
        // A nullopt consultation makes a take that belongs to none; the registry then files it by
        // its page, if the page names a patient.
        return WorkOwner{.consultation = std::move(consultation)};
    }
    // Builds a new client for each call, so tests can use one from several threads without sharing
    // it.
    api::ApiClient client() {
        auto made = api::ApiClient::create(service.base_url(), service.transcription_url(),
                                           std::string(FakeService::token));
        // One second of the client's time limits lasts 20 ms here, so a limit of 30 s runs out
        // after 600 ms. Delays scripted on the service are real time and must be chosen against
        // the shortened limits.
        made.timing.second = 20ms;
        return made;
    }
    // Takes the path with a page address that is already known, which leaves the service's answer
    // as the one thing that varies.
    PageAudioPanel fetch(const std::string& page) {
        return page_audio::fetch_outcome(client(), [&] { return url(page); });
    }

    FakeService service;
    FakePageAudios audios{service};
    FakeReports reports{service};
};

TEST_F(PageAudioTest, PageAddressResultsBecomeMessagesBeforeAnyCall) {
    struct Case {
        PageUrlStatus status;
        std::string_view message;
        bool warns;
    };
    // Just the failed status carries a reason. The reason is meant for the log, while the panel
    // shows a French message without it, so the table holds the message and whether the log line
    // is due.
    const Case cases[] = {
        {{PageUrlStatus::Kind::NoUrl, {}},
         "Ouvrez le dossier du patient dans le navigateur, puis cliquez sur « Audio ».",
         false},
        {{PageUrlStatus::Kind::NotLinked, {}},
         "Extension Tavorin non connectée : vérifiez qu'elle est installée dans le navigateur.",
         false},
        {{PageUrlStatus::Kind::OldExtension, {}}, "Mettez à jour l'extension Tavorin du navigateur.", false},
        {{PageUrlStatus::Kind::Failed, "the browser extension did not answer in time"},
         "L'extension Tavorin n'a pas répondu. Réessayez.",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        test::LogCapture log;
        PageAudioPanel panel = page_audio::fetch_outcome(client(), [&] { return c.status; });
        EXPECT_EQ(panel.state, "message");
        EXPECT_EQ(panel.message, std::string(c.message));
        // Comparing with the flag checks both directions: the line must be there for the failed
        // status and must be missing for the other three.
        EXPECT_EQ(log.contains("page url: the browser extension did not answer in time"), c.warns);
    }
    // Counted once after the loop, over all four cases, because the service lives as long as the
    // test.
    EXPECT_EQ(service.count("findPageAudios"), 0u);
}

TEST_F(PageAudioTest, ServiceRepliesGiveTheirPanel) {
    const std::string seg = audios.segment_url("a.wav");
    struct Case {
        std::string name;
        FakeReply reply;
        std::string state;
        std::optional<std::string_view> message;
        std::size_t reports;
        bool warns;
    };
    // One playable segment is enough for the found state, and the reports without segments stay in
    // the panel: three go in and three come out. Data of the wrong shape, such as a null reports
    // member or a duration of -1, turns the whole reply into the unreachable message instead of
    // dropping the bad entry. A 401 has its own message and is not logged, while a 500 is.
    const Case cases[] = {
        {"only the second of three has segments",
         FakeReply::json({{"reports", Json::array({report("r1", Json::array()),
                                                   report("r2", Json::array({audio("a1", seg)})),
                                                   report("r3", Json::array())})}}),
         "found", std::nullopt, 3, false},
        {"no reports member", FakeReply::json({{"ok", true}}), "message", kNothing, 0, false},
        {"reply not an object", FakeReply::json(Json::array()), "message", kNothing, 0, false},
        {"reports without segments",
         FakeReply::json({{"reports", Json::array({report("r1", Json::array())})}}), "message", kNothing, 0,
         false},
        {"reports null", FakeReply::json({{"reports", nullptr}}), "message", kUnreachable, 0, true},
        {"reports a string", FakeReply::json({{"reports", "x"}}), "message", kUnreachable, 0, true},
        {"negative duration",
         FakeReply::json(
             {{"reports",
               Json::array({report(
                   "r1", Json::array({Json{
                             {"audioId", "a"}, {"createdAt", "t"}, {"durationMs", -1}, {"url", seg}}}))})}}),
         "message", kUnreachable, 0, true},
        {"segment without url",
         FakeReply::json(
             {{"reports",
               Json::array({report("r1", Json::array({Json{{"audioId", "a"}, {"createdAt", "t"}}}))})}}),
         "message", kUnreachable, 0, true},
        {"session refused", FakeReply::json({{"message", "no"}}, 401), "message",
         "Session expirée : reconnectez-vous (clic droit)", 0, false},
        {"server error", FakeReply::json({{"message", "boom"}}, 500), "message", kUnreachable, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.script_once("findPageAudios", c.reply);
        // A new capture for each case matters here, since cases that log come before one that must
        // not: the server's malformed replies are followed by the refused session.
        test::LogCapture log;
        PageAudioPanel panel = fetch("https://dossier.example/p/1");
        EXPECT_EQ(panel.state, c.state);
        // Compares optionals, so a found panel must have no message at all; an empty string would
        // fail.
        EXPECT_EQ(panel.message, c.message ? std::optional(std::string(*c.message)) : std::nullopt);
        EXPECT_EQ(panel.reports.size(), c.reports);
        EXPECT_EQ(log.contains("page audios: "), c.warns);
    }
    // Equality on the whole body means the page address is the one thing sent, and another member
    // in the request would fail the test.
    EXPECT_EQ(service.last("findPageAudios").json(), (Json{{"url", "https://dossier.example/p/1"}}));
}

// A fetch of an earlier opening (the previous patient's page) must never fill a later opening.
TEST_F(PageAudioTest, OnlyTheOpeningsOwnFetchFillsThePanel) {
    // The two pages get reports with different ids, r1 and r2, so the id in the panel at the end
    // tells which fetch filled it.
    const std::string seg1 = audios.add_segment("p1.wav", "patient one");
    const std::string seg2 = audios.add_segment("p2.wav", "patient two");
    audios.set_reports("https://dossier.example/p/1",
                       Json::array({report("r1", Json::array({audio("a1", seg1)}))}));
    audios.set_reports("https://dossier.example/p/2",
                       Json::array({report("r2", Json::array({audio("a2", seg2)}))}));
    // The first fetch is slow on the service; the scaled clock keeps it to a fraction of a second.
    service.script_once(
        "findPageAudios",
        FakeReply{
            200,
            json::compact(Json{{"reports", Json::array({report("r1", Json::array({audio("a1", seg1)}))})}}),
            "application/json", 300ms});

    struct Case {
        std::string name;
        bool second_ends_first;
    };
    for (const Case& c : {Case{"the earlier fetch ends while the reopened panel loads", false},
                          Case{"the earlier fetch ends after the reopened panel was filled", true}}) {
        SCOPED_TRACE(c.name);
        // The slow reply scripted before the loop was used up by the first case, so the second
        // case has to script its own.
        if (c.second_ends_first) {
            service.script_once(
                "findPageAudios",
                FakeReply{200,
                          json::compact(Json{
                              {"reports", Json::array({report("r1", Json::array({audio("a1", seg1)}))})}}),
                          "application/json", 300ms});
        }
        // The service's count carries over from the case before, so the wait below compares with
        // the number taken here, before the thread starts. Waiting for the count to move also
        // makes sure that the slow reply goes to the first page's request and not to the second
        // one's.
        std::size_t asked = service.count("findPageAudios");
        Locked<std::optional<PageAudioPanel>> slot;
        // The last member is the generation, the number of the opening. A fetch hands its own
        // number to publish, which refuses the outcome when the slot holds another one.
        slot.set(PageAudioPanel{"loading", std::nullopt, {}, 1});
        // Despite its name it is counted down after the second opening's panel has been published.
        // That forces the late arrival in the second case; in the first case nothing waits on it.
        std::latch second_started(1);
        std::thread first([&] {
            PageAudioPanel outcome = fetch("https://dossier.example/p/1");
            if (!c.second_ends_first) {
                // Closed and reopened on the next patient's page before the first answer came.
                EXPECT_FALSE(page_audio::publish(slot, 1, std::move(outcome)));
                return;
            }
            second_started.wait();
            EXPECT_FALSE(page_audio::publish(slot, 1, std::move(outcome)));
        });
        // Reopened once the first fetch is on its way to the service.
        while (service.count("findPageAudios") == asked) {
            std::this_thread::sleep_for(5ms);
        }
        // Closing empties the slot, and reopening puts in a loading panel with generation 2. The
        // first answer, held back for 300 ms, then arrives with generation 1 and no longer
        // matches.
        slot.set(std::nullopt);
        slot.set(PageAudioPanel{"loading", std::nullopt, {}, 2});
        // Joining here puts the refused publish before the second fetch, so the check sees the
        // panel still loading and not filled with the previous patient's report.
        if (!c.second_ends_first) {
            first.join();
            EXPECT_EQ(slot.get()->state, "loading");
        }
        EXPECT_TRUE(page_audio::publish(slot, 2, fetch("https://dossier.example/p/2")));
        second_started.count_down();
        // In the first case the thread is already joined, and joining it twice would throw. The
        // join also has to come before the ASSERT lines below: they return from the test, and
        // destroying a thread that is still joinable ends the program.
        if (first.joinable()) {
            first.join();
        }
        std::optional<PageAudioPanel> shown = slot.get();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->generation, 2u);
        ASSERT_EQ(shown->reports.size(), 1u);
        EXPECT_EQ(shown->reports[0].report_id, "r2");
    }
}

TEST_F(PageAudioTest, SegmentsComeOnlyFromListedAddressesWithoutTheToken) {
    // The length is given because the content has a zero byte after RIFF: built from the literal
    // alone, the string would stop at 4 bytes instead of 7. The download must return the bytes
    // after the zero too.
    const std::string ok = audios.add_segment("ok.wav", std::string("RIFF\0\x01\x02", 7));
    const std::string empty = audios.add_segment("empty.wav", "");
    const std::string expired = audios.add_segment("expired.wav", "denied", 403);
    // Four times the bound of 1024 bytes that the loop passes to download, so this is the one body
    // that exceeds it.
    const std::string big = audios.add_segment("big.wav", std::string(4096, 'x'));
    // It is listed in the panel below, so its refusal comes from the address itself and not from
    // being unknown.
    const std::string plain = "http://dossier.example/segments/ok.wav";
    PageAudioPanel panel{
        "found",
        std::nullopt,
        {PageAudioReport{"r1",
                         std::nullopt,
                         "t",
                         {PageAudio{"a", "t", std::nullopt, ok}, PageAudio{"b", "t", std::nullopt, empty},
                          PageAudio{"c", "t", std::nullopt, expired}, PageAudio{"d", "t", std::nullopt, big},
                          PageAudio{"e", "t", std::nullopt, plain}}}}};
    struct Case {
        std::string name;
        std::optional<PageAudioPanel> panel;
        std::string url;
        std::expected<std::string, std::string> result;
        bool warns;
    };
    // An address that the panel does not list and a panel that is closed give the same plain text
    // and log nothing. The other three failures carry the text of an ApiError and are logged. An
    // empty body with a success status is a valid result, not an error.
    const Case cases[] = {
        {"listed", panel, ok, std::string("RIFF\0\x01\x02", 7), false},
        {"empty 2xx body", panel, empty, std::string(), false},
        {"not listed", panel, audios.segment_url("other.wav"), std::unexpected("segment inconnu"), false},
        {"closed panel", std::nullopt, ok, std::unexpected("segment inconnu"), false},
        {"expired link", panel, expired,
         std::unexpected(api::ApiError{api::ApiError::Http{"download", 403, std::nullopt}}.text()), true},
        {"plain http to another host", panel, plain,
         std::unexpected(
             api::ApiError{api::ApiError::Network{"adresse de segment refusée (https requis)"}}.text()),
         true},
        {"body past the bound", panel, big,
         std::unexpected(api::ApiError{api::ApiError::Network{"réponse de plus de 1024 octets"}}.text()),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        EXPECT_EQ(page_audio::download(client(), c.panel, c.url, 1024), c.result);
        EXPECT_EQ(log.contains("page audio download: "), c.warns);
    }
    // Signed out with the panel still open.
    using Bytes = std::expected<std::string, std::string>;
    Bytes signed_out = std::unexpected(api::ApiError{api::ApiError::NotConfigured{}}.text());
    // The address is listed and was downloaded above, so the missing client is what makes this
    // call fail.
    EXPECT_EQ(page_audio::download(std::nullopt, panel, ok), signed_out);
    // The client used for the downloads holds the token, so its absence has to be checked on the
    // requests that arrived. Going through the received requests covers the failed downloads as
    // well as the good ones.
    for (const auto& request : service.requests()) {
        if (request.path.starts_with("/segments/")) {
            EXPECT_FALSE(request.has_header("Authorization")) << request.path;
        }
    }
    EXPECT_EQ(service.requests().size(), 4u);  // ok, empty, expired, big: nothing else went out
}

// Adds what a store needs besides the client: a turn, which hands out the lock for a report, and a
// link, which ties the report to its page. Here the turn comes from one real lock and the link
// goes to the fake service, so tests can hold the lock themselves or pass another turn.
class TakeTest : public PageAudioTest {
  protected:
    // The timing is shared by the whole program, so a test that shortens it would change the tests
    // after it. TearDown also runs when an ASSERT ended the test early.
    void TearDown() override { page_audio::timing.set({}); }
    // The recording is built from the text before the text is moved into the take; the other way
    // round it would be built from a moved-from string. No id is set, so a test that sends the
    // same take again sets one itself.
    page_audio::Take take(std::string text, bool with_audio = true) {
        page_audio::Take t;
        if (with_audio) {
            t.wav = "RIFF-" + text;
        }
        t.duration_ms = 1500;
        t.text = std::move(text);
        return t;
    }
    // The marker separates a report that is missing or has no content member from one whose
    // content is empty.
    std::string content(const std::string& id) {
        auto r = reports.report(id);
        return r && r->contains("content") ? (*r)["content"].get<std::string>() : std::string("<none>");
    }
    page_audio::TakeRegistry registry;
    // Declared before exam_page, whose initialiser reads it; members are initialised in the order
    // of their declaration.
    const std::string page = "https://dossier.example/p/7";
    // The lock the dictation flow holds while it writes a report.
    tasks::FifoLock report_lock;
    page_audio::ReportTurn turn = [this](const std::string&) { return report_lock.lock_for(10s); };
    // An exam's page: its address names its patient.
    const page_audio::TakePage exam_page{page, true};
    page_audio::PageLink link = [this](const std::string& report_id, const std::string& url) {
        return api::link_report_page(test::into(client(), report_id), url);
    };
};

TEST_F(TakeTest, TakesOnOnePageWithoutConsultationShareOneNewReport) {
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), take("Premier."), exam_page, turn, link));
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), take("Second."), exam_page, turn, link));
    std::optional<page_audio::TakeReport> entry = registry.entry(page);
    ASSERT_TRUE(entry);
    EXPECT_EQ(content(entry->report_id), "Premier.\nSecond.");
    EXPECT_EQ((*reports.report(entry->report_id))["title"], std::string(page_audio::kTakeReportTitle));
    EXPECT_EQ(reports.reports().size(), 1u);
    // The link is made for each take, even when the report is already linked to that page, so the
    // address appears twice. The recordings are kept apart in the same way: one upload a take,
    // each with its own transcript.
    EXPECT_EQ(reports.linked_pages(entry->report_id), (std::vector<std::string>{page, page}));
    EXPECT_EQ(reports.uploads().size(), 2u);
    Json audios = (*reports.report(entry->report_id))["audios"];
    ASSERT_EQ(audios.size(), 2u);
    EXPECT_EQ(audios[1]["transcript"], "Second.");
    EXPECT_EQ(audios[1]["durationMs"], 1500);
}

// An address that does not name a patient (a record system that keeps one address for all of them)
// keys nothing: each take gets a report of its own, every one still linked to the page.
TEST_F(TakeTest, APageThatNamesNoPatientGivesEachTakeAReportOfItsOwn) {
    const page_audio::TakePage record_system{page, false};
    ASSERT_TRUE(
        registry.store(owner_of(std::nullopt), client(), take("Patient A."), record_system, turn, link));
    ASSERT_TRUE(
        registry.store(owner_of(std::nullopt), client(), take("Patient B."), record_system, turn, link));
    // Both takes were stored, yet nothing is kept under the page's address. An entry here would
    // let the next patient's take continue this patient's report.
    EXPECT_FALSE(registry.entry(page));
    ASSERT_EQ(reports.reports().size(), 2u);
    // Accepts the two reports in either order and checks that neither holds the text of both
    // takes.
    for (const Json& stored : reports.reports()) {
        SCOPED_TRACE(stored.dump());
        const std::string content = stored["content"];
        EXPECT_TRUE(content == "Patient A." || content == "Patient B.") << "one take per report";
        EXPECT_EQ(reports.linked_pages(stored["id"].get<std::string>()), std::vector<std::string>{page});
    }
}

TEST_F(TakeTest, WhatIsStoredWithoutARecordingOrAPage) {
    reports.put({{"id", "c1"}, {"content", "Anamnèse.\n\n"}});
    struct Case {
        std::string name;
        bool audio;
        std::optional<std::string> consultation;
        std::optional<std::string> page;
        std::size_t writes, links, uploads;
    };
    // A take with nowhere to go still counts as a success, but sends nothing. Without a
    // consultation it needs both a recording and a page. With one, the text is written in any
    // case, the link needs a page and the upload needs a recording.
    const Case cases[] = {
        {"no recording, no consultation", false, std::nullopt, page, 0, 0, 0},
        {"no page, no consultation", true, std::nullopt, std::nullopt, 0, 0, 0},
        {"no recording, a consultation", false, "c1", page, 1, 1, 0},
        {"no page, a consultation", true, "c1", std::nullopt, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the earlier requests so that the counts below belong to this case alone. The
        // report's content is kept, which is why the last check sees both written takes.
        service.clear_requests();
        ASSERT_TRUE(registry.store(owner_of(c.consultation), client(), take("Examen.", c.audio),
                                   page_audio::TakePage{c.page, true}, turn, link));
        EXPECT_EQ(service.count("setReport"), c.writes);
        EXPECT_EQ(service.count("linkReportPage"), c.links);
        EXPECT_EQ(service.count("setReportAudio"), c.uploads);
    }
    // The first take dropped the report's trailing blank lines; the second appended to the first.
    EXPECT_EQ(content("c1"), "Anamnèse.\nExamen.\nExamen.");
}

TEST_F(TakeTest, EachTakeAppendsToTheReportAsTheServiceHoldsIt) {
    // Content made of spaces counts as empty, so the first take stands alone, with no blank line
    // before it.
    reports.put({{"id", "c2"}, {"content", "   "}});
    ASSERT_TRUE(registry.store(owner_of("c2"), client(), take("Un."), exam_page, turn, link));
    EXPECT_EQ(content("c2"), "Un.");
    // A report generated into the consultation between two takes.
    reports.put({{"id", "c2"}, {"content", "Rapport généré."}});
    ASSERT_TRUE(registry.store(owner_of("c2"), client(), take("Deux."), exam_page, turn, link));
    EXPECT_EQ(content("c2"), "Rapport généré.\nDeux.");

    // A write that failed keeps its take for the next one.
    service.script_once("setReport", FakeReply::json({{"message", "busy"}}, 503));
    EXPECT_FALSE(registry.store(owner_of("c2"), client(), take("Trois."), exam_page, turn, link));
    // The refused store returned an error, but the registry kept its text, so this write carries
    // both takes in the order they were spoken.
    ASSERT_TRUE(registry.store(owner_of("c2"), client(), take("Quatre."), exam_page, turn, link));
    EXPECT_EQ(content("c2"), "Rapport généré.\nDeux.\nTrois.\nQuatre.");

    // Gone from the service: nothing is written over it, and the take goes into a new report of its own.
    reports.put({{"id", "c2"}, {"deletedAt", "2026-12-16T10:00:00Z"}, {"content", "gardé"}});
    service.clear_requests();
    ASSERT_TRUE(registry.store(owner_of("c2"), client(), take("Cinq."), exam_page, turn, link));
    EXPECT_EQ(content("c2"), "gardé");
    // A consultation's entry is kept under "report:" and its id. It now names the new report,
    // while the consultation's own id stays in the key, so later takes still find it.
    std::optional<page_audio::TakeReport> moved = registry.entry("report:c2");
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->report_id, "c2");
    EXPECT_EQ(content(moved->report_id), "Cinq.");
}

TEST_F(TakeTest, AFailedReadWritesNothingAndTheNextTakeGoesOn) {
    struct Case {
        std::string name;
        FakeReply reply;
    };
    const Case cases[] = {
        {"no report member", FakeReply::json(Json::object())},
        {"report not an object", FakeReply::json({{"report", "c3"}})},
        {"service error", FakeReply::json({{"message", "busy"}}, 503)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The registry must not know the consultation yet, or the first store would not be a first
        // take. Sharing one across the cases would carry over the entry left by the case before.
        page_audio::TakeRegistry fresh;
        reports.put({{"id", "c3"}, {"content", "Rapport."}});
        service.clear_requests();
        // The first take of the consultation, then a later one: neither replaces the report's text.
        service.script_once("getReport", c.reply);
        EXPECT_FALSE(fresh.store(owner_of("c3"), client(), take("Un."), exam_page, turn, link));
        EXPECT_EQ(service.count("setReport"), 0u);
        EXPECT_EQ(content("c3"), "Rapport.");
        EXPECT_FALSE(fresh.entry("report:c3"));
        // Shows that the refused take is not carried over: the result is "Rapport.\nDeux." without
        // "Un.". This differs from a failed write, whose text goes out with the next take.
        ASSERT_TRUE(fresh.store(owner_of("c3"), client(), take("Deux."), exam_page, turn, link));
        service.script_once("getReport", c.reply);
        // The same failure with an entry already in the registry. The text written earlier must
        // survive, and again the refused take is left out of the next write.
        EXPECT_FALSE(fresh.store(owner_of("c3"), client(), take("Trois."), exam_page, turn, link));
        EXPECT_EQ(content("c3"), "Rapport.\nDeux.");
        ASSERT_TRUE(fresh.store(owner_of("c3"), client(), take("Quatre."), exam_page, turn, link));
        EXPECT_EQ(content("c3"), "Rapport.\nDeux.\nQuatre.");
    }
}

TEST_F(TakeTest, ABlankReportIsAnEmptyBaseAndADeletedOneStartsANewReport) {
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), take("Un."), exam_page, turn, link));
    // Keeps the id from before the deletion, since the page's entry will name another report
    // afterwards.
    const std::string first = registry.entry(page)->report_id;
    reports.put({{"id", first}, {"content", "  "}});
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), take("Deux."), exam_page, turn, link));
    EXPECT_EQ(content(first), "Deux.");

    // The take that meets a deleted report is stored at once in a new report of its own.
    reports.put({{"id", first}, {"content", "Deux."}, {"deletedAt", "2026-12-16T10:00:00Z"}});
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), take("Trois."), exam_page, turn, link));
    EXPECT_EQ(content(first), "Deux.") << "nothing written into the deleted report";
    std::optional<page_audio::TakeReport> entry = registry.entry(page);
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->report_id, first);
    EXPECT_EQ(content(entry->report_id), "Trois.");
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), take("Quatre."), exam_page, turn, link));
    EXPECT_EQ(content(entry->report_id), "Trois.\nQuatre.");

    // A consultation's deleted report: the same, the consultation's next takes continue the new report.
    reports.put({{"id", "c4"}, {"content", "Avant."}});
    ASSERT_TRUE(registry.store(owner_of("c4"), client(), take("Un."), exam_page, turn, link));
    reports.put({{"id", "c4"}, {"content", "Avant.\nUn."}, {"deletedAt", "2026-12-16T10:00:00Z"}});
    ASSERT_TRUE(registry.store(owner_of("c4"), client(), take("Deux."), exam_page, turn, link));
    EXPECT_EQ(content("c4"), "Avant.\nUn.") << "nothing written into the deleted report";
    std::optional<page_audio::TakeReport> moved = registry.entry("report:c4");
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->report_id, "c4");
    ASSERT_TRUE(registry.store(owner_of("c4"), client(), take("Trois."), exam_page, turn, link));
    EXPECT_EQ(content(moved->report_id), "Deux.\nTrois.");
}

TEST_F(TakeTest, ATakeReadsAndWritesTheReportOnlyUnderItsLock) {
    reports.put({{"id", "c5"}, {"content", "Ancien."}});
    // The registry is shared by both rounds: the first starts without an entry for the
    // consultation and the second finds the one left by the first. Both ways through store must
    // take the lock before they read.
    for (bool first_take : {true, false}) {
        SCOPED_TRACE(first_take ? "first take" : "later take");
        // The test takes the lock in the place of the dictation flow, before the thread starts, so
        // the take has to queue behind it.
        std::optional<tasks::FifoLock::Guard> flow_writes = report_lock.lock_for(1s);
        ASSERT_TRUE(flow_writes);
        service.clear_requests();
        std::expected<void, api::ApiError> stored;
        std::thread take_thread([&] {
            stored = registry.store(owner_of("c5"), client(), take("Prise."), exam_page, turn, link);
        });
        // A waiting count of 1 shows that the take has reached the lock. Without this wait, the
        // zero reads checked next could just mean that the thread had not started yet.
        EXPECT_TRUE(test::eventually([&] { return report_lock.waiting() == 1; }, 5s))
            << "the take waits for the report's lock";
        EXPECT_EQ(service.count("getReport"), 0u);
        // What the flow writes while it holds the lock (a normal exam generated into the consultation).
        const std::string generated = first_take ? "Généré." : "Réécrit.";
        reports.put({{"id", "c5"}, {"content", generated}});
        // Releasing the guard lets the take go on. The generated text was put in the report before
        // this, so finding it in front of "Prise." proves that the read came after the lock.
        flow_writes.reset();
        take_thread.join();
        ASSERT_TRUE(stored);
        EXPECT_EQ(content("c5"), generated + "\nPrise.");
    }

    // The lock's wait ran out: nothing read, nothing written.
    service.clear_requests();
    // Returns no guard at once, as a lock whose wait ran out does, so the refusal can be checked
    // without waiting 10 s.
    page_audio::ReportTurn busy = [](const std::string&) { return std::optional<tasks::FifoLock::Guard>{}; };
    auto refused = registry.store(owner_of("c5"), client(), take("Trop tard."), exam_page, busy, link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "le rapport est encore en cours de rédaction");
    EXPECT_EQ(service.count("getReport"), 0u);
    EXPECT_EQ(service.count("setReport"), 0u);
}

// A failed first write leaves no entry; the take sent again (from the ledger, by its id) goes in once,
// however often it is sent.
TEST_F(TakeTest, AFailedFirstWriteLeavesNoEntryAndTheTakeSentAgainGoesInOnce) {
    service.script_once("setReport", FakeReply::json({{"message", "busy"}}, 503));
    page_audio::Take kept = take("Gardé.");
    // The id is how the registry recognises a take it has already stored. The first of the three
    // stores fails, the second writes the text, and the third succeeds without adding it again.
    kept.id = "take-1";
    EXPECT_FALSE(registry.store(owner_of(std::nullopt), client(), kept, exam_page, turn, link));
    EXPECT_FALSE(registry.entry(page));
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), kept, exam_page, turn, link));
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), kept, exam_page, turn, link));
    EXPECT_EQ(content(registry.entry(page)->report_id), "Gardé.");
    ASSERT_TRUE(registry.store(owner_of(std::nullopt), client(), take("Repris."), exam_page, turn, link));
    EXPECT_EQ(content(registry.entry(page)->report_id), "Gardé.\nRepris.");
}

TEST_F(TakeTest, AStoreThatWaitsLongerThanItsTurnGivesUp) {
    // The numbers must keep their order: the second store waits 100 ms, the first one's reply
    // takes 500 ms, and the client's limit is 600 ms. A delay past 600 ms would fail the first
    // store by its own limit.
    page_audio::timing.set({.store_turn = 100ms});
    // Within the write's own limit (30 s at 20 ms a second), beyond the second store's turn.
    service.script_once("setReport", FakeReply{.body = "{}", .delay = 500ms});
    // A jthread joins when it is destroyed, so an ASSERT that returns early below does not leave
    // it running on the test's members.
    std::jthread held([&] {  // the race, not the store's own outcome, is checked
        (void)registry.store(owner_of(std::nullopt), client(), take("Premier."), exam_page, turn, link);
    });
    // Once the write has reached the service, the first store holds the turn; starting the second
    // sooner could let it go first.
    ASSERT_TRUE(test::eventually([&] { return service.count("setReport") == 1; }, 10s));
    auto second = registry.store(owner_of(std::nullopt), client(), take("Second."), exam_page, turn, link);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "enregistrement précédent trop long");
    // Waits for the first store to finish before the requests are looked through, so a late write
    // that included the second take would be found too.
    held.join();
    for (const auto& request : service.requests_for("setReport")) {
        EXPECT_EQ(request.body.find("Second."), std::string::npos) << "the second take reached the service";
    }
}

}  // namespace
