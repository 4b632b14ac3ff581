/*
 * Runs the structure dump, the selection reads and the clipboard copy of the reader against fakes
 * held in memory. The dump walks a tree of FakeElement and is compared as text, line by line or by
 * its line count. The selection tests set what the fake backend answers, then check both the text
 * that comes back and the copies that were requested. Time is a FakeClock that the tests share
 * with the code they call, so a deadline is reached by the cost of reading elements and not by
 * waiting.
 */
#include "desktop/reader.h"

#include <gtest/gtest.h>

#include "desktop/support/fake_backend.h"
#include "support/log_capture.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// An element tree described in place; reading an element costs `cost` of the clock.
struct FakeElement final : desktop::Element {
    // No name and an empty name are two cases: the dump writes <unnamed> for the first and nothing
    // after the type for the second.
    std::optional<std::string> element_name;
    std::string type = "pane";
    std::string element_value;
    bool children_fail = false;
    std::vector<FakeElement> kids;
    test::FakeClock* clock = nullptr;
    desktop::Duration cost = 0ms;

    std::optional<std::string> name() override { return element_name; }
    std::string type_name() override {
        // The cost is charged here, on each request for the type. An element without a clock is
        // free to read.
        if (clock != nullptr) {
            clock->sleep_for(cost);
        }
        return type;
    }
    // Without a value of its own an element answers with its name. The dump does not repeat it:
    // "Nom" gives "[text] Nom", while "Allergies" with another value gives "[text] Allergies:
    // Pénicilline".
    std::string value() override { return element_value.empty() ? element_name.value_or("") : element_value; }
    std::expected<std::vector<std::unique_ptr<desktop::Element>>, std::string> children() override {
        if (children_fail) {
            return std::unexpected("children: failed");
        }
        std::vector<std::unique_ptr<desktop::Element>> out;
        // The caller owns the elements it receives, so each child is handed out as a copy of its
        // whole subtree. The copies keep the same clock pointer, and their costs add up on one
        // clock.
        for (const auto& k : kids) {
            out.push_back(std::make_unique<FakeElement>(k));
        }
        return out;
    }
};

FakeElement element(std::optional<std::string> name, std::string type, std::vector<FakeElement> kids = {},
                    std::string value = {}) {
    FakeElement e;
    e.element_name = std::move(name);
    e.type = std::move(type);
    e.kids = std::move(kids);
    e.element_value = std::move(value);
    return e;
}

// A chain of `depth` nested panes.
FakeElement chain(int depth) {
    FakeElement e = element("p" + std::to_string(depth), "pane");
    // Built from the innermost pane outwards: chain(2) starts as p2, is wrapped in p1, then in p0.
    // The result has depth + 1 elements.
    for (int d = depth - 1; d >= 0; --d) {
        e = element("p" + std::to_string(d), "pane", {e});
    }
    return e;
}

}  // namespace

TEST(WindowStructure, LinesOfTheDump) {
    FakeElement window = element("Dossier", "window",
                                 {
                                     element(std::nullopt, "button"),
                                     element("Nom", "text"),
                                     element("Allergies", "text", {}, "Pénicilline"),
                                     element("", "link"),
                                 });
    // A failure to list children costs only what is below that element: the button keeps its line
    // and its siblings still follow.
    window.kids[0].children_fail = true;
    test::FakeClock clock;
    std::string out = desktop::window_structure(window, "gedit", {}, clock);
    EXPECT_EQ(out,
              "Fenêtre : Dossier · processus : gedit\n\n"
              "[window] Dossier\n"
              "  [button] <unnamed>\n"
              "  [text] Nom\n"
              "  [text] Allergies: Pénicilline\n"
              "  [link] \n");
}

TEST(WindowStructure, DepthLimitLineOnlyUnderElementsWithChildren) {
    test::FakeClock clock;
    desktop::DumpLimits limits;
    // The root is level 0, so p2 is the last pane written and p3 becomes the limit line. The dump
    // still returns true: reaching the depth is not an early stop.
    limits.depth = 2;
    FakeElement deep = chain(3);
    std::string out;
    desktop::DumpState state{0, clock.now() + 1s};
    EXPECT_TRUE(desktop::dump_element_tree(deep, 0, limits, clock, state, out));
    EXPECT_EQ(out, "[pane] p0\n  [pane] p1\n    [pane] p2\n      ... (depth limit)\n");

    FakeElement shallow = chain(2);
    out.clear();
    // Both the state and the text start afresh, so nothing the first dump used up counts against
    // the second.
    state = {0, clock.now() + 1s};
    EXPECT_TRUE(desktop::dump_element_tree(shallow, 0, limits, clock, state, out));
    EXPECT_EQ(out, "[pane] p0\n  [pane] p1\n    [pane] p2\n");
}

