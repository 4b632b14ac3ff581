// A report written into the titled fields of the practice system's page, through the real bridge and
// host with the fake extension behind them: section by section, and never into a page that changed to
// another patient while the sections were being written.
#include <gtest/gtest.h>

#include <fstream>

#include "app/agent/agent.h"
#include "app/dictation/flow.h"
#include "app/dictation/flow_insert.h"
#include "app/owner/gate.h"
#include "app/support/agent_harness.h"
#include "app/support/browser_link.h"
#include "app/support/dictating_agent.h"
#include "app/support/library_leaks.h"
#include "core/storage/insertions.h"
#include "peers/fake_browser.h"
#include "peers/fake_extension.h"
#include "peers/fake_service.h"
#include "shell/app.h"
#include "shell/support/test_assets.h"
#include "web-bridge/server.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;

namespace {

const std::string kReport = "## Subjektiv\nDouleur.\n## Objektiv\nSouple.\n## Plan\nContrôle.";

class AxenitaSections : public ::testing::Test {
  protected:
    // The desktop session's home, the same for every test: the process's one bridge wrote its file
    // there for the host.
    std::filesystem::path home = std::getenv("HOME");
    test::FakeService service;
    test::TestAssets assets;
    std::unique_ptr<shell::App> app;
    shell::AppHandle handle;
    std::unique_ptr<test::FakeBrowser> browser;
    std::unique_ptr<test::FakeExtension> extension;
    // The browser window the practice system's page is in, in front as the doctor presses.
    test::XSession x;
    std::unique_ptr<test::TestApp> window;

    void SetUp() override {
        Json config = {{"transcriber", "tavorin"},
                       {"apiUrl", service.transcription_url()},
                       {"apiBaseUrl", service.base_url()},
                       {"apiToken", std::string(test::FakeService::token)}};
        auto path = config::path().value();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << config.dump();
        service.script("axenita/reportSections",
                       test::FakeReply::json({{"sections",
                                               {{{"key", "subjective"}, {"text", "Douleur."}},
                                                {{"key", "objective"}, {"text", "Souple."}},
                                                {{"key", "plan"}, {"text", "Contrôle."}}}}}));
        // Long enough that a loaded machine still sees the done card.
        flow::insert_timing.set({.done_shown = 2s, .turn_wait = 20s});

        auto built = test::build_flow_app(assets, home / "insertions.jsonl", "axenita");
        ASSERT_TRUE(built.has_value()) << built.error();
        app = std::move(*built);
        handle = app->handle();

        // The process's one bridge, started by the first test.
        ASSERT_TRUE(bridge::server::start());
        ASSERT_TRUE(test::start_linked_host(browser));
        window = test::browser_app(x, "practice-system");
        ASSERT_TRUE(window && window->started());
    }

    void TearDown() override {
        test::close_link(app.get(), browser, extension);
        flow::insert_timing.set({});
    }

    void open_page(test::Page page) {
        ASSERT_TRUE(test::open_extension(*app, *browser, extension, std::move(page)));
    }

    // The report inserted as the report action does it.
    void insert_report() {
        flow::spawn_insertion(handle, flow::report_payload(handle, kReport),
                              {.mode = "report", .report_id = "r-1"}, gate::at_press(handle));
        ASSERT_TRUE(app->run_until(
            [&] {
                auto kind = flow::phase(handle).kind;
                return kind == AgentPhase::Kind::Done || kind == AgentPhase::Kind::Failed;
            },
            20s));
    }

    // « Insérer le rapport » of r-1, the page in front becoming `next` while the report is fetched; its
    // card kept.
    void press_insert_report_while(test::Page next, std::string content) {
        service.on("getReport", [this, next, content](const test::RecordedRequest&) {
            extension->set_page(next);
            return test::FakeReply::json(
                {{"report", {{"id", "r-1"}, {"status", "completed"}, {"content", content}}}});
        });
        flow::press_insert_report(handle, "r-1");
        ASSERT_TRUE(app->run_until(
            [&] {
                return flow::phase(handle).kind == AgentPhase::Kind::Failed && service.count("getReport") > 0;
            },
            20s))
            << flow::phase(handle).text;
    }

