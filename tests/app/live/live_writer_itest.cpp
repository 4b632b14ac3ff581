// A take dictated with the real agent into LibreOffice Writer, where doctors write their letters: the
// take joins the word before the caret and is verified by reading the paragraph back.
#include <gtest/gtest.h>

#include "app/support/dictating_agent.h"
#include "desktop/linux/linux_backend.h"
#include "desktop/support/editors.h"
#include "desktop/support/test_app.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "support/write_keys.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// Searches the raw JSON line. The quotes in the searched part make the whole value match, not just
// its beginning.
bool has(const std::string& line, std::string_view part) {
    return line.find(part) != std::string::npos;
}

}  // namespace

TEST(LiveDictationInWriter, TheTakeJoinsTheWordBeforeTheCaretAndIsVerified) {
    test::FakeService service;
    test::sign_in_to(service);
    test::answer_transcription(service, {.text = "Tension artérielle normale à 12/8."});
    test::XSession x;
    auto backend = desktop::make_linux_backend({.accessibility = {.call = 10s, .dbus_timeout_ms = 5000}});
    ASSERT_TRUE(backend);

    test::Editor editor = test::writer(std::getenv("HOME"));
    test::Program writer(editor.args, editor.env);
    std::optional<desktop::FrontProcess> front;
    // Asks for the focused target afresh on every call, as the caret moves with each insertion. It
    // reads `front`, so it may be called only after the wait below has set it.
    auto around = [&]() -> std::optional<desktop::CaretText> {
        auto target = backend->focused_target(front->pid);
        return target.text ? target.text->around_caret(200, 200) : std::nullopt;
    };
    // Waits for Writer's process and for a focused text field, since the window can be in front
    // before its document takes keys.
    ASSERT_TRUE(test::eventually(
        [&] {
            front = backend->front_process();
            return front && front->exe == editor.exe &&
                   backend->focused_target(front->pid).kind == desktop::FocusedTarget::Kind::Text;
        },
        120s))
        << "Writer did not come up with its document focused";
    // The seed text ends in a colon without a space, so the space expected after it at the end has
    // to come from the agent.
    ASSERT_TRUE(backend->set_text("Motif de consultation :", std::nullopt));
    backend->send_chord(test::write_key(), desktop::Chord::CtrlV, 20ms);
    ASSERT_TRUE(test::eventually([&] {
        auto now = around();
        return now && now->before == "Motif de consultation :";
    }));

    test::DictatingAgent agent(test::write_take("take.wav", 1.5), &service);
    ASSERT_TRUE(agent.ready()) << test::agent_log();
    // Starting the agent may change the focus, so Writer's own window is brought back and awaited
    // before the dictation.
    x.focus(front->window);
    ASSERT_TRUE(test::eventually([&] {
        auto now = backend->front_process();
        return now && now->window == front->window;
    }));
    // Counted before the take, so that the wait below looks for a new insertion line and not an
    // earlier one.
    std::size_t lines = test::insertion_lines().size();

    ASSERT_TRUE(test::dictate_take(x.display(), service, 1200ms)) << test::agent_log();
    auto line = test::wait_insertion(lines);
    ASSERT_TRUE(line) << test::agent_log();
    std::cout << "Writer · take: " << *line << "\n";
    EXPECT_TRUE(has(*line, R"("outcome":"inserted_verified")")) << *line;
    EXPECT_TRUE(has(*line, R"("verifyMethod":"caret_text")")) << *line;
    std::optional<desktop::CaretText> now;
    // The result of this wait is not checked: `now` keeps the last reading, and the comparison
    // below then prints the text actually found.
    test::eventually([&] {
        now = around();
        return now && now->before == "Motif de consultation : Tension artérielle normale à 12/8.";
    });
    ASSERT_TRUE(now);
    EXPECT_EQ(now->before, "Motif de consultation : Tension artérielle normale à 12/8.");
}
