// The report list behind the history panel and the pop-up menus, the menus' rows, search and deletion,
// and consultations prepared from an appointment list, against the fake service.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>

#include "app/consultation/consultation.h"
#include "app/support/service_sync.h"
#include "core/base/tasks.h"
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
using Clock = std::chrono::system_clock;

namespace {

// Central European time without tzdata: UTC+1, UTC+2 in summer.
class LocalZone {
  public:
    // The C library keeps the zone it last read, so tzset must follow the change of TZ for local
    // times to use it.
    explicit LocalZone(const char* zone) { env_.emplace("TZ", zone), tzset(); }
    ~LocalZone() {
        // The variable must be put back before tzset reads it again. A plain member would be
        // destroyed only after the destructor's body, too late for that call, hence the optional.
        env_.reset();
        tzset();
    }

  private:
    std::optional<test::ScopedEnv> env_;
};
// In this POSIX form the offset counts westward, so -1 is one hour east of UTC. Summer time runs
// from the last Sunday of March to the last Sunday of October at 03:00; 10 March is therefore
// UTC+1.
constexpr const char* kZurich = "CET-1CEST,M3.5.0,M10.5.0/3";

Clock::time_point at(std::int64_t unix_seconds) {
    return Clock::time_point(std::chrono::seconds(unix_seconds));
}
// 2026-03-10 00:10 in Zurich, when UTC is still on 9 March (23:10).
constexpr std::int64_t kJustAfterMidnight = 1773097800;

// A higher n is a newer report, one minute apart within an hour: 59 is 1 March 00:59, 60 is 01:00,
// 310 is 05:10. Hours stop at 9, so 600 starts 2 March at 00:00.
Json service_report(int n, std::string status = "pending") {
    return {
        {"id", fmt::format("r{:03}", n)},
        {"title", fmt::format("Patient {}", n)},
        {"dailyIndex", n},
        {"createdAt", fmt::format("2026-03-{:02}T{:02}:{:02}:00.000Z", 1 + n / 600, (n / 60) % 10, n % 60)},
        {"status", status}};
}

// The title repeats the id and the daily number is 1, so a menu shows record "a" as "#1 a". The
// title is copied from the report's own id because the parameter has been moved from by then.
api::ReportRecord record(std::string id, std::string created_at, bool ready = false) {
    api::ReportRecord report;
    report.id = std::move(id);
    report.daily_index = 1;
    report.title = report.id;
    report.created_at = std::move(created_at);
    report.content_ready = ready;
    return report;
}

// Fixture for the calls that go through sync() to the fake service. Tests fill the fake's store or
// script its next replies, then compare the shared state, the requests received and the number of
// redraws.
class History : public test::ServiceSync {
  protected:
    void SetUp() override {
        ServiceSync::SetUp();
        // A loaded machine may take seconds to list 300 reports: only the test of the deadline sets a
        // short one.
        consultation::set_list_deadline(60s);
    }
    // The deadline is set through a free function and is not part of the fixture, so the long one
    // must not stay in force for the tests that follow.
    void TearDown() override {
        ServiceSync::TearDown();
        consultation::set_list_deadline(4000ms);
    }

    // The ids keep the order of the held list, so front() and back() tell which reports it starts
    // and ends with.
    std::vector<std::string> held_ids() {
        std::vector<std::string> ids;
        for (const auto& report : state.lock()->reports) {
            ids.push_back(report.id);
        }
        return ids;
    }
};

// The reports go in oldest first and must come out newest first. Of 310, the ten oldest, r001 to
// r010, fall outside the 300, which leaves r011 last.
TEST_F(History, TheHistoryHoldsTheThreeHundredNewest) {
    for (int n = 1; n <= 310; ++n) {
        reports.put(service_report(n));
    }
    ASSERT_TRUE(consultation::fetch_reports(sync(), consultation::ListFetch::History));
    auto ids = held_ids();
    ASSERT_EQ(ids.size(), 300u);
    EXPECT_EQ(ids.front(), "r310");
    EXPECT_EQ(ids.back(), "r011");
}

TEST_F(History, ALateAnswerIsAbandonedAndTheListKept) {
    consultation::Timing timing;
    timing.api.second = 100ms;  // the call's own 20 s limit lasts 2 s, beyond the deadline
    consultation::timing.set(timing);
    // The three times must keep this order: the deadline at 1 s, the reply at 1.5 s, the call's
    // own limit at 2 s. Otherwise something other than the deadline would end the wait.
    consultation::set_list_deadline(1000ms);
    state.lock()->reports = {record("cached", "2026-03-01T08:00:00Z")};
    reports.put(service_report(1));
    service.script_once("getReports", FakeReply{.body = R"({"reports":[]})", .delay = 1500ms});
    test::LogCapture log;
    auto started = std::chrono::steady_clock::now();
    // The result is true although no list came: it tells that the service was asked, not that it
    // answered.
    ASSERT_TRUE(consultation::fetch_reports(sync(), consultation::ListFetch::History));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms) << "the deadline ends the wait";
    EXPECT_TRUE(log.contains("[WARN] consultations Tavorin : pas de réponse en 1s")) << log.all();
    // One second of waiting and this pause make 1.8 s, past the reply at 1.5 s. Had the late empty
    // list been applied, the cached row would be gone.
    std::this_thread::sleep_for(800ms);  // past the reply
    EXPECT_EQ(held_ids(), std::vector<std::string>{"cached"});
}

