// The real agent of a radiologist on Xvfb, the fake extension linked through the real host: the
// radiology page shows another exam, and the agent resumes that exam's consultation from the service.
#include <gtest/gtest.h>

#include <thread>

#include "app/support/browser_link.h"
#include "app/support/dictating_agent.h"
#include "peers/fake_browser.h"
#include "peers/fake_exams.h"
#include "peers/fake_extension.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;

TEST(ExamAgent, AnExamShownInTheBrowserOpensItsConsultation) {
    test::FakeService service;
    test::FakeSettings settings(service);
    test::FakeReports reports(service);
    test::FakeExams exams(service);
    settings.set_settings({{"dpi", "zrf"}, {"specialty", "radiology"}});
    settings.set_prompts(Json::array({test::FakeSettings::prompt("t-1", "IRM standard")}));
    reports.put({{"id", "r-own"}, {"title", "IRM genou de Dupont"}, {"createdAt", "2026-12-01T08:00:00Z"}});
    exams.set_page_reports("https://ris.example/exam/4711",
                           Json::array({test::FakeExams::page_report("r-col", false, "Dr Martin"),
                                        test::FakeExams::page_report("r-own", true, "Moi", "t-1")}));
    test::sign_in_to(service);

    test::DictatingAgent agent(test::write_take("take.wav", 1.0), &service);
    ASSERT_TRUE(agent.ready()) << test::agent_log();
    // The account is known as a radiologist's once its templates are in.
    ASSERT_TRUE(test::eventually([&] { return service.count("getReportPrompts") > 0; }, 30s));
    std::this_thread::sleep_for(1s);

    std::unique_ptr<test::FakeBrowser> browser;
    ASSERT_TRUE(test::start_linked_host(browser));
    test::FakeExtension extension(browser->channel());
    ASSERT_TRUE(test::wait_log("web bridge: host linked", 20s)) << test::agent_log();

    ASSERT_TRUE(extension.send_event({{"event", "examChanged"},
                                      {"examKey", "exa:4711"},
                                      {"exam", "IRM genou"},
                                      {"modality", "MR"},
                                      {"patient", "Dupont Marie"},
                                      {"pageUrl", "https://ris.example/exam/4711"}}));
    ASSERT_TRUE(test::wait_log("examen : changement reçu de l'extension (numexa)", 20s)) << test::agent_log();
    ASSERT_TRUE(test::wait_log("examen ouvert : IRM genou", 20s)) << test::agent_log();
    EXPECT_EQ(test::agent_log().find("exa:4711"), std::string::npos) << "the key never reaches the log";

    // Read back from the service, then opened: the open consultation is reloaded at once.
    ASSERT_TRUE(test::eventually([&] { return service.count("getReport") >= 2; }, 20s)) << test::agent_log();
    EXPECT_EQ(service.last("findPageReports").json(), Json({{"url", "https://ris.example/exam/4711"}}));
    for (const auto& request : service.requests_for("getReport")) {
        EXPECT_EQ(request.json(), Json({{"reportId", "r-own"}}));
    }
}
