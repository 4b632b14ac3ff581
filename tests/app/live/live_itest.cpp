// The default dictation end to end with the real agent: Ctrl+Alt+D twice into the focused application,
// the take streamed to the fake real-time server or, without a live session, the recording transcribed;
// the take formatted by the fake service, pasted, verified and logged.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/support/dictating_agent.h"
#include "desktop/support/test_app.h"
#include "peers/fake_browser.h"
#include "peers/fake_extension.h"
#include "peers/fake_realtime.h"
#include "peers/fake_realtime_token.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

bool has(const std::string& line, std::string_view part) {
    return line.find(part) != std::string::npos;
}

test::Page report_page() {
    test::Page page;
    page.before = "Conclusion :";
    page.after = "";
    return page;
}

class LiveDictation : public ::testing::Test {
  protected:
    void SetUp() override { test::sign_in_to(service_); }

    std::unique_ptr<test::TestApp> focused_app(std::string name, std::vector<std::string> args = {}) {
        return test::focused_app(x_, std::move(name), std::move(args));
    }
    static std::string text_of(std::string_view name) { return test::app_text(name); }

    // Ctrl+Alt+D, the take runs for `length`, Ctrl+Alt+D again.
    void dictate(std::chrono::milliseconds length) {
        ASSERT_TRUE(test::dictate_take(x_.display(), service_, length)) << test::agent_log();
    }

    // The live server hears the take and sends its final once the take is closed.
    void stream_final(std::string final_text) {
        auto script = test::RealtimeStep::ready();
        script.push_back(test::RealtimeStep::await_text("activityEnd"));
        script.push_back(test::RealtimeStep::send(
            json::Json{{"serverContent", {{"inputTranscription", {{"text", std::move(final_text)}}}}}}
                .dump()));
        realtime_.set_script(script);
        test::serve_realtime_token(service_, {.ws_url = realtime_.url()});
    }

    // The extension linked to the agent through the real host.
    void link_extension(test::Page page) {
        browser_ = std::make_unique<test::FakeBrowser>(test::bin_dir() / "tavorin-web-host");
        ASSERT_TRUE(browser_->channel().readable_within(30s)) << browser_->error_output();
        ASSERT_EQ(browser_->channel().read(), R"({"op":"linked"})");
        extension_ = std::make_unique<test::FakeExtension>(browser_->channel(), std::move(page));
        ASSERT_TRUE(test::wait_log("web bridge: host linked", 20s)) << test::agent_log();
    }
    // A browser page in front of the agent, its extension linked; the take is heard and formatted as
    // "Foie normal.".
    std::unique_ptr<test::TestApp> formatted_take_into_linked_page() {
        stream_final("le foie est normal");
        test::serve_take_format(service_,
                                [](const json::Json&) -> std::optional<std::string> { return "Foie normal."; });
        auto page = test::browser_app(x_, "page");
        start_agent(*page);
        link_extension(report_page());
        return page;
    }
    std::size_t extension_calls(std::string_view op) {
        std::size_t count = 0;
        for (const auto& request : extension_->requests_without_pings()) {
            count += has(request, "\"op\":\"" + std::string(op) + "\"");
        }
        return count;
    }

    // The agent with 1.5 s of test audio for its take, `front` back in front once it is ready.
    void start_agent(test::TestApp& front) {
        agent_ = std::make_unique<test::DictatingAgent>(test::write_take("take.wav", 1.5), &service_);
        ASSERT_TRUE(agent_->ready()) << test::agent_log();
        x_.focus(front.window());
        before_ = test::insertion_lines().size();
    }

    test::FakeService service_;
    test::FakeRealtime realtime_;
    test::XSession x_;
    std::unique_ptr<test::DictatingAgent> agent_;
    std::size_t before_ = 0;  // lines of the insertion log when the agent was ready
    std::unique_ptr<test::FakeBrowser> browser_;
    std::unique_ptr<test::FakeExtension> extension_;
};

}  // namespace

TEST_F(LiveDictation, WithoutALiveSessionTheRecordingIsTranscribedPastedAndVerified) {
    test::answer_transcription(service_, {.text = "Le foie est normal."});
    auto app = focused_app("dossier");
    ASSERT_NO_FATAL_FAILURE(start_agent(*app));

    dictate(1200ms);
    auto line = test::wait_insertion(before_);
    ASSERT_TRUE(line) << test::agent_log();
    EXPECT_TRUE(has(*line, R"("outcome":"inserted_verified")")) << *line;
    EXPECT_TRUE(has(*line, R"("mode":"radiology_live")")) << *line;
    EXPECT_TRUE(has(*line, R"("textLength":19)")) << *line;
    EXPECT_EQ(text_of("dossier"), "Le foie est normal.");

    ASSERT_EQ(service_.count("transcription"), 1u);
    auto body = service_.last("transcription").json();
    EXPECT_EQ(test::transcription_body_problem(body), std::nullopt);
    EXPECT_TRUE(test::wait_log("pas de texte en direct, transcription de l'enregistrement", 1s));
    // The service has no formatting for it (404): the take is pasted as heard.
    EXPECT_EQ(service_.last("formatRadiologyTake").json()["take"], "Le foie est normal.");
}

