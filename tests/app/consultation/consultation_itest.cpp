// Consultations in a real shell App on Xvfb, signed in to the fake service: the lifecycle, cards and
// notices, notes, the dictation's context, the history panel, and the real widget page editing a note
// that is saved to the service and read back after the service changed it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/consultation.h"
#include "app/ledger/ledger.h"
#include "app/login_update/login.h"
#include "app/main/start.h"
#include "app/owner/gate.h"
#include "app/support/agent_harness.h"
#include "app/support/source_files.h"
#include "app/widget/widget.h"
#include "core/base/tasks.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/state_file.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "shell/app.h"
#include "shell/support/file_chooser.h"
#include "shell/support/gtk_session.h"
#include "shell/support/test_assets.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using test::FakeReports;
using test::FakeService;

namespace {

constexpr auto kWait = 30s;

using test::source_file;

// What the test page reported through its own commands.
struct PageReports {
    std::mutex mutex;
    std::vector<Json> views;  // the consultation of every view the page received
    bool edited = false;
};

// A signed-in agent state in a real App whose widget window shows the given page.
class Agentish {
  public:
    explicit Agentish(const std::string& page_html) {
        consultation::Timing timing;
        timing.notice = 150ms;
        timing.result_card = 250ms;
        timing.refresh = 300ms;
        timing.processing = 100ms;
        timing.api.second = 50ms;
        consultation::timing.set(timing);

        auto path = config::path().value();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << json::compact(Json{{"transcriber", "tavorin"},
                                                  {"apiToken", std::string(FakeService::token)},
                                                  {"apiUrl", service.transcription_url()},
                                                  {"apiBaseUrl", service.base_url()},
                                                  {"webAppUrl", "http://127.0.0.1:9/app/"}});

        assets.add("/index.html", page_html);
        assets.add("/logo.png", source_file("ui/logo.png"));
        auto built = test::build_page_app(
            assets, {{.label = "widget", .page = "index.html", .width = 300, .height = 100}},
            "ch.tavorin.test.consultation",
            [this](shell::App&, const shell::Call& call, const shell::Reply& reply) {
                std::lock_guard lock(page.mutex);
                if (call.command == "test_seen") {
                    page.views.push_back(call.args["consultation"]);
                } else if (call.command == "test_edited") {
                    page.edited = true;
                } else {
                    return false;
                }
                reply.ok();
                return true;
            },
            [](shell::Builder& builder) { builder.file_dialogs(); });
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
        if (built) {
            app = std::move(*built);
        }
    }
    ~Agentish() {
        app.reset();  // the refresh loop ends with the UI loop
        EXPECT_TRUE(tasks::drain(kWait));
        consultation::timing.set({});
    }

    shell::AppHandle handle() { return app->handle(); }
    ConsultationState state() { return handle().state<Agent>().consultation.get(); }
    const Consultation* find(const ConsultationState& s, const std::string& id) { return s.find(id); }
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
        return app->run_until(done, limit);
    }
    // Runs the UI loop for a while, so that posted redraws and events go out.
    void pump(std::chrono::milliseconds time) {
        (void)app->run_until([] { return false; }, time);  // only the wait counts
    }

    test::TempHome home;
    FakeService service;
    FakeReports reports{service};
    test::TestAssets assets;
    PageReports page;
    std::unique_ptr<shell::App> app;
};

const char* kBlankPage = "<!DOCTYPE html><meta charset=\"utf-8\"><title>widget</title>";

// The test's hand on the real widget page: it reports each view's consultation, opens the note card
// that holds "pénicilline" with a click, and types its new text.
const char* kHand = R"js(<script>
(() => {
  const agent = window.agent;
  let clicked = false;
  agent.listen('view', (v) => {
    agent.invoke('test_seen', { consultation: v && v.consultation ? v.consultation : null });
    if (!clicked && v && v.consultation && v.consultation.notes.length) setTimeout(open, 50);
  });
  function open() {
    if (clicked) return;
    const row = [...document.querySelectorAll('#notes .note')].find((r) => r.textContent.includes('pénicilline'));
    if (!row) { setTimeout(open, 50); return; }
    clicked = true;
    row.click();
    const type = () => {
      const area = document.querySelector('#notes textarea');
      if (!area) { setTimeout(type, 20); return; }
      area.value = '  Allergie : pénicilline et amoxicilline  ';
      agent.invoke('test_edited', {});
    };
    type();
  }
})();
</script>)js";

}  // namespace

TEST(ConsultationPage, ANoteEditedInTheWidgetIsSavedAndTheServicesChangeComesBack) {
    std::string page = source_file("ui/index.html");
    auto end = page.rfind("</body>");
    ASSERT_NE(end, std::string::npos);
    page.insert(end, kHand);
    Agentish agent(page);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    (void)tasks::spawn([handle] { consultation::refresh_loop(handle); });  // drained at the end

    std::string id = consultation::start(handle, " DUPONT Marie ");
    ASSERT_EQ(consultation::add_note_text(handle, "Allergie : pénicilline"), 1u);
    ASSERT_TRUE(agent.until([&] {
        auto stored = agent.reports.report(id);
        return stored && stored->contains("attachments") && (*stored)["attachments"].size() == 1;
    })) << "the new consultation and its note reach the service";
    EXPECT_EQ(agent.reports.report(id).value()["title"], "DUPONT Marie");

    // The page opens the note card; the agent marks the edit and lends the keyboard.
    ASSERT_TRUE(agent.until([&] {
        std::lock_guard lock(agent.page.mutex);
        return agent.page.edited;
    })) << "the page never opened the note";
    ASSERT_TRUE(agent.until([&] { return agent.state().editing_note.has_value(); }));
    std::string note_id = *agent.state().editing_note;
    EXPECT_TRUE(agent.until([] { return keyboard_granted.load(); })) << "the keyboard is lent for the edit";

    // Switching closes the edit through note_commit; the page's answer reaches the note.
    consultation::commit_note_edit(handle);
    ASSERT_TRUE(agent.until([&] {
        auto stored = agent.reports.report(id);
        return stored &&
               (*stored)["attachments"][0].value("content", "") == "Allergie : pénicilline et amoxicilline";
    })) << "the edit, trimmed, is saved";
    EXPECT_EQ((*agent.reports.report(id))["attachments"][0]["id"], note_id);
    EXPECT_FALSE(agent.state().editing_note.has_value());
    EXPECT_TRUE(agent.until([] { return !keyboard_granted.load(); })) << "the keyboard is taken back";

    // The service's side changes: a note added in the web app and a daily index.
    Json stored = agent.reports.report(id).value();
    stored["dailyIndex"] = 3;
    stored["attachments"].push_back({{"id", "web"},
                                     {"type", "note"},
                                     {"content", "Ajoutée dans l'application"},
                                     {"createdAt", "2099-01-01T00:00:00.000Z"}});
    agent.reports.put(stored);
    ASSERT_TRUE(agent.until([&] {
        std::lock_guard lock(agent.page.mutex);
        if (agent.page.views.empty() || agent.page.views.back().is_null()) {
            return false;
        }
        const Json& shown = agent.page.views.back();
        return shown["label"] == "#3 DUPONT Marie" && shown["notes"].size() == 2 &&
               shown["notes"][1]["text"] == "Ajoutée dans l'application";
    })) << "the refresh loop reads the service's copy and the page shows it";
    std::lock_guard lock(agent.page.mutex);
    EXPECT_EQ(agent.page.views.back()["notes"][0]["text"], "Allergie : pénicilline et amoxicilline");
}