TEST_F(History, AFailedFetchIsLoggedWithItsVariantsText) {
    struct Case {
        consultation::ListFetch kind;
        std::string_view warning;
    };
    // The history and the consultations menu share one text; the reports menu speaks of reports.
    const Case cases[] = {
        {consultation::ListFetch::History,
         "[WARN] consultations Tavorin non listées : getReports : HTTP 500"},
        {consultation::ListFetch::ReportsMenu, "[WARN] rapports Tavorin non listés : getReports : HTTP 500"},
        {consultation::ListFetch::ConsultationsMenu,
         "[WARN] consultations Tavorin non listées : getReports : HTTP 500"},
    };
    state.lock()->reports = {record("cached", "2026-03-01T08:00:00Z")};
    for (const Case& c : cases) {
        service.script_once("getReports", FakeReply::json({{"message", "panne"}}, 500));
        SCOPED_TRACE(std::string(c.warning));
        // A fresh capture for each case, since the first and third texts are the same and an
        // earlier line would satisfy the later check.
        test::LogCapture log;
        ASSERT_TRUE(consultation::fetch_reports(sync(), c.kind));
        EXPECT_TRUE(log.contains(c.warning)) << log.all();
        EXPECT_EQ(held_ids(), std::vector<std::string>{"cached"});
    }
}

// False is the answer when nobody is signed in: no request leaves and nothing is logged, so this
// is not treated as a failure.
TEST_F(History, SignedOutAsksNothing) {
    signed_in = false;
    test::LogCapture log;
    EXPECT_FALSE(consultation::fetch_reports(sync(), consultation::ListFetch::History));
    EXPECT_EQ(service.count("getReports"), 0u);
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

// A menu's 15 must not take the older rows away from an open panel: a click on one still finds it.
TEST_F(History, AMenuFetchKeepsTheOlderRowsOfTheHistory) {
    for (int n = 1; n <= 40; ++n) {
        reports.put(service_report(n));
    }
    ASSERT_TRUE(consultation::fetch_reports(sync(), consultation::ListFetch::History));
    ASSERT_EQ(held_ids().size(), 40u);

    // The same id with a new title shows that a row already held takes the service's newer copy.
    Json renamed = service_report(40);
    renamed["title"] = "Renommé";
    reports.put(renamed);
    // r35 went from the service meanwhile: within the menu's window, so it goes locally too.
    auto store = reports.reports();
    std::vector<Json> kept;
    for (const Json& r : store) {
        if (r["id"] != "r035") {
            kept.push_back(r);
        }
    }
    // The reply is written by hand, so r035 can be missing from it while the fake still stores it.
    service.script_once("getReports", FakeReply::json({{"reports", kept}}));
    ASSERT_TRUE(consultation::fetch_reports(sync(), consultation::ListFetch::ReportsMenu));
    auto ids = held_ids();
    // 40 rows less r035: the fetch for the menu neither drops the older rows nor doubles those it
    // brings again.
    EXPECT_EQ(ids.size(), 39u);
    EXPECT_EQ(std::ranges::count(ids, "r035"), 0);
    EXPECT_EQ(ids.back(), "r001") << "the oldest row of the panel is still there";
    EXPECT_EQ(state.lock()->reports.front().title, "Renommé");

    // A short answer is the whole list.
    service.script_once("getReports", FakeReply::json({{"reports", {service_report(7)}}}));
    ASSERT_TRUE(consultation::fetch_reports(sync(), consultation::ListFetch::ConsultationsMenu));
    // One report is fewer than a menu asks for, so nothing older can exist on the service and the
    // other 38 rows go.
    EXPECT_EQ(held_ids(), std::vector<std::string>{"r007"});
}

// Now is 00:10 on 10 March in Zurich. The day is compared after conversion to local time: the same
// day shows the time alone, the day before adds "hier", and other days, later ones included, show
// the date.
TEST(RelativeTime, LocalDaysDecide) {
    LocalZone zone(kZurich);
    struct Case {
        std::string_view created_at;
        std::string_view expected;
    };
    // The offset in the text counts: 07:15 at -05:00 is 12:15 UTC, shown as 13:15, and 23:30 at
    // -01:00 is already 01:30 on the 11th. A space in place of the T, or 30 February, gives an
    // empty text.
    const Case cases[] = {
        {"2026-03-10T00:05:00+01:00", "00:05"},
        {"2026-03-09T23:05:00Z", "00:05"},  // already the 10th in Zurich
        {"2026-03-09T22:50:00Z", "hier 23:50"},
        {"2026-03-09T16:40:00.123Z", "hier 17:40"},
        {"2026-03-07T07:15:00Z", "07.03 08:15"},
        {"2026-03-11T07:15:00Z", "11.03 08:15"},
        {"2026-03-10T07:15:00-05:00", "13:15"},
        {"2026-03-10T23:30:00-01:00", "11.03 01:30"},
        {"2026-03-10 07:15:00Z", ""},
        {"2026-02-30T07:15:00Z", ""},
        {"hier", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.created_at));
        EXPECT_EQ(consultation::relative_time(c.created_at, at(kJustAfterMidnight)), c.expected);
    }
}

