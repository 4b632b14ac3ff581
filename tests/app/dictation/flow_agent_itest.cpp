// A template dictation end to end with the real agent: Ctrl+Alt+D twice with the test audio in place of
// the microphone, the recording heard by the fake service, the report written with the template and put
// into the focused application (by Ctrl+Alt+R when the dictation went into a consultation); Escape
// cancelling a recording.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "app/support/template_agent.h"
#include "core/base/base64.h"
#include "core/storage/config.h"
#include "desktop/support/test_app.h"
#include "peers/fake_generation.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "peers/fake_transcription.h"
#include "support/temp_home.h"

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

// A hand on a shortcut: the keys pressed in order, the modifiers let go first, the letter `hold` later.
void press_letter_last(Display* display, KeySym ctrl, KeySym alt, KeySym letter,
                       std::chrono::milliseconds hold) {
    for (auto [key, down] :
         {std::pair{ctrl, True}, {alt, True}, {letter, True}, {alt, False}, {ctrl, False}}) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), down, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(hold);
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, letter), False, CurrentTime);
    XSync(display, False);
}

class TemplateDictation : public test::TemplateAgentTest {
  protected:
    void SetUp() override {
        TemplateAgentTest::SetUp();
        test::answer_transcription(service_, {.text = "Le patient va bien."});
        generation_.after_process(
            {{{"status", "completed"}, {"content", "**Examen** : le patient va bien."}}});
    }

    std::unique_ptr<test::TestApp> focused_app(std::string name) {
        return test::focused_app(x_, std::move(name));
    }
};

}  // namespace

TEST_F(TemplateDictation, TheRecordingIsHeardWrittenAndInserted) {
    auto app = focused_app("dossier");
    ASSERT_NO_FATAL_FAILURE(start_agent(1.5));
    x_.focus(app->window());
    std::size_t before = test::insertion_lines().size();

    test::press_dictation_shortcut(x_.display());
    // Longer than the test audio: the recording holds the whole file.
    std::this_thread::sleep_for(2500ms);
    test::press_dictation_shortcut(x_.display());

    ASSERT_TRUE(test::eventually([&] { return service_.count("transcription") == 1; }, 30s))
        << test::agent_log();
    auto heard = service_.last("transcription");
    EXPECT_EQ(heard.header("Authorization"), "Bearer " + std::string(test::FakeService::token));
    EXPECT_EQ(test::transcription_body_problem(heard.json()), std::nullopt);
    auto wav = base64::decode(heard.json()["audioBase64"].get<std::string>()).value_or("");
    ASSERT_GT(wav.size(), 44u);
    // 1.5 s at 16 kHz, 16 bits: 48,000 bytes of samples.
    EXPECT_NEAR(static_cast<double>(wav.size() - 44), 48000.0, 640.0);

    ASSERT_TRUE(test::eventually([&] { return service_.count("processReport") == 1; }, 30s))
        << test::agent_log();
    EXPECT_EQ(service_.last("processReport").json()["templateKey"], "tpl-consult");

    // The recording opened a consultation: the report waits there, written, until Ctrl+Alt+R.
    EXPECT_TRUE(logged("consultation commencée", 1s)) << test::agent_log();
    press(x_.display(), {XK_Control_L, XK_Alt_L, XK_r});
    auto line = test::wait_insertion(before, 60s);
    ASSERT_TRUE(line) << test::agent_log();
    EXPECT_TRUE(has(*line, R"("mode":"last_report")")) << *line;
    EXPECT_TRUE(has(*line, R"("outcome":"inserted_verified")")) << *line;
    EXPECT_EQ(test::app_text("dossier"), "Examen : le patient va bien.");
}

// The report inserted while R is still down: the agent's grab takes every key until R is up, so the
// paste waits for it.
TEST_F(TemplateDictation, TheReportPastesOnceTheShortcutsLetterIsUp) {
    auto app = focused_app("dossier");
    ASSERT_NO_FATAL_FAILURE(start_agent(1.0));
    x_.focus(app->window());
    test::press_dictation_shortcut(x_.display());
    ASSERT_TRUE(logged("/take.wav", 20s)) << test::agent_log();
    std::this_thread::sleep_for(1500ms);
    test::press_dictation_shortcut(x_.display());
    ASSERT_TRUE(test::eventually([&] { return service_.count("processReport") == 1; }, 30s))
        << test::agent_log();
    ASSERT_TRUE(logged("consultation commencée", 5s)) << test::agent_log();
    // The shortcut is for the report written: pressed while its job runs, the job's end would insert it.
    ASSERT_TRUE(logged("its last job ended", 30s)) << test::agent_log();
    std::size_t before = test::insertion_lines().size();

    press_letter_last(x_.display(), XK_Control_L, XK_Alt_L, XK_r, 600ms);
    auto line = test::wait_insertion(before, 60s);
    ASSERT_TRUE(line) << test::agent_log();
    EXPECT_TRUE(has(*line, R"("mode":"last_report")")) << *line;
    EXPECT_TRUE(has(*line, R"("outcome":"inserted_verified")")) << *line;
    EXPECT_EQ(test::app_text("dossier"), "Examen : le patient va bien.");
}