TEST(ConsultationLifecycle, StartOpenChooseAndLeave) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    test::LogCapture log;

    std::string id = consultation::start(handle, "  DUPONT  ");
    ConsultationState s = agent.state();
    ASSERT_EQ(s.open, id);
    EXPECT_EQ(s.find(id)->title, "DUPONT");
    EXPECT_EQ(consultation::panel_view(handle)->label, "Nouveau rapport");
    EXPECT_TRUE(log.contains("[tavorin_agent::consultation][INFO] consultation commencée")) << log.all();
    ASSERT_TRUE(tasks::drain(kWait));
    EXPECT_TRUE(agent.state().find(id)->created) << "saved in the background";
    EXPECT_EQ(agent.service.count("getReport"), 1u) << "and read back once created";

    // A report of the service list becomes a record that exists on the service, then is read back.
    agent.reports.put(
        {{"id", "listed"},
         {"title", "MARTIN"},
         {"dailyIndex", 2},
         {"createdAt", "2026-03-10T06:00:00.000Z"},
         {"attachments", {{{"id", "n"}, {"type", "note"}, {"content", "du service"}, {"createdAt", "t"}}}}});
    {
        auto locked = handle.state<Agent>().consultation.lock();
        locked->reports = {*api::ReportRecord::from_json(*agent.reports.report("listed"))};
        locked->history_open = true;
        locked->dossier_folded = true;
    }
    EXPECT_FALSE(consultation::open(handle, "unknown"));
    EXPECT_EQ(agent.state().open, id) << "nothing changes";
    agent.service.clear_requests();
    consultation::choose(handle, std::string("listed"));
    s = agent.state();
    EXPECT_EQ(s.open, "listed");
    EXPECT_FALSE(s.history_open);
    EXPECT_TRUE(s.dossier_folded) << "opening leaves the fold";
    ASSERT_NE(s.find("listed"), nullptr);
    EXPECT_TRUE(s.find("listed")->created);
    EXPECT_EQ(s.find("listed")->notes.size(), 1u);
    ASSERT_TRUE(agent.until([&] { return agent.service.count("getReport") == 1; })) << "reloaded";

    // Opening the open one keeps its record and reads it again.
    EXPECT_TRUE(consultation::open(handle, "listed"));
    ASSERT_TRUE(agent.until([&] { return agent.service.count("getReport") == 2; }));
    EXPECT_EQ(agent.state().consultations.size(), 2u);

    handle.state<Agent>().consultation.lock()->history_open = true;
    consultation::choose(handle, std::nullopt);
    s = agent.state();
    EXPECT_FALSE(s.open.has_value());
    EXPECT_FALSE(s.history_open);
    EXPECT_FALSE(s.dossier_folded) << "the next consultation opens unfolded";
    EXPECT_EQ(s.consultations.size(), 2u) << "leaving keeps the records";
    EXPECT_FALSE(consultation::panel_view(handle).has_value());

    // The context of a dictation: none without a consultation, and no call.
    agent.service.clear_requests();
    EXPECT_FALSE(consultation::current_context(handle).has_value());
    EXPECT_TRUE(agent.service.requests().empty());
}

// « Ouvrir dans Tavorin » where nothing opens a web address: the widget keeps the consultation's address
// to copy, instead of nothing at all.
TEST(ConsultationLifecycle, AConsultationPageNothingOpensIsGivenToCopy) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    std::string id = consultation::start(handle, "DUPONT");
    ASSERT_FALSE(platform::open_url("http://127.0.0.1:9/")) << "this desktop opens web addresses";
    consultation::open_in_web_app(handle);
    AgentPhase shown = handle.state<Agent>().phase.get();
    EXPECT_EQ(shown.kind, AgentPhase::Kind::Failed);
    ASSERT_TRUE(shown.copy_text.has_value());
    EXPECT_NE(shown.copy_text->find("http://127.0.0.1:9/app/"), std::string::npos) << *shown.copy_text;
    EXPECT_NE(shown.copy_text->find(id), std::string::npos) << *shown.copy_text;
    ASSERT_TRUE(tasks::drain(kWait));
}