// Zero and one take the singular, as French does. A date that cannot be read leaves its place
// empty between the two separators, and the written mark comes last.
TEST(MenuRowLabel, CountsAndTheWrittenMark) {
    LocalZone zone(kZurich);
    struct Case {
        std::string created_at;
        std::size_t count;
        bool written;
        std::string expected;
    };
    const Case cases[] = {
        {"2026-03-10T00:05:00+01:00", 0, false, "#1 A · 00:05 · 0 élément"},
        {"2026-03-10T00:05:00+01:00", 1, false, "#1 A · 00:05 · 1 élément"},
        {"2026-03-10T00:05:00+01:00", 2, true, "#1 A · 00:05 · 2 éléments · rapport"},
        {"??", 3, false, "#1 A ·  · 3 éléments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(
            consultation::menu_row_label("#1 A", c.created_at, c.count, c.written, at(kJustAfterMidnight)),
            c.expected);
    }
}

// Flattens a menu to one string per row, so that a whole menu compares at once and a failure
// prints it. A ticked, usable row reads "[x]id|label|on".
std::vector<std::string> texts(const shell::Menu& menu) {
    std::vector<std::string> rows;
    for (const auto& item : menu) {
        rows.push_back(item.kind == shell::MenuItem::Kind::Separator
                           ? "---"
                           : fmt::format("{}{}|{}|{}", item.checked ? "[x]" : "", item.id, item.label,
                                         item.enabled ? "on" : "off"));
    }
    return rows;
}

TEST(ReportsMenu, OffersTheWrittenReports) {
    LocalZone zone(kZurich);
    ConsultationState state;
    // The heading is a disabled row that is there even without reports; a second disabled row then
    // says that there are none.
    EXPECT_EQ(texts(consultation::show_reports_menu_now(state, at(kJustAfterMidnight))),
              (std::vector<std::string>{"report-title|Insérer le rapport de…|off",
                                        "report-none|Aucun rapport rédigé récemment|off"}));

    // Record b is not marked ready by the service, but its local consultation is completed, and
    // that is enough to offer it. Record c has an unreadable date: it stays in the menu, without
    // the time and its separator.
    state.reports = {record("a", "2026-03-09T23:05:00Z", true), record("b", "2026-03-09T22:00:00Z"),
                     record("c", "bad", true)};
    Consultation local = Consultation::create("b", "2026-03-09T22:00:00Z");
    local.completed = true;  // a report was just written into it
    state.consultations = {local};
    EXPECT_EQ(texts(consultation::show_reports_menu_now(state, at(kJustAfterMidnight))),
              (std::vector<std::string>{"report-title|Insérer le rapport de…|off", "report:a|#1 a · 00:05|on",
                                        "report:b|#1 b · hier 23:00|on", "report:c|#1 c|on"}));
}