TEST_F(LiveDictation, StreamedFinalsAreFormattedAndPasted) {
    auto script = test::RealtimeStep::ready();
    script.push_back(test::RealtimeStep::await_text("activityStart"));
    script.push_back(
        test::RealtimeStep::send(R"({"serverContent":{"interimInputTranscription":{"text":"le foie"}}})"));
    script.push_back(test::RealtimeStep::await_text("activityEnd"));
    script.push_back(test::RealtimeStep::send(
        R"({"serverContent":{"inputTranscription":{"text":"le foie est normal"}}})"));
    realtime_.set_script(script);
    test::serve_realtime_token(service_, {.ws_url = realtime_.url()});
    test::serve_take_format(service_, [](const json::Json& body) -> std::optional<std::string> {
        return body.value("take", "") == "le foie est normal" ? "Foie : normal." : "?";
    });
    test::answer_transcription(service_, {.text = "ne doit pas servir"});
    auto app = focused_app("dossier");
    ASSERT_NO_FATAL_FAILURE(start_agent(*app));

    dictate(1200ms);
    auto line = test::wait_insertion(before_);
    ASSERT_TRUE(line) << test::agent_log();
    EXPECT_TRUE(has(*line, R"("outcome":"inserted_verified")")) << *line;
    EXPECT_TRUE(has(*line, R"("mode":"radiology_live")")) << *line;
    EXPECT_EQ(text_of("dossier"), "Foie : normal.");
    EXPECT_EQ(service_.count("transcription"), 0u) << "the live text was whole";
    auto format = service_.last("formatRadiologyTake").json();
    EXPECT_EQ(format.value("kind", ""), "dictation");
    EXPECT_EQ(format.value("before", "?"), "");

    // On the wire: the set-up, one activity with the audio of the whole take, its end.
    auto texts = realtime_.record().texts();
    ASSERT_GE(texts.size(), 4u);
    EXPECT_TRUE(has(texts[0], "setup"));
    EXPECT_TRUE(has(texts[1], "activityStart"));
    EXPECT_TRUE(has(texts.back(), "activityEnd"));
}

TEST_F(LiveDictation, AnApplicationThatIgnoresThePasteLeavesTheTextForTheNextPress) {
    test::answer_transcription(service_, {.text = "Texte gardé."});
    auto deaf = focused_app("sourd", {"--ignore-paste"});
    ASSERT_NO_FATAL_FAILURE(start_agent(*deaf));

    dictate(1200ms);
    auto failed = test::wait_insertion(before_);
    ASSERT_TRUE(failed) << test::agent_log();
    EXPECT_TRUE(has(*failed, R"("outcome":"failed_not_pasted")")) << *failed;
    EXPECT_EQ(text_of("sourd"), "");

    // The kept text goes into the application in front at the next press, without a new recording.
    // The line is written just before the card shows: a press in between finds the insertion still
    // running and does nothing, so it is pressed again until the kept text went in.
    auto other = focused_app("autre");
    std::optional<std::string> inserted;
    for (int presses = 0; presses < 5 && !inserted; ++presses) {
        test::press_dictation_shortcut(x_.display());
        inserted = test::wait_insertion(before_ + 1, 5s);
    }
    ASSERT_TRUE(inserted) << test::agent_log();
    EXPECT_TRUE(has(*inserted, R"("outcome":"inserted_verified")")) << *inserted;
    EXPECT_TRUE(has(*inserted, R"("mode":"manual")")) << *inserted;
    EXPECT_EQ(text_of("autre"), "Texte gardé.");
    EXPECT_EQ(service_.count("transcription"), 1u);
}