TEST(ConsultationLifecycle, ContextSavesFirstReportWrittenAndAudio) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    std::string id = consultation::start(handle, "");
    ASSERT_TRUE(consultation::add_note_text(handle, "note pas encore envoyée"));

    std::optional<ConsultationContext> context = consultation::current_context(handle);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->id, id);
    EXPECT_TRUE(context->exists_on_service);
    ASSERT_EQ(context->notes.size(), 1u);
    auto stored = agent.reports.report(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["attachments"][0]["content"], "note pas encore envoyée") << "sent before the context";

    api::AudioTake take{"take-1", "2026-03-10T07:00:00.000Z", "2026-03-10T07:00:00.000Z", 61000};
    consultation::add_audio(handle, id, take, "  dicté  ");
    consultation::add_audio(handle, id, take, "dicté");
    ConsultationState s = agent.state();
    ASSERT_EQ(s.find(id)->pending_audios.size(), 2u) << "the service does not list it yet";
    EXPECT_EQ(s.find(id)->pending_audios[0].transcript, "dicté");
    EXPECT_TRUE(consultation::has_content(handle, id));
    handle.state<Agent>().consultation.lock()->find(id)->audios = {s.find(id)->pending_audios[0]};
    consultation::add_audio(handle, id, take, "dicté");
    EXPECT_EQ(agent.state().find(id)->pending_audios.size(), 2u) << "an audio the service lists adds nothing";

    // A report written in a template mode of a general account keeps the template.
    ReportTemplate letter;
    letter.id = "letter";
    letter.name = "Lettre";
    handle.state<Agent>().mode.set(Mode::from_template(letter));
    handle.state<Agent>().templates.lock()->specialty = "cardiology";
    consultation::report_written(handle, id);
    EXPECT_TRUE(agent.state().find(id)->completed);
    EXPECT_EQ(handle.state<Agent>().mode.get().kind, Mode::Kind::Template);
    EXPECT_TRUE(consultation::panel_view(handle)->written);
}

// A radiologist's template serves one report: once a report is written, whichever it is, live
// dictation comes back and is remembered; a cursor mode stays as it is.
TEST(ConsultationLifecycle, AReportWrittenWithATemplateBringsARadiologistBackToLiveDictation) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    Agent& state = handle.state<Agent>();
    ReportTemplate scanner;
    scanner.id = "scanner";
    scanner.name = "Scanner thoracique";
    TemplateList list;
    list.specialty = "radiology";
    list.templates = {scanner};
    state.templates.set(list);
    std::string earlier = consultation::start(handle, "Martin");
    std::string open = consultation::start(handle, "Dupont");
    ASSERT_TRUE(agent.until([&] { return agent.reports.report(earlier) && agent.reports.report(open); }));

    constexpr std::string_view kBack =
        "[tavorin_agent::modes][INFO] rapport rédigé avec un modèle : retour à la dictée au curseur";
    struct Case {
        std::string_view name;
        Mode mode;
        std::string id;
        bool back;  // live dictation comes back
    };
    const Case cases[] = {
        {"the open consultation's report", Mode::from_template(scanner), open, true},
        {"a report of a consultation left since", Mode::from_template(scanner), earlier, true},
        {"a report the agent does not hold", Mode::from_template(scanner), "r-ailleurs", true},
        {"live dictation already", Mode::radiology_live(), open, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_file::set("mode", c.mode.id());
        state.mode.set(c.mode);
        std::size_t reads = agent.service.requests_for("getReport").size();
        test::LogCapture log;
        consultation::report_written(handle, c.id);
        EXPECT_EQ(state.mode.get().id(), "radiology_live");
        EXPECT_EQ(log.contains(kBack), c.back) << log.all();
        EXPECT_EQ(state_file::get("mode"), "radiology_live");
        ConsultationState after = agent.state();
        if (const Consultation* held = after.find(c.id)) {
            EXPECT_TRUE(held->created);
            EXPECT_TRUE(held->completed);
            // Among the reads since: the open consultation's own may come after it.
            EXPECT_TRUE(agent.until([&] {
                auto asked = agent.service.requests_for("getReport");
                return std::any_of(asked.begin() + static_cast<std::ptrdiff_t>(std::min(reads, asked.size())),
                                   asked.end(), [&](const auto& request) {
                                       return request.json() == Json{{"reportId", c.id}};
                                   });
            })) << "the written report is read back";
        }
    }
    EXPECT_EQ(consultation::current_id(handle), open) << "the open consultation stays open";
}

// The history panel opens at once on the list the agent holds, closing an in-widget menu; each opening
// then asks the service for the newest reports in the background. Closing asks nothing and leaves a
// menu alone; signed out, the panel opens on what is held and nothing goes out.
TEST(ConsultationHistory, ThePanelOpensOnTheHeldListAndEachOpeningFetchesTheNewest) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    consultation::Timing timing = consultation::timing.get();
    timing.api.second = 1000ms;  // the list's own limit stays past the slow answer below
    consultation::timing.set(timing);
    shell::AppHandle handle = agent.handle();
    Agent& state = handle.state<Agent>();
    auto held = [&] {
        std::vector<std::string> ids;
        for (const api::ReportRecord& report : agent.state().reports) {
            ids.push_back(report.id);
        }
        return ids;
    };
    auto listed = [](std::string id) {
        return Json{{"id", std::move(id)},
                    {"title", "Patient"},
                    {"dailyIndex", 1},
                    {"createdAt", "2026-03-10T08:00:00.000Z"},
                    {"status", "pending"}};
    };
    auto slow_list = [&](std::string id) {
        test::FakeReply reply = test::FakeReply::json({{"reports", Json::array({listed(std::move(id))})}});
        reply.delay = 400ms;
        agent.service.script_once("getReports", reply);
    };
    api::ReportRecord cached;
    cached.id = "cached";
    cached.title = "Ancien";
    cached.created_at = "2026-03-01T08:00:00.000Z";
    state.consultation.lock()->reports = {cached};
    const PopMenu menu{"Modèle de rapport", {}};

    // Opened over a menu: the held list at once, the service's list when it comes.
    slow_list("r-1");
    state.pop_menu.set(menu);
    consultation::toggle_history(handle);
    EXPECT_TRUE(agent.state().history_open);
    EXPECT_FALSE(popmenu::current(handle)) << "the menu is closed";
    EXPECT_EQ(held(), std::vector<std::string>{"cached"});
    ASSERT_TRUE(consultation::history_view(handle));
    ASSERT_TRUE(agent.until([&] { return held() == std::vector<std::string>{"r-1"}; }));
    EXPECT_EQ(agent.service.count("getReports"), 1u);

    // Closed under a menu opened meanwhile: the menu stays and the service is not asked.
    state.pop_menu.set(menu);
    consultation::toggle_history(handle);
    EXPECT_FALSE(agent.state().history_open);
    EXPECT_FALSE(consultation::history_view(handle));
    EXPECT_EQ(popmenu::current(handle), menu);
    agent.pump(300ms);
    EXPECT_EQ(agent.service.count("getReports"), 1u);

    // Opened and closed at once: closed, and the opening's fetch still replaces the list.
    slow_list("r-2");
    consultation::toggle_history(handle);
    consultation::toggle_history(handle);
    EXPECT_FALSE(agent.state().history_open);
    ASSERT_TRUE(agent.until([&] { return held() == std::vector<std::string>{"r-2"}; }));
    EXPECT_EQ(agent.service.count("getReports"), 2u);

    // Signed out.
    ASSERT_TRUE(config::clear_sign_in(config::path().value()));
    test::LogCapture log;
    consultation::toggle_history(handle);
    EXPECT_TRUE(agent.state().history_open);
    agent.pump(300ms);
    EXPECT_EQ(held(), std::vector<std::string>{"r-2"});
    EXPECT_EQ(agent.service.count("getReports"), 2u);
    EXPECT_FALSE(log.contains("consultations Tavorin")) << log.all();
}