// The sound server goes away mid-recording (the test audio's stream ends with its error): the agent
// ends the recording by itself as a failure of the microphone, and sends and inserts nothing.
TEST_F(TemplateDictation, TheSoundServerGoneEndsTheRecordingAsAPartialFailure) {
    test::ScopedEnv error("TAVORIN_AGENT_TEST_AUDIO_ERROR", "Connection terminated");
    auto app = focused_app("dossier");
    ASSERT_NO_FATAL_FAILURE(start_agent(1.0));
    x_.focus(app->window());
    std::size_t before = test::insertion_lines().size();

    test::press_dictation_shortcut(x_.display());
    // No second press: the stream's error is the recording's end.
    auto line = test::wait_insertion(before, 20s);
    ASSERT_TRUE(line) << test::agent_log();
    EXPECT_TRUE(has(*line, R"("outcome":"failed_microphone")")) << *line;
    EXPECT_TRUE(has(*line, R"("mode":"tpl-consult")")) << *line;
    EXPECT_TRUE(logged("recording cut by its stream, kept and not sent: Connection terminated", 5s))
        << test::agent_log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(service_.count("transcription"), 0u) << "a partial recording is not sent as a dictation";
    EXPECT_EQ(service_.count("processReport"), 0u);
    EXPECT_EQ(test::app_text("dossier"), "");
}

// The recording reaches its limit (a short one for the test): the agent stops it by itself, and the
// doctor's press that follows, meant as the stop, starts no new recording.
TEST_F(TemplateDictation, ThePressJustAfterTheLimitStartsNoRecording) {
    test::ScopedEnv limit("TAVORIN_AGENT_TEST_RECORDING_LIMIT_MS", "2000");
    auto app = focused_app("dossier");
    ASSERT_NO_FATAL_FAILURE(start_agent(6.0));
    x_.focus(app->window());
    auto recordings = [&] {
        std::string log = test::agent_log();
        std::size_t count = 0;
        for (std::size_t at = log.find("/take.wav", log_start_); at != std::string::npos;
             at = log.find("/take.wav", at + 1)) {
            ++count;
        }
        return count;
    };

    test::press_dictation_shortcut(x_.display());
    ASSERT_TRUE(logged("recording stopped at its limit of 2000 ms", 30s)) << test::agent_log();
    // The press meant as the stop: no second recording follows it.
    test::press_dictation_shortcut(x_.display());
    ASSERT_TRUE(test::eventually([&] { return service_.count("transcription") == 1; }, 30s))
        << test::agent_log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(recordings(), 1u) << test::agent_log();
    EXPECT_EQ(service_.count("transcription"), 1u);
}

TEST_F(TemplateDictation, EscapeCancelsTheRecording) {
    auto app = focused_app("dossier");
    ASSERT_NO_FATAL_FAILURE(start_agent(3.0));
    x_.focus(app->window());
    std::size_t before = test::insertion_lines().size();

    test::press_dictation_shortcut(x_.display());
    // The recording plays the test audio.
    ASSERT_TRUE(logged("/take.wav", 20s)) << test::agent_log();
    // Escape is the agent's only while the recording runs: it is taken just after the recording
    // started, and a press before that goes to the application.
    std::optional<std::string> line;
    for (int presses = 0; presses < 10 && !line; ++presses) {
        press(x_.display(), {XK_Escape});
        line = test::wait_insertion(before, 1s);
    }
    ASSERT_TRUE(line) << test::agent_log();
    EXPECT_TRUE(has(*line, R"("outcome":"cancelled")")) << *line;
    EXPECT_TRUE(has(*line, R"("mode":"tpl-consult")")) << *line;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(service_.count("transcription"), 0u);
    EXPECT_EQ(test::app_text("dossier"), "");
}

// The session's end (SIGTERM at log-out) while the recording is still transcribed for the consultation
// it opened: the agent waits for it, and ends once the report is written.
TEST_F(TemplateDictation, TheSessionsEndWaitsForTheDictationUnderWay) {
    test::HeldTranscription held(service_);
    ASSERT_NO_FATAL_FAILURE(start_agent(1.0));
    test::press_dictation_shortcut(x_.display());
    ASSERT_TRUE(logged("/take.wav", 20s)) << test::agent_log();
    std::this_thread::sleep_for(1500ms);
    test::press_dictation_shortcut(x_.display());
    ASSERT_TRUE(test::eventually([&] { return service_.count("transcription") == 1; }, 30s))
        << test::agent_log();
    ASSERT_TRUE(logged("consultation commencée", 5s)) << test::agent_log();

    ASSERT_EQ(::kill(agent_->pid(), SIGTERM), 0);
    EXPECT_TRUE(logged("session end: waiting up to", 20s)) << test::agent_log();
    EXPECT_FALSE(agent_->wait_exit(0ms).has_value()) << "the agent ended during the dictation";
    EXPECT_EQ(service_.count("processReport"), 0u);
    held.release();
    EXPECT_EQ(agent_->wait_exit(60s), 0) << test::agent_log();
    EXPECT_EQ(service_.count("processReport"), 1u) << "the report was written before the end";
    EXPECT_TRUE(logged("session end: the agent ends", 1s)) << test::agent_log();
    EXPECT_EQ(test::agent_log().find("not finished", log_start_), std::string::npos) << test::agent_log();
}