TEST(WindowStructure, WideTreeStopsAtTheElementCapAndSaysSo) {
    std::vector<FakeElement> many(5000, element("item", "list item"));
    FakeElement window = element("Liste", "window", {element("list", "list", many)});
    test::FakeClock clock;
    std::string out = desktop::window_structure(window, "app", {}, clock);
    // Two header lines, 2000 elements and the stop line. The window and its list count towards the
    // cap, so 1998 of the 5000 items are written.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 2000 + 1);
    EXPECT_TRUE(out.ends_with("... (stopped early: 2000 elements)\n"));
}

TEST(WindowStructure, SlowTreeStopsAtTheDeadline) {
    FakeElement slow = element("Lent", "window");
    for (int i = 0; i < 100; ++i) {
        slow.kids.push_back(element("x", "button"));
    }
    test::FakeClock clock;
    for (auto& k : slow.kids) {
        k.clock = &clock;
        k.cost = 100ms;
    }
    std::string out = desktop::window_structure(slow, "app", {}, clock);
    EXPECT_TRUE(out.ends_with("... (stopped early: time limit)\n"));
    EXPECT_LE(clock.elapsed(), 2100ms);
    // Two header lines, the window, twenty buttons and the stop line. The window has no clock and
    // costs nothing; twenty buttons at 100 ms use up 2 s, far from the 10 s of the whole tree.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 1 + 20 + 1);
}

TEST(SelectedText, AccessibilityFirstThenTheClipboardCopy) {
    using K = desktop::SelectionKind;
    struct Case {
        std::string_view name, front;
        desktop::Selection selection;
        std::optional<std::string> copied;
        desktop::Duration modifiers;
        std::optional<std::string> expected;
        // The timeout of each copy requested, in order. An empty list means that the clipboard
        // copy was not tried, which the returned text alone would not show.
        std::vector<desktop::Duration> copy_timeouts;
    } cases[] = {
        {"accessibility text", "gedit", {K::Text, " choisi "}, "copie", 0ms, " choisi ", {}},
        {"blank selection does not copy", "gedit", {K::Empty, ""}, "copie", 0ms, std::nullopt, {}},
        {"unreadable: copy with 0.5 s", "xterm", {K::Unavailable, ""}, "copie", 0ms, "copie", {500ms}},
        {"unreadable, keys held: nothing", "xterm", {K::Unavailable, ""}, "copie", 2s, std::nullopt, {}},
        {"copied only blanks", "xterm", {K::Unavailable, ""}, " \n ", 0ms, std::nullopt, {500ms}},
        {"remote viewer: copy with 1.5 s",
         "remmina",
         {K::Text, "ignored"},
         "distant",
         0ms,
         "distant",
         {1500ms}},
        {"remote viewer, Ctrl held: no Ctrl+C",
         "remmina",
         {K::Text, "ignored"},
         "distant",
         2s,
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        test::FakeBackend backend(clock);
        backend.front = desktop::FrontProcess{5, std::string(c.front)};
        backend.selection = c.selection;
        backend.copied = c.copied;
        backend.modifiers_until = c.modifiers;
        EXPECT_EQ(desktop::selected_text(backend, clock), c.expected);
        EXPECT_EQ(backend.copy_timeouts, c.copy_timeouts);
    }
}

TEST(SelectedText, AccessibilityOnlyReader) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    backend.selection = {desktop::SelectionKind::Unavailable, ""};
    EXPECT_FALSE(desktop::uia_selection(backend));
    backend.selection = {desktop::SelectionKind::Text, "abc"};
    EXPECT_EQ(desktop::uia_selection(backend), "abc");
    // The backend still offers "abc" here, so the empty answers come from there being no
    // application in front.
    backend.front = std::nullopt;
    EXPECT_FALSE(desktop::uia_selection(backend));
    EXPECT_FALSE(desktop::selected_text(backend, clock));
    // Neither read may fall back to a copy here: the first is limited to accessibility, the second
    // has no application to copy from.
    EXPECT_EQ(std::count(backend.events.begin(), backend.events.end(), "copy_selection"), 0);
}

TEST(Copy, BusyClipboardIsLogged) {
    test::FakeClock clock;
    test::FakeBackend backend(clock);
    test::LogCapture log;
    EXPECT_TRUE(desktop::copy(backend, "texte"));
    EXPECT_FALSE(log.contains("copy: clipboard busy"));
    backend.set_text_ok = false;
    EXPECT_FALSE(desktop::copy(backend, "texte"));
    EXPECT_TRUE(log.contains("copy: clipboard busy"));
}