TEST(ConsultationCards, ResultCardsNoticesAndTheFold) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    Agent& state = handle.state<Agent>();

    // Without a consultation a message is the widget's notice; the second replaces the first, and only
    // its own timer clears it.
    consultation::Timing timing = consultation::timing.get();
    timing.notice = 1000ms;
    consultation::timing.set(timing);
    auto shown = std::chrono::steady_clock::now();
    consultation::notify(handle, "Fichier ajouté");
    EXPECT_EQ(state.phase.get(), AgentPhase::notice("Fichier ajouté"));
    std::this_thread::sleep_until(shown + 300ms);
    consultation::notify(handle, "Examen ouvert");
    std::this_thread::sleep_until(shown + 1150ms);  // the first timer has run, the second not yet
    EXPECT_EQ(state.phase.get(), AgentPhase::notice("Examen ouvert"));
    ASSERT_TRUE(agent.until([&] { return state.phase.get() == AgentPhase::idle(); }, 3s));
    timing.notice = 150ms;
    consultation::timing.set(timing);

    widget::set_phase(handle, AgentPhase::recording(std::chrono::steady_clock::now()));
    consultation::notify(handle, "perdu");
    EXPECT_EQ(state.phase.get().kind, AgentPhase::Kind::Recording) << "a busy widget drops the message";
    EXPECT_TRUE(consultation::agent_is_free(handle)) << "notes may be added while dictating";
    widget::set_phase(handle, AgentPhase::transcribing("Tavorin"));
    EXPECT_FALSE(consultation::agent_is_free(handle));
    widget::set_phase(handle, AgentPhase::idle());

    // A card without a consultation starts one; adding it unfolds the panel.
    std::string loading =
        consultation::add_card(handle, "patient", "Dossier patient", "Lecture…", true, false);
    std::string first = *consultation::current_id(handle);
    EXPECT_EQ(consultation::card_consultation(handle, loading), first);
    EXPECT_FALSE(consultation::has_content(handle, first)) << "cards are not content";
    state.consultation.lock()->dossier_folded = true;
    consultation::notify(handle, "Examen ouvert");
    auto view = consultation::panel_view(handle);
    ASSERT_TRUE(view.has_value());
    EXPECT_TRUE(view->expanded);
    ASSERT_EQ(view->pending.size(), 2u);
    EXPECT_EQ(view->pending[1].kind, "info");
    EXPECT_EQ(view->pending[1].title, "Tavorin");
    EXPECT_TRUE(view->pending[1].closable);
    ASSERT_TRUE(agent.until([&] { return consultation::panel_view(handle)->pending.size() == 1; }, 2s))
        << "a result card goes after its time";

    // A card of a consultation left stays hidden, and shows again when it is reopened.
    consultation::leave(handle);
    std::string second = consultation::start(handle, "");
    EXPECT_TRUE(consultation::panel_view(handle)->pending.empty());
    EXPECT_TRUE(consultation::open(handle, first));
    EXPECT_EQ(consultation::panel_view(handle)->pending.size(), 1u);
    EXPECT_TRUE(consultation::dismiss_card(handle, loading));
    EXPECT_FALSE(consultation::dismiss_card(handle, loading)) << "already gone";
    EXPECT_FALSE(consultation::card_consultation(handle, loading).has_value());

    state.consultation.lock()->history_open = true;
    consultation::toggle_dossier(handle);
    EXPECT_TRUE(state.consultation.lock()->dossier_folded);
    EXPECT_FALSE(state.consultation.lock()->history_open) << "folding closes the history";
    consultation::expand_dossier(handle);
    EXPECT_FALSE(state.consultation.lock()->dossier_folded);
    (void)second;
}

