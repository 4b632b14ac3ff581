// Reads of the foreground application under Xvfb: its selection (accessibility, PRIMARY, Ctrl+C),
// its window structure, and the styles of overlay windows.
#include <gtest/gtest.h>

#include "desktop/linux/linux_backend.h"
#include "desktop/reader.h"
#include "desktop/support/glib/main_loop.h"
#include "desktop/support/test_app.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

class ReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend_ = desktop::make_linux_backend();
        ASSERT_TRUE(backend_) << "no X display";
        ASSERT_TRUE(desktop::copy(*backend_, "presse-papiers de l'utilisateur"));
    }

    std::unique_ptr<test::TestApp> front_app(std::vector<std::string> env, bool accessible,
                                             std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--text", "Le patient tousse depuis hier", "--select", "3:10"});
        auto app = std::make_unique<test::TestApp>(args, env);
        EXPECT_TRUE(app->started());
        x_.focus(app->window());
        EXPECT_TRUE(test::eventually([&] {
            auto front = backend_->front_process();
            if (!front || front->pid != static_cast<std::uint32_t>(app->pid())) {
                return false;
            }
            return !accessible || backend_->selected_text(front->pid).kind == desktop::SelectionKind::Text;
        }));
        return app;
    }

    void expect_clipboard_kept() {
        auto text = x_.clipboard("UTF8_STRING");
        ASSERT_TRUE(text);
        EXPECT_EQ(text->bytes, "presse-papiers de l'utilisateur");
    }

    std::unique_ptr<desktop::Backend> backend_;
    test::XSession x_;
};

const std::vector<std::string> kWithoutAccessibility = {"NO_AT_BRIDGE=1", "GTK_MODULES="};

}  // namespace

TEST_F(ReaderTest, SelectionThroughAccessibility) {
    auto app = front_app({}, true);
    EXPECT_EQ(desktop::selected_text(*backend_), "patient");
    EXPECT_EQ(desktop::uia_selection(*backend_), "patient");
    expect_clipboard_kept();
}

TEST_F(ReaderTest, SelectionOfAnApplicationWithoutAccessibilityIsCopied) {
    auto app = front_app(kWithoutAccessibility, false);
    EXPECT_FALSE(desktop::uia_selection(*backend_));
    // Its PRIMARY was taken before the request, so it may no longer be shown: Ctrl+C copies what is.
    EXPECT_EQ(desktop::selected_text(*backend_), "patient");
    expect_clipboard_kept();
}

TEST_F(ReaderTest, CopyFallbackRestoresTheClipboard) {
    // Another client holds PRIMARY and the application never offers it: only Ctrl+C can copy.
    Window stranger = XCreateSimpleWindow(x_.display(), DefaultRootWindow(x_.display()), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x_.display(), XA_PRIMARY, stranger, CurrentTime);
    XSync(x_.display(), False);
    auto app = front_app(kWithoutAccessibility, false, {"--no-primary"});
    EXPECT_EQ(desktop::selected_text(*backend_), "patient");
    expect_clipboard_kept();
}

TEST_F(ReaderTest, WindowStructureOfTheFrontApplication) {
    auto app = front_app({}, true);
    auto text = desktop::describe_front_window(*backend_);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("Fenêtre : Dossier · processus : desktop_test_app\n\n[window] Dossier\n"))
        << *text;
    EXPECT_NE(text->find("[edit] "), std::string::npos) << *text;

    desktop::DumpLimits tiny;
    tiny.max_elements = 1;
    auto cut = desktop::describe_front_window(*backend_, tiny);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->ends_with("[window] Dossier\n... (stopped early: 1 elements)\n")) << *cut;
}

// The window in front is reported with its title as the doctor sees it, accents and dashes included;
// a window without one has an empty title.
TEST_F(ReaderTest, TheWindowInFrontComesWithItsTitle) {
    for (std::string_view title : {"Lettre — DUPONT Éloïse", "Dossier", ""}) {
        SCOPED_TRACE(title);
        auto app = front_app(kWithoutAccessibility, false, {"--title", std::string(title)});
        auto front = backend_->front_process();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->title, title);
    }
}

TEST_F(ReaderTest, SearchNobodyWaitsForNoLongerHoldsTheReader) {
    auto editor = front_app({}, true);
    // Hundreds of elements, each answered slowly: a whole search takes many seconds.
    test::TestApp crowded({"--labels", "600", "--busy", "20"});
    ASSERT_TRUE(crowded.started());
    auto pid = static_cast<std::uint32_t>(crowded.pid());
    atspi::Reader probe;
    desktop::DumpLimits one;
    one.max_elements = 1;
    ASSERT_TRUE(test::eventually([&] { return probe.describe_window(pid, "crowded", one).has_value(); }));

    atspi::Timing hurried;
    hurried.call = 100ms;
    hurried.max_search = 1000000;
    atspi::Reader impatient(hurried);
    EXPECT_EQ(impatient.focused_target(pid).kind, desktop::FocusedTarget::Kind::Unavailable);
    EXPECT_EQ(impatient.selected_text(pid).kind, desktop::SelectionKind::Unavailable);

    // The reads that come next are answered, not left behind the abandoned searches.
    atspi::Timing generous;
    generous.call = 5s;
    atspi::Reader reader(generous);
    auto own = static_cast<std::uint32_t>(editor->pid());
    EXPECT_EQ(reader.focused_target(own).kind, desktop::FocusedTarget::Kind::Text);
    EXPECT_EQ(reader.selected_text(own).text, "patient");
}

// This thread plays the UI thread, whose loop runs GLib's default context: while the reader opens and
// uses its connection to an application it has never read, none of it is given to that loop. A
// connection dispatched there beside the reader makes libdbus end the process.
TEST_F(ReaderTest, TheUiThreadsLoopIsNeverGivenAConnectionOfTheReader) {
    auto editor = front_app({}, true);  // the reader is up and has read once
    test::AttachWatch watch;

    test::TestApp fresh({});
    ASSERT_TRUE(fresh.started());
    x_.focus(fresh.window());
    // A new application takes a moment before it can be read.
    EXPECT_TRUE(test::eventually([&] {
        return backend_->focused_target(static_cast<std::uint32_t>(fresh.pid())).kind ==
               desktop::FocusedTarget::Kind::Text;
    }));
    EXPECT_EQ(watch.foreign_attaches(), 0) << "sources of the reader on the UI thread's loop";
}
