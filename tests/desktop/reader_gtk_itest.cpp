// The accessibility reader inside a process that runs GTK itself, as the agent does (GTK's own
// accessibility bridge switched off): its worker reads another application while this process's main
// thread runs GTK's loop, also while that loop is stuck in a callback, and a read while this process's
// own window has the focus does not read ourselves.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "desktop/linux/linux_backend.h"
#include "desktop/support/test_app.h"
#include "shell/support/gtk_session.h"

// After gtest, which Xlib's macros would break.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

const std::string kText = "Le patient tousse depuis hier";  // 29 characters, "patient" selected

class ReaderInGtkProcess : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // As the agent starts: with GTK's bridge on, the UI thread and the reader's worker would both
        // move libatspi's one bus connection between their loops, and one of them dispatches a
        // connection set-up that the other has just freed.
        // The applications it starts keep theirs, to be read.
        setenv("NO_AT_BRIDGE", "1", 1);
        gdk_set_allowed_backends("x11");
        bool started = gtk_init_check(nullptr, nullptr);
        setenv("NO_AT_BRIDGE", "0", 1);
        ASSERT_TRUE(started);
    }

    void SetUp() override {
        backend_ = desktop::make_linux_backend();
        ASSERT_TRUE(backend_) << "no X display";
        own_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(own_window_), "Agent");
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(entry), "texte de l'agent");
        gtk_container_add(GTK_CONTAINER(own_window_), entry);
        gtk_widget_show_all(own_window_);
        ASSERT_TRUE(test::eventually([&] {
            pump();
            return gtk_widget_get_mapped(own_window_);
        }));
        own_xid_ = GDK_WINDOW_XID(gtk_widget_get_window(own_window_));

        editor_ =
            std::make_unique<test::TestApp>(std::vector<std::string>{"--text", kText, "--select", "3:10"});
        ASSERT_TRUE(editor_->started());
        x_.focus(editor_->window());
        editor_pid_ = static_cast<std::uint32_t>(editor_->pid());
        ASSERT_TRUE(test::eventually([&] {
            pump();
            return backend_->focused_target(editor_pid_).kind == desktop::FocusedTarget::Kind::Text;
        }));
    }

    void TearDown() override {
        if (own_window_ != nullptr) {
            gtk_widget_destroy(own_window_);
            pump();
        }
    }

    static void pump() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    // Runs `work` on a thread of its own while this thread runs GTK's loop, which after every `between`
    // spends `block` inside one callback, as a busy UI thread does.
    void run_beside_gtk(const std::function<void()>& work, std::chrono::milliseconds between,
                        std::chrono::milliseconds block) {
        struct Loop {
            GMainLoop* loop;
            std::atomic<bool>* busy;
            std::chrono::milliseconds between;
            std::chrono::milliseconds block;
            guint blocker = 0;
            static gboolean stay_busy(gpointer data) {
                auto* s = static_cast<Loop*>(data);
                s->busy->store(true);
                std::this_thread::sleep_for(s->block);
                s->busy->store(false);
                s->blocker = g_timeout_add(static_cast<guint>(s->between.count()), stay_busy, s);
                return G_SOURCE_REMOVE;
            }
        };
        Loop state{g_main_loop_new(nullptr, FALSE), &busy_, between, block};
        state.blocker = g_timeout_add(static_cast<guint>(between.count()), Loop::stay_busy, &state);
        std::thread worker([&] {
            work();
            g_main_context_invoke(
                nullptr,
                [](gpointer loop) -> gboolean {
                    g_main_loop_quit(static_cast<GMainLoop*>(loop));
                    return G_SOURCE_REMOVE;
                },
                state.loop);
        });
        g_main_loop_run(state.loop);
        worker.join();
        g_source_remove(state.blocker);
        g_main_loop_unref(state.loop);
    }

    std::unique_ptr<desktop::Backend> backend_;
    test::XSession x_;
    GtkWidget* own_window_ = nullptr;
    unsigned long own_xid_ = 0;
    std::unique_ptr<test::TestApp> editor_;
    std::uint32_t editor_pid_ = 0;
    std::atomic<bool> busy_{false};
};

}  // namespace