TEST(ConsultationNotes, AddEditRemoveAndLateEdits) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    Agent& state = handle.state<Agent>();
    test::LogCapture log;

    // Adding without a consultation starts one; the same text twice is one note, logged both times.
    EXPECT_EQ(consultation::add_note_text(handle, "Tension 12/8 ok"), 1u);
    EXPECT_EQ(consultation::add_note_text(handle, "Tension 12/8 ok"), 1u);
    EXPECT_EQ(consultation::add_note_text(handle, "éèàôû"), 2u);
    EXPECT_TRUE(log.contains("consultation : note de 15 caractères, 1 au total")) << log.all();
    EXPECT_TRUE(log.contains("consultation : note de 5 caractères, 2 au total")) << "characters, not bytes";
    std::string first = *consultation::current_id(handle);
    auto note_id = [&](std::size_t i) { return agent.state().find(first)->notes[i].id; };
    std::string a = note_id(0);
    std::string b = note_id(1);
    ASSERT_TRUE(agent.until([&] { return agent.state().find(first)->changed_ids.empty(); })) << "saved";

    struct Case {
        std::string_view name;
        std::optional<std::string> text;
        std::string content;  // of note a afterwards; empty: removed
        bool changed;
    };
    const std::string long_text(20001, 'x');
    const std::string accents = [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) {
            s += "é";
        }
        return s;
    }();
    const Case cases[] = {
        {"null leaves it", std::nullopt, "Tension 12/8 ok", false},
        {"spaces around the same text change nothing", "  Tension 12/8 ok \n", "Tension 12/8 ok", false},
        {"a new text", "Tension 13/8", "Tension 13/8", true},
        {"20001 characters keep 20000", long_text, std::string(20000, 'x'), true},
        {"20000 accented letters stay whole", accents, accents, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        consultation::begin_note_edit(handle, a);
        EXPECT_TRUE(consultation::is_editing_note(handle));
        consultation::end_note_edit(handle, a, c.text);
        EXPECT_FALSE(consultation::is_editing_note(handle));
        ConsultationState s = agent.state();
        EXPECT_EQ(s.find(first)->notes[0].content, c.content);
        EXPECT_EQ(s.find(first)->notes[0].id, a) << "the note keeps its id";
        if (c.changed) {
            EXPECT_EQ(s.find(first)->changed_ids, (std::vector<std::string>{a}));
            ASSERT_TRUE(agent.until([&] { return agent.state().find(first)->changed_ids.empty(); }));
        } else {
            EXPECT_TRUE(s.find(first)->changed_ids.empty());
        }
    }

    // Ending the edit of one note leaves another one's mark.
    consultation::begin_note_edit(handle, b);
    consultation::end_note_edit(handle, a, std::nullopt);
    EXPECT_EQ(agent.state().editing_note, b);

    // A late end_note_edit after a switch reaches its own consultation, and the leave has cleared the
    // edit so the refresh loop goes on.
    consultation::leave(handle);
    EXPECT_FALSE(consultation::is_editing_note(handle));
    std::string second = consultation::start(handle, "");
    consultation::end_note_edit(handle, b, "éèàôû corrigé");
    EXPECT_EQ(agent.state().find(first)->notes[1].content, "éèàôû corrigé");
    EXPECT_TRUE(agent.state().find(second)->notes.empty());

    // A capture asked for the first consultation lands there, whatever is open when it ends.
    EXPECT_EQ(consultation::add_note_text(handle, "sélection", first), 3u);
    EXPECT_TRUE(agent.state().find(second)->notes.empty());
    EXPECT_FALSE(consultation::add_note_text(handle, "perdue", std::string("gone")).has_value());

    // A blank edit removes the note; its id goes to the removals, out of the changes.
    ASSERT_TRUE(consultation::open(handle, first));
    std::string fresh = agent.state().find(first)->notes[2].id;
    consultation::end_note_edit(handle, fresh, " \n ");
    EXPECT_EQ(agent.state().find(first)->notes.size(), 2u);
    ASSERT_TRUE(agent.until([&] {
        ConsultationState now = agent.state();
        auto stored = agent.reports.report(first);
        return now.find(first)->removed_ids.empty() && stored && (*stored)["attachments"].size() == 2u;
    })) << "the removal is sent, then its mark cleared";

    // Removing a file of the open consultation sends its id as removed at the next save.
    {
        auto locked = state.consultation.lock();
        api::Attachment file;
        file.id = "file-1";
        file.status = "processed";
        locked->find(first)->attachments.push_back(file);
    }
    agent.service.clear_requests();
    consultation::remove_note(handle, "nothing");
    consultation::remove_note(handle, "file-1");
    EXPECT_TRUE(agent.state().find(first)->attachments.empty());
    ASSERT_TRUE(agent.until([&] { return agent.service.count("setReport") >= 1; }));
    EXPECT_NE(agent.service.last("setReport").body.find(R"("removedAttachmentIds":[)"), std::string::npos);
    EXPECT_NE(agent.service.last("setReport").body.find("file-1"), std::string::npos);
}