// With no consultation open there is nothing to show in Tavorin or to leave, so these two rows are
// disabled.
TEST(ConsultationsMenu, EmptyGivesTheActionsAlone) {
    ConsultationState state;
    EXPECT_EQ(texts(consultation::show_consultations_menu_now(state, at(kJustAfterMidnight))),
              (std::vector<std::string>{"---", "consultation-new|Nouvelle consultation|on",
                                        "consultation-open|Ouvrir dans Tavorin|off",
                                        "consultation-leave|Quitter la consultation|off"}));
}

TEST(ConsultationsMenu, ServiceAndLocalRowsOnceNewestFirst) {
    LocalZone zone(kZurich);
    ConsultationState state;
    // This report exists on both sides with different values, to show which side wins. The title
    // and date come from the service, the count from the local notes: 1, not 2.
    api::ReportRecord both = record("both", "2026-03-09T22:00:00Z");
    both.notes = {api::Note{"s1", "du service", "x"}, api::Note{"s2", "du service", "x"}};
    state.reports = {both, record("written", "2026-03-09T21:00:00Z", true)};
    Consultation local = Consultation::create("both", "2026-03-01T00:00:00Z");
    local.title = "titre local";
    local.notes = {api::Note{"n1", "une", "x"}};
    // Known locally alone and without a title, so it gets the label of a new report. Created at
    // 23:05 UTC, it is the newest and comes first.
    Consultation fresh = Consultation::create("fresh", "2026-03-09T23:05:00Z");
    state.consultations = {local, fresh};
    // The tick goes to the open consultation. Its service date places it second; its local date, 1
    // March, would have put it last.
    state.open = "both";
    EXPECT_EQ(texts(consultation::show_consultations_menu_now(state, at(kJustAfterMidnight))),
              (std::vector<std::string>{
                  "consultation:fresh|Nouveau rapport · 00:05 · 0 élément|on",
                  "[x]consultation:both|#1 both · hier 23:00 · 1 élément|on",
                  "consultation:written|#1 written · hier 22:00 · 0 élément · rapport|on", "---",
                  "consultation-new|Nouvelle consultation|on", "consultation-open|Ouvrir dans Tavorin|on",
                  "consultation-leave|Quitter la consultation|on"}));
}

TEST(ConsultationsMenu, KeepsTheFifteenNewest) {
    ConsultationState state;
    // The list is filled oldest first, so the menu must sort before it cuts.
    for (int n = 0; n < 17; ++n) {
        state.reports.push_back(record(fmt::format("r{:02}", n), fmt::format("2026-03-09T10:{:02}:00Z", n)));
    }
    state.open = "r00";  // older than the fifteen shown
    shell::Menu menu = consultation::show_consultations_menu_now(state, at(kJustAfterMidnight));
    // Fifteen rows, a separator and three actions. From r16 down, the fifteenth row, index 14, is
    // r02.
    ASSERT_EQ(menu.size(), 19u);
    EXPECT_EQ(menu.front().id, "consultation:r16");
    EXPECT_EQ(menu[14].id, "consultation:r02");
    // The open consultation, r00, was cut, so no row is ticked. The last two actions stay usable
    // all the same: they depend on what is open, not on what is shown.
    EXPECT_TRUE(std::ranges::none_of(menu, &shell::MenuItem::checked));
    EXPECT_TRUE(menu[17].enabled);
    EXPECT_TRUE(menu[18].enabled);
}

TEST_F(History, SearchSendsTheTrimmedText) {
    Json one = service_report(1);
    one["content"] = "fracture du radius";
    reports.put(one);
    reports.put(service_report(2));
    // White space at both ends, the line break included, is removed before the text is sent.
    auto found = consultation::search_reports(sync(), "  radius \n");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, std::vector<std::string>{"r001"});
    EXPECT_EQ(service.last("searchReports").body, R"({"query":"radius"})");

    // Blank text is still sent, as an empty query, and is not an error.
    ASSERT_TRUE(consultation::search_reports(sync(), "   "));
    EXPECT_EQ(service.last("searchReports").body, R"({"query":""})");

    signed_in = false;
    EXPECT_EQ(consultation::search_reports(sync(), "radius").error(), "API Tavorin non configurée");
}

