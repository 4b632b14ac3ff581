// Radiology exams in a real shell App on Xvfb, with the fake extension linked through the real host and
// bridge, and the fake service: the extension's exam changes and their waiter, the resumption of the
// exam's consultation, the preparation, the takes and reports linked to their page, the exam shortcut,
// and the faults that would put a dictation into the record of a patient who is no longer on screen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/consultation/page_audio.h"
#include "app/consultation/take_store.h"
#include "app/dictation/flow.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/ledger/ledger.h"
#include "app/live/live.h"
#include "app/login_update/login.h"
#include "app/main/shortcuts.h"
#include "app/owner/gate.h"
#include "app/support/agent_harness.h"
#include "app/support/browser_link.h"
#include "app/support/dictating_agent.h"
#include "app/support/library_leaks.h"
#include "core/base/tasks.h"
#include "core/storage/config.h"
#include "core/storage/state_file.h"
#include "desktop/support/test_app.h"
#include "peers/fake_browser.h"
#include "peers/fake_exams.h"
#include "peers/fake_extension.h"
#include "peers/fake_generation.h"
#include "peers/fake_realtime_token.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "peers/fake_transcription.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "web-bridge/server.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using test::FakeExams;
using test::FakeReply;

namespace {

// What a take belongs to: its consultation (or none) and the page it was dictated into.
constexpr auto kWait = 20s;

// Templates built here differ only in id and name, the two fields the tests compare. The prompt is
// the same text for all of them, so a check must never rely on it to tell two templates apart.
ReportTemplate report_template(std::string id, std::string name) {
    ReportTemplate t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.prompt = "Rédige le rapport";
    return t;
}

// Builds the exam as the page reports it for a preparation, always with modality "MR". A null
// `indication` leaves the key out altogether instead of sending a null, which is how a page
// without a request document is played.
Json page_exam(std::string key, std::string exam, Json indication = nullptr) {
    Json context = {{"examKey", std::move(key)}, {"exam", std::move(exam)}, {"modality", "MR"}};
    if (!indication.is_null()) {
        context["indication"] = std::move(indication);
    }
    return context;
}

// Fixture of one app per test, tied to the fake service on one side and to the fake extension on
// the other. Tests change what is shown through `announce` and `show_page`, then wait on the app's
// own state, its log or the requests received. The exam recorded as shown, the page in front and
// the open consultation are three separate things here, and a test has to set the ones it depends
// on.
class ExamFlow : public ::testing::Test {
  protected:
    // The order matters: timings, sign-in and the stored mode are in place before the app starts,
    // the template list is set before any event can arrive, and the extension is linked last. An
    // event is ignored for an account without `exam_features`, so linking before line
    // `agent().templates.set` would let a change be lost.
    void SetUp() override {
        // The waiter looks at the agent's phase every 50 ms instead of at its normal pace, so the
        // pauses in the tests can be counted in steps: a pump of 500 ms covers ten of them.
        exam::timing.set({.busy_step = 50ms, .api = {.second = 100ms}});
        consultation::Timing timing;
        timing.notice = 3s;  // long enough for the test to read them
        timing.result_card = 3s;
        timing.api.second = 100ms;
        consultation::timing.set(timing);
        test::sign_in_to(service);
        // The stored mode and the mode held in memory are both "t-2". Code under test reads the
        // stored one too, so a test that changes only one of them creates a difference that shows
        // in its result.
        state_file::set("mode", "t-2");

        harness = std::make_unique<test::AgentHarness>();
        ASSERT_TRUE(harness->started());
        handle = harness->handle();
        TemplateList list;
        list.templates = {report_template("t-1", "IRM standard"), report_template("t-2", "Scanner")};
        list.exam_features = true;
        agent().templates.set(list);
        agent().mode.set(Mode::from_template(list.templates[1]));

        // The process's one bridge, started by the first test; each test's app takes its events.
        ASSERT_TRUE(bridge::server::start());
        // The bridge belongs to the process and outlives this test's app. The handler keeps its
        // own copy of the handle, and `TearDown` replaces it with an empty one before the app
        // goes, so that a late event does not reach an app that is being destroyed.
        bridge::server::bridge()->set_event_handler(
            [h = handle](Json message) { exam::on_extension_event(h, message); });
        ASSERT_TRUE(test::start_linked_host(browser));
        ASSERT_TRUE(test::open_extension(harness->app(), *browser, extension));
    }

    // Undoes the set-up from the outside in: the link closes while the app still exists, the
    // bridge loses its handler, the app goes, then the background tasks run out. The default
    // timings come back only after that drain, because a task still running would otherwise pick
    // up the long ones. `harness` may be null when the set-up failed early, hence the checks.
    void TearDown() override {
        test::close_link(harness ? &harness->app() : nullptr, browser, extension);
        if (harness) {
            bridge::server::bridge()->set_event_handler({});
        }
        harness.reset();
        EXPECT_TRUE(tasks::drain(kWait));
        exam::timing.set({});
        consultation::timing.set({});
    }

    Agent& agent() { return handle.state<Agent>(); }
    // Runs the app's loop while it polls `done`, so work posted to the UI thread goes on during
    // the wait. Returns false once `limit` has passed; the result has to be checked, because
    // running out of time raises no failure by itself.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
        return harness->run_until(done, limit);
    }
    // Lets the app run for a fixed time. It serves checks that something does not happen, which no
    // condition can signal, so its length has to exceed the delay of whatever might still arrive.
    void pump(std::chrono::milliseconds time) {
        (void)until([] { return false; }, time);  // only the wait counts
    }

    // Sets the event name on its own copy of the fields and sends it over the link. It returns
    // once the event is sent, not once the app has handled it: callers wait for the generation or
    // a log line. A failed assertion here only leaves this helper, and the calling test goes on.
    void announce(Json fields) {
        fields["event"] = "examChanged";
        ASSERT_TRUE(extension->send_event(fields));
    }
    // A change with a key, a title and a page address, but no patient and no modality. Tests that
    // check a consultation's title or a missing page address write their fields out instead.
    static Json change(std::string key, std::string exam, std::string url) {
        return {{"examKey", std::move(key)}, {"exam", std::move(exam)}, {"pageUrl", std::move(url)}};
    }

    std::optional<std::string> open_id() { return consultation::current_id(handle); }
    // Exam `key` shown at `url` as an accepted change shows it, before any waiter has looked.
    void shown_unfollowed(const std::string& key, const std::string& url) {
        {
            // The exam is written under its lock, and the generation rises only after the lock is
            // released. Whoever notices the new generation therefore finds the new exam already in
            // place; the other order would let a reader pair the new number with the old exam.
            OpenExam& open = handle.state<OpenExam>();
            std::lock_guard lock(open.mutex);
            open.exam = AnnouncedExam{key, "Examen " + key, "MR", "Patient " + key, std::nullopt, url};
        }
        handle.state<ExamEvents>().generation.fetch_add(1);
    }
    // Returns a copy taken under the lock, so the caller can read it while background work changes
    // the store. Two calls in a row may see different states, and dereferencing the result needs a
    // check that the key is there.
    std::optional<ExamEntry> entry(const std::string& key) {
        tavorin::Exams& store = handle.state<tavorin::Exams>();
        std::lock_guard lock(store.mutex);
        auto found = store.entries.find(key);
        return found == store.entries.end() ? std::nullopt : std::optional<ExamEntry>(found->second);
    }
    // Plants what the app remembers of an exam, as if it had been met earlier in this run. The
    // fields are, in order, the consultation's id, the exam's title, its modality and its
    // template.
    void put_entry(const std::string& key, ExamEntry value) {
        tavorin::Exams& store = handle.state<tavorin::Exams>();
        std::lock_guard lock(store.mutex);
        store.entries[key] = std::move(value);
    }
    // A previous patient's exam whose consultation is open.
    std::string previous_patient() {
        // The exam is always "exa:1". A test that then announces "exa:1" announces the same exam
        // again, and any other key stands for the next patient. The consultation just started is
        // the open one on return.
        std::string id = consultation::start(handle, "Patient précédent");
        put_entry("exa:1", {id, "Radio thorax", std::nullopt, std::nullopt});
        return id;
    }
    // Gathers the cards of all consultations held, not just the open one. A text found here says
    // that a card exists, not that it is in the right patient's record; checks on the owner go
    // through `exam_cards` or `consultation_id`.
    std::vector<std::string> card_texts() {
        std::vector<std::string> texts;
        for (const DossierCard& card : agent().consultation.get().cards) {
            texts.push_back(card.text);
        }
        return texts;
    }
    bool has_card(std::string_view text) { return std::ranges::count(card_texts(), std::string(text)) > 0; }
    // The exam cards (those with the normal-exam button) of a consultation.
    std::vector<DossierCard> exam_cards(const std::string& consultation_id) {
        // A card counts only when it carries an action, so loading cards and plain information
        // cards of the same consultation are left out. An empty result thus means that no exam
        // card was offered, even if the consultation has other cards.
        std::vector<DossierCard> found;
        for (const DossierCard& card : agent().consultation.get().cards) {
            if (card.consultation_id == consultation_id && card.action) {
                found.push_back(card);
            }
        }
        return found;
    }
    bool loading_card() {
        return std::ranges::any_of(agent().consultation.get().cards, &DossierCard::loading);
    }
    // Gives the text of a notice and an empty string in any other phase. A failure card with the
    // same words does not pass for a notice, and comparing with an empty string checks that none
    // is shown.
    std::string notice() {
        AgentPhase phase = agent().phase.get();
        return phase.kind == AgentPhase::Kind::Notice ? phase.text : "";
    }
    // Rows of a table share one app, so they begin from here: nothing open and the agent idle.
    // Remembered exams stay, and so do `retry` and the held failures, which a test clears itself
    // when its next row would be disturbed by them.
    void reset_widget() {
        if (open_id()) {
            consultation::leave(handle);
        }
        agent().phase.set(AgentPhase::idle());
    }
    // Counts the lines that contain the needle, not its occurrences: a line holding it twice adds
    // 1, since the comparison is a bool added to the number.
    std::size_t count(const test::LogCapture& log, std::string_view needle) {
        std::size_t n = 0;
        for (const std::string& line : log.lines()) {
            n += line.find(needle) != std::string::npos;
        }
        return n;
    }

    // The page in front shows `url`; the extension answers for it.
    void show_page(const std::string& url) {
        // Changes the address only and keeps the rest of the page, including an exam set on it
        // earlier. This alone announces nothing: the app learns the address when it asks the
        // extension.
        test::Page page = extension->page();
        page.url = url;
        extension->set_page(page);
    }
    // What a take dictated now belongs to, as its start and its stop fix it, read off the UI thread.
    std::optional<WorkOwner> owner_now() {
        // The three steps run in the order of a real take: first the consultation of the exam
        // shown, then the owner, which picks up that consultation, then the destination. Taking
        // the owner first would record a take without the consultation just made for it.
        auto task = tasks::spawn([h = handle] {
            exam::ensure_consultation(h);
            WorkOwner owner = gate::owner_now(h);
            gate::fix_destination(owner);
            return owner;
        });
        std::optional<WorkOwner> read;
        // The task is polled with a zero wait so that the app's loop keeps running in between.
        // Blocking on the task here would stop the loop that its work may be waiting for.
        EXPECT_TRUE(until([&] {
            read = task.wait_for(0ms);
            return read.has_value();
        }));
        return read;
    }
    std::size_t consultations() { return agent().consultation.get().consultations.size(); }
    // A take's owner as its start and stop fix it: the account signed in and the exam shown now, with
    // the consultation and page given.
    WorkOwner owner_of(std::optional<std::string> consultation, std::optional<std::string> page) {
        // Only the consultation and the page are replaced, also by "none" when the argument is
        // empty. The account and exam stay those of the moment of the call, so this must be called
        // before the change that a test wants the owner to outlive.
        WorkOwner owner = gate::owner_now(handle);
        owner.consultation = std::move(consultation);
        owner.destination.page_url = std::move(page);
        return owner;
    }
    // Whether the extension was asked `op` since `from` of its requests.
    bool asked(std::string_view op, std::size_t from = 0) {
        // `from` is a request count read earlier, so only later requests are searched. It is
        // capped at the list's length: with 3 requests and `from` 5 the range is empty instead of
        // starting past the end.
        std::vector<std::string> requests = extension->requests_without_pings();
        return std::any_of(
            requests.begin() + static_cast<std::ptrdiff_t>(std::min(from, requests.size())), requests.end(),
            [&](const std::string& request) { return json::parse_or_null(request).value("op", "") == op; });
    }

    // Declared first and so destroyed last: the fake reports and exams are built on it, and the
    // app calls it until its tasks have run out. The link's two ends come at the bottom and go
    // first.
    test::FakeService service;
    test::FakeReports reports{service};
    FakeExams exams{service};
    test::XSession x;
    std::unique_ptr<test::AgentHarness> harness;
    shell::AppHandle handle;
    std::unique_ptr<test::FakeBrowser> browser;
    std::unique_ptr<test::FakeExtension> extension;
};