TEST(ConsultationCaptures, EachCaptureKeepsTheConsultationItWasAskedFor) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    // The files' card stays its full time: a loaded machine let the fixture's short one go by unseen.
    consultation::Timing timing = consultation::timing.get();
    timing.result_card = consultation::Timing{}.result_card;
    consultation::timing.set(timing);

    // Two files dropped with nothing open: one consultation is started and takes both; one message.
    std::filesystem::path home = std::getenv("HOME");
    std::ofstream(home / "lettre.pdf") << "%PDF-1.7";
    std::ofstream(home / "photo.png") << "PNG";
    consultation::add_files(handle, {home / "lettre.pdf", home / "photo.png"});
    ConsultationState s;
    ASSERT_TRUE(agent.until([&] {
        s = agent.state();
        return s.open && s.find(*s.open)->attachments.size() == 2 && !s.cards.empty();
    }));
    EXPECT_EQ(s.consultations.size(), 1u);
    EXPECT_EQ(s.cards.back().text, "2 fichiers ajoutés · lecture…");
    std::string first = *s.open;
    ASSERT_TRUE(agent.until([&] {
        auto stored = agent.reports.report(first);
        return stored && stored->contains("attachments") && (*stored)["attachments"].size() == 2;
    })) << "both files reach the report";

    // The patient record's loading card fixes its consultation. Another opened while the service reads
    // the page gets nothing; one opened before the page is read makes that page another patient's:
    // nothing is sent, and a card says so.
    struct RecordCase {
        std::string_view name;
        bool switch_before_read;  // else while the service summarises the page
        std::string note;         // in the consultation asked for; empty: none
    };
    const RecordCase record_cases[] = {
        {"another consultation opened while the service reads the page", false, "Né le 3.4.1950"},
        {"another consultation opened before the page is read", true, ""},
    };
    for (const RecordCase& c : record_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(consultation::open(handle, first));
        const std::size_t notes_before = agent.state().find(first)->notes.size();
        const std::size_t asked_before = agent.service.count("extractPatientRecord");
        std::string card =
            consultation::add_card(handle, "patient", "Dossier patient", "Lecture du dossier…", true, false);
        std::optional<std::string> second;
        auto switch_patient = [&] {
            consultation::leave(handle);
            second = consultation::start(handle, "");
        };
        consultation::PatientRecordSource source{
            [&] {
                if (c.switch_before_read) {
                    switch_patient();
                }
                return std::optional<bridge::PageText>(
                    bridge::PageText{bridge::PageText::Kind::Text, "page"});
            },
            [&]() -> std::optional<api::ApiClient> {
                if (!c.switch_before_read) {
                    switch_patient();
                }
                return api::ApiClient::create(agent.service.base_url(), agent.service.transcription_url(),
                                              std::string(FakeService::token));
            }};
        agent.reports.set_patient_note("Né le 3.4.1950");
        consultation::patient_record_thread(handle, card, source);
        s = agent.state();
        ASSERT_TRUE(second);
        EXPECT_TRUE(s.find(*second)->notes.empty());
        EXPECT_TRUE(std::ranges::none_of(s.cards, [&](const DossierCard& d) { return d.id == card; }))
            << "the loading card goes";
        if (c.note.empty()) {
            EXPECT_EQ(s.find(first)->notes.size(), notes_before);
            EXPECT_EQ(agent.service.count("extractPatientRecord"), asked_before) << "the page is not sent";
            EXPECT_TRUE(std::ranges::any_of(s.cards, [](const DossierCard& d) {
                return d.text ==
                       "Une autre consultation a été ouverte pendant la lecture de la page : réessayez";
            }));
        } else {
            ASSERT_EQ(s.find(first)->notes.size(), notes_before + 1);
            EXPECT_EQ(s.find(first)->notes.back().content, c.note);
        }
    }

    // Two captures waiting at once show one card; the selection read three times goes to the card's
    // consultation while that consultation is in front. A selection made once the doctor has gone to
    // another consultation is that patient's: the wait ends with nothing added. The wait's clock and
    // reads stand still until the row's change is made: a loaded machine could otherwise end the wait
    // before the test sees its card.
    struct WaitCase {
        std::string_view name;
        bool switched;  // another consultation opened while the card waits
    };
    const WaitCase wait_cases[] = {
        {"selected while the card's consultation is in front", false},
        {"selected after another consultation was opened", true},
    };
    for (const WaitCase& c : wait_cases) {
        SCOPED_TRACE(c.name);
        consultation::leave(handle);
        std::string waiting_in = consultation::start(handle, "");
        std::atomic<bool> selecting{false};
        std::atomic<int> reads{0};
        std::atomic<std::int64_t> now_ms{0};
        consultation::SelectionReaders readers{
            [] { return std::optional<std::string>(); },
            [&]() -> std::optional<std::string> {
                if (!selecting) {
                    return std::nullopt;
                }
                return ++reads > 2 ? std::optional<std::string>("Traitement : aucun  \r\n") : std::nullopt;
            },
            [] { return std::optional<std::string>(); }};
        consultation::WaitClock clock{[&] {
                                          return std::chrono::steady_clock::time_point{} +
                                                 std::chrono::milliseconds(now_ms.load());
                                      },
                                      [&](std::chrono::milliseconds wait) {
                                          if (selecting) {
                                              now_ms += wait.count();
                                          }
                                          std::this_thread::sleep_for(30ms);
                                      }};
        auto one = tasks::spawn([&] { consultation::wait_for_selection(handle, readers, clock); });
        auto two = tasks::spawn([&] { consultation::wait_for_selection(handle, readers, clock); });
        ASSERT_TRUE(agent.until([&] { return consultation::pending_selection_card(handle).has_value(); }));
        std::optional<std::string> third;
        if (c.switched) {
            consultation::leave(handle);
            third = consultation::start(handle, "");
        }
        selecting = true;
        ASSERT_TRUE(agent.until([&] { return one.ready() && two.ready(); }));
        s = agent.state();
        EXPECT_FALSE(consultation::pending_selection_card(handle).has_value());
        if (c.switched) {
            EXPECT_TRUE(s.find(waiting_in)->notes.empty());
            EXPECT_TRUE(s.find(*third)->notes.empty());
            EXPECT_EQ(reads.load(), 0) << "nothing read once the doctor moved";
        } else {
            ASSERT_EQ(s.find(waiting_in)->notes.size(), 1u);
            EXPECT_EQ(s.find(waiting_in)->notes[0].content, "Traitement : aucun");
            EXPECT_EQ(reads.load(), 5) << "one wait ran: empty twice, then the same text three times";
        }
    }
}