TEST_F(History, DeletesOneAtATimeAndPrunesTheLists) {
    for (int n = 1; n <= 3; ++n) {
        reports.put(service_report(n));
    }
    {
        // The block ends the lock before delete_reports changes the same state.
        auto locked = state.lock();
        locked->reports = {record("r001", "c"), record("r002", "b"), record("r003", "a")};
        locked->consultations = {Consultation::create("r003", "a"), Consultation::create("r002", "b")};
        locked->open = "r003";
        locked->dossier_folded = true;
    }
    // Scripted replies are used in order: r001 is accepted, r002 refused with 409, and r003 gets
    // the fake's own answer. A refusal must not stop the ids after it.
    service.script_once("deleteReport", FakeReply::json({}));
    service.script_once("deleteReport", FakeReply::json({{"message", "verrouillé"}}, 409));
    test::LogCapture log;
    auto deleted = consultation::delete_reports(sync(), {"r001", "r002", "r003"});
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(*deleted, 2u);
    EXPECT_EQ(service.count("deleteReport"), 3u);
    // The refused report stays in the reports and in the local consultations, so what is shown
    // still matches the service.
    EXPECT_EQ(held_ids(), std::vector<std::string>{"r002"});
    {
        auto locked = state.lock();
        ASSERT_EQ(locked->consultations.size(), 1u);
        EXPECT_EQ(locked->consultations.front().id, "r002");
        // r003 was the open consultation: its deletion closes it and resets the fold of its
        // dossier.
        EXPECT_FALSE(locked->open);
        EXPECT_FALSE(locked->dossier_folded);
    }
    EXPECT_EQ(std::ranges::count_if(
                  log.lines(), [](const std::string& l) { return l.find("rapport non supprimé") != l.npos; }),
              1);
    EXPECT_TRUE(log.contains("consultation ouverte supprimée")) << log.all();
    // One redraw for the whole batch, not one per report.
    EXPECT_EQ(refreshes, 1);
}

TEST_F(History, AnEmptyDeletionAsksNothingAndStillRedraws) {
    auto deleted = consultation::delete_reports(sync(), {});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 0u);
    EXPECT_EQ(service.count("deleteReport"), 0u);
    EXPECT_EQ(refreshes, 1);

    signed_in = false;
    EXPECT_EQ(consultation::delete_reports(sync(), {"r1"}).error(), "API Tavorin non configurée");
    // The signed-out call fails before the redraw, so the count stays where the empty deletion
    // left it.
    EXPECT_EQ(refreshes, 1);
}