TEST_F(LiveDictation, ThePageMovedOnceSoTheTakeIsReadAndFormattedAgainThenWrittenByTheExtension) {
    stream_final("le foie est normal");
    int formatted = 0;
    test::serve_take_format(service_, [&](const json::Json&) -> std::optional<std::string> {
        return ++formatted == 1 ? "Foie normal (1)." : "Foie normal (2).";
    });
    auto page = test::browser_app(x_, "page");
    ASSERT_NO_FATAL_FAILURE(start_agent(*page));
    link_extension(report_page());
    extension_->script("insertTake",
                       {test::Scripted::Kind::Reply, {{"result", {{"ok", false}, {"reason", "moved"}}}}});
    x_.focus(page->window());

    dictate(1200ms);
    ASSERT_TRUE(test::eventually([&] { return extension_calls("insertTake") == 2; }, 60s))
        << test::agent_log();
    EXPECT_TRUE(test::wait_log("le document a changé pendant la mise en forme, nouvelle lecture", 5s));
    EXPECT_EQ(extension_calls("caretContext"), 2u);
    EXPECT_EQ(service_.count("formatRadiologyTake"), 2u);
    auto last = extension_->requests_without_pings();
    std::string take;
    for (const auto& request : last) {
        if (has(request, R"("op":"insertTake")")) {
            take = request;
        }
    }
    EXPECT_TRUE(has(take, "Foie normal (2).")) << take;
    EXPECT_TRUE(has(take, R"("before":"Conclusion :")")) << take;
    // Written by the extension: nothing pasted, and no line in the insertion log.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(test::insertion_lines().size(), before_);
    EXPECT_EQ(text_of("page"), "");
}

TEST_F(LiveDictation, ATakeTheExtensionMayHaveWrittenIsNeverPastedAgain) {
    std::unique_ptr<test::TestApp> page;
    ASSERT_NO_FATAL_FAILURE(page = formatted_take_into_linked_page());
    // The extension takes the take and never answers: the bridge gives up on it.
    extension_->script("insertTake", {test::Scripted::Kind::Silent});
    x_.focus(page->window());

    dictate(1200ms);
    auto line = test::wait_insertion(before_);
    ASSERT_TRUE(line) << test::agent_log();
    EXPECT_TRUE(has(*line, R"("outcome":"pasted_unconfirmed")")) << *line;
    EXPECT_TRUE(has(*line, R"("verifyMethod":"web_extension")")) << *line;
    EXPECT_EQ(extension_calls("insertTake"), 1u);
    EXPECT_EQ(text_of("page"), "") << "not pasted on top of what the extension may have written";
}

// The extension does not say which page has the focus: the page of the take is unknown, and an unknown
// page is no place. Nothing is pasted into whatever tab the browser shows; the take waits on its card.
TEST_F(LiveDictation, ATakeWhosePageCouldNotBeReadIsWrittenNowhere) {
    std::unique_ptr<test::TestApp> page;
    ASSERT_NO_FATAL_FAILURE(page = formatted_take_into_linked_page());
    for (int i = 0; i < 6; ++i) {
        extension_->script("pageUrl", {test::Scripted::Kind::Silent});
    }
    x_.focus(page->window());

    dictate(1200ms);
    ASSERT_TRUE(test::wait_log("la page ou l'examen a changé, prise gardée", 60s)) << test::agent_log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(text_of("page"), "") << "never pasted into an unknown page";
    EXPECT_EQ(extension_calls("insertTake"), 0u);
    EXPECT_EQ(extension_calls("fillFocused"), 0u);
}

// The take goes to the page its stop left in front, read at the stop: not to the tab the doctor shows
// once its last words and its formatting came.
TEST_F(LiveDictation, ATakeGoesToThePageOfItsStopNotToTheOneShownWhenItIsWritten) {
    std::atomic<bool> last_words{false};
    auto script = test::RealtimeStep::ready();
    script.push_back(test::RealtimeStep::await_text("activityEnd"));
    script.push_back(test::RealtimeStep::send_when([&]() -> std::optional<std::string> {
        if (!last_words.load()) {
            return std::nullopt;
        }
        return json::Json{{"serverContent", {{"inputTranscription", {{"text", "le foie est normal"}}}}}}.dump();
    }));
    realtime_.set_script(script);
    test::serve_realtime_token(service_, {.ws_url = realtime_.url()});
    test::serve_take_format(service_,
                            [](const json::Json&) -> std::optional<std::string> { return "Foie normal."; });
    auto page = test::browser_app(x_, "page");
    ASSERT_NO_FATAL_FAILURE(start_agent(*page));
    link_extension(report_page());
    x_.focus(page->window());

    std::size_t asked = service_.count("getRealtimeToken");
    test::press_dictation_shortcut(x_.display());
    ASSERT_TRUE(test::eventually([&] { return service_.count("getRealtimeToken") > asked; }, 20s));
    std::this_thread::sleep_for(1200ms);
    std::size_t reads = extension_calls("pageUrl");
    test::press_dictation_shortcut(x_.display());
    ASSERT_TRUE(test::eventually([&] { return extension_calls("pageUrl") > reads; }, 20s))
        << "the page is read at the stop";
    test::Page other = report_page();
    other.url = "https://practice.example/patient/8";  // another tab of the same window
    extension_->set_page(other);
    last_words = true;

    ASSERT_TRUE(test::wait_log("la page ou l'examen a changé, prise gardée", 60s)) << test::agent_log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(extension_calls("insertTake"), 0u) << "never into the other patient's tab";
    EXPECT_EQ(text_of("page"), "");
}