    std::string last_record() {
        std::ifstream in(home / "insertions.jsonl");
        std::string line, last;
        while (std::getline(in, line)) {
            last = line;
        }
        return last;
    }

    static test::Page practice_page() {
        test::Page page;
        page.context = "patient-7";
        page.blocks = {"Diagnosen"};  // a titled block: the practice system's page is in front
        return page;
    }
    static Json blocks(std::string context) {
        return {{"result", {{"found", true}, {"context", std::move(context)}}}};
    }
};

}  // namespace

TEST_F(AxenitaSections, EverySectionGoesIntoItsTitledField) {
    open_page(practice_page());
    insert_report();
    AgentPhase phase = flow::phase(handle);
    EXPECT_EQ(phase.kind, AgentPhase::Kind::Done);
    EXPECT_EQ(phase.text, "Inséré · Axenita (3 titres)");
    std::string record = last_record();
    EXPECT_NE(record.find(R"("validationLevel":"axenita_titles","outcome":"inserted_verified")"),
              std::string::npos)
        << record;
}

TEST_F(AxenitaSections, APatientSwitchedDuringTheWritingStopsItAndKeepsTheReport) {
    test::Page page = practice_page();
    open_page(page);
    // The page before the report is cut, again right before the first section, then another patient's
    // after the first section.
    extension->script("hasBlocks", {test::Scripted::Kind::Reply, blocks("patient-7")});
    extension->script("hasBlocks", {test::Scripted::Kind::Reply, blocks("patient-7")});
    extension->script("hasBlocks", {test::Scripted::Kind::Reply, blocks("patient-8")});
    insert_report();

    AgentPhase phase = flow::phase(handle);
    ASSERT_EQ(phase.kind, AgentPhase::Kind::Failed);
    // Shown with the card, in the same hold: the report the text belongs to and its own forms.
    EXPECT_TRUE(handle.state<Agent>().pending_payload.get().has_value());
    EXPECT_EQ(
        phase.text,
        "Axenita : le dossier ouvert a changé pendant l'écriture. Objektiv, Plan non écrit. Rapport complet "
        "ci-dessous (« Copier »).");
    EXPECT_EQ(phase.pending_text, flow::report_payload(handle, kReport).text);
    EXPECT_EQ(handle.state<Agent>().card_report_id.get(), "r-1");
    std::size_t added = 0;
    for (const auto& request : extension->requests_without_pings()) {
        added += request.find(R"("op":"addBlock")") != std::string::npos;
    }
    EXPECT_EQ(added, 1u) << "only the first section reached the page";
    std::string record = last_record();
    EXPECT_NE(record.find(R"("validationLevel":"axenita_titles","outcome":"failed_not_pasted")"),
              std::string::npos)
        << record;
}

// The page changed while the report was being cut, before any section: nothing is written, the report
// stays on its card, and the dictation still ends with its one line in the log.
TEST_F(AxenitaSections, APatientSwitchedBeforeAnySectionLogsTheOutcome) {
    auto count_lines = [&] {
        std::ifstream in(home / "insertions.jsonl");
        std::size_t lines = 0;
        for (std::string line; std::getline(in, line);) {
            ++lines;
        }
        return lines;
    };
    open_page(practice_page());
    extension->script("hasBlocks", {test::Scripted::Kind::Reply, blocks("patient-7")});
    extension->script("hasBlocks", {test::Scripted::Kind::Reply, blocks("patient-8")});
    std::size_t before = count_lines();
    insert_report();

    AgentPhase phase = flow::phase(handle);
    ASSERT_EQ(phase.kind, AgentPhase::Kind::Failed);
    EXPECT_EQ(phase.text,
              "Axenita : le dossier ouvert a changé pendant la préparation. Rien n'a été écrit : rouvrez la "
              "consultation, puis « Insérer ».");
    EXPECT_EQ(phase.pending_text, flow::report_payload(handle, kReport).text);
    for (const auto& request : extension->requests_without_pings()) {
        EXPECT_EQ(request.find(R"("op":"addBlock")"), std::string::npos) << request;
    }
    EXPECT_EQ(count_lines(), before + 1);
    EXPECT_NE(last_record().find(R"("outcome":"failed_not_pasted")"), std::string::npos) << last_record();
}