// Waiting for the generation to be exactly one above its earlier value shows that an event counts
// once. The rows without a usable key raise it as well: showing no exam is a change too, and it
// has to overtake the work begun for the exam before.
TEST_F(ExamFlow, EachChangeLogsTheKindOfItsKeyAndRecordsTheExamShown) {
    struct Case {
        std::string_view name;
        Json fields;
        std::string word;
        std::optional<std::string> open_key;
    };
    // The word depends on the key alone. A text beginning with lower-case "exa:" is an exam number
    // and another non-empty text is a dossier, so "EXA:1" is a dossier. An empty key, a number and
    // a missing key all mean that no exam is shown, whatever title comes with them.
    const Case cases[] = {
        {"exam number",
         {{"examKey", "exa:4711"}, {"exam", "IRM genou"}, {"patient", "Dupont"}},
         "numexa",
         "exa:4711"},
        {"dossier", {{"examKey", "D-99"}, {"exam", "Scanner"}}, "dossier", "D-99"},
        {"capital prefix", {{"examKey", "EXA:1"}}, "dossier", "EXA:1"},
        {"empty key", {{"examKey", ""}, {"exam", "IRM"}}, "aucun examen", std::nullopt},
        {"number key", {{"examKey", 12}}, "aucun examen", std::nullopt},
        {"no key", {{"exam", "IRM"}}, "aucun examen", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // Read before the event is sent, since the app may handle it before the next line runs.
        // Read afterwards, the number could already include the change and the wait for `before +
        // 1` would fail.
        std::uint64_t before = handle.state<ExamEvents>().generation.load();
        announce(c.fields);
        std::string line =
            "[tavorin_agent::exam][INFO] examen : changement reçu de l'extension (" + c.word + ")";
        ASSERT_TRUE(until([&] { return handle.state<ExamEvents>().generation.load() == before + 1; }));
        EXPECT_TRUE(log.contains(line)) << log.all();
        OpenExam& open = handle.state<OpenExam>();
        std::lock_guard lock(open.mutex);
        EXPECT_EQ(open.exam ? std::optional(open.exam->exam_key) : std::nullopt, c.open_key);
    }
}

// Sets apart the two ways an event is passed over. A wrong name leaves no trace; a right name on
// an account without exam features is logged as received, then dropped. In both cases the exam
// recorded earlier and the generation stay as they were.
TEST_F(ExamFlow, OnlyTheExactEventNameOfARadiologistCounts) {
    test::LogCapture log;
    announce({{"examKey", "exa:1"}, {"exam", "IRM"}});
    ASSERT_TRUE(until([&] { return log.contains("examen ouvert : IRM"); })) << log.all();
    std::uint64_t generation = handle.state<ExamEvents>().generation.load();

    // The name differs in case only: nothing at all, not even the first line.
    ASSERT_TRUE(extension->send_event({{"event", "ExamChanged"}, {"examKey", "exa:2"}}));
    // Another account: the two lines, and nothing recorded.
    TemplateList plain = agent().templates.get();
    plain.exam_features = false;
    agent().templates.set(plain);
    announce({{"examKey", "exa:3"}, {"exam", "Scanner"}});
    ASSERT_TRUE(until([&] { return log.contains("examen : ignoré, compte non radiologue ZRF"); }))
        << log.all();
    // The two lines come from "exa:1" and "exa:3". A third would mean that the event named
    // "ExamChanged" had been taken for a change.
    EXPECT_EQ(count(log, "changement reçu de l'extension"), 2u) << log.all();
    EXPECT_EQ(handle.state<ExamEvents>().generation.load(), generation);
    OpenExam& open = handle.state<OpenExam>();
    std::lock_guard lock(open.mutex);
    ASSERT_TRUE(open.exam);
    EXPECT_EQ(open.exam->exam_key, "exa:1");
}

// The phase decides whether a change may open its exam at once. A recording holds it, and so does
// a failure card that keeps a text; a failure without text and a notice hold nothing back. The
// waiter says it is waiting once, however many times it looks.
TEST_F(ExamFlow, AWaiterHoldsTheChangeWhileBusyAndSaysSoOnce) {
    struct Case {
        std::string_view name;
        AgentPhase phase;
        std::optional<std::string> word;  // none: the change goes on at once
    };
    const Case cases[] = {
        {"recording", AgentPhase::recording(std::chrono::steady_clock::now()), "recording"},
        {"kept text", AgentPhase::failed("Échec", "texte gardé"), "pending-text"},
        {"failure without text", AgentPhase::failed("Échec"), std::nullopt},
        {"notice", AgentPhase::notice("Info"), std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        agent().phase.set(c.phase);
        std::string exam = "Examen " + std::to_string(++n);
        // Key, title and address are new in each row. Announcing the same exam twice would be no
        // change of exam, and the row would wait for a line that never comes.
        announce(change("exa:w" + std::to_string(n), exam, "https://ris.example/w" + std::to_string(n)));
        if (c.word) {
            pump(500ms);  // ten steps of the waiter
            EXPECT_EQ(count(log, "examen : en attente de la fin de l'étape en cours (" + *c.word + ")"), 1u)
                << log.all();
            EXPECT_FALSE(log.contains("examen ouvert : " + exam));
            agent().phase.set(AgentPhase::idle());
        }
        EXPECT_TRUE(until([&] { return log.contains("examen ouvert : " + exam); })) << log.all();
        EXPECT_EQ(count(log, "en attente de la fin"), c.word ? 1u : 0u);
    }
}

// A waiter paused behind the work under way looks again as soon as that work keeps its text on a card:
// the previous exam's card is held at once and the exam shown opens, without waiting out the pause.
TEST_F(ExamFlow, AKeptCardWakesTheWaiterPausedBehindTheWork) {
    // With 30 s between two looks, the 3 s allowed further down can be met only if keeping the
    // card wakes the waiter. The short step of the set-up would let the test pass through the next
    // ordinary look.
    exam::timing.set({.busy_step = 30s, .api = {.second = 100ms}});
    std::string a = previous_patient();
    test::LogCapture log;
    std::uint64_t before = handle.state<ExamEvents>().generation.load();
    announce(change("exa:1", "Radio thorax", "https://ris.example/1"));
    ASSERT_TRUE(until([&] { return handle.state<ExamEvents>().generation.load() > before; }));
    // "exa:1" already has its consultation open, so its waiter has nothing to change. It is given
    // time to end here, so that the waiting line looked for later can only come from the waiter of
    // "exa:2".
    pump(200ms);  // its waiter finds its consultation open
    WorkOwner owner_a = gate::owner_now(handle);
    ASSERT_EQ(owner_a.consultation, a);

    agent().phase.set(AgentPhase::generating("Mise en forme…"));
    announce(change("exa:2", "IRM genou", "https://ris.example/2"));
    ASSERT_TRUE(until([&] { return log.contains("examen : en attente de la fin de l'étape en cours"); }))
        << log.all();
    // Plays work for the previous exam that ends with a text it may not write. The card carries
    // its owner, which is what lets it be set aside while the next exam opens and come back
    // without being taken for that exam's text.
    ASSERT_TRUE(flow::show_kept(
        handle,
        HeldFailure{
            .message = kept_message(Moved::Exam, owner_a), .pending_text = "Texte de A", .owner = owner_a},
        flow::kShowAtOnce));
    EXPECT_TRUE(until([&] { return log.contains("examen ouvert : IRM genou"); }, 3s)) << log.all();
    EXPECT_NE(open_id(), a);
    // The card comes back over the exam shown, with its text and its owner.
    ASSERT_TRUE(until([&] { return agent().phase.get().pending_text == "Texte de A"; }));
    std::optional<WorkOwner> owner = agent().card_owner.get();
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->consultation, a);
    EXPECT_EQ(owner->exam, owner_a.exam);
    // The card that came back still holds a text, and such a card keeps waiters waiting. Clearing
    // it lets the background tasks end before the tear-down drains them.
    reset_widget();
}

// The pumps of 120 ms let a waiter take at least one look at the recording before the next change
// overtakes it. When the recording ends, only the newest change may act, and the overtaken ones
// end without opening their exam.
TEST_F(ExamFlow, ThreeChangesDuringARecordingGiveOneRunForTheLast) {
    test::LogCapture log;
    agent().phase.set(AgentPhase::recording(std::chrono::steady_clock::now()));
    announce(change("exa:a", "Exam A", "https://ris.example/a"));
    pump(120ms);
    announce(change("exa:b", "Exam B", "https://ris.example/b"));
    pump(120ms);
    announce(change("exa:c", "Exam C", "https://ris.example/c"));
    pump(300ms);
    // Three is the ceiling, one line for each waiter. The exact number depends on whether an
    // overtaken waiter had its look before the next change came, so it is not fixed.
    EXPECT_LE(count(log, "en attente de la fin"), 3u) << log.all();
    agent().phase.set(AgentPhase::idle());
    ASSERT_TRUE(until([&] { return log.contains("examen ouvert : Exam C"); })) << log.all();
    pump(300ms);
    EXPECT_FALSE(log.contains("examen ouvert : Exam A")) << log.all();
    EXPECT_FALSE(log.contains("examen ouvert : Exam B")) << log.all();
    // The service is asked once, and for the last page. An overtaken run that asked for its own
    // page would show up here even if it displayed nothing.
    ASSERT_EQ(service.count("findPageReports"), 1u);
    EXPECT_EQ(service.last("findPageReports").json(), Json({{"url", "https://ris.example/c"}}));
}

// For an exam not met in this run, what happens rests on the reports linked to its page. An own
// report that can be read is opened again, also when a colleague's is listed first. Otherwise the
// first word goes to a notice naming who dictated it, and a page without reports shows nothing.
TEST_F(ExamFlow, ResumingFollowsWhatTheServiceLinksToThePage) {
    // Only the service has this report; the app does not hold it as a consultation. The row that
    // opens it therefore goes through a fetch before it can resume.
    reports.put({{"id", "r-own"}, {"title", "IRM de Dupont"}, {"createdAt", "2026-12-01T08:00:00Z"}});
    struct Case {
        std::string_view name;
        // Two kinds of nothing are told apart: `std::nullopt` gives a reply lacking the key, which
        // is quietly taken as no reports, while `Json(nullptr)` gives a key holding null, which is
        // a malformed reply and must warn.
        std::optional<Json> reports;  // none: the reply has no "reports"
        std::optional<FakeReply> get_report;
        std::optional<std::string> opened;
        std::string shown;  // the notice, or the card of the opened consultation
        bool warned;
    };
    // In the last two rows the report is the doctor's own but cannot be resumed, because it is
    // deleted or comes back without its content. Both fall back to the notice. Only the reply
    // without a report is logged as a warning; a deletion is an ordinary answer.
    const Case cases[] = {
        {"a colleague's report only", Json::array({FakeExams::page_report("r-col", false, "Dr Martin")}),
         std::nullopt, std::nullopt, "{} · déjà dicté par Dr Martin", false},
        {"a colleague's without owner", Json::array({Json{{"reportId", "r-col"}, {"mine", false}}}),
         std::nullopt, std::nullopt, "{} · déjà dicté par ", false},
        {"own report not held, after a colleague's",
         Json::array({FakeExams::page_report("r-col", false, "Dr Martin"),
                      FakeExams::page_report("r-own", true, "Moi", "t-1")}),
         std::nullopt, "r-own", "{} · consultation reprise", false},
        {"a reply without reports", std::nullopt, std::nullopt, std::nullopt, "", false},
        {"reports null", Json(nullptr), std::nullopt, std::nullopt, "", true},
        {"own report deleted", Json::array({FakeExams::page_report("r-del", true, "Moi")}),
         FakeReply::json({{"report", {{"id", "r-del"}, {"deletedAt", "2026-12-02T08:00:00Z"}}}}),
         std::nullopt, "{} · déjà dicté par Moi", false},
        {"getReport without report", Json::array({FakeExams::page_report("r-gone", true, "Moi")}),
         FakeReply::json({{"ok", true}}), std::nullopt, "{} · déjà dicté par Moi", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        test::LogCapture log;
        std::string exam = "IRM " + std::to_string(++n);
        std::string url = "https://ris.example/r" + std::to_string(n);
        if (c.reports) {
            exams.set_page_reports(url, *c.reports);
        } else {
            exams.set_page_without_reports(url);
        }
        if (c.get_report) {
            service.script_once("getReport", *c.get_report);
        }
        std::size_t asked = service.count("findPageReports");
        announce(change("exa:r" + std::to_string(n), exam, url));
        ASSERT_TRUE(until([&] { return service.count("findPageReports") > asked; }));
        // The pattern comes from the table, so it is known only at run time and needs
        // `fmt::runtime`. For row 3 the pattern "{} · consultation reprise" becomes "IRM 3 ·
        // consultation reprise".
        std::string shown = c.shown.empty() ? "" : fmt::format(fmt::runtime(c.shown), exam);
        if (c.opened) {
            ASSERT_TRUE(until([&] { return has_card(shown); })) << log.all();
            EXPECT_EQ(open_id(), c.opened);
            // The set-up selected "t-2" and the page's report names "t-1", so this shows that the
            // template came from the report and was applied, not merely left in place.
            EXPECT_EQ(agent().mode.get().id(), "t-1") << "the report's template is the mode";
            ASSERT_TRUE(entry("exa:r" + std::to_string(n)));
            EXPECT_EQ(entry("exa:r" + std::to_string(n))->template_id, "t-1");
            EXPECT_EQ(agent().consultation.get().consultations.back().id, *c.opened) << "appended at the end";
        } else if (!shown.empty()) {
            ASSERT_TRUE(until([&] { return notice() == shown; })) << log.all() << notice();
            EXPECT_EQ(open_id(), std::nullopt);
        } else {
            // No line or card marks the end of a run that has nothing to show. The request has
            // already been counted, and this pause leaves time for its reply to be handled before
            // the absence is checked.
            pump(400ms);
            EXPECT_EQ(notice(), "");
            EXPECT_EQ(open_id(), std::nullopt);
        }
        EXPECT_EQ(log.contains("[WARN]"), c.warned) << log.all();
    }
}

// Follows one exam through three cases: met again after its consultation was left, announced again
// while it is open, and gone from the page. The app's own memory of the exam answers the first, so
// the service receives no question about the page.
TEST_F(ExamFlow, ComingBackToAnExamOfThisRunReopensItWithoutTheService) {
    std::string id = consultation::start(handle, "Dupont");
    put_entry("exa:7", {id, "IRM genou", "MR", "t-1"});
    // Leaves the consultation without forgetting it: the app still holds it and the entry still
    // points to it. This is the state in which coming back can reopen the exam locally.
    consultation::leave(handle);
    test::LogCapture log;
    announce(change("exa:7", "IRM genou", "https://ris.example/7"));
    ASSERT_TRUE(until([&] { return has_card("IRM genou · consultation reprise"); })) << log.all();
    EXPECT_EQ(open_id(), id);
    EXPECT_EQ(agent().mode.get().id(), "t-1");
    EXPECT_EQ(service.count("findPageReports"), 0u);

    // The same exam again: nothing, not even the line.
    announce(change("exa:7", "IRM genou", "https://ris.example/7"));
    // The second event is still received and logged, so this count shows that it has been handled.
    // The next count stays at 1 because opening is what is skipped, not the reception.
    ASSERT_TRUE(until([&] { return count(log, "changement reçu") == 2; }));
    pump(300ms);
    EXPECT_EQ(count(log, "examen ouvert : IRM genou"), 1u);

    // No exam on the page: the exam's consultation closes; an ordinary one would stay.
    announce({{"examKey", ""}});
    ASSERT_TRUE(until([&] { return !open_id(); }));
    // This consultation has no entry among the exams, which is what makes it ordinary. An event
    // without an exam closes only a consultation that belongs to one; closing this one would
    // interrupt a dictation that has nothing to do with the radiology page.
    std::string ordinary = consultation::start(handle, "Sans examen");
    announce({{"exam", ""}});
    // Four events so far: the exam twice, the empty key, and this one without a key.
    ASSERT_TRUE(until([&] { return count(log, "changement reçu") == 4; }));
    pump(300ms);
    EXPECT_EQ(open_id(), ordinary);
}

// Run A asks first and is answered last, after 1200 ms, while B is answered at once. An older run
// has to look again, after its reply, whether its exam is still the one shown; without that check
// A's report would open over B's patient.
TEST_F(ExamFlow, AnOlderRunThatEndsLastChangesNothing) {
    reports.put({{"id", "r-a"}, {"title", "A"}});
    reports.put({{"id", "r-b"}, {"title", "B"}});
    exams.set_page_reports("https://ris.example/a", Json::array({FakeExams::page_report("r-a", true, "Moi")}),
                           1200ms);
    exams.set_page_reports("https://ris.example/b",
                           Json::array({FakeExams::page_report("r-b", true, "Moi")}));
    std::string previous = previous_patient();
    ASSERT_EQ(open_id(), previous);

    announce(change("exa:a", "Exam A", "https://ris.example/a"));
    ASSERT_TRUE(until([&] { return service.count("findPageReports") == 1; }));
    // While the service answers, the previous patient's record is no longer open for a dictation.
    EXPECT_EQ(open_id(), std::nullopt);

    announce(change("exa:b", "Exam B", "https://ris.example/b"));
    ASSERT_TRUE(until([&] { return open_id() == "r-b"; }));
    // Longer than the 1200 ms given to A's reply, so the late answer has certainly come when the
    // checks run.
    pump(1500ms);  // run A's reply comes, after B's run ended
    EXPECT_EQ(open_id(), "r-b");
    EXPECT_FALSE(entry("exa:a")) << "the overtaken run wrote nothing";
    // The overtaken run stops before it fetches its report, not just before it opens it. None of
    // the requests for a report may name "r-a".
    for (const auto& request : service.requests_for("getReport")) {
        EXPECT_NE(request.json()["reportId"], "r-a");
    }
    EXPECT_FALSE(agent().consultation.get().find("r-a"));
}

// An entry can outlive its consultation. Resuming fails here, so the entry is dropped and the
// page's reports decide, as for an exam never met. The previous patient's consultation must close
// even though there is nothing to open in its place.
TEST_F(ExamFlow, AKnownConsultationThatIsGoneIsForgottenAndTheExamMetAnew) {
    std::string previous = previous_patient();
    // Neither the app nor the fake service holds "r-vanished". The entry also names "t-1", so the
    // final check on the mode shows that the template of a forgotten entry is not applied.
    put_entry("exa:g", {"r-vanished", "IRM genou", std::nullopt, "t-1"});
    exams.set_page_reports("https://ris.example/g",
                           Json::array({FakeExams::page_report("r-col", false, "Dr Martin")}));
    test::LogCapture log;
    announce(change("exa:g", "IRM genou", "https://ris.example/g"));
    ASSERT_TRUE(until([&] { return notice() == "IRM genou · déjà dicté par Dr Martin"; })) << log.all();
    EXPECT_EQ(open_id(), std::nullopt) << "the previous patient's consultation is left";
    EXPECT_FALSE(entry("exa:g"));
    EXPECT_FALSE(has_card("IRM genou · consultation reprise")) << "no resumption over the previous patient";
    EXPECT_EQ(agent().mode.get().id(), "t-2");
}

// What is remembered for an account and what the page shows have different lifetimes. Signing out
// clears the entries, which point to that account's consultations, but the exam on screen has not
// changed and no new event would come to record it again.
TEST_F(ExamFlow, SignOutForgetsTheExamsButNotTheExamShown) {
    announce({{"examKey", "exa:s"}, {"exam", "IRM"}});
    ASSERT_TRUE(until([&] { return handle.state<ExamEvents>().generation.load() == 1; }));
    put_entry("exa:s", {"r-s", "IRM", std::nullopt, "t-1"});
    login::sign_out(handle);
    EXPECT_FALSE(entry("exa:s"));
    OpenExam& open = handle.state<OpenExam>();
    std::lock_guard lock(open.mutex);
    ASSERT_TRUE(open.exam);
    EXPECT_EQ(open.exam->exam_key, "exa:s");
}

// The returned name says that the template exists in the doctor's list, not that the mode has
// changed: in a cursor mode the name comes back and the mode stays. An id missing from the list,
// or no id at all, gives nothing.
TEST_F(ExamFlow, ApplyingTheExamTemplateKeepsACursorMode) {
    state_file::set("mode", "radiology_live");
    agent().mode.set(Mode::radiology_live());
    EXPECT_EQ(exam::apply_template(handle, "t-1"), "IRM standard");
    EXPECT_EQ(agent().mode.get().id(), "radiology_live");
    EXPECT_EQ(exam::apply_template(handle, "t-missing"), std::nullopt);

    // Only the stored mode changes here; the one in memory is still live dictation. That the same
    // call now switches the mode shows that the stored mode decides.
    state_file::set("mode", "t-2");
    EXPECT_EQ(exam::apply_template(handle, "t-1"), "IRM standard");
    EXPECT_EQ(agent().mode.get().id(), "t-1");
    EXPECT_EQ(exam::apply_template(handle, std::nullopt), std::nullopt);
}

// Follows a preparation to its end: consultation made or reopened, request document attached,
// template chosen by the service and applied, exam card shown, page linked. The rows vary the
// document alone, so the differences in what is attached, sent and said come from it.
TEST_F(ExamFlow, PreparationAttachesTheRequestAndAppliesTheProposedTemplate) {
    exams.set_proposal("t-1");
    struct Case {
        std::string_view name;
        Json indication;
        std::optional<std::string> attached;  // name, none when nothing is attached
        bool image_sent;
        std::string closing;  // card text, or notice text starting with the exam
    };
    // The file name follows the type: a PDF gets ".pdf", and the JPEG and the GIF both get ".jpg".
    // Images go to the service with the choice of template, a PDF does not. The undecodable image
    // is still sent, since only attaching it requires decoding; nothing is attached and the card
    // says that the indication was not obtained.
    const Case cases[] = {
        {"pdf without a name",
         {{"mimeType", "application/pdf"}, {"base64", "JVBERi0="}},
         "Demande d'examen.pdf",
         false,
         "IRM standard · indication lue"},
        {"jpeg",
         {{"mimeType", "image/jpeg"}, {"base64", "/9j/4A=="}},
         "Demande d'examen.jpg",
         true,
         "IRM standard · indication lue"},
        {"gif",
         {{"mimeType", "image/gif"}, {"base64", "R0lGODk="}},
         "Demande d'examen.jpg",
         true,
         "IRM standard · indication lue"},
        {"undecodable",
         {{"mimeType", "image/png"}, {"base64", "pas du base64"}},
         std::nullopt,
         true,
         "IRM standard · indication non récupérée"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        std::string key = "exa:p" + std::to_string(++n);
        std::string exam_text = "Examen " + std::to_string(n);
        test::Page page;
        page.url = "https://ris.example/p" + std::to_string(n);
        page.exam = page_exam(key, exam_text, c.indication);
        extension->set_page(page);
        std::size_t asked = service.count("selectTemplateForExam");
        exam::prepare(handle);
        // The exam card comes after the template has been chosen and applied, so the checks below
        // can read the entry, the mode and the attachment without waiting for them again. The
        // entry is tested first because the second half dereferences it.
        ASSERT_TRUE(until([&] { return entry(key) && exam_cards(entry(key)->report_id).size() == 1; }))
            << ::testing::PrintToString(card_texts());
        EXPECT_EQ(exam_cards(entry(key)->report_id)[0].text, c.closing);
        EXPECT_EQ(exam_cards(entry(key)->report_id)[0].title, exam_text);
        EXPECT_FALSE(loading_card());
        ASSERT_EQ(service.count("selectTemplateForExam"), asked + 1);
        Json body = service.last("selectTemplateForExam").json();
        EXPECT_EQ(body.contains("indicationImage"), c.image_sent) << body;
        EXPECT_EQ(body["modality"], "MR");
        ASSERT_TRUE(entry(key));
        EXPECT_EQ(entry(key)->template_id, "t-1");
        EXPECT_EQ(open_id(), entry(key)->report_id);
        EXPECT_EQ(agent().mode.get().id(), "t-1");
        ConsultationState state = agent().consultation.get();
        const Consultation* own = state.find(entry(key)->report_id);
        ASSERT_TRUE(own);
        EXPECT_EQ(own->title, exam_text);
        if (c.attached) {
            ASSERT_EQ(own->attachments.size(), 1u);
            EXPECT_EQ(own->attachments[0].filename, *c.attached);
            // The attachment keeps the type the page gave, also for the GIF whose default name
            // ends in ".jpg". Code that needs the type must read this field and not the file name.
            EXPECT_EQ(own->attachments[0].mime_type, c.indication["mimeType"].get<std::string>());
            EXPECT_EQ(own->attachments[0].role, "indication");
        } else {
            EXPECT_TRUE(own->attachments.empty());
        }
        // The link to the page is sent on its own and may arrive after the card, hence a wait here
        // where the other checks read at once.
        EXPECT_TRUE(until([&] { return reports.linked_pages(entry(key)->report_id).size() == 1; }));
    }
    // The same exam again: its recorded template, without the service.
    std::size_t asked = service.count("selectTemplateForExam");
    exam::prepare(handle);
    // The page still shows the fourth and last exam, "exa:p4". Preparing it again adds a second
    // exam card to the same consultation, so the count goes from 1 to 2 while the number of
    // questions to the service stays put.
    std::string last = entry("exa:p4")->report_id;
    ASSERT_TRUE(until([&] { return exam_cards(last).size() == 2; }));
    EXPECT_EQ(open_id(), last);
    EXPECT_EQ(service.count("selectTemplateForExam"), asked);
}

// A preparation may finish after the doctor has opened another patient. Its result is then stored
// with its own exam, and nothing that belongs to the exam goes to the patient now open: no mode,
// no template, no exam card. The open consultation receives at most a word of information.
TEST_F(ExamFlow, APreparationThatOutlivedItsConsultationTouchesNoOtherPatient) {
    exams.set_proposal("t-1");
    // The reply is built in a function called on the spot because the delay has to be set on the
    // object before it is handed over. The 800 ms leave room for the second press and the change
    // of patient, with the 300 ms pump between them.
    service.script_once("selectTemplateForExam", [] {
        FakeReply reply = FakeReply::json({{"templateId", "t-1"}});
        reply.delay = 800ms;
        return reply;
    }());
    test::Page page;
    page.exam = page_exam("exa:slow", "IRM lente");
    extension->set_page(page);
    exam::prepare(handle);
    ASSERT_TRUE(until([&] { return service.count("selectTemplateForExam") == 1; }));
    std::string own = *open_id();
    // A second press while it runs makes no second report.
    exam::prepare(handle);
    pump(300ms);
    // The doctor goes to another patient meanwhile.
    std::string other = consultation::start(handle, "Autre patient");
    // The recorded template shows that the delayed reply was handled, and the missing loading card
    // that the preparation has closed what it put up. Waiting for the reply alone could check the
    // cards too early.
    ASSERT_TRUE(until([&] {
        auto kept = entry("exa:slow");
        return kept && kept->template_id == "t-1" && !loading_card();
    }));
    pump(300ms);
    EXPECT_EQ(open_id(), other);
    EXPECT_EQ(agent().mode.get().id(), "t-2") << "the other patient's mode stays";
    ConsultationState state = agent().consultation.get();
    // One consultation for the prepared exam and one for the other patient. A third would come
    // from the second press having started a preparation of its own.
    EXPECT_EQ(state.consultations.size(), 2u) << "one report for the exam, and the other patient's";
    for (const DossierCard& card : state.cards) {
        EXPECT_FALSE(card.action) << "no exam card anywhere: " << card.text;
        if (card.consultation_id == other) {
            EXPECT_EQ(card.kind, "info") << "only the closing word: " << card.text;
        }
    }
    EXPECT_EQ(service.count("selectTemplateForExam"), 1u);
    ASSERT_TRUE(entry("exa:slow"));
    EXPECT_EQ(entry("exa:slow")->report_id, own);
    EXPECT_EQ(entry("exa:slow")->template_id, "t-1") << "kept for the exam's return";
}

// Three ends that come before any work for an exam: the page shows none, the page's answer cannot
// be used, and the agent is busy. The first two tell the doctor with a notice; the last does not
// even ask the extension.
TEST_F(ExamFlow, APreparationTellsWhenThePageHasNoExamOrCannotBeRead) {
    test::LogCapture log;
    exam::prepare(handle);
    ASSERT_TRUE(until([&] { return notice() == "Aucun examen ZRF ouvert"; }));
    reset_widget();
    // The key is a number where a text is required. Such an answer counts as unreadable and is
    // logged, unlike a page that simply has no exam, so the two notices must stay different.
    extension->script("examContext",
                      {.kind = test::Scripted::Kind::Reply, .reply = {{"exam", {{"examKey", 5}}}}});
    exam::prepare(handle);
    ASSERT_TRUE(until([&] { return notice() == "Examen ZRF illisible : extension Tavorin à jour ?"; }));
    EXPECT_TRUE(log.contains("[WARN] examen : lecture de la page impossible : ")) << log.all();
    EXPECT_EQ(service.count("selectTemplateForExam"), 0u);

    // A busy agent or another account: nothing at all.
    reset_widget();
    agent().phase.set(AgentPhase::recording(std::chrono::steady_clock::now()));
    // Counted once the agent is already recording. An unchanged count afterwards shows that the
    // phase is checked before the page is read.
    std::size_t asked = extension->requests_without_pings().size();
    exam::prepare(handle);
    pump(300ms);
    EXPECT_EQ(extension->requests_without_pings().size(), asked);
}

// No template the agent can apply: the exam's consultation is opened all the same and says there that
// the template is unchanged; the doctor's mode stays and no exam card is offered.
TEST_F(ExamFlow, APreparationWithoutATemplateToApplySaysTheTemplateIsUnchanged) {
    struct Case {
        std::string_view name;
        std::optional<FakeReply> reply;  // to the template choice; none: signed out, nothing asked
        std::optional<std::string> recorded;
        bool warns;
    };
    // What is recorded and what is applied can differ: "t-autre" is not in the doctor's list, so
    // the mode stays, yet the id is kept for the exam. Only a refusal by the service is worth a
    // warning; a reply without a template and a signed-out account are ordinary cases.
    const Case cases[] = {
        {"the service refuses", FakeReply::json({{"message", "panne"}}, 500), std::nullopt, true},
        {"a reply without a template", FakeReply::json(Json::object()), std::nullopt, false},
        {"a template the doctor does not have", FakeReply::json({{"templateId", "t-autre"}}), "t-autre",
         false},
        {"signed out", std::nullopt, std::nullopt, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        if (c.reply) {
            service.script_once("selectTemplateForExam", *c.reply);
        } else {
            // Removes the stored sign-in while the app goes on with its list and mode. The
            // preparation still opens the exam's consultation but has no account with which to ask
            // for a template, so the count of questions does not move.
            ASSERT_TRUE(config::clear_sign_in(config::path().value()));
        }
        std::string key = "exa:u" + std::to_string(++n);
        std::string exam_text = "Examen " + std::to_string(n);
        test::Page page;
        page.url = "https://ris.example/u" + std::to_string(n);
        page.exam = page_exam(key, exam_text);
        extension->set_page(page);
        std::size_t asked = service.count("selectTemplateForExam");
        test::LogCapture log;
        exam::prepare(handle);
        ASSERT_TRUE(until([&] {
            // These pages have no indication at all, and the card uses the same words as for a
            // document that could not be decoded. The exam's title leads here, because there is no
            // template name to put first.
            return has_card(exam_text + " · modèle inchangé · indication non récupérée");
        })) << ::testing::PrintToString(card_texts());
        ASSERT_TRUE(entry(key));
        EXPECT_EQ(open_id(), entry(key)->report_id);
        EXPECT_TRUE(exam_cards(entry(key)->report_id).empty());
        EXPECT_FALSE(loading_card());
        EXPECT_EQ(agent().mode.get().id(), "t-2");
        EXPECT_EQ(entry(key)->template_id, c.recorded) << "kept for the exam's return";
        EXPECT_EQ(service.count("selectTemplateForExam"), asked + (c.reply ? 1 : 0));
        EXPECT_EQ(log.contains("[WARN] examen : choix du modèle impossible : "), c.warns) << log.all();
    }
    // The last row cleared the sign-in; it is put back so that the work still to run out during
    // the tear-down finds an account.
    test::sign_in_to(service);
}

// The radiologist's live takes in the same App, a browser in front showing the radiology page: each
// take is heard from its recording (the account has no live session) and formatted by the service,
// which can be held while the doctor moves on.
class LiveTakes : public ExamFlow {
  protected:
    // The formatting call, held open until the test lets it answer.
    struct Gate {
        // Shared between the test and the service's handler, which runs while the test goes on,
        // hence the atomics. `calls` rises before the wait, so the test can tell that a formatting
        // is being held; `hold` asks for the wait and `open` ends it.
        std::atomic<int> calls{0};
        std::atomic<bool> hold{false};
        std::atomic<bool> open{false};
    };

    // The recording file, the timings and the service's answers have to be there before the base
    // set-up starts the app. The windows come after it, and the radiology page gets the focus
    // last.
    void SetUp() override {
        // Owned by a member, not a local, so that the variable lasts for the whole test: the takes
        // read their sound from this one-second file instead of a microphone.
        audio = std::make_unique<test::ScopedEnv>("TAVORIN_AGENT_TEST_AUDIO",
                                                  test::write_take("take.wav", 1.0).string());
        live::Timing timing;
        timing.final_wait = 200ms;
        timing.final_poll = 10ms;
        timing.event_poll = 50ms;
        timing.capture.timing = {.tick = 10ms, .start_wait = 2s, .finish_wait = 2s, .test_feed = 1ms};
        live::default_timing.set(timing);
        flow::insert_timing.set({.done_shown = 50ms, .turn_wait = 20s});
        test::serve_realtime_token(service, {.provider = "other"});
        test::answer_transcription(service, {.text = "le foie est normal"});
        // The handler holds its own share of the gate, so the gate remains valid for as long as
        // the service can still call it, whatever order the fixture's members are destroyed in.
        test::serve_take_format(service, [gate = gate](const Json&) -> std::optional<std::string> {
            ++gate->calls;
            // A limit on the hold: if a test stops before opening the gate, the service's thread
            // still gets free after 20 s instead of blocking the end of the program.
            auto limit = std::chrono::steady_clock::now() + 20s;
            while (gate->hold && !gate->open && std::chrono::steady_clock::now() < limit) {
                std::this_thread::sleep_for(10ms);
            }
            return "Foie normal.";
        });
        // A fatal assertion in the base set-up only returns from that function. The macro makes
        // this one stop as well, instead of going on to use an app that may not exist.
        ASSERT_NO_FATAL_FAILURE(ExamFlow::SetUp());
        page = test::browser_app(x, "page");
        ASSERT_TRUE(page && page->started());
        elsewhere = test::focused_app(x, "autre");
        ASSERT_TRUE(elsewhere && elsewhere->started());
        {
            // The browser program that browser_app put in place, started once more.
            test::ScopedEnv programs("TAVORIN_BIN_DIR",
                                     (std::filesystem::path(std::getenv("HOME")) / "chromium-bin").string());
            second_browser = test::focused_app(x, "second");
        }
        ASSERT_TRUE(second_browser && second_browser->started());
        // The windows started after the page may have taken the focus. Takes are written only for
        // the page in front, so it is brought back before the test begins.
        x.focus(page->window());
    }

    // The gate opens first, or a held formatting would keep its take from ending. The take in
    // progress is then awaited, the widget cleared and the tasks run out while the app's loop
    // still turns; only then does the base tear-down remove the app. The timings are restored
    // last, once nothing reads them.
    void TearDown() override {
        gate->open = true;
        if (harness) {
            (void)until([&] {  // the checks below say where it stopped
                auto kind = agent().phase.get().kind;
                return kind != AgentPhase::Kind::Transcribing && kind != AgentPhase::Kind::Generating &&
                       kind != AgentPhase::Kind::Inserting;
            });
            // A card keeps the exam waiters waiting: freed, they run out.
            reset_widget();
            (void)until([] { return tasks::drain(0ms); });  // the case below says what is left
        }
        ExamFlow::TearDown();
        live::default_timing.set({});
        flow::insert_timing.set({});
    }

    // The radiology page in front at `url`, its report opened on "Conclusion :".
    void show_page(std::string url) {
        test::Page shown;
        shown.url = std::move(url);
        shown.before = "Conclusion :";
        shown.after = "";
        extension->set_page(shown);
        x.focus(page->window());
    }
    // A take of 300 ms, stopped as the doctor stops it.
    void take() {
        auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(live::start_take(handle, Mode::radiology_live()));
        pump(300ms);
        live::end_take(handle, since);
    }
    // Returns as soon as the change is recorded, without waiting for the exam to open. That is
    // what the tests need, since the change has to fall while a take is still under way and its
    // waiter is held back.
    void next_exam(const std::string& key) {
        std::uint64_t before = handle.state<ExamEvents>().generation.load();
        announce(change(key, "Examen suivant", "https://ris.example/" + key));
        ASSERT_TRUE(until([&] { return handle.state<ExamEvents>().generation.load() > before; }));
    }
    // The take has ended: written (the done card may already have gone), or kept on a card.
    bool ended() {
        switch (agent().phase.get().kind) {
            case AgentPhase::Kind::Recording:
            case AgentPhase::Kind::Transcribing:
            case AgentPhase::Kind::Generating:
            case AgentPhase::Kind::Inserting:
                return false;
            default:
                return true;
        }
    }
    // Searches the raw request text for the operation, written without spaces as the extension
    // receives it. The counts run from the start of the test, so rows compare them with a value
    // read beforehand.
    std::size_t sent(std::string_view op) {
        std::size_t n = 0;
        for (const std::string& request : extension->requests_without_pings()) {
            n += request.find("\"op\":\"" + std::string(op) + "\"") != std::string::npos;
        }
        return n;
    }
    // The service requests, other than the transcription and the formatting, that carry the take.
    std::size_t take_written() {
        std::size_t n = 0;
        for (const test::RecordedRequest& request : service.requests()) {
            n += request.operation != "transcription" && request.operation != "formatRadiologyTake" &&
                 request.body.find("Foie normal") != std::string::npos;
        }
        return n;
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::unique_ptr<test::ScopedEnv> audio;
    test::XSession x;
    std::unique_ptr<test::TestApp> page;
    std::unique_ptr<test::TestApp> elsewhere;
    std::unique_ptr<test::TestApp> second_browser;  // the extension answers there with the same page
};

// A change during the formatting is found before anything is sent, so the extension gets no take
// at all. A change while the extension is answering comes too late for that: the one request has
// gone out, and the rule is then that it is neither repeated nor replaced by a paste. In both
// cases the text and its recording end on a card.
TEST_F(LiveTakes, ATakeIsWrittenOnlyIntoThePageAndExamItWasDictatedFor) {
    enum class Change { Nothing, Exam, Address, FrontApp, OtherBrowser };
    enum class During { Formatting, Moved, Refused };  // the formatting, or the extension's answer
    struct Case {
        std::string_view name;
        Change change;
        During during;
        std::size_t takes_sent;  // insertTake
        std::size_t formats;
    };
    const Case cases[] = {
        {"nothing changes", Change::Nothing, During::Formatting, 1, 1},
        {"the next exam shown while formatting", Change::Exam, During::Formatting, 0, 1},
        {"another page address while formatting", Change::Address, During::Formatting, 0, 1},
        {"another application in front while formatting", Change::FrontApp, During::Formatting, 0, 1},
        {"another browser window in front while formatting", Change::OtherBrowser, During::Formatting, 0, 1},
        // The page moved: no second reading of whatever page is in front by then.
        {"the next exam shown while the page moved", Change::Exam, During::Moved, 1, 1},
        {"another application in front while the page moved", Change::FrontApp, During::Moved, 1, 1},
        // The editor refused the take: not pasted into the next exam's page either.
        {"the next exam shown while the editor refused", Change::Exam, During::Refused, 1, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        agent().retry.set(std::nullopt);
        std::string key = "exa:t" + std::to_string(++n);
        show_page("https://ris.example/t" + std::to_string(n));
        // Only the rows that change something during the formatting hold it. In the others the
        // formatting answers at once and the pause is made later, by the extension's delayed
        // answer.
        gate->hold = c.during == During::Formatting;
        gate->open = false;
        if (c.during != During::Formatting) {
            std::string reason = c.during == During::Moved ? "moved" : "editor";
            // The answer comes 1500 ms late and says that the take was not written. In the
            // meantime the request is out and undecided, which is the moment in which the row
            // makes its change.
            extension->script(
                "insertTake",
                {test::Scripted::Kind::Late, {{"result", {{"ok", false}, {"reason", reason}}}}, 1500ms});
        }
        // The counters are never reset between rows, so each row reads them before its take and
        // compares differences afterwards.
        std::size_t takes = sent("insertTake"), readings = sent("caretContext"), fills = sent("fillFocused");
        int formats = gate->calls.load();
        // The generation at the time of the dictation. The row that announces the next exam raises
        // the live value, so comparing the kept owner with this one shows that it still belongs to
        // the exam dictated.
        std::uint64_t generation = handle.state<ExamEvents>().generation.load();

        ASSERT_NO_FATAL_FAILURE(take());
        if (c.during == During::Formatting) {
            ASSERT_TRUE(until([&] { return gate->calls.load() > formats; }));
        } else {
            ASSERT_TRUE(until([&] { return sent("insertTake") > takes; }));
        }
        switch (c.change) {
            case Change::Nothing:
                break;
            case Change::Exam:
                ASSERT_NO_FATAL_FAILURE(next_exam(key));
                break;
            case Change::Address:
                show_page("https://ris.example/autre-onglet");
                break;
            case Change::FrontApp:
                x.focus(elsewhere->window());
                break;
            case Change::OtherBrowser:
                x.focus(second_browser->window());
                break;
        }
        // Opened only once the change is in place. Opening it earlier would let the take be
        // written before the change, and the row would test nothing.
        gate->open = true;
        ASSERT_TRUE(until([&] { return ended(); })) << agent().phase.get().log_name();
        pump(300ms);  // a paste or a second attempt would have begun by now
        if (c.change == Change::Exam) {
            // A card kept for the previous exam waits while the next one opens, then comes back.
            ASSERT_TRUE(until([&] { return agent().phase.get().shows_pending_text(); }))
                << agent().phase.get().log_name();
        }

        EXPECT_EQ(sent("insertTake") - takes, c.takes_sent);
        // The caret is read once for a take. A second reading would mean that the take had started
        // over with whatever page is in front by then.
        EXPECT_EQ(sent("caretContext") - readings, 1u);
        EXPECT_EQ(gate->calls.load() - formats, static_cast<int>(c.formats));
        EXPECT_EQ(sent("fillFocused"), fills) << "never pasted into the page in front";
        EXPECT_EQ(test::app_text("autre"), "") << "never pasted into the application in front";
        EXPECT_EQ(test::app_text("second"), "");
        AgentPhase shown = agent().phase.get();
        if (c.change == Change::Nothing) {
            EXPECT_NE(shown.kind, AgentPhase::Kind::Failed) << shown.text;
            continue;
        }
        EXPECT_EQ(shown.kind, AgentPhase::Kind::Failed);
        EXPECT_EQ(shown.pending_text, "Foie normal.") << shown.text;
        std::optional<KeptRecording> kept = agent().retry.get();
        ASSERT_TRUE(kept) << "the recording stays with the text";
        EXPECT_EQ(kept->owner.exam_generation, generation);
    }
}

// A retry transcribes and formats the recording in all the rows, but writes only if both the exam
// shown and the open consultation are those of the dictation. Otherwise the text is kept on a card
// that names the patient it belongs to and says how to get back there.
TEST_F(LiveTakes, AKeptRecordingIsRetriedOnlyForTheConsultationAndExamItWasMadeIn) {
    enum class Change { Nothing, Exam, Consultation };
    struct Case {
        std::string_view name;
        Change change;
        std::string_view shown;  // the card's message, empty when written
    };
    const Case cases[] = {
        {"nothing changes", Change::Nothing, ""},
        {"the next exam shown and its consultation opened", Change::Exam,
         "L'examen affiché a changé. Texte gardé pour « Patient {} » : revenez à l'examen dicté, cliquez "
         "dans le champ, puis « Insérer »."},
        {"another consultation opened", Change::Consultation,
         "La consultation a changé depuis la dictée. Texte gardé pour « Patient {} » : rouvrez-la, cliquez "
         "dans le champ, puis « Insérer »."},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        agent().retry.set(std::nullopt);
        std::string suffix = std::to_string(++n);
        // Started before the consultation of the dictation so that the latter is the one left
        // open. Its entry under "exa:kb" lets the announced exam open it without asking the
        // service.
        std::string next = consultation::start(handle, "Patient suivant " + suffix);
        put_entry("exa:kb" + suffix, {next, "Examen suivant", std::nullopt, std::nullopt});
        std::string own = consultation::start(handle, "Patient " + suffix);
        put_entry("exa:ka" + suffix, {own, "Examen dicté", std::nullopt, std::nullopt});
        // The dictated exam is the one shown: the take is its consultation's.
        shown_unfollowed("exa:ka" + suffix, "https://ris.example/ka" + suffix);
        show_page("https://ris.example/ka" + suffix);

        // No text heard and the transcription fails: the recording is kept for « Réessayer ».
        test::answer_transcription(service, {.status = 500});
        ASSERT_NO_FATAL_FAILURE(take());
        ASSERT_TRUE(until([&] { return agent().retry.get().has_value() && ended(); }));
        EXPECT_EQ(agent().retry.get()->owner.consultation, own);
        ASSERT_FALSE(agent().phase.get().pending_text);

        switch (c.change) {
            case Change::Nothing:
                break;
            case Change::Exam: {
                // The card leaves the agent free: the next exam's consultation opens under it.
                std::uint64_t before = handle.state<ExamEvents>().generation.load();
                announce(change("exa:kb" + suffix, "Examen suivant", "https://ris.example/kb" + suffix));
                ASSERT_TRUE(until([&] { return open_id() == next; }));
                EXPECT_GT(handle.state<ExamEvents>().generation.load(), before);
                show_page("https://ris.example/kb" + suffix);
                break;
            }
            case Change::Consultation:
                consultation::start(handle, "Autre patient " + suffix);
                break;
        }
        ASSERT_TRUE(agent().retry.get().has_value()) << "still offered";
        // Read after the change and before the retry, so that what the original take did, and what
        // opening the next consultation did, is not counted against the retry.
        std::size_t takes = sent("insertTake"), readings = sent("caretContext"), fills = sent("fillFocused");
        std::size_t written = take_written();
        test::answer_transcription(service, {.text = "le foie est normal"});
        flow::retry_transcription(handle);
        ASSERT_TRUE(until([&] { return ended(); })) << agent().phase.get().text;
        pump(300ms);

        AgentPhase shown = agent().phase.get();
        if (c.change == Change::Nothing) {
            EXPECT_NE(shown.kind, AgentPhase::Kind::Failed) << shown.text;
            EXPECT_EQ(sent("insertTake") - takes, 1u);
            continue;
        }
        EXPECT_EQ(shown.text, fmt::format(fmt::runtime(c.shown), suffix)) << "says whose the text is";
        // The recording was transcribed and formatted although its place was gone. The doctor gets
        // the finished text to insert later, so nothing has to be dictated or transcribed a second
        // time.
        EXPECT_EQ(shown.pending_text, "Foie normal.");
        EXPECT_EQ(sent("caretContext"), readings) << "the page in front is another patient's: not even read";
        EXPECT_EQ(sent("insertTake"), takes);
        EXPECT_EQ(sent("fillFocused"), fills);
        pump(500ms);
        EXPECT_EQ(take_written(), written) << "nothing stored in the record now open";
    }
}

// The dictation gesture on the card kept for exam A, pressed once exam B is shown and before B's waiter
// has looked: the new work is B's, in a consultation of B's own, and A's card waits with its text.
TEST_F(LiveTakes, TheGestureOnAnotherExamsCardStartsTheWorkOfTheExamShown) {
    struct Case {
        std::string_view name;
        Mode mode;
        bool b_met_before = false;  // exam B has a consultation of this run already
    };
    // The two template rows use the mode of the set-up, "t-2". A live take is followed to its
    // report; a template recording is checked for its owner and then cancelled. The last row makes
    // sure that an exam already met gets its own consultation back.
    const Case cases[] = {
        {"a live take", Mode::radiology_live()},
        {"a template recording", agent().mode.get()},
        {"a template recording, exam B met before", agent().mode.get(), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        agent().retry.set(std::nullopt);
        agent().mode.set(c.mode);
        state_file::set("mode", c.mode.id());  // what leaving a consultation selects again
        std::string suffix = std::to_string(++n);
        std::string a = "exa:ga" + suffix, b = "exa:gb" + suffix;
        std::string url_a = "https://ris.example/ga" + suffix, url_b = "https://ris.example/gb" + suffix;
        agent().held_failures.lock()->waiting.clear();  // the row before left its card held
        std::optional<std::string> earlier_b;
        if (c.b_met_before) {
            // Started before A's consultation so that A's is the open one when its card is shown.
            // B's can then become the open one only through the gesture.
            earlier_b = consultation::start(handle, "Patient B " + suffix);
            put_entry(b, {*earlier_b, "IRM B", std::nullopt, std::nullopt});
        }
        std::string own_a = consultation::start(handle, "Patient A " + suffix);
        put_entry(a, {own_a, "IRM A", std::nullopt, std::nullopt});
        shown_unfollowed(a, url_a);
        show_page(url_a);
        WorkOwner owner_a = gate::owner_now(handle);
        ASSERT_EQ(owner_a.consultation, own_a);
        ASSERT_TRUE(flow::show_kept(handle,
                                    HeldFailure{.message = kept_message(Moved::Exam, owner_a),
                                                .pending_text = "Texte de A",
                                                .owner = owner_a},
                                    flow::kShowAtOnce));
        // The exam is set directly, without an event, so no waiter runs for B. If B's consultation
        // is open after the next gesture, the gesture itself opened it.
        shown_unfollowed(b, url_b);
        show_page(url_b);
        flow::toggle_dictation(handle);
        // Checked without a wait: the first gesture starts the recording before it returns. The
        // entry and the open consultation below are read at once for the same reason, as the work
        // must have its owner from its first moment.
        ASSERT_EQ(agent().phase.get().kind, AgentPhase::Kind::Recording) << agent().phase.get().text;
        std::optional<ExamEntry> own_b = entry(b);
        ASSERT_TRUE(own_b) << "exam B's consultation started for the work";
        EXPECT_NE(own_b->report_id, own_a);
        if (earlier_b) {
            EXPECT_EQ(own_b->report_id, *earlier_b) << "exam B's own consultation again, not a second one";
        }
        EXPECT_EQ(open_id(), own_b->report_id);
        {
            // The braces limit how long the held failures stay locked. The app needs that lock
            // too, and the rest of the row runs its loop.
            auto held = agent().held_failures.lock();
            ASSERT_EQ(held->waiting.size(), 1u);
            EXPECT_EQ(held->waiting.front().pending_text, "Texte de A");
            ASSERT_TRUE(held->waiting.front().owner) << "held with its text and its owner";
            EXPECT_EQ(held->waiting.front().owner->consultation, own_a);
            EXPECT_EQ(held->waiting.front().owner->exam, owner_a.exam);
        }
        if (c.mode.kind == Mode::Kind::Template) {
            EXPECT_EQ(agent().active_recording.get()->owner.consultation, own_b->report_id);
            flow::cancel(handle);
            continue;
        }
        pump(300ms);
        // The same gesture while recording ends the take. The 300 ms before it give the take some
        // length.
        flow::toggle_dictation(handle);
        ASSERT_TRUE(until([&] {
            std::optional<Json> stored = reports.report(own_b->report_id);
            return stored && stored->dump().find("Foie normal.") != std::string::npos;
        })) << "exam B's take in exam B's report";
        // Linked as the exam's page, and as the take's.
        EXPECT_TRUE(until([&] {
            std::vector<std::string> linked = reports.linked_pages(own_b->report_id);
            // The page may be linked more than once, so the check is that there is at least one
            // link and that all of them are B's address. `std::ssize` gives a signed size, like
            // the count it is compared with.
            return !linked.empty() && std::ranges::count(linked, url_b) == std::ssize(linked);
        })) << ::testing::PrintToString(reports.linked_pages(own_b->report_id));
        pump(300ms);
        std::optional<Json> stored_a = reports.report(own_a);
        // A's report may not have reached the service, in which case there is nothing in it to
        // check. The dump in the message is evaluated only on failure, and failure requires the
        // report to exist.
        EXPECT_TRUE(!stored_a || stored_a->dump().find("Foie normal.") == std::string::npos)
            << stored_a->dump();
        EXPECT_TRUE(reports.linked_pages(own_a).empty());
    }
}

// The dictated exam shown again is the owner's exam again: « Insérer » on its kept card writes there,
// and on another exam it says why it wrote nothing.
TEST_F(LiveTakes, TheDictatedExamShownAgainTakesItsKeptTextAtInsert) {
    const std::string url_a = "https://ris.example/ia", url_b = "https://ris.example/ib";
    std::string own_a = consultation::start(handle, "Patient A");
    put_entry("exa:ia", {own_a, "IRM A", std::nullopt, std::nullopt});
    std::string own_b = consultation::start(handle, "Patient B");
    put_entry("exa:ib", {own_b, "IRM B", std::nullopt, std::nullopt});
    show_page(url_a);
    announce(change("exa:ia", "IRM A", url_a));
    // B's consultation was started last and is open; announcing A has to bring A's back. Only then
    // is the owner of the coming take read, with A as both its exam and its consultation.
    ASSERT_TRUE(until([&] { return open_id() == own_a; }));
    WorkOwner owner_a = gate::owner_now(handle);

    // Exam B shown while the take on A is formatted: its text is kept on A's card, which waits while B
    // opens and comes back over it.
    gate->hold = true;
    int formats = gate->calls.load();
    ASSERT_NO_FATAL_FAILURE(take());
    ASSERT_TRUE(until([&] { return gate->calls.load() > formats; }));
    // The page changes before the event is sent, as on a real change of exam. The formatting is
    // still held at this point, so the take finds both changed when it wants to write.
    show_page(url_b);
    std::uint64_t before = handle.state<ExamEvents>().generation.load();
    announce(change("exa:ib", "IRM B", url_b));
    ASSERT_TRUE(until([&] { return handle.state<ExamEvents>().generation.load() > before; }));
    gate->open = true;
    // The consultation and the card's text are tested in the same poll. While the card waits the
    // consultation may already be open, and before the exam opens the card may already be there;
    // only both together show that it came back over that exam.
    auto card_over = [&](const std::string& open) {
        return until([&] { return open_id() == open && agent().phase.get().pending_text == "Foie normal."; });
    };
    ASSERT_TRUE(card_over(own_b)) << agent().phase.get().log_name();
    // The take on A has already sent what it was going to send. From here on, a refused insertion
    // must leave both counters alone, and the accepted one must move only the second.
    const std::size_t takes = sent("insertTake"), fills = sent("fillFocused");

    test::LogCapture log;
    flow::insert_pending(handle);
    EXPECT_TRUE(log.contains("« Insérer » refused")) << log.all();
    std::optional<InlineStatus> said = agent().inline_status.get();
    ASSERT_TRUE(said);
    // The refusal appears beside the card and not in its place. Replacing the card would lose the
    // text that the doctor is being told how to insert.
    EXPECT_EQ(said->message, kept_message(Moved::Exam, owner_a));
    EXPECT_EQ(agent().phase.get().pending_text, "Foie normal.") << "the card keeps its text";

    show_page(url_a);
    announce(change("exa:ia", "IRM A", url_a));
    ASSERT_TRUE(card_over(own_a)) << agent().phase.get().log_name();
    flow::insert_pending(handle);
    ASSERT_TRUE(until([&] { return agent().phase.get().kind != AgentPhase::Kind::Failed && ended(); }))
        << agent().phase.get().text;
    EXPECT_EQ(agent().phase.get().kind, AgentPhase::Kind::Done) << agent().phase.get().text;
    // A text inserted from a card goes through "fillFocused", into the field the doctor clicked,
    // and not through the "insertTake" of a live take. Exactly one more request shows that it was
    // written once.
    ASSERT_EQ(sent("fillFocused"), fills + 1) << "written into the dictated exam's page";
    for (const std::string& request : extension->requests_without_pings()) {
        if (request.find("\"op\":\"fillFocused\"") != std::string::npos) {
            EXPECT_NE(request.find("Foie normal."), std::string::npos) << request;
        }
    }
    EXPECT_EQ(sent("insertTake"), takes);
    EXPECT_FALSE(log.contains("write refused")) << log.all();
}

}  // namespace

namespace {

// Showing an exam makes no consultation when its page has no report; the first dictation does. It
// is titled from the patient and the dossier, remembered under the exam's key and linked to the
// page, and the next dictation finds it open instead of making another.
TEST_F(ExamFlow, ADictationGivesTheExamShownOneConsultation) {
    // The page's address is read from the browser in front, so without this window the dictation
    // would not count as made on the exam's page.
    auto ris = test::browser_app(x, "ris");
    show_page("https://ris.example/d1");
    test::LogCapture log;
    announce({{"event", "examChanged"},
              {"examKey", "D-1"},
              {"exam", "IRM genou"},
              {"patient", "Dupont"},
              {"dossier", "D-1"},
              {"pageUrl", "https://ris.example/d1"}});
    ASSERT_TRUE(until([&] { return service.count("findPageReports") == 1; }));
    pump(200ms);
    exam::ensure_consultation(handle);
    ASSERT_TRUE(open_id());
    std::string id = *open_id();
    EXPECT_EQ(agent().consultation.get().find(id)->title, "Dupont · D-1");
    EXPECT_TRUE(log.contains("[INFO] examen : consultation créée à la dictée (IRM genou)")) << log.all();
    ASSERT_TRUE(entry("D-1"));
    // The event gave neither modality nor template, so the last two fields are empty. Comparing
    // the whole entry also catches a value filled in by mistake.
    EXPECT_EQ(*entry("D-1"), (ExamEntry{id, "IRM genou", std::nullopt, std::nullopt}));
    EXPECT_TRUE(until(
        [&] { return reports.linked_pages(id) == std::vector<std::string>{"https://ris.example/d1"}; }));

    exam::ensure_consultation(handle);  // the next dictation
    EXPECT_EQ(open_id(), id);
    EXPECT_EQ(consultations(), 1u);

    // Another account: nothing, though the exam is still shown.
    consultation::leave(handle);
    TemplateList plain = agent().templates.get();
    plain.exam_features = false;
    agent().templates.set(plain);
    exam::ensure_consultation(handle);
    EXPECT_EQ(open_id(), std::nullopt);
}

// An exam being shown is not enough to give it a dictation: the browser must be in front and its
// page must have the address the exam was announced with. An exam announced without an address can
// never be matched, so it gets no consultation even on its own page.
TEST_F(ExamFlow, ADictationElsewhereThanTheExamsPageHasNoExamConsultation) {
    struct Case {
        std::string_view name;
        bool browser;                          // else another application is in front
        std::string shown;                     // the address the browser's page shows
        std::optional<std::string> announced;  // the exam's page address in its event
        bool exam_consultation;
    };
    const Case cases[] = {
        {"the exam's page in front", true, "https://ris.example/c", "https://ris.example/c", true},
        {"another application in front", false, "https://ris.example/c", "https://ris.example/c", false},
        {"another tab of the browser", true, "https://mail.example/inbox", "https://ris.example/c", false},
        {"an exam without its page address", true, "https://ris.example/c", std::nullopt, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        // Belongs to the row and closes at its end, so that the next row decides afresh which
        // application is in front.
        std::unique_ptr<test::TestApp> front =
            c.browser ? test::browser_app(x, "ris") : test::focused_app(x, "editeur");
        show_page(c.shown);
        std::string key = "exa:c" + std::to_string(++n);
        Json fields = {{"examKey", key}, {"exam", "Scanner C"}, {"patient", "Patient C"}};
        if (c.announced) {
            fields["pageUrl"] = *c.announced;
        }
        std::size_t before = consultations();
        test::LogCapture log;
        announce(fields);
        ASSERT_TRUE(until([&] { return log.contains("examen ouvert : Scanner C"); })) << log.all();
        pump(300ms);                            // the exam's waiter has run to its end
        // Leaving after the first take does not change where the doctor is. On the exam's page the
        // second take must find the same entry again, and elsewhere it must still create nothing.
        for (int take = 0; take < 2; ++take) {  // leaving between takes changes nothing
            std::optional<WorkOwner> owner = owner_now();
            ASSERT_TRUE(owner);
            if (c.exam_consultation) {
                ASSERT_TRUE(owner->consultation);
                EXPECT_EQ(owner->consultation, open_id());
                EXPECT_EQ(entry(key)->report_id, *owner->consultation);
                EXPECT_EQ(agent().consultation.get().find(*owner->consultation)->title, "Patient C");
                EXPECT_EQ(owner->destination.page_url, c.shown);
            } else {
                EXPECT_EQ(owner->consultation, std::nullopt);
                EXPECT_EQ(open_id(), std::nullopt);
                EXPECT_FALSE(entry(key));
                EXPECT_EQ(consultations(), before);
                // The page is recorded even where it is not the exam's, because it says where the
                // take was dictated. Another application has no page address, so there the field
                // is empty.
                EXPECT_EQ(owner->destination.page_url, c.browser ? std::optional(c.shown) : std::nullopt);
            }
            consultation::leave(handle);
        }
    }
    pump(300ms);
    // Looks back over all the rows: the only address ever linked is the exam's. A link to the
    // mailbox page would come from the third row.
    for (const auto& request : service.requests_for("linkReportPage")) {
        EXPECT_EQ(request.json()["url"], "https://ris.example/c") << request.body;
    }
}

// Checking that the exam has no consultation and making one have to be a single step. Six callers
// that each check before any of them writes would otherwise make six consultations for one
// patient.
TEST_F(ExamFlow, DictationsStartedTogetherMakeOneConsultationForTheExam) {
    auto ris = test::browser_app(x, "ris");
    show_page("https://ris.example/t");
    announce(change("exa:t", "IRM ensemble", "https://ris.example/t"));
    ASSERT_TRUE(until([&] { return service.count("findPageReports") == 1; }));
    pump(300ms);
    test::LogCapture log;
    constexpr int kCallers = 6;
    // Holds the tasks until all six have started, so that they enter the call together. Without it
    // the first could finish before the last began, and the test would pass with no contest at
    // all.
    std::latch go(kCallers);
    std::vector<tasks::Task<void>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(tasks::spawn([&go, h = handle] {
            go.arrive_and_wait();
            exam::ensure_consultation(h);
        }));
    }
    ASSERT_TRUE(until([&] { return std::ranges::all_of(callers, [](auto& t) { return t.wait_for(0ms); }); }));
    EXPECT_EQ(consultations(), 1u);
    EXPECT_EQ(count(log, "consultation créée à la dictée"), 1u) << log.all();
    ASSERT_TRUE(entry("exa:t"));
    EXPECT_EQ(entry("exa:t")->report_id, open_id());
}

// Adding a card with nothing open starts a consultation for it, and several cards added at once
// must agree on the same one. An overlap does not occur at every try, hence the 30 rounds.
TEST_F(ExamFlow, CardsAddedTogetherWithNothingOpenShareOneConsultation) {
    constexpr int kRounds = 30;
    constexpr int kCallers = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        reset_widget();
        std::size_t before = consultations();
        std::latch go(kCallers);
        std::vector<tasks::Task<std::string>> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.push_back(tasks::spawn([&go, h = handle] {
                go.arrive_and_wait();
                return consultation::add_card(h, "info", "Tavorin", "Capture", false, true);
            }));
        }
        std::vector<std::string> cards;
        for (auto& caller : callers) {
            // This waits without running the app's loop, so adding a card has to finish without
            // help from the UI thread. If that changed, the wait would run out and the test would
            // fail here.
            std::optional<std::string> card = caller.wait_for(kWait);
            ASSERT_TRUE(card);
            cards.push_back(*card);
        }
        ASSERT_EQ(consultations(), before + 1);
        for (const std::string& card : cards) {
            EXPECT_EQ(consultation::card_consultation(handle, card), open_id());
        }
    }
}

// Following an exam needs a thread, and starting one may fail. The previous patient's consultation
// must close even then, or the next dictation would go into that record. Announcing the exam whose
// consultation is already open must not close it.
TEST_F(ExamFlow, AnExamChangeWithNoThreadToFollowItLeavesThePreviousExam) {
    struct Case {
        std::string_view name;
        std::string key;  // of the exam announced
        bool stays_open;
    };
    const Case cases[] = {
        {"another exam", "exa:next", false},
        {"the same exam again", "exa:1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        std::string previous = previous_patient();
        std::uint64_t generation = handle.state<ExamEvents>().generation.load();
        {
            // Lives only as long as the braces, so the refusal covers the handling of this change
            // and not the next row or the tear-down.
            tasks::RefuseThreads refuse;
            announce(change(c.key, "Examen suivant", "https://ris.example/next"));
            ASSERT_TRUE(until([&] { return handle.state<ExamEvents>().generation.load() > generation; }));
            pump(300ms);
        }
        EXPECT_EQ(open_id(), c.stays_open ? std::optional(previous) : std::nullopt);
    }
}

// A template picked while an exam's consultation is open becomes that exam's: entry, mode and
// service all learn of it. The failing page link runs beside it and must end in a warning without
// disturbing the pick.
TEST_F(ExamFlow, TheDoctorsPickIsKeptForTheExamAndToldToTheService) {
    service.script("linkReportPage", FakeReply::json({{"message", "down"}}, 500));
    test::LogCapture log;
    std::string id = consultation::start(handle, "Dupont");
    put_entry("exa:9", {id, "IRM genou", std::nullopt, "t-2"});
    gate::link_exam_page_later(handle, gate::owner_now(handle), id, "https://ris.example/9");
    exam::remember_template(handle, report_template("t-1", "IRM standard"));
    EXPECT_EQ(entry("exa:9")->template_id, "t-1");
    EXPECT_EQ(agent().mode.get().id(), "t-1");
    EXPECT_EQ(exam::template_for_current(handle)->name, "IRM standard");
    ASSERT_TRUE(until([&] { return service.count("selectTemplateForExam") == 1; }));
    // The whole body is compared: the chosen template and the exam's title, and nothing else. The
    // entry holds no modality, so none is sent.
    EXPECT_EQ(service.last("selectTemplateForExam").body, R"({"chosenTemplateId":"t-1","exam":"IRM genou"})");
    ASSERT_TRUE(until([&] { return log.contains("[WARN] examen : consultation non liée à l'examen : "); }))
        << log.all();

    // The same pick again tells the service nothing more.
    exam::remember_template(handle, report_template("t-1", "IRM standard"));
    pump(300ms);
    EXPECT_EQ(service.count("selectTemplateForExam"), 1u);
    // A consultation of no exam has no exam template.
    consultation::start(handle, "Sans examen");
    // The template is looked up through the exam that owns the open consultation. This one belongs
    // to none, so there is no answer, although "exa:9" still has its template.
    EXPECT_EQ(exam::template_for_current(handle), std::nullopt);
}

// The save is made to wait on purpose, so that the next exam is on screen when it finally runs. It
// must go by the owner fixed at the dictation: text and link go to A with A's address, although
// the page in front is B's by then.
TEST_F(ExamFlow, ATakeStaysWithItsExamWhileTheNextExamIsShown) {
    auto ris = test::browser_app(x, "ris");
    show_page("https://ris.example/a");
    std::string a = consultation::start(handle, "Patient A");
    put_entry("exa:a", {a, "IRM A", std::nullopt, std::nullopt});
    // Its first save has ended.
    ASSERT_TRUE(until([&] { return reports.report(a) && agent().consultation.get().find(a)->created; }));
    std::optional<WorkOwner> owner = owner_now();
    ASSERT_TRUE(owner);
    ASSERT_EQ(owner->consultation, a);
    ASSERT_EQ(owner->destination.page_url, "https://ris.example/a");

    // A reload of A holds its save lock while the service is slow to answer.
    FakeReply slow = FakeReply::json({{"report", *reports.report(a)}});
    slow.delay = 1500ms;
    // Applies to the next fetch only: the reload takes the slow answer, and later fetches are
    // answered normally. The reply carries A's real report, so the reload itself changes nothing.
    service.script_once("getReport", slow);
    std::size_t asked = service.count("getReport");
    consultation::reload_later(handle, a);
    ASSERT_TRUE(until([&] { return service.count("getReport") > asked; }));
    page_audio::save_take_later(handle, "", 1200, "Foie normal.", true, *owner);
    // Meanwhile the doctor goes on to exam B.
    show_page("https://ris.example/b");
    announce(change("exa:b", "IRM B", "https://ris.example/b"));
    ASSERT_TRUE(until([&] { return reports.linked_pages(a).size() == 1; }));
    pump(300ms);
    EXPECT_EQ(reports.linked_pages(a), std::vector<std::string>{"https://ris.example/a"});
    for (const auto& request : service.requests_for("linkReportPage")) {
        EXPECT_NE(request.json()["url"], "https://ris.example/b") << request.body;
    }
    ASSERT_TRUE(reports.report(a));
    EXPECT_NE(reports.report(a)->dump().find("Foie normal."), std::string::npos) << reports.report(a)->dump();
}

// A finished take goes into its consultation's report, or into a report of its page when none was
// open; the report is linked to the page and holds the recording. A refused call only warns, and the
// consultation is not taken as written.
TEST_F(ExamFlow, AFinishedTakeIsStoredWithItsConsultationOrItsPage) {
    // Gives an empty array both when the report is missing and when it has no recordings, so the
    // callers can ask for its size while the report is still being made.
    auto stored_audio = [&](const std::string& id) {
        std::optional<Json> report = reports.report(id);
        return report && report->contains("audios") ? (*report)["audios"] : Json::array();
    };
    auto completed = [&](const std::string& id) {
        ConsultationState state = agent().consultation.get();
        const Consultation* held = state.find(id);
        return held && held->completed;
    };
    // A radiologist dictating with a template: a written report brings live dictation back.
    TemplateList list = agent().templates.get();
    // With this specialty a written report switches the mode back to live dictation. The test uses
    // that switch as the sign that the app takes the consultation as written, and the absence of
    // the switch as the sign that it does not.
    list.specialty = "radiology";
    agent().templates.set(list);
    const Mode scanner = agent().mode.get();
    ASSERT_EQ(scanner.id(), "t-2");

    // Into the open consultation.
    std::string id = consultation::start(handle, "Patient T");
    page_audio::save_take_later(handle, "RIFF-prise-t", 1200, "Foie normal.", true,
                                owner_of(id, "https://ris.example/t"));
    ASSERT_TRUE(until([&] { return agent().mode.get().id() == "radiology_live"; }))
        << "the consultation is taken as written";
    EXPECT_TRUE(completed(id));
    EXPECT_EQ((*reports.report(id))["content"], "Foie normal.");
    EXPECT_EQ(reports.linked_pages(id), std::vector<std::string>{"https://ris.example/t"});
    ASSERT_EQ(stored_audio(id).size(), 1u);
    EXPECT_EQ(stored_audio(id)[0]["durationMs"], 1200) << "the recorder's length, as handed over";
    EXPECT_EQ(stored_audio(id)[0]["transcript"], "Foie normal.");
    // The report holds only the place of its recording; the sound is uploaded separately.
    // Following the path to the upload shows that the two belong together.
    std::string path = stored_audio(id)[0]["storagePath"];
    ASSERT_TRUE(reports.uploads().contains(path));
    EXPECT_EQ(reports.uploads().at(path).bytes, "RIFF-prise-t");

    // No consultation: without its recording nothing is stored; with it, a report of the page.
    consultation::leave(handle);
    const std::string page = "https://ris.example/sans-consultation";
    page_audio::save_take_later(handle, "RIFF-muet", 900, "Muet.", false, owner_of(std::nullopt, page));
    // Both takes have the same owner, with a page and no consultation, and differ in whether their
    // recording goes with them. The report found below must hold the text of this one alone, so
    // nothing of the first was stored there.
    page_audio::save_take_later(handle, "RIFF-rate", 800, "Rate normale.", true,
                                owner_of(std::nullopt, page));
    std::optional<std::string> made;
    ASSERT_TRUE(until([&] {
        for (const Json& report : reports.reports()) {
            if (report.value("title", "") == page_audio::kTakeReportTitle &&
                stored_audio(report["id"]).size() == 1) {
                made = report["id"];
            }
        }
        return made.has_value();
    }));
    EXPECT_EQ((*reports.report(*made))["content"], "Rate normale.");
    EXPECT_EQ(reports.linked_pages(*made), std::vector<std::string>{page});
    EXPECT_EQ(stored_audio(*made)[0]["durationMs"], 800);

    // The link refused: the warning, no recording stored after it, the consultation not written.
    agent().mode.set(scanner);
    // Refuses one call only. The first attempt to store the take stops at its link, and the later
    // pass finds the service working again.
    service.script_once("linkReportPage", FakeReply::json({{"message", "down"}}, 500));
    test::LogCapture log;
    std::string refused = consultation::start(handle, "Patient R");
    page_audio::save_take_later(handle, "RIFF-prise-r", 700, "Rein normal.", true,
                                owner_of(refused, "https://ris.example/r"));
    ASSERT_TRUE(until([&] {
        return log.contains("[WARN] radiologie en direct : prise non enregistrée dans Tavorin (");
    })) << log.all();
    pump(300ms);
    // The order of the steps can be read here: text, then link, then recording. The link failed,
    // so the text is in the report and the recording is not, and sending the take again must
    // resume after the text.
    EXPECT_EQ((*reports.report(refused))["content"], "Rein normal.") << "the text went in before";
    EXPECT_TRUE(stored_audio(refused).empty());
    EXPECT_EQ(agent().mode.get().id(), "t-2") << "not taken as written";

    // The take is kept in the ledger, and the refresh loop's next pass sends it again: its link and its
    // recording, its text not a second time.
    ASSERT_EQ(ledger::named_of_kind("take").size(), 1u);
    EXPECT_EQ(ledger::named_of_kind("take")[0].audio, "RIFF-prise-r");
    page_audio::send_kept_takes(handle);
    ASSERT_TRUE(until([&] { return stored_audio(refused).size() == 1; })) << log.all();
    EXPECT_EQ((*reports.report(refused))["content"], "Rein normal.");
    EXPECT_EQ(reports.linked_pages(refused), std::vector<std::string>{"https://ris.example/r"});
    // The ledger lets the take go only when the missing parts have been stored. It is awaited
    // because the entry may be removed just after the recording appears.
    EXPECT_TRUE(until([&] { return ledger::named_of_kind("take").empty(); }));
}

// A report written into the page in front is linked to that page, when the browser shows one and the
// account is signed in; a refused link only warns.
TEST_F(ExamFlow, AReportWrittenIntoThePageInFrontIsLinkedToIt) {
    // A report written into the focused page at the press, as the insertion's gate links it.
    auto link_from_a_task = [&](std::string id) {
        // Goes through the steps of an insertion on a background task: owner at the press, page
        // fixed, then the link for the page that was written. The result of the insertion is made
        // by hand, with the page just fixed as the one written into.
        auto task = tasks::spawn([h = handle, id] {
            WorkOwner owner = gate::at_press(h);
            gate::fix_page(owner);
            paste::InsertReport written;
            written.written_page = owner.destination.page_url;
            gate::link_written_page(h, owner, id, written);
        });
        ASSERT_TRUE(until([&] { return task.wait_for(0ms); }));
    };
    show_page("https://ris.example/lien");
    {
        // Closes with the braces, before the browser opens. With the editor in front no page can
        // be fixed, so there is nothing to link.
        auto other = test::focused_app(x, "editeur");
        link_from_a_task("r-editeur");
    }
    auto ris = test::browser_app(x, "ris");
    ASSERT_TRUE(config::clear_sign_in(config::path().value()));
    link_from_a_task("r-deconnecte");
    test::sign_in_to(service);
    service.script_once("linkReportPage", FakeReply::json({{"message", "down"}}, 500));
    test::LogCapture log;
    link_from_a_task("r-refuse");
    ASSERT_TRUE(until([&] { return log.contains("[WARN] report not linked to its page: "); })) << log.all();
    link_from_a_task("r-1");
    // Counts the refused call and the accepted one. The two earlier reports, from the editor and
    // signed out, must not have reached the service, and the final count after a pause confirms
    // that they do not arrive late either.
    ASSERT_TRUE(until([&] { return service.count("linkReportPage") == 2; }));
    EXPECT_EQ(service.last("linkReportPage").json(),
              Json({{"reportId", "r-1"}, {"url", "https://ris.example/lien"}}));
    pump(300ms);
    EXPECT_EQ(service.count("linkReportPage"), 2u) << "nothing for another application or signed out";
}

// Work asked for one exam, or with nothing open, is never done for what the doctor shows by the time it
// runs: the page of a preparation read late, the exam's consultation checked while the next exam is
// announced, a normal exam asked with nothing open. Each row changes what is shown while the work
// waits, as the doctor does.
TEST_F(ExamFlow, WorkAskedForOneExamIsNotDoneForWhatIsShownSince) {
    test::FakeGeneration generation{service, reports};
    generation.after_process({{{"status", "completed"}, {"content", "## Conclusion\nExamen normal."}}});
    auto ris = test::browser_app(x, "ris");
    enum class Road { Preparation, ExamConsultation, NormalExam };
    enum class Change { NextExam, AnotherConsultation };
    struct Case {
        std::string_view name;
        Road road;
        Change change;
        std::string said;  // the notice or card that says the work was not done; empty: none
    };
    const Case cases[] = {
        {"a preparation answered after the next exam is shown", Road::Preparation, Change::NextExam,
         "Examen « IRM 1 » non préparé : un autre examen est affiché depuis la demande."},
        {"a preparation answered after another consultation was opened", Road::Preparation,
         Change::AnotherConsultation,
         "Examen « IRM 2 » non préparé : une autre consultation a été ouverte depuis la demande."},
        {"the exam's consultation checked while the next exam is announced", Road::ExamConsultation,
         Change::NextExam, ""},
        {"a normal exam asked with nothing open, another consultation opened before it is read",
         Road::NormalExam, Change::AnotherConsultation, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        ++n;
        const std::string key = "exa:w" + std::to_string(n);
        const std::string exam_text = "IRM " + std::to_string(n);
        const std::string url = "https://ris.example/w" + std::to_string(n);
        std::optional<std::string> other;
        // Returns only when the change is in force: the generation has risen, or the new
        // consultation is open. The event is sent before the page changes, and the consultation's
        // id is kept so that the end of the row can check that it received nothing.
        auto change_now = [&] {
            if (c.change == Change::NextExam) {
                std::uint64_t seen = handle.state<ExamEvents>().generation.load();
                announce(change("exa:next" + std::to_string(n), "Examen suivant", url + "-suivant"));
                show_page(url + "-suivant");
                ASSERT_TRUE(until([&] { return handle.state<ExamEvents>().generation.load() > seen; }));
            } else {
                other = consultation::start(handle, "Autre patient");
            }
        };
        test::LogCapture log;
        const std::size_t from = extension->requests_without_pings().size();
        const std::size_t links = service.count("linkReportPage");
        const std::size_t proposals = service.count("selectTemplateForExam");
        const std::size_t before = consultations();
        switch (c.road) {
            case Road::Preparation: {
                test::Page page;
                page.url = url;
                page.exam = page_exam(key, exam_text);
                extension->set_page(page);
                // The answer describes the exam that was asked for and arrives 800 ms later. It is
                // a valid answer to an old question, so only the comparison with what is shown now
                // can stop the preparation.
                extension->script(
                    "examContext",
                    {.kind = test::Scripted::Kind::Late, .reply = {{"exam", page.exam}}, .delay = 800ms});
                exam::prepare(handle);
                ASSERT_TRUE(until([&] { return asked("examContext", from); }));
                ASSERT_NO_FATAL_FAILURE(change_now());
                ASSERT_TRUE(until([&] { return notice() == c.said || has_card(c.said); }))
                    << notice() << ::testing::PrintToString(card_texts());
                EXPECT_TRUE(log.contains("examen : préparation abandonnée")) << log.all();
                EXPECT_EQ(service.count("selectTemplateForExam"), proposals);
                break;
            }
            case Road::ExamConsultation: {
                show_page(url);
                announce(change(key, exam_text, url));
                ASSERT_TRUE(until([&] { return log.contains("examen ouvert : " + exam_text); })) << log.all();
                pump(300ms);  // the exam's waiter has run to its end
                // Read again after the announcement, because following the exam may itself have
                // asked for the address. An earlier request would otherwise pass for the one made
                // by the dictation.
                const std::size_t asked_from = extension->requests_without_pings().size();
                // The late answer gives the address of the exam asked for, so the comparison of
                // addresses succeeds. What must stop the work is the next exam having been
                // announced in the meantime.
                extension->script(
                    "pageUrl", {.kind = test::Scripted::Kind::Late, .reply = {{"url", url}}, .delay = 800ms});
                auto dictation = tasks::spawn([h = handle] { exam::ensure_consultation(h); });
                ASSERT_TRUE(until([&] { return asked("pageUrl", asked_from); }));
                ASSERT_NO_FATAL_FAILURE(change_now());
                ASSERT_TRUE(until([&] { return dictation.wait_for(0ms); }));
                EXPECT_TRUE(log.contains("examen : consultation non créée, un autre examen est affiché"))
                    << log.all();
                break;
            }
            case Road::NormalExam: {
                show_page(url);
                announce(change(key, exam_text, url));
                ASSERT_TRUE(until([&] { return log.contains("examen ouvert : " + exam_text); })) << log.all();
                pump(300ms);
                // The owner is fixed at the press, with nothing open, and is then handed to the
                // writing task below. Had the task read it for itself, it would have found the
                // consultation opened since and written the normal exam into that patient's
                // report.
                WorkOwner asked_with_nothing_open = gate::at_press(handle);
                ASSERT_EQ(asked_with_nothing_open.consultation, std::nullopt);
                ASSERT_NO_FATAL_FAILURE(change_now());
                auto writing = tasks::spawn([h = handle, owner = asked_with_nothing_open] {
                    flow::normal_exam_report(h, "carte-normal", report_template("t-1", "IRM standard"),
                                             owner);
                });
                ASSERT_TRUE(until([&] { return writing.wait_for(0ms); }));
                ASSERT_EQ(service.count("processReport"), 1u) << "written into a report of its own";
                EXPECT_NE(service.last("processReport").json()["reportId"], *other);
                // The text may be on its card now or waiting behind another one, depending on what
                // the agent shows. Both keep it, and both are accepted.
                EXPECT_TRUE(agent().phase.get().pending_text ||
                            !agent().held_failures.lock()->waiting.empty())
                    << "kept on its card, not inserted over the other patient";
                agent().held_failures.lock()->waiting.clear();
                break;
            }
        }
        pump(300ms);
        EXPECT_FALSE(entry(key)) << "no consultation made for the exam of the act";
        // One more consultation only if the row opened one itself. The report that the normal exam
        // was written into does not count among the consultations the widget holds.
        EXPECT_EQ(consultations(), before + (other ? 1 : 0));
        EXPECT_EQ(open_id(), other);
        EXPECT_EQ(service.count("linkReportPage"), links) << "no page linked";
        if (other) {
            EXPECT_TRUE(exam_cards(*other).empty());
            EXPECT_TRUE(agent().consultation.get().find(*other)->attachments.empty());
        }
    }
}

// A take with no consultation at its start is stored for its own account and patient only: its page
// keys one report only where it is the exam's page; a consultation opened before it is stored gets
// nothing, nor does the account signed in after it.
TEST_F(ExamFlow, ATakeWithoutConsultationIsStoredForItsOwnAccountAndPatientOnly) {
    struct Case {
        std::string_view name;
        bool exam_page;         // the page is the one the exam was announced with
        bool opened_meanwhile;  // a consultation is opened before the takes are stored
        bool another_account;   // another account is signed in before they are stored
        std::size_t reports;    // the take reports the two takes make
    };
    // A page address names a patient only when it is the address of the exam shown. In the first
    // row both takes then share one report; elsewhere two takes may be two patients, so each gets
    // its own. Joining them by address alone would mix patients on a page whose address does not
    // change.
    const Case cases[] = {
        {"the exam's page: one report for its takes", true, false, false, 1},
        {"a page that names no patient: a report for each take", false, false, false, 2},
        {"a consultation opened before they are stored", false, true, false, 2},
        {"another account signed in before they are stored", true, false, true, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_widget();
        ++n;
        const std::string url = "https://dossier.example/t" + std::to_string(n);
        if (c.exam_page) {
            test::LogCapture log;
            announce(change("exa:t" + std::to_string(n), "Scanner " + std::to_string(n), url));
            ASSERT_TRUE(until([&] { return log.contains("examen ouvert : Scanner " + std::to_string(n)); }));
            pump(300ms);
        }
        // Taken before anything changes, as at the start of the two takes. The consultation opened
        // afterwards and the account signed in afterwards therefore differ from what it holds.
        WorkOwner owner = owner_of(std::nullopt, url);
        std::optional<std::string> opened;
        if (c.opened_meanwhile) {
            opened = consultation::start(handle, "Patient ouvert ensuite");
        }
        if (c.another_account) {
            config::AgentConfig settings;
            settings.api_base_url = service.base_url();
            // Another token and another address on the same service. Requests made for this
            // account can thus be recognised by their header at the end of the row.
            ASSERT_TRUE(config::save_sign_in(*config::path(), settings, "jeton-autre", "autre@test.ch"));
        }
        test::LogCapture log;
        // The row's number makes the texts its own, "Prise 2a." and "Prise 2b." in the second row.
        // Reports of earlier rows stay in the fake service, and searching for "Prise 2" passes
        // over them.
        const std::string first = "Prise " + std::to_string(n) + "a.";
        const std::string second = "Prise " + std::to_string(n) + "b.";
        page_audio::save_take_later(handle, "RIFF-" + first, 600, first, true, owner);
        page_audio::save_take_later(handle, "RIFF-" + second, 600, second, true, owner);
        auto made = [&] {
            std::vector<std::string> contents;
            for (const Json& report : reports.reports()) {
                std::string content = report.value("content", "");
                if (content.find("Prise " + std::to_string(n)) != std::string::npos) {
                    contents.push_back(content);
                }
            }
            return contents;
        };
        if (c.another_account) {
            ASSERT_TRUE(until([&] {
                return count(log, "prise non enregistrée, le compte Tavorin a changé") == 2;
            })) << log.all();
        } else {
            ASSERT_TRUE(until([&] { return made().size() == c.reports; })) << log.all();
            // Two recordings in all, however they are spread: two in one report in the first row,
            // one in each of two reports in the next two. A joined report must not lose the
            // recording of one of its takes.
            ASSERT_TRUE(until([&] {
                std::size_t audios = 0;
                for (const Json& report : reports.reports()) {
                    if (report.value("content", "").find("Prise " + std::to_string(n)) != std::string::npos) {
                        audios += report.contains("audios") ? report["audios"].size() : 0;
                    }
                }
                return audios == 2;
            })) << "both recordings stored";
        }
        pump(300ms);
        EXPECT_EQ(made().size(), c.reports) << ::testing::PrintToString(made());
        if (opened) {
            std::optional<Json> stored = reports.report(*opened);
            EXPECT_TRUE(!stored || stored->value("content", "").empty()) << stored->dump();
        }
        // Covers the requests of the whole test: none sent with the other account's token may
        // contain this row's takes. It checks what was sent, so a take refused by the service
        // would be found as well.
        for (const auto& request : service.requests()) {
            if (request.header("Authorization").find("jeton-autre") != std::string::npos) {
                EXPECT_EQ(request.body.find("Prise " + std::to_string(n)), std::string::npos) << request.body;
            }
        }
        if (c.another_account) {
            test::sign_in_to(service);
        }
    }
}

// An exam's consultation is linked to the exam's page only while the exam of the act is still shown
// and the account still signed in: a link sent late never ties the report to the next exam's page.
TEST_F(ExamFlow, AnExamsPageIsLinkedOnlyWhileThatExamIsShownForItsAccount) {
    enum class Change { Nothing, NextExam, AnotherAccount };
    struct Case {
        std::string_view name;
        Change change;
        bool linked;
    };
    // The two refused rows change one thing each between the act and the link. The owner carries
    // both the exam and the account, and either of them being out of date is enough to drop the
    // link, which then ends in the same warning as a failed one.
    const Case cases[] = {
        {"nothing changed", Change::Nothing, true},
        {"the next exam shown before the link is sent", Change::NextExam, false},
        {"another account signed in before the link is sent", Change::AnotherAccount, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::string url = "https://ris.example/l" + std::to_string(n);
        test::LogCapture log;
        announce(change("exa:l" + std::to_string(n), "IRM L", url));
        ASSERT_TRUE(until([&] { return log.contains("examen ouvert : IRM L"); })) << log.all();
        pump(300ms);
        WorkOwner owner = gate::owner_now(handle);
        if (c.change == Change::NextExam) {
            std::uint64_t seen = handle.state<ExamEvents>().generation.load();
            announce(change("exa:l-suivant" + std::to_string(n), "IRM suivante", url + "-suivant"));
            ASSERT_TRUE(until([&] { return handle.state<ExamEvents>().generation.load() > seen; }));
        } else if (c.change == Change::AnotherAccount) {
            config::AgentConfig settings;
            settings.api_base_url = service.base_url();
            // The token is the one the fake service accepts and only the account's address is
            // another. The service would take the link, so its absence shows that the app compares
            // the accounts itself before sending.
            ASSERT_TRUE(config::save_sign_in(*config::path(), settings, std::string(test::FakeService::token),
                                             "autre@test.ch"));
        }
        const std::string id = "rapport-l" + std::to_string(n);
        gate::link_exam_page_later(handle, owner, id, url);
        if (c.linked) {
            ASSERT_TRUE(until([&] { return reports.linked_pages(id) == std::vector<std::string>{url}; }));
        } else {
            ASSERT_TRUE(until([&] {
                return log.contains("[WARN] examen : consultation non liée à l'examen : ");
            })) << log.all();
            EXPECT_TRUE(reports.linked_pages(id).empty());
        }
        test::sign_in_to(service);
    }
}

// The menu leads to the same result as a direct pick: the exam's entry, the mode and the service
// all get the new template. The rows that follow change the mode in ways that must leave the
// exam's template alone and send the service nothing more.
TEST_F(ExamFlow, AMenuPickBecomesTheOpenExamsTemplate) {
    std::string id = consultation::start(handle, "Dupont");
    put_entry("exa:9", {id, "IRM genou", std::nullopt, "t-2"});
    EXPECT_TRUE(modes::choose(handle, "t-1"));
    EXPECT_EQ(entry("exa:9")->template_id, "t-1");
    EXPECT_EQ(agent().mode.get().id(), "t-1");
    ASSERT_TRUE(until([&] { return service.count("selectTemplateForExam") == 1; }));
    EXPECT_EQ(service.last("selectTemplateForExam").body, R"({"chosenTemplateId":"t-1","exam":"IRM genou"})");

    struct Case {
        std::string_view name;
        std::string mode;
        bool of_an_exam;  // the open consultation is the exam's
        std::optional<std::string> kept;
    };
    // Run in this order on one app. The first two have the exam's consultation open, and a cursor
    // mode is no report template, so it replaces nothing. The third opens another consultation
    // first, and the pick made there must not reach the entry of "exa:9".
    const Case cases[] = {
        {"the same pick again", "t-1", true, "t-1"},
        {"a cursor mode", "dictation", true, "t-1"},
        {"a consultation of no exam", "t-2", false, "t-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.of_an_exam) {
            consultation::start(handle, "Sans examen");
        }
        modes::choose(handle, c.mode);
        pump(300ms);
        EXPECT_EQ(entry("exa:9")->template_id, c.kept);
        EXPECT_EQ(service.count("selectTemplateForExam"), 1u);
    }
}

// Ctrl+Alt+E follows the account at each template refresh: taken for a radiologist of the practice,
// given back when the account turns out not to be one and when it signs out.
TEST(ExamShortcut, IsHeldOnlyWhileTheAccountIsARadiologists) {
    test::TempHome home;
    test::TestAssets assets;
    test::FakeService service;
    test::FakeSettings settings(service);
    settings.set_prompts(Json::array({test::FakeSettings::prompt("t-1", "IRM standard")}));
    test::sign_in_to(service);
    // The shortcut can be registered only in an app built with shortcut support. The handler is
    // empty because the test looks at the registration alone and never presses the keys.
    auto built =
        test::build_page_app(assets, {}, "ch.tavorin.test.exam_shortcut", {}, [](shell::Builder& builder) {
            builder.global_shortcuts([](shell::App&, const shell::Shortcut&, shell::ShortcutState) {});
        });
    ASSERT_TRUE(built) << built.error();
    std::unique_ptr<shell::App> app = std::move(*built);
    shell::AppHandle handle = app->handle();
    // The refresh's list applied, and what it posted to the UI thread run.
    auto refreshed = [&](bool radiologist) {
        modes::refresh_templates(handle);
        bool applied = app->run_until(
            [&] {
                TemplateList held = handle.state<Agent>().templates.get();
                // The list must be non-empty as well: the app starts without templates and without
                // exam features, so the first step, a general account, would otherwise pass before
                // any refresh had been applied.
                return !held.templates.empty() && held.exam_features == radiologist;
            },
            kWait);
        // Marks the UI thread's queue: once this has run, the work posted before it has run too.
        // The result of the post is dropped because the wait on `ran` would run out if it had not
        // gone.
        std::atomic<bool> ran{false};
        (void)handle.post([&ran](shell::App&) { ran = true; });  // `ran` says whether it went
        return applied && app->run_until([&] { return ran.load(); }, kWait);
    };
    struct Step {
        std::string_view name;
        bool radiologist;
    };
    // The steps cover the changes in both directions and a refresh that changes nothing. The
    // repeated radiologist step checks that the shortcut stays held, and the last one that it can
    // be taken again after having been given back.
    const Step steps[] = {
        {"a general account", false},       {"a radiologist", true},           {"a second refresh", true},
        {"no longer a radiologist", false}, {"a radiologist once more", true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        settings.set_settings(step.radiologist ? Json{{"dpi", "zrf"}, {"specialty", "radiology"}}
                                               : Json{{"specialty", "cardiology"}});
        ASSERT_TRUE(refreshed(step.radiologist));
        // The refresh posts its registration after the list is held: wait for it, not for the list.
        EXPECT_TRUE(app->run_until(
            [&] { return app->is_registered(main::kExamShortcut) == step.radiologist; }, kWait))
            << "registered: " << app->is_registered(main::kExamShortcut);
    }
    login::sign_out(handle);
    EXPECT_TRUE(app->run_until([&] { return !app->is_registered(main::kExamShortcut); }, kWait))
        << "signing out gives it back";
    // The app goes before the drain, so that tasks still following it can end; what is left after
    // the wait is a task that did not.
    app.reset();
    EXPECT_TRUE(tasks::drain(kWait));
}

}  // namespace
