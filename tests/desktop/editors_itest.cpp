// Insertions into the real editors a doctor writes in, through the real X11 clipboard, keys and AT-SPI:
// LibreOffice Writer (its GTK 3 plug-in), Mousepad (a GTK text view) and a text area of a page in
// Chromium without the extension. Each text must join the words around the caret and be read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "core/report/report_html.h"
#include "desktop/insert_text.h"
#include "desktop/route.h"
#include "desktop/support/desktop_fixture.h"
#include "desktop/support/editors.h"
#include "support/write_keys.h"

// After gtest: Xlib's macros would break it.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// A loaded machine starves a word processor: every wait is generous, none is a fixed sleep.
constexpr auto kStart = 120s;
constexpr auto kSettle = 30s;

// One insertion: the field's text with "|" at the caret, what is inserted, and the field after it.
struct Case {
    std::string_view name;
    // Needs its "|": without one, prepare would take the whole field both as the text before the
    // caret and as the text after it, and so paste it twice.
    std::string_view field;
    std::string_view text;
    std::string_view result;
};

// None of the inserted texts brings its own outer spaces or breaks, so what stands around them in
// the result is added by the insertion: a space on both sides between two sentences, none inside
// brackets, a line break before several paragraphs.
const Case kCases[] = {
    {"after a word's end", "Motif de consultation :|", "Tension artérielle normale à 12/8.",
     "Motif de consultation : Tension artérielle normale à 12/8."},
    {"after a sentence's end", "Pas de fièvre.|", "Pouls réguliers.", "Pas de fièvre. Pouls réguliers."},
    {"before a word", "Pouls réguliers.|Tension normale.", "Pas de fièvre.",
     "Pouls réguliers. Pas de fièvre. Tension normale."},
    {"at a line start", "ECG normal.\n|Suite.", "Patiente calme.", "ECG normal.\nPatiente calme. Suite."},
    {"after an opening bracket", "Traitement (|)", "paracétamol 1 g", "Traitement (paracétamol 1 g)"},
    {"several paragraphs mid-line", "ECG normal.|", "Motif : toux\nConclusion : bronchite aiguë",
     "ECG normal.\nMotif : toux\nConclusion : bronchite aiguë"},
};

// Runs the same cases in each editor: insert_into starts it, then for each case prepare sets the
// field and caret, the insertion runs, and whole_text reads the field back.
class EditorsTest : public test::DesktopTest {
  protected:
    void SetUp() override {
        DesktopTest::SetUp();
        home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/tmp";
    }