// A capture asked with nothing open makes a consultation of its own, unless one was opened while it
// was read: that one is another patient's, and gets nothing; a notice says so.
TEST(ConsultationCaptures, ACaptureAskedWithNothingOpenJoinsNoConsultationOpenedWhileItIsRead) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    consultation::Timing timing = consultation::timing.get();
    timing.notice = consultation::Timing{}.notice;
    timing.result_card = consultation::Timing{}.result_card;
    consultation::timing.set(timing);
    std::filesystem::path home = std::getenv("HOME");
    std::ofstream(home / "lettre.pdf") << "%PDF-1.7";
    enum class Capture { Selection, Files };
    struct Case {
        std::string_view name;
        Capture capture;
        bool opened_meanwhile;
        std::string said;  // the card or notice at the end
    };
    const Case cases[] = {
        {"a selection, nothing opened meanwhile", Capture::Selection, false, ""},
        {"a selection, a consultation opened while it is read", Capture::Selection, true,
         "Note non ajoutée : une consultation a été ouverte pendant la lecture de la sélection. Réessayez."},
        {"files, nothing opened meanwhile", Capture::Files, false, "« lettre.pdf » ajouté · lecture…"},
        {"files, a consultation opened while they are read", Capture::Files, true,
         "Fichiers non ajoutés : une consultation a été ouverte pendant leur lecture. Ajoutez-les à "
         "nouveau."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        consultation::leave(handle);
        handle.state<Agent>().phase.set(AgentPhase::idle());
        const std::size_t before = agent.state().consultations.size();
        WorkOwner asked = gate::owner_now(handle);
        ASSERT_EQ(asked.consultation, std::nullopt);
        std::optional<std::string> opened;
        auto open_meanwhile = [&] {
            if (c.opened_meanwhile) {
                opened = consultation::start(handle, "Patient ouvert entre-temps");
            }
        };
        if (c.capture == Capture::Selection) {
            consultation::SelectionReaders readers{[&]() -> std::optional<std::string> {
                                                       open_meanwhile();
                                                       return "Allergie : aucune";
                                                   },
                                                   {},
                                                   {}};
            consultation::selection_note_thread(handle, false, asked, readers,
                                                consultation::system_wait_clock());
        } else {
            open_meanwhile();  // after the drop, before the batch is read
            consultation::add_files_for(handle, asked, {home / "lettre.pdf"});
        }
        ConsultationState s = agent.state();
        if (c.opened_meanwhile) {
            EXPECT_EQ(s.consultations.size(), before + 1) << "no consultation started over it";
            EXPECT_EQ(s.open, opened);
            EXPECT_TRUE(s.find(*opened)->notes.empty());
            EXPECT_TRUE(s.find(*opened)->attachments.empty());
            EXPECT_TRUE(std::ranges::any_of(s.cards, [&](const DossierCard& d) { return d.text == c.said; }))
                << "said in the consultation in front";
        } else {
            ASSERT_EQ(s.consultations.size(), before + 1);
            ASSERT_TRUE(s.open);
            const Consultation* own = s.find(*s.open);
            EXPECT_EQ(own->notes.size() + own->attachments.size(), 1u);
            if (!c.said.empty()) {
                EXPECT_TRUE(
                    std::ranges::any_of(s.cards, [&](const DossierCard& d) { return d.text == c.said; }));
            }
        }
    }
}

// No thread for a capture or a file: no loading card stays that nothing would close, the panel says so,
// and a file already listed shows as not sent.
TEST(ConsultationCaptures, WithoutAThreadNothingIsLeftLoading) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    std::string id = consultation::start(handle, "");
    std::filesystem::path home = std::getenv("HOME");
    std::ofstream(home / "lettre.pdf") << "%PDF-1.7";
    api::Attachment file = api::Attachment::create("scan.pdf", "application/pdf");
    {
        tasks::RefuseThreads refuse;
        consultation::add_patient_record(handle);
        consultation::add_note(handle);
        consultation::add_files(handle, {home / "lettre.pdf"});
        consultation::add_attachment(handle, id, file, "%PDF-1.7");
    }
    ConsultationState s = agent.state();
    std::vector<std::string> texts;
    for (const DossierCard& card : s.cards) {
        EXPECT_FALSE(card.loading) << card.text;
        EXPECT_TRUE(card.closable) << card.text;
        texts.push_back(card.text);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Dossier patient non lu pour le moment : réessayez.",
                                               "Sélection non lue pour le moment : réessayez.",
                                               "Fichiers non ajoutés pour le moment : réessayez."}));
    const Consultation* open = s.find(id);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(open->attachments.size(), 1u) << "the file not read stays out, the one listed stays";
    EXPECT_EQ(open->attachments[0].id, file.id);
    EXPECT_EQ(open->attachments[0].status, "not_sent");
}

TEST(ConsultationFiles, TheDialogsChoiceIsAttachedAndABusyAgentTakesNothing) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    std::filesystem::path home = std::getenv("HOME");
    std::ofstream(home / "compte rendu.pdf") << "%PDF-1.7";

    // While a dictation is transcribed neither the dialog nor a drop does anything.
    handle.state<Agent>().phase.set(AgentPhase::transcribing("Transcription…"));
    consultation::pick_files(handle);
    consultation::add_files(handle, {home / "compte rendu.pdf"});
    agent.pump(300ms);
    EXPECT_EQ(test::shown_chooser(), nullptr);
    EXPECT_TRUE(agent.state().consultations.empty());
    handle.state<Agent>().phase.set(AgentPhase::idle());

    consultation::pick_files(handle);
    GtkWidget* chooser = nullptr;
    ASSERT_TRUE(agent.until([&] { return (chooser = test::shown_chooser()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Ajouter à la consultation");
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    GtkFileFilter* filter = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Documents et images");
    std::string path = (home / "compte rendu.pdf").string();
    ASSERT_TRUE(agent.until([&] {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
        bool ready = chosen && path == chosen;
        g_free(chosen);
        return ready;
    }));
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));

    ConsultationState s;
    ASSERT_TRUE(agent.until([&] {
        s = agent.state();
        return s.open && !s.find(*s.open)->attachments.empty();
    }));
    EXPECT_EQ(s.find(*s.open)->attachments[0].filename, "compte rendu.pdf");
    std::string id = *s.open;
    ASSERT_TRUE(agent.until([&] {
        auto stored = agent.reports.report(id);
        return stored && stored->contains("attachments") && (*stored)["attachments"].size() == 1;
    })) << "the chosen file reaches the report";
}

TEST(ConsultationFiles, AFileForADeletedConsultationIsNeitherListedNorSent) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    std::string id = consultation::start(handle, "");
    consultation::leave(handle);
    std::erase_if(handle.state<Agent>().consultation.lock()->consultations,
                  [&](const Consultation& c) { return c.id == id; });
    agent.service.clear_requests();
    EXPECT_FALSE(consultation::add_attachment(
        handle, id, api::Attachment::create("scan.pdf", "application/pdf"), "%PDF-1.7"));
    agent.pump(300ms);
    EXPECT_EQ(agent.service.count("getUploadUrl"), 0u);
    // The consultation's own first save may still arrive; the file must not be in any.
    for (const auto& request : agent.service.requests_for("setReport")) {
        EXPECT_EQ(request.body.find("scan.pdf"), std::string::npos) << request.body;
    }

    std::string open = consultation::start(handle, "");
    EXPECT_TRUE(consultation::add_attachment(
        handle, open, api::Attachment::create("scan.pdf", "application/pdf"), "%PDF-1.7"));
    EXPECT_EQ(agent.state().find(open)->attachments.size(), 1u);
}

