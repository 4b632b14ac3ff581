// The text selected in the browser's page, read through the real bridge and host with the fake
// extension behind them, in a real shell App on Xvfb: what the selection note takes from the page, and
// the pages and applications it takes nothing from.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/support/agent_harness.h"
#include "app/support/browser_link.h"
#include "app/support/dictating_agent.h"
#include "app/support/library_leaks.h"
#include "core/base/tasks.h"
#include "core/service/consultation_records.h"
#include "desktop/support/test_app.h"
#include "peers/fake_browser.h"
#include "peers/fake_extension.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "web-bridge/server.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using test::Scripted;

namespace {

// Puts a fake browser, its extension and a shell App around the browser reader, then changes the
// page's selection or the window in front and looks at what comes back. The first two tests call
// the reader itself and get the raw text; the last goes through add_note, which cleans the text
// and stores it as a note. The requests the extension received show whether the page was asked at
// all. Set-up order matters: timings and sign-in come before the App, and the bridge before the
// host and extension that link to it.
constexpr auto kWait = 20s;

class BrowserSelection : public ::testing::Test {
  protected:
    void SetUp() override {
        consultation::Timing timing;
        timing.selection_poll = 20ms;
        timing.selection_wait = 400ms;
        timing.api.second = 50ms;
        consultation::timing.set(timing);
        test::sign_in_to(service);
        harness = std::make_unique<test::AgentHarness>();
        ASSERT_TRUE(harness->started());
        handle = harness->handle();
        // The process's one bridge; a silent page is given up quickly.
        bridge::Timing bridge_timing;
        // Shorter than the 10 s that read_browser allows, so the silent page ends as an empty
        // reading and not as a failed wait.
        bridge_timing.operations.selection = 300ms;
        ASSERT_TRUE(bridge::server::start({}, bridge_timing));
        ASSERT_TRUE(test::start_linked_host(browser));
        ASSERT_TRUE(test::open_extension(harness->app(), *browser, extension));
    }

    void TearDown() override {
        // The harness may be null when SetUp stopped early, so the link is closed with or without
        // an App. It is closed while the App still exists, then the App goes.
        test::close_link(harness ? &harness->app() : nullptr, browser, extension);
        harness.reset();
        EXPECT_TRUE(tasks::drain(kWait));
        consultation::timing.set({});
    }

    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait) {
        return harness->run_until(done, limit);
    }

    // Counts by searching the raw request text, so it depends on the op being written without
    // spaces.
    std::size_t selection_requests() {
        std::size_t count = 0;
        for (const std::string& request : extension->requests_without_pings()) {
            count += request.find(R"("op":"selection")") != std::string::npos;
        }
        return count;
    }
    // The reader runs off the UI thread, as the capture runs it.
    std::optional<std::string> read_browser() {
        // Made on the calling thread with the present time; the task then holds its own copy of
        // the reader.
        auto reader = consultation::platform_readers(std::chrono::steady_clock::now()).browser;
        auto task = tasks::spawn([reader] { return reader(); });
        // The outer optional says that the task has ended, the inner one whether it found a
        // selection.
        std::optional<std::optional<std::string>> read;
        EXPECT_TRUE(until(
            [&] {
                // Polled with no wait, because until must keep running the App's loop while the
                // reader works.
                read = task.wait_for(0ms);
                return read.has_value();
            },
            10s));
        // A time-out also gives none, but the expectation above has failed the test by then.
        return read ? *read : std::nullopt;
    }
    std::vector<std::string> open_notes() {
        std::vector<std::string> texts;
        // A copy of the state, so the pointer found in it stays valid while the notes are read.
        ConsultationState state = handle.state<Agent>().consultation.get();
        if (const Consultation* open = state.open ? state.find(*state.open) : nullptr) {
            for (const api::Note& note : open->notes) {
                texts.push_back(note.content);
            }
        }
        return texts;
    }

    test::FakeService service;
    // Declared after service because it refers to it, and so destroyed before it.
    test::FakeReports reports{service};
    test::XSession x;
    std::unique_ptr<test::AgentHarness> harness;
    shell::AppHandle handle;
    std::unique_ptr<test::FakeBrowser> browser;
    std::unique_ptr<test::FakeExtension> extension;
};

TEST_F(BrowserSelection, ThePageInFrontGivesItsSelectionOrNothing) {
    struct Case {
        const char* name;
        std::string selection;
        std::optional<Scripted> answer;  // none: the page's own selection
        std::optional<std::string> read;
    };
    const Case cases[] = {
        {"a selection", "  Hypertension artérielle  ", {}, "  Hypertension artérielle  "},
        {"a blank selection", " \n\t ", {}, std::nullopt},
        {"nothing selected", "", {}, std::nullopt},
        {"the page refuses", "Texte", Scripted{.reply = {{"ok", false}, {"error", "denied"}}}, std::nullopt},
        {"the page does not answer", "Texte", Scripted{.kind = Scripted::Kind::Silent}, std::nullopt},
    };
    // Held for the whole loop, so each row is read with the same browser window in front.
    auto front = test::browser_app(x, "dossier");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Page page = extension->page();
        page.selection = c.selection;
        extension->set_page(page);
        if (c.answer) {
            extension->script("selection", *c.answer);
        }
        std::size_t asked = selection_requests();
        // The first row keeps its outer spaces: the reader drops a blank text but does not trim
        // one that has words.
        EXPECT_EQ(read_browser(), c.read);
        // Exactly one more request per row, so a refusal or a silence is not asked again. The
        // third row, for example, goes from 2 to 3.
        EXPECT_EQ(selection_requests(), asked + 1);
    }
}

TEST_F(BrowserSelection, AnotherApplicationInFrontIsNotAskedThroughTheExtension) {
    test::Page page = extension->page();
    page.selection = "Texte de la page";
    extension->set_page(page);
    auto front = test::focused_app(x, "editeur");
    EXPECT_EQ(read_browser(), std::nullopt);
    // The page does have a selection, so this count shows that the window in front was checked
    // before the extension was asked.
    EXPECT_EQ(selection_requests(), 0u);
}

TEST_F(BrowserSelection, TheNoteTakesThePageSelectionCleaned) {
    test::Page page = extension->page();
    page.selection = "  Traitement :\r\n   amlodipine 5 mg  ";
    extension->set_page(page);
    auto front = test::browser_app(x, "dossier");
    test::LogCapture logs;

    consultation::add_note(handle);
    ASSERT_TRUE(until([&] { return !open_notes().empty(); })) << logs.all();
    std::vector<std::string> notes = open_notes();
    ASSERT_EQ(notes.size(), 1u);
    // The expected text comes from clean_selection itself: this checks that the note went through
    // it, not what the cleaning does.
    EXPECT_EQ(notes[0], consultation::clean_selection(page.selection));
    // A lower bound, since the wait reads the selection several times before it takes it.
    EXPECT_GE(selection_requests(), 1u);
    EXPECT_FALSE(logs.contains("amlodipine")) << logs.all();
}

}  // namespace
