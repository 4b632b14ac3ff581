// The real agent of a radiologist on Xvfb, the fake extension linked through the real host: the
// radiology page shows another exam, and the agent resumes that exam's consultation from the service;
// Ctrl+Alt+E, held once the account is known, prepares the exam the page shows; a take dictated on the
// next exam right after the previous exam's text was kept on its card is the next exam's.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/support/browser_link.h"
#include "app/support/dictating_agent.h"
#include "peers/fake_browser.h"
#include "peers/fake_exams.h"
#include "peers/fake_extension.h"
#include "peers/fake_realtime_token.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "peers/fake_transcription.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;

namespace {

// The service of a radiologist of the practice with one template, signed in.
struct RadiologistService {
    RadiologistService() {
        settings.set_settings({{"dpi", "zrf"}, {"specialty", "radiology"}});
        settings.set_prompts(Json::array({test::FakeSettings::prompt("t-1", "IRM standard")}));
        test::sign_in_to(service);
    }
    test::FakeService service;
    test::FakeSettings settings{service};
    test::FakeReports reports{service};
    test::FakeExams exams{service};
};

// Whether another client holds Ctrl+Alt+`key`: the X server refuses the test's own grab of it then.
bool held_elsewhere(Display* display, KeySym key) {
    static bool refused = false;
    refused = false;
    XSync(display, False);
    auto previous = XSetErrorHandler([](Display*, XErrorEvent* error) {
        refused = refused || error->error_code == BadAccess;
        return 0;
    });
    KeyCode code = XKeysymToKeycode(display, key);
    Window root = DefaultRootWindow(display);
    XGrabKey(display, code, ControlMask | Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XUngrabKey(display, code, ControlMask | Mod1Mask, root);
    XSync(display, False);
    XSetErrorHandler(previous);
    return refused;
}

}  // namespace

TEST(ExamAgent, AnExamShownInTheBrowserOpensItsConsultation) {
    RadiologistService radiologist;
    test::FakeService& service = radiologist.service;
    test::FakeReports& reports = radiologist.reports;
    test::FakeExams& exams = radiologist.exams;
    reports.put({{"id", "r-own"}, {"title", "IRM genou de Dupont"}, {"createdAt", "2026-12-01T08:00:00Z"}});
    exams.set_page_reports("https://ris.example/exam/4711",
                           Json::array({test::FakeExams::page_report("r-col", false, "Dr Martin"),
                                        test::FakeExams::page_report("r-own", true, "Moi", "t-1")}));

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

TEST(ExamAgent, CtrlAltEIsTakenForARadiologistAndPreparesTheExamShown) {
    RadiologistService radiologist;
    test::FakeService& service = radiologist.service;
    test::FakeReports& reports = radiologist.reports;
    radiologist.exams.set_proposal("t-1");
    test::XSession x;

    test::DictatingAgent agent(test::write_take("take.wav", 1.0), &service);
    ASSERT_TRUE(agent.ready()) << test::agent_log();
    ASSERT_TRUE(test::eventually([&] { return held_elsewhere(x.display(), XK_e); }, 30s))
        << "the agent takes Ctrl+Alt+E once the account is a radiologist's\n"
        << test::agent_log();

    std::unique_ptr<test::FakeBrowser> browser;
    ASSERT_TRUE(test::start_linked_host(browser));
    test::Page page;
    page.url = "https://ris.example/exam/4712";
    page.exam = {{"examKey", "exa:4712"}, {"exam", "IRM épaule"}, {"modality", "MR"}};
    test::FakeExtension extension(browser->channel(), page);
    ASSERT_TRUE(test::wait_log("web bridge: host linked", 20s)) << test::agent_log();

    test::press_ctrl_alt(x.display(), XK_e);
    ASSERT_TRUE(test::wait_log("examen : IRM épaule (MR), demande absente", 30s)) << test::agent_log();
    ASSERT_TRUE(test::eventually([&] { return service.count("selectTemplateForExam") == 1; }, 30s))
        << test::agent_log();
    EXPECT_EQ(service.last("selectTemplateForExam").json()["exam"], "IRM épaule");
    // The exam's own consultation, linked to its page.
    EXPECT_TRUE(test::eventually(
        [&] {
            for (const Json& report : reports.reports()) {
                if (report.value("title", "") == "IRM épaule") {
                    return reports.linked_pages(report["id"].get<std::string>()) ==
                           std::vector<std::string>{page.url};
                }
            }
            return false;
        },
        30s))
        << test::agent_log();
}

// Exam B is shown while exam A's take is formatted: A's text is kept on its card « L'examen affiché a
// changé… ». Ctrl+Alt+D on exam B right after that card shows dictates B's take into B's own record,
// linked to B's page, never into A's.
TEST(ExamAgent, CtrlAltDOnTheNextExamRightAfterTheKeptCardIsThatExamsTake) {
    RadiologistService radiologist;
    test::FakeService& service = radiologist.service;
    test::FakeReports& reports = radiologist.reports;
    test::answer_transcription(service, {.text = "le foie est normal"});
    std::atomic<bool> hold{true};
    std::atomic<int> formats{0};
    test::serve_take_format(service, [&](const Json&) -> std::optional<std::string> {
        if (++formats == 1) {
            for (int waited = 0; hold && waited < 2000; ++waited) {
                std::this_thread::sleep_for(10ms);
            }
        }
        return "Foie normal.";
    });
    test::XSession x;
    auto front = test::browser_app(x, "page");
    ASSERT_TRUE(front && front->started());

    test::DictatingAgent agent(test::write_take("take.wav", 1.0), &service);
    ASSERT_TRUE(agent.ready()) << test::agent_log();
    ASSERT_TRUE(test::eventually([&] { return service.count("getReportPrompts") > 0; }, 30s));
    std::this_thread::sleep_for(1s);
    x.focus(front->window());

    std::unique_ptr<test::FakeBrowser> browser;
    ASSERT_TRUE(test::start_linked_host(browser));
    test::Page page;
    page.before = "Conclusion :";
    page.after = "";
    test::FakeExtension extension(browser->channel(), page);
    ASSERT_TRUE(test::wait_log("web bridge: host linked", 20s)) << test::agent_log();
    auto show = [&](const std::string& key, const std::string& patient, const std::string& url) {
        page.url = url;
        extension.set_page(page);
        return extension.send_event({{"event", "examChanged"},
                                     {"examKey", key},
                                     {"exam", "IRM " + patient},
                                     {"patient", patient},
                                     {"pageUrl", url}});
    };
    const std::string url_a = "https://ris.example/exam/a", url_b = "https://ris.example/exam/b";

    ASSERT_TRUE(show("exa:a", "Patient A", url_a));
    ASSERT_TRUE(test::wait_log("examen ouvert : IRM Patient A", 20s)) << test::agent_log();
    std::size_t lines = test::insertion_lines().size();
    ASSERT_TRUE(test::dictate_take(x.display(), service, 1200ms)) << test::agent_log();
    ASSERT_TRUE(test::eventually([&] { return formats.load() == 1; }, 30s)) << test::agent_log();
    ASSERT_TRUE(show("exa:b", "Patient B", url_b));
    ASSERT_TRUE(test::wait_log("examen : en attente de la fin de l'étape en cours", 20s))
        << test::agent_log();
    hold = false;
    // The line is written just before the card shows: a press before it finds the take still running.
    ASSERT_TRUE(test::wait_insertion(lines, 30s)) << test::agent_log();
    std::size_t asked = service.count("getRealtimeToken");
    for (int presses = 0; presses < 5 && service.count("getRealtimeToken") == asked; ++presses) {
        test::press_dictation_shortcut(x.display());
        (void)test::eventually([&] { return service.count("getRealtimeToken") > asked; }, 500ms);
    }
    ASSERT_GT(service.count("getRealtimeToken"), asked) << test::agent_log();
    std::this_thread::sleep_for(1200ms);
    test::press_dictation_shortcut(x.display());

    auto report_titled = [&](std::string_view title) -> std::optional<std::string> {
        for (const Json& report : reports.reports()) {
            if (report.value("title", "") == title) {
                return report["id"].get<std::string>();
            }
        }
        return std::nullopt;
    };
    std::optional<std::string> own_b;
    ASSERT_TRUE(test::eventually(
        [&] {
            own_b = report_titled("Patient B");
            if (!own_b || reports.report(*own_b)->dump().find("Foie normal.") == std::string::npos) {
                return false;
            }
            // Linked as the exam's page, and as the take's.
            std::vector<std::string> linked = reports.linked_pages(*own_b);
            return !linked.empty() && std::ranges::count(linked, url_b) == std::ssize(linked);
        },
        30s))
        << "B's take in B's own record, linked to B's page\n"
        << test::agent_log();
    std::optional<std::string> own_a = report_titled("Patient A");
    ASSERT_TRUE(own_a);
    EXPECT_EQ(reports.linked_pages(*own_a), std::vector<std::string>{url_a});
}