// A file joined just before its doctor signs out, or another doctor signs in: its send finds the
// consultation gone with the account's work and keeps the file for that account, sent nowhere and with
// no other session meanwhile, instead of counting it as removed; once the doctor is back, the refresh
// loop's pass sends it to its report.
TEST(ConsultationFiles, AFileWhoseDoctorLeavesBeforeItsSendWaitsForThatDoctor) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    auto sign_in_as = [&](std::string account) {
        std::ofstream(*config::path()) << json::compact(Json{{"transcriber", "tavorin"},
                                                             {"apiToken", std::string(FakeService::token)},
                                                             {"apiUrl", agent.service.transcription_url()},
                                                             {"apiBaseUrl", agent.service.base_url()},
                                                             {"account", account}});
    };
    struct Case {
        std::string_view name;
        bool another_signs_in;
    };
    for (const Case& c : {Case{"signed out", false}, Case{"another doctor signed in", true}}) {
        SCOPED_TRACE(c.name);
        sign_in_as("dr@test.ch");
        const std::string account = config::account_of(config::load_sealed()).value();
        std::string id = consultation::start(handle, "");
        consultation::save(consultation::sync_of(handle), id);
        ASSERT_TRUE(agent.state().find(id)->created);
        api::Attachment file = api::Attachment::create("scan.pdf", "application/pdf");
        const std::string item = "file-" + file.id;
        auto kept = [&] {
            std::vector<ledger::Item> found = ledger::named_of_kind("file");
            std::erase_if(found, [&](const ledger::Item& i) { return i.id != item; });
            return found;
        };
        const std::size_t asked = agent.service.count("getUploadUrl");
        {
            // The send waits on the consultation's lock, or has not begun, while the doctor leaves.
            std::shared_ptr<tasks::FifoLock> lock =
                handle.state<Agent>().consultation.lock()->find(id)->save_lock;
            auto held = lock->lock_for(kWait);
            ASSERT_TRUE(held);
            ASSERT_TRUE(consultation::add_attachment(handle, id, file, "%PDF-1.7 gardé"));
            if (c.another_signs_in) {
                // The next account stored before the leaving one's work ends, so that the send finds its
                // doctor away (still signed in, the doctor's file would rightly go to its own report).
                config::AgentConfig leaving = config::load_sealed();
                sign_in_as("autre@test.ch");
                login::end_account_work(handle, leaving);
            } else {
                login::sign_out(handle);
            }
        }
        ASSERT_TRUE(agent.until([] { return tasks::drain(0ms); }));
        consultation::send_kept_files(consultation::sync_of(handle));  // the loop's pass meanwhile
        ASSERT_TRUE(agent.until([] { return tasks::drain(0ms); }));
        EXPECT_EQ(agent.service.count("getUploadUrl"), asked) << "sent nowhere meanwhile";
        std::vector<ledger::Item> left = kept();
        ASSERT_EQ(left.size(), 1u) << "kept for its account";
        EXPECT_EQ(left[0].record["account"], account);
        EXPECT_EQ(left[0].audio, "%PDF-1.7 gardé");

        sign_in_as("dr@test.ch");
        consultation::send_kept_files(consultation::sync_of(handle));
        ASSERT_TRUE(agent.until([&] {
            auto stored = agent.reports.report(id);
            return kept().empty() && stored && stored->contains("attachments") &&
                   std::ranges::any_of((*stored)["attachments"],
                                       [&](const Json& a) { return a.value("id", "") == file.id; });
        })) << "sent to its report once its doctor is back";
    }
}

TEST(ConsultationFiles, RequestDocumentAndCaptureButton) {
    Agentish agent(kBlankPage);
    ASSERT_TRUE(agent.app);
    shell::AppHandle handle = agent.handle();
    Agent& state = handle.state<Agent>();

    // The capture button only points to the file button; a busy widget logs it and shows nothing.
    {
        test::LogCapture log;
        state.phase.set(AgentPhase::inserting());
        consultation::add_capture(handle);
        EXPECT_TRUE(log.contains("[tavorin_agent::consultation][INFO] capture : widget occupé")) << log.all();
        state.phase.set(AgentPhase::idle());
    }
    consultation::add_capture(handle);
    ASSERT_TRUE(agent.until([&] { return state.phase.get().kind == AgentPhase::Kind::Notice; }));
    EXPECT_EQ(state.phase.get(),
              AgentPhase::notice(
                  "Capture d'écran : bientôt sur Windows. Ajoutez une image avec le bouton fichier."));

    // A failed request document does not count and stays beside the new one; an unsent one is replaced.
    std::string id = consultation::start(handle, "Examen");
    ASSERT_TRUE(tasks::drain(kWait));
    {
        auto locked = state.consultation.lock();
        for (const char* status : {"failed", "not_sent"}) {
            api::Attachment old =
                api::Attachment::create(fmt::format("ancienne-{}.pdf", status), "application/pdf");
            old.role = "indication";
            old.status = status;
            locked->find(id)->attachments.push_back(old);
        }
    }
    EXPECT_FALSE(consultation::has_indication(handle, id));
    consultation::attach_indication(handle, id, "Demande d'examen.png", "image/png", "PNG");
    EXPECT_TRUE(consultation::has_indication(handle, id)) << "uploading counts";
    std::vector<std::string> names;
    ConsultationState now = agent.state();
    for (const api::Attachment& item : now.find(id)->attachments) {
        names.push_back(item.filename);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ancienne-failed.pdf", "Demande d'examen.png"}));
    ASSERT_TRUE(agent.until([&] {
        auto stored = agent.reports.report(id);
        return stored && stored->contains("attachments") && (*stored)["attachments"].size() == 1 &&
               (*stored)["attachments"][0].value("role", "") == "indication";
    })) << "the document reaches the report with its role";
    EXPECT_FALSE(consultation::has_indication(handle, "absente"));
}