    // Goes to whichever window has the focus. XSync only makes sure the server has taken the keys;
    // the editor may handle them later, so callers poll for the effect.
    void tap(KeySym key, bool ctrl = false) {
        Display* d = x_.display();
        KeyCode control = XKeysymToKeycode(d, XK_Control_L);
        if (ctrl) {
            XTestFakeKeyEvent(d, control, True, 0);
        }
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), True, 0);
        XTestFakeKeyEvent(d, XKeysymToKeycode(d, key), False, 0);
        if (ctrl) {
            XTestFakeKeyEvent(d, control, False, 0);
        }
        XSync(d, False);
    }

    // The editor's process in front with a text field focused.
    std::optional<desktop::FrontProcess> focused(const test::Editor& editor) {
        auto front = backend_->front_process();
        if (!front || front->exe != editor.exe) {
            return std::nullopt;
        }
        if (backend_->focused_target(front->pid).kind != desktop::FocusedTarget::Kind::Text) {
            return std::nullopt;
        }
        return front;
    }

    // Asks for 200 on each side of the caret, more than any field in kCases holds, so prepare can
    // compare the two halves with the whole field.
    std::optional<desktop::CaretText> around() {
        auto front = backend_->front_process();
        if (!front) {
            return std::nullopt;
        }
        auto target = backend_->focused_target(front->pid);
        return target.text ? target.text->around_caret(200, 200) : std::nullopt;
    }

    // The whole text of the field, copied as the doctor would.
    std::optional<std::string> whole_text() {
        // Leaves everything selected, which does no harm as prepare selects all again before it
        // empties the field.
        tap(XK_a, true);
        auto copied = backend_->copy_selection(10s, std::chrono::steady_clock::now());
        if (copied) {
            // A word processor ends its last paragraph with a break of its own.
            std::string text = text::normalize_newlines(*copied);
            // Strips every trailing break, so a case's result must not end in one.
            while (text.ends_with('\n')) {
                text.pop_back();
            }
            return text;
        }
        return copied;
    }

    // The field emptied, then given `field` with the caret where "|" stands.
    void prepare(const Case& c) {
        // "Traitement (|)" gives before "Traitement (", after ")" and whole "Traitement ()".
        std::string field(c.field);
        std::size_t caret = field.find('|');
        std::string before = field.substr(0, caret);
        std::string after = field.substr(caret + 1);
        std::string whole = before + after;
        ASSERT_TRUE(test::eventually(
            [&] {
                // The keys are sent again on each try, as an editor still busy may miss them;
                // emptying an empty field changes nothing.
                tap(XK_a, true);
                tap(XK_BackSpace);
                auto now = around();
                return now && now->before.empty() && now->after.empty();
            },
            kSettle))
            << "the field did not empty";
        ASSERT_TRUE(backend_->set_text(whole, std::nullopt));
        // Pasted once, outside the polling: a second Ctrl+V would double the text.
        backend_->send_chord(test::write_key(), desktop::Chord::CtrlV, 20ms);
        ASSERT_TRUE(test::eventually(
            [&] {
                // A paste leaves the caret at its end, so the whole field has to stand before it.
                auto now = around();
                return now && now->before == whole;
            },
            kSettle))
            << "the field's text did not arrive";
        // One Left key moves over one character, so code points are counted, not bytes: an
        // accented letter takes two bytes in UTF-8 and would send the caret too far. "Suite."
        // needs 6 taps.
        std::int64_t left = text::length_in(after, desktop::LengthUnit::CodePoint);
        for (std::int64_t i = 0; i < left; ++i) {
            tap(XK_Left);
        }
        // The insertion joins its text to what surrounds the caret, so it must not start while
        // Left keys are still being handled.
        ASSERT_TRUE(test::eventually(
            [&] {
                auto now = around();
                return now && now->before == before && now->after == after;
            },
            kSettle))
            << "the caret did not reach its place";
    }

    void insert_into(const test::Editor& editor) {
        test::Program program(editor.args, editor.env);
        ASSERT_TRUE(test::eventually([&] { return focused(editor).has_value(); },
                                     std::chrono::duration_cast<std::chrono::milliseconds>(kStart)))
            << editor.name << " did not come up with a text field focused";
        desktop::Desktop desktop{*backend_, nullptr};
        desktop.options.read_wait_local = 10s;
        desktop.options.verify_timeout = 10s;
        for (const Case& c : kCases) {
            SCOPED_TRACE(editor.name + ", " + std::string(c.name));
            prepare(c);
            // A failed ASSERT in prepare only leaves prepare; without this check the text would go
            // into a field in an unknown state.
            if (HasFatalFailure()) {
                return;
            }
            std::string text(c.text);
            // Text with a line break is rendered as blocks in a div, a single line as an inline
            // span.
            bool paragraphs = text.find('\n') != std::string::npos;
            ReportFont font;
            desktop::InsertPayload payload{
                text,
                paragraphs ? report_html::font_div(font, report_html::render_blocks(text))
                           : report_html::font_span(font, report_html::render_line(text, false)),
                std::nullopt, std::nullopt};
            paste::InsertReport report =
                desktop::insert(test::write_key(), desktop, payload, desktop::destination_now(desktop));
            std::cout << editor.name << " · " << c.name << ": " << report.outcome_name() << " ("
                      << report.record_verify_method() << ")\n";
            EXPECT_EQ(report.outcome_name(), "inserted_verified");
            EXPECT_EQ(report.verify_method, "caret_text");
            // Declared outside the lambda so that after a time-out the check below still shows the
            // last text read.
            std::optional<std::string> result;
            test::eventually(
                [&] {
                    result = whole_text();
                    return result == c.result;
                },
                kSettle);
            EXPECT_EQ(result, c.result);
        }
    }

    std::string home_;
};

TEST_F(EditorsTest, LibreOfficeWriter) {
    insert_into(test::writer(home_));
}

TEST_F(EditorsTest, Mousepad) {
    // With --disable-server the editor runs in the process started here instead of handing over to
    // an instance already running.
    insert_into({"Mousepad", "mousepad", {"mousepad", "--disable-server"}, {}});
}

TEST_F(EditorsTest, ChromiumTextAreaWithoutTheExtension) {
    // The autofocus attribute puts the caret in the text area without a click, which focused waits
    // for.
    std::string page = "data:text/html;charset=utf-8,<textarea autofocus rows=10 cols=60></textarea>";
    // The profile lies under home_, and forced renderer accessibility makes the page's text
    // readable through AT-SPI, which the caret checks depend on.
    insert_into({"Chromium",
                 "chromium",
                 {"chromium", "--no-sandbox", "--user-data-dir=" + home_ + "/chromium",
                  "--force-renderer-accessibility", "--no-first-run", "--no-default-browser-check",
                  "--disable-gpu", "--password-store=basic", "--app=" + page},
                 {}});
}

}  // namespace
