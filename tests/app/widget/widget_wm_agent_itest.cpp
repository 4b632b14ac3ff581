// The real agent under a window manager (openbox, TAVORIN_TEST_WM), as on the doctor's desktop: the
// keyboard the widget took for a note goes back to the record the doctor was typing in, and the file
// dialog opened from the widget gets the keyboard instead of leaving it in the record.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/support/agent_windows.h"
#include "app/support/dictating_agent.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "shell/support/x11_probe.h"

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

// The manager's frames stand between the root and the clients: the agent's client windows, found one
// level down, with their place on the screen.
std::vector<Shown> agent_clients(Display* display, pid_t agent) {
    std::vector<Shown> found;
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* frames = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &frames, &count)) {
        return found;
    }
    auto add = [&](Window window) {
        XWindowAttributes attributes{};
        if (pid_of(display, window) != static_cast<unsigned long>(agent) ||
            !XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
            return;
        }
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        found.push_back(
            Shown{window, x, y, attributes.width, attributes.height, attributes.override_redirect != 0});
    };
    for (unsigned i = 0; i < count; ++i) {
        add(frames[i]);
        Window* clients = nullptr;
        unsigned n = 0;
        if (XQueryTree(display, frames[i], &root, &parent, &clients, &n)) {
            for (unsigned k = 0; k < n; ++k) {
                add(clients[k]);
            }
            if (clients) {
                XFree(clients);
            }
        }
    }
    if (frames) {
        XFree(frames);
    }
    return found;
}

// The client window that holds the keyboard: the X focus or the client it lies in.
bool keyboard_in(Display* display, Window client) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    Window root = DefaultRootWindow(display);
    while (focus != None && focus != PointerRoot && focus != root) {
        if (focus == client) {
            return true;
        }
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, focus, &root, &parent, &children, &count)) {
            return false;
        }
        if (children) {
            XFree(children);
        }
        focus = parent;
    }
    return false;
}

// The manager activates the window, as a click on it would.
void activate(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display, False);
}

void click(const XProbe& probe, int x, int y) {
    probe.move_pointer(x, y);
    std::this_thread::sleep_for(300ms);
    probe.button(1, true);
    probe.button(1, false);
}

class WindowManaged : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(XInternAtom(x_.display(), "_NET_SUPPORTING_WM_CHECK", True), None)
            << "runs under a window manager (TAVORIN_TEST_WM=openbox)";
        sign_in_to(service_);
        probe_.move_pointer(5, 5);
        record_ = focused_app(x_, "dossier", {"--text", "Allergie : pénicilline", "--select", "0:22"});
        agent_ = std::make_unique<DictatingAgent>(write_take("take.wav", 1.0), &service_);
        ASSERT_TRUE(agent_->ready()) << agent_log();
        give_record_the_keyboard();
    }

    void give_record_the_keyboard() {
        ASSERT_TRUE(eventually(
            [&] {
                activate(x_.display(), record_->window());
                return eventually([&] { return keyboard_in(x_.display(), record_->window()); }, 2s);
            },
            30s));
    }

    // The widget's client window that passes `also`.
    std::optional<Shown> widget(const std::function<bool(const Shown&)>& also) {
        for (const Shown& shown : agent_clients(x_.display(), agent_->pid())) {
            if (!shown.override_redirect && also(shown)) {
                return shown;
            }
        }
        return std::nullopt;
    }
    // The idle pill once the widget shows it; none after the time limit.
    std::optional<Shown> idle_pill() {
        auto idle = [](const Shown& s) { return s.width == 308 && s.height == 102; };
        std::optional<Shown> pill;
        bool shown = eventually([&] { return (pill = widget(idle)).has_value(); }, 60s);
        return shown ? pill : std::nullopt;
    }

    FakeService service_;
    FakeReports reports_{service_};
    XSession x_;
    XProbe probe_;
    std::unique_ptr<TestApp> record_;
    std::unique_ptr<DictatingAgent> agent_;
};

}  // namespace

// The doctor edits a note in the widget and closes it with Escape: the keyboard is back in the record,
// and what is typed next lands there.
TEST_F(WindowManaged, TheKeyboardGoesBackToTheRecordWhenTheNoteCloses) {
    // The highlighted text of the record taken as a note by the widget's note button, second of the
    // bottom row: the record keeps the keyboard meanwhile.
    std::optional<Shown> pill = idle_pill();
    ASSERT_TRUE(pill) << agent_log();
    bool noted = false;
    for (int attempt = 0; attempt < 3 && !noted; ++attempt) {
        click(probe_, pill->x + 81, pill->y + 73);
        noted = wait_log("consultation : note de 22 caractères, 1 au total", 15s);
    }
    ASSERT_TRUE(noted) << agent_log();
    ASSERT_TRUE(keyboard_in(x_.display(), record_->window()))
        << "a click on the widget keeps the keyboard where it is";
    std::optional<Shown> panel;
    ASSERT_TRUE(eventually(
        [&] { return (panel = widget([](const Shown& s) { return s.height > 120; })).has_value(); }, 30s))
        << agent_log();

    bool lent = false;
    for (int attempt = 0; attempt < 3 && !lent; ++attempt) {
        click(probe_, panel->x + panel->width / 3, panel->y + 73);
        lent = eventually([&] { return keyboard_in(x_.display(), panel->window); }, 10s);
    }
    ASSERT_TRUE(lent) << "the note never took the keyboard; see "
                      << Screenshot(x_.display(), *panel).save("wm-note.png") << "\n"
                      << agent_log();

    std::this_thread::sleep_for(300ms);
    probe_.tap("Escape");
    EXPECT_TRUE(eventually([&] { return keyboard_in(x_.display(), record_->window()); }, 10s))
        << "the keyboard stayed in the widget; see "
        << Screenshot(x_.display(), *panel).save("wm-note-closed.png");

    probe_.tap("z");
    EXPECT_TRUE(eventually([&] { return app_text("dossier").find('z') != std::string::npos; }, 10s))
        << "typed after the note, the record holds: " << app_text("dossier");
}

// The widget's file button opens the dialog with the keyboard: letters typed go to the dialog, never
// into the record behind it.
TEST_F(WindowManaged, TheFileDialogOpensWithTheKeyboard) {
    std::optional<Shown> pill = idle_pill();
    ASSERT_TRUE(pill) << agent_log();
    std::string before = app_text("dossier");

    // The file button, fifth of the bottom row.
    std::optional<Shown> dialog;
    for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
        click(probe_, pill->x + 227, pill->y + 73);
        eventually(
            [&] {
                return (dialog = widget([&](const Shown& s) {
                            return s.window != pill->window && s.width > 320 && s.height > 200;
                        }))
                    .has_value();
            },
            15s);
    }
    ASSERT_TRUE(dialog) << "no file dialog; see " << Screenshot(x_.display(), *pill).save("wm-pill.png")
                        << "\n"
                        << agent_log();
    EXPECT_TRUE(eventually([&] { return keyboard_in(x_.display(), dialog->window); }, 10s))
        << "the dialog opened without the keyboard";

    probe_.tap("z");
    probe_.tap("z");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(app_text("dossier"), before) << "what was typed for the dialog reached the record";
    probe_.tap("Escape");
    probe_.tap("Escape");
}