// « Insérer le rapport » goes into the page in front at the press, read before the report is fetched:
// the doctor who opens another patient's tab while it comes gets nothing written there.
TEST_F(AxenitaSections, AReportGoesIntoThePageOfItsPressNotTheOneShownOnceItCame) {
    test::Page page;  // no titled block: the report is written whole, into the focused field
    page.url = "https://practice.example/patient/7";
    open_page(page);
    test::Page other = page;
    other.url = "https://practice.example/patient/8";  // another tab, while the report comes
    press_insert_report_while(other, "Compte rendu du patient 7.");
    EXPECT_NE(flow::phase(handle).text.find("La page a changé"), std::string::npos)
        << flow::phase(handle).text;
    EXPECT_EQ(flow::phase(handle).pending_text, "Compte rendu du patient 7.") << "kept on its card";
    for (const std::string& request : extension->requests_without_pings()) {
        EXPECT_EQ(request.find("\"op\":\"fillFocused\""), std::string::npos)
            << "nothing written: " << request;
    }
}

// The record the practice system showed at « Insérer le rapport » is the one the report goes into: the
// doctor who opens another patient in the same tab while the report comes gets none of it there.
TEST_F(AxenitaSections, AReportGoesIntoTheRecordOfItsPressNotTheOneOpenedInTheSameTabSince) {
    open_page(practice_page());
    test::Page other = practice_page();
    other.context = "patient-8";  // the same address, another patient's record
    press_insert_report_while(other, kReport);
    EXPECT_EQ(flow::phase(handle).text,
              "Axenita : le dossier ouvert a changé pendant la préparation. Rien n'a été écrit : rouvrez la "
              "consultation, puis « Insérer ».");
    for (const std::string& request : extension->requests_without_pings()) {
        EXPECT_EQ(request.find("\"op\":\"addBlock\""), std::string::npos) << "nothing written: " << request;
        EXPECT_EQ(request.find("\"op\":\"fillFields\""), std::string::npos) << "nothing written: " << request;
    }
}

// The doctor switches tabs right as the text is written: the page, told which page the write expects,
// refuses it, and nothing lands anywhere; an older extension that writes anyway leaves a card that says
// the text may be in the other page, never one that invites a plain « Insérer » again.
TEST_F(AxenitaSections, APageChangedAtTheWriteIsRefusedOrSaidToHaveTheText) {
    struct Case {
        std::string_view name;
        bool checks_page;
        std::size_t written;
        std::string_view card;
    };
    const Case cases[] = {
        {"the page refuses it", true, 0, "La page a changé pendant la mise en forme."},
        {"an older extension writes it", false, 1,
         "La page a changé pendant l'écriture : le texte est peut-être dans une autre page."},
    };
    open_page(test::Page{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Page page;  // no titled block: the report is written whole, into the focused field
        page.url = "https://practice.example/patient/7";
        page.url_at_write = "https://practice.example/patient/8";
        page.checks_page = c.checks_page;
        extension->set_page(page);
        insert_report();

        AgentPhase phase = flow::phase(handle);
        ASSERT_EQ(phase.kind, AgentPhase::Kind::Failed) << phase.text;
        EXPECT_TRUE(phase.text.starts_with(c.card)) << phase.text;
        EXPECT_EQ(phase.pending_text, flow::report_payload(handle, kReport).text) << "kept on its card";
        auto written = extension->page().written;
        EXPECT_EQ(written.size(), c.written);
        for (const auto& [url, text] : written) {
            EXPECT_EQ(url, "https://practice.example/patient/8");
        }
        std::string record = last_record();
        EXPECT_NE(record.find(c.checks_page ? R"("outcome":"failed_not_pasted")"
                                            : R"("outcome":"pasted_unconfirmed")"),
                  std::string::npos)
            << record;
    }
}
