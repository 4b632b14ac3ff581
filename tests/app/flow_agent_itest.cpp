// A template dictation end to end with the real agent: Ctrl+Alt+D twice with the test audio in place of
// the microphone, the recording heard by the fake service, the report written with the template and put
// into the focused application (by Ctrl+Alt+R when the dictation went into a consultation); Escape
// cancelling a recording.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fstream>
#include <thread>

#include "app/support/dictating_agent.h"
#include "core/base64.h"
#include "core/config.h"
#include "desktop/support/test_app.h"
#include "peers/fake_generation.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "peers/fake_transcription.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;

namespace {

bool has(const std::string& line, std::string_view part) {
    return line.find(part) != std::string::npos;
}

// The keys pressed in order and let go in reverse, as a keyboard sends a shortcut.
void press(Display* display, std::initializer_list<KeySym> keys) {
    std::vector<KeyCode> codes;
    for (KeySym key : keys) {
        codes.push_back(XKeysymToKeycode(display, key));
    }
    for (KeyCode code : codes) {
        XTestFakeKeyEvent(display, code, True, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(20ms);
    }
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
        XTestFakeKeyEvent(display, *code, False, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(20ms);
    }
}

class TemplateDictation : public ::testing::Test {
  protected:
    void SetUp() override {
        test::sign_in_to(service_);
        settings_.set_settings({{"consultationLanguage", "fr"}});
        settings_.set_prompts(Json::array({test::FakeSettings::prompt("tpl-consult", "Consultation")}));
        test::answer_transcription(service_, {.text = "Le patient va bien."});
        generation_.after_process({{{"status", "completed"}, {"content", "**Examen** : le patient va bien."}}});
        // The template mode remembered from an earlier run; the welcome was shown then.
        auto state = config::path()->parent_path() / "state.json";
        std::ofstream(state) << R"({"autostart":false,"mode":"tpl-consult","welcome":true})";
    }

    std::unique_ptr<test::TestApp> focused_app(std::string name) {
        auto out = std::filesystem::path(std::getenv("HOME")) / (name + ".txt");
        auto app = std::make_unique<test::TestApp>(std::vector<std::string>{"--title", name, "--out", out.string()});
        EXPECT_TRUE(app->started());
        x_.focus(app->window());
        return app;
    }
    static std::string text_of(std::string_view name) {
        auto out = std::filesystem::path(std::getenv("HOME")) / (std::string(name) + ".txt");
        return test::read_file(out.string()).value_or("");
    }

    // The agent has the service's templates and is in the template mode.
    bool templates_loaded() {
        return test::eventually([&] { return service_.count("getReportPrompts") > 0; }, 30s) &&
               (std::this_thread::sleep_for(500ms), true);
    }

    test::FakeService service_;
    test::FakeReports store_{service_};
    test::FakeGeneration generation_{service_, store_};
    test::FakeSettings settings_{service_};
    test::XSession x_;
};

}  // namespace

TEST_F(TemplateDictation, TheRecordingIsHeardWrittenAndInserted) {
    auto app = focused_app("dossier");
    test::DictatingAgent agent(test::write_take("take.wav", 1.5));
    ASSERT_TRUE(agent.ready()) << test::agent_log();
    ASSERT_TRUE(templates_loaded()) << test::agent_log();
    x_.focus(app->window());
    std::size_t before = test::insertion_lines().size();

    test::press_dictation_shortcut(x_.display());
    // Longer than the test audio: the recording holds the whole file.
    std::this_thread::sleep_for(2500ms);
    test::press_dictation_shortcut(x_.display());

    ASSERT_TRUE(test::eventually([&] { return service_.count("transcription") == 1; }, 30s)) << test::agent_log();
    auto heard = service_.last("transcription");
    EXPECT_EQ(heard.header("Authorization"), "Bearer " + std::string(test::FakeService::token));
    EXPECT_EQ(test::transcription_body_problem(heard.json()), std::nullopt);
    auto wav = base64::decode(heard.json()["audioBase64"].get<std::string>()).value_or("");
    ASSERT_GT(wav.size(), 44u);
    // 1.5 s at 16 kHz, 16 bits: 48,000 bytes of samples.
    EXPECT_NEAR(static_cast<double>(wav.size() - 44), 48000.0, 640.0);

    ASSERT_TRUE(test::eventually([&] { return service_.count("processReport") == 1; }, 30s)) << test::agent_log();
    EXPECT_EQ(service_.last("processReport").json()["templateKey"], "tpl-consult");

    // Into an open consultation the report waits there; without one it is inserted at once.
    auto line = test::wait_insertion(before, 5s);
    if (!line) {
        press(x_.display(), {XK_Control_L, XK_Alt_L, XK_r});
        line = test::wait_insertion(before, 60s);
        ASSERT_TRUE(line) << test::agent_log();
        EXPECT_TRUE(has(*line, R"("mode":"last_report")")) << *line;
    } else {
        EXPECT_TRUE(has(*line, R"("mode":"tpl-consult")")) << *line;
    }
    EXPECT_TRUE(has(*line, R"("outcome":"inserted_verified")")) << *line;
    EXPECT_EQ(text_of("dossier"), "Examen : le patient va bien.");
}

TEST_F(TemplateDictation, EscapeCancelsTheRecording) {
    auto app = focused_app("dossier");
    test::DictatingAgent agent(test::write_take("take.wav", 3.0));
    ASSERT_TRUE(agent.ready()) << test::agent_log();
    ASSERT_TRUE(templates_loaded()) << test::agent_log();
    x_.focus(app->window());
    std::size_t before = test::insertion_lines().size();

    test::press_dictation_shortcut(x_.display());
    std::this_thread::sleep_for(800ms);
    press(x_.display(), {XK_Escape});

    auto line = test::wait_insertion(before, 30s);
    ASSERT_TRUE(line) << test::agent_log();
    EXPECT_TRUE(has(*line, R"("outcome":"cancelled")")) << *line;
    EXPECT_TRUE(has(*line, R"("mode":"tpl-consult")")) << *line;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(service_.count("transcription"), 0u);
    EXPECT_EQ(text_of("dossier"), "");
}