TEST_F(History, TheAgendaFileIsReadBoundedWithItsType) {
    test::TempHome home;
    auto write = [&](const std::string& name, std::size_t size) {
        std::filesystem::path path = home.path() / name;
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the path is returned.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    };
    struct Case {
        std::string name;
        std::size_t size;
        std::string mime_type;
    };
    // The type comes from the name, whatever its case. Unlike a file of a batch, an unknown
    // extension is not refused but sent as plain bytes, and an empty file is accepted.
    const Case cases[] = {{"agenda.pdf", 3, "application/pdf"},
                          {"agenda.HEIF", 3, "image/heic"},
                          {"agenda", 0, "application/octet-stream"},
                          {"agenda.txt", 3, "application/octet-stream"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = consultation::read_agenda_file(write(c.name, c.size), 10);
        // Two levels: the outer one holds the error text, the inner one tells whether a file was
        // chosen at all.
        ASSERT_TRUE(image && *image) << (image ? "" : image.error());
        EXPECT_EQ((*image)->mime_type, c.mime_type);
        EXPECT_EQ((*image)->bytes.size(), c.size);
    }
    // Eleven bytes against a limit of ten.
    EXPECT_EQ(consultation::read_agenda_file(write("big.png", 11), 10).error(), consultation::kAgendaTooBig);
    // Its size read as 0, it reads longer: the agenda's own text, as for a file too big from the start.
    EXPECT_EQ(consultation::read_agenda_file("/proc/self/status", 100).error(), consultation::kAgendaTooBig);
    // A read error is the system's text alone.
    EXPECT_EQ(consultation::read_agenda_file(home.path() / "disparu.png", 10).error(),
              "No such file or directory");
    // No path means that nothing was chosen: a success without an image, not an error.
    EXPECT_FALSE(consultation::read_agenda_file(std::nullopt).value());
    EXPECT_EQ(consultation::pick_agenda_image(shell::AppHandle{}, "capture").error(),
              consultation::kCaptureRefused);
}

TEST_F(History, TheAgendaGoesWithTheLocalDate) {
    LocalZone zone(kZurich);
    reports.set_agenda(Json::array({{{"patientName", "A"}, {"date", "2026-03-10"}, {"time", "10:00"}}}));
    auto appointments = consultation::read_agenda(
        sync(), consultation::AgendaImage{"\x01\x02\x03", "image/png"}, at(kJustAfterMidnight));
    ASSERT_TRUE(appointments) << appointments.error();
    EXPECT_EQ((*appointments)[0]["patientName"], "A");
    // The bytes 1, 2, 3 are AQID in base64. The reference date is the local one, 10 March, while
    // UTC is still on the 9th.
    EXPECT_EQ(service.last("parseAgendaScreenshot").body,
              R"({"imageBase64":"AQID","mimeType":"image/png","referenceDate":"2026-03-10"})");

    // An answer without the list of appointments gives a null value, not an error.
    service.script_once("parseAgendaScreenshot", FakeReply::json({{"other", 1}}));
    EXPECT_TRUE(consultation::read_agenda(sync(), consultation::AgendaImage{"", "image/png"}, Clock::now())
                    .value()
                    .is_null());

    // Nothing chosen: no settings, no call, even signed out.
    signed_in = false;
    // Clears the earlier calls, so the count of zero below speaks of the next call alone.
    service.clear_requests();
    EXPECT_TRUE(consultation::read_agenda(sync(), std::nullopt, Clock::now()).value().is_null());
    EXPECT_EQ(service.requests().size(), 0u);
    EXPECT_EQ(
        consultation::read_agenda(sync(), consultation::AgendaImage{"x", "image/png"}, Clock::now()).error(),
        "API Tavorin non configurée");
}

TEST_F(History, PreparedConsultationsOneReportEach) {
    // The name is trimmed for the title. A note of spaces counts as no note, but a real one is
    // sent with its spaces as typed.
    std::vector<Prepared> appointments = {{"  DUPONT Marie ", "2026-03-10T08:00:00Z", "  à jeun  "},
                                          {"MARTIN Paul", "2026-03-10T09:00:00Z", "   "},
                                          {"BERNARD Luc", "2026-03-10T10:00:00Z", std::nullopt}};
    auto created = consultation::create_prepared(sync(), appointments);
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, 3u);
    auto sent = service.requests_for("setReport");
    ASSERT_EQ(sent.size(), 3u);
    Json first = sent[0].json();
    EXPECT_EQ(first["title"], "DUPONT Marie");
    EXPECT_EQ(first["createdAt"], "2026-03-10T08:00:00Z");
    ASSERT_EQ(first["attachments"].size(), 1u);
    EXPECT_EQ(first["attachments"][0]["content"], "  à jeun  ");
    EXPECT_FALSE(sent[1].json().contains("attachments"));
    EXPECT_FALSE(sent[2].json().contains("attachments"));
    // Each prepared consultation needs an id of its own, or a later one would overwrite an earlier
    // one on the service.
    EXPECT_NE(first["reportId"], sent[1].json()["reportId"]);
    // The list is read back once, after the last report is sent, and the screen is redrawn once.
    EXPECT_EQ(service.count("getReports"), 1u);
    EXPECT_EQ(held_ids().size(), 3u);
    EXPECT_EQ(refreshes, 1);
}

// A retry after a partial failure must see what was made: the history is reloaded and the text counts.
TEST_F(History, APartlyFailedPreparationReloadsAndCounts) {
    std::vector<Prepared> appointments = {{"A", "2026-03-10T08:00:00Z", std::nullopt},
                                          {"B", "2026-03-10T09:00:00Z", std::nullopt},
                                          {"C", "2026-03-10T10:00:00Z", std::nullopt}};
    // The first report is accepted and the second refused, which ends the run. The error gives the
    // number made and the total, then the service's own reason.
    service.script_once("setReport", FakeReply::json({{"ok", true}}));
    service.script_once("setReport", FakeReply::json({{"message", "quota"}}, 429));
    auto created = consultation::create_prepared(sync(), appointments);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "1 consultation préparée sur 3 ; setReport : HTTP 429 — quota");
    EXPECT_EQ(service.count("setReport"), 2u) << "the third is never sent";
    EXPECT_EQ(service.count("getReports"), 1u);
    EXPECT_EQ(refreshes, 1);

    // Nothing to prepare succeeds with 0, but signed out even an empty list gives the error.
    EXPECT_EQ(consultation::create_prepared(sync(), {}).value(), 0u);
    signed_in = false;
    EXPECT_EQ(consultation::create_prepared(sync(), {}).error(), "API Tavorin non configurée");
}

}  // namespace