TEST_F(ReaderInGtkProcess, ReadsOfAnotherApplicationNeverWaitForTheGtkLoop) {
    // Each read must end well before the main thread comes back from its callback: a read that needs
    // this thread cannot answer in time.
    atspi::Timing timing;
    timing.call = 800ms;
    atspi::Reader reader(timing);

    struct Read {
        desktop::FocusedTarget::Kind kind = desktop::FocusedTarget::Kind::Unavailable;
        std::optional<std::int64_t> length_before;
        std::optional<std::int64_t> length;
        std::optional<std::string> before_caret;
        desktop::Selection selection;
        std::chrono::steady_clock::duration took{};
        bool while_busy = false;
    };
    std::vector<Read> reads;
    auto until = std::chrono::steady_clock::now() + 5s;
    run_beside_gtk(
        [&] {
            while (std::chrono::steady_clock::now() < until) {
                Read read;
                read.while_busy = busy_.load();
                auto start = std::chrono::steady_clock::now();
                auto target = reader.focused_target(editor_pid_);
                read.kind = target.kind;
                read.length_before = target.length_before;
                if (target.text) {
                    read.length = target.text->length();
                    read.before_caret = target.text->text_before_selection_end(7);
                }
                read.selection = reader.selected_text(editor_pid_);
                read.took = std::chrono::steady_clock::now() - start;
                reads.push_back(std::move(read));
                std::this_thread::sleep_for(50ms);
            }
        },
        500ms, 1000ms);

    int while_busy = 0;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "read " << i << (reads[i].while_busy ? " (loop busy)" : ""));
        const Read& read = reads[i];
        EXPECT_EQ(read.kind, desktop::FocusedTarget::Kind::Text);
        EXPECT_EQ(read.length_before, 29);
        EXPECT_EQ(read.length, 29);
        EXPECT_EQ(read.before_caret, "patient");
        EXPECT_EQ(read.selection.kind, desktop::SelectionKind::Text);
        EXPECT_EQ(read.selection.text, "patient");
        // Four jobs, each a few milliseconds when nothing waits for the main thread.
        EXPECT_LT(read.took, timing.call);
        while_busy += read.while_busy ? 1 : 0;
    }
    EXPECT_GT(reads.size(), 10u);
    EXPECT_GT(while_busy, 0) << "no read ran while the loop was busy";
    EXPECT_LT(while_busy, static_cast<int>(reads.size())) << "no read ran while the loop was free";
}

TEST_F(ReaderInGtkProcess, OwnWindowInFrontIsNotRead) {
    x_.focus(own_xid_);
    ASSERT_TRUE(test::eventually([&] {
        pump();
        auto front = backend_->front_process();
        return front && front->pid == static_cast<std::uint32_t>(getpid());
    }));
    // Asked from the thread that owns GTK's loop, which does not run meanwhile: reading our own tree
    // would need it, or would run our widgets' code on the reader's thread.
    atspi::Reader reader;
    auto self = static_cast<std::uint32_t>(getpid());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.focused_target(self).kind, desktop::FocusedTarget::Kind::Unavailable);
    EXPECT_EQ(reader.selected_text(self).kind, desktop::SelectionKind::Unavailable);
    EXPECT_FALSE(reader.describe_window(self, "desktop_reader_gtk_itest", {}));
    EXPECT_FALSE(backend_->describe_front_window({}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);

    // The other application is still read as before, once it has taken the focus back.
    x_.focus(editor_->window());
    EXPECT_TRUE(test::eventually([&] {
        pump();
        return reader.focused_target(editor_pid_).kind == desktop::FocusedTarget::Kind::Text;
    }));
}

TEST_F(ReaderInGtkProcess, KeysTypedInOwnWindowWhileAnotherApplicationIsRead) {
    // The user types in one of our windows while the worker reads another program: GTK handles the
    // keys on this thread and the worker's reads go on beside it, each answered within its limit.
    x_.focus(own_xid_);
    atspi::Timing timing;
    atspi::Reader reader(timing);
    std::atomic<bool> done{false};
    int reads = 0;
    int late = 0;
    std::thread worker([&] {
        auto until = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < until) {
            auto start = std::chrono::steady_clock::now();
            (void)reader.focused_target(editor_pid_);
            ++reads;
            late += std::chrono::steady_clock::now() - start >= timing.call ? 1 : 0;
        }
        done = true;
    });
    Display* display = x_.display();
    KeyCode key = XKeysymToKeycode(display, XK_a);
    while (!done) {
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        XSync(display, False);
        pump();
    }
    worker.join();
    EXPECT_GT(reads, 10);
    EXPECT_EQ(late, 0);
}
