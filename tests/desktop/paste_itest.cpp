// The guarded paste against a real GTK application under Xvfb, with the real clipboard and AT-SPI.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/paste.h"
#include "desktop/reader.h"
#include "desktop/route.h"
#include "desktop/support/desktop_fixture.h"
#include "support/write_keys.h"

// After gtest: Xlib's macros would break it.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace tavorin;
using namespace std::chrono_literals;
using PasteTest = test::DesktopTest;

TEST_F(PasteTest, InsertLandsInTheTextViewAndThePreviousClipboardComesBack) {
    auto owner = previous_owner();
    auto app = editor({"--text", "Avant : "});
    desktop::Desktop desktop{*backend_, nullptr};
    paste::InsertReport report =
        desktop::insert(test::write_key(), desktop, {"Bonjour\r\nmonde", "<p>Bonjour<br>monde</p>", std::nullopt, std::nullopt},
                        desktop::destination_now(desktop));
    EXPECT_EQ(report.kind, paste::InsertKind::Inserted);
    EXPECT_TRUE(report.verified);
    EXPECT_EQ(report.verify_method, "caret_text");
    EXPECT_EQ(report.target_exe, "desktop_test_app");
    EXPECT_EQ(report.paste_key, "ctrl");
    EXPECT_EQ(report.clipboard_restored, true);
    ASSERT_TRUE(report.clipboard_read_ms);
    EXPECT_GE(*report.clipboard_read_ms, 0);
    EXPECT_EQ(report.outcome_name(), "inserted_verified");
    // GTK stores the pasted line break as a single line feed; text of two lines begins on a line of its
    // own after the words before it.
    test::eventually([&] { return test::read_file(out_) == "Avant : \nBonjour\nmonde"; });
    EXPECT_EQ(test::read_file(out_), "Avant : \nBonjour\nmonde");

    // The previous owner is gone: what comes back now is our copy of its targets.
    owner.reset();
    expect_previous_clipboard();
}

// The keys went to another window than the one meant: the clipboard says who read it, so the text is
// known to be out, in another process, rather than taken as never pasted.
TEST_F(PasteTest, TheGuardTellsTheReadOfTheProcessMeantFromAnothers) {
    auto app = editor({});
    const auto editor_pid = static_cast<std::uint32_t>(app->pid());
    struct Case {
        std::string_view name;
        std::uint32_t reader;
        bool elsewhere;
    };
    const Case cases[] = {
        {"read by the process meant", editor_pid, false},
        {"read by another", static_cast<std::uint32_t>(getpid()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto guard = backend_->set_guarded("Bonjour", std::nullopt);
        ASSERT_TRUE(guard);
        guard->arm(std::chrono::steady_clock::now(), c.reader);
        backend_->send_chord(test::write_key(), desktop::Chord::CtrlV, 20ms);
        auto read = guard->wait_read(c.elsewhere ? 2s : 10s);
        (void)guard->restore();
        guard->close();
        ASSERT_TRUE(read) << "the editor read it";
        EXPECT_EQ(read->elsewhere, c.elsewhere);
    }
}

TEST_F(PasteTest, CtrlHeldByTheUserPastesNothing) {
    auto owner = previous_owner();
    auto app = editor({});
    x_.hold_ctrl(true);
    paste::InsertOptions options;
    options.modifier_wait = 200ms;
    paste::InsertReport report =
        paste::paste(test::write_key(), *backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    x_.hold_ctrl(false);
    EXPECT_EQ(report.kind, paste::InsertKind::ModifiersHeld);
    EXPECT_EQ(report.clipboard_restored, true);
    EXPECT_FALSE(report.paste_key);
    expect_previous_clipboard();
    EXPECT_EQ(test::read_file(out_), "");
}

// A hand on a shortcut another connection grabs, as the agent grabs its own: Ctrl, Alt and D pressed,
// the modifiers let go first, D a moment later. Until D is up X gives every key to the grabbing client.
TEST_F(PasteTest, PasteWaitsForTheShortcutKeyStillDown) {
    auto owner = previous_owner();
    auto app = editor({});
    x11::DisplayPtr grabber = x11::open_display();
    ASSERT_TRUE(grabber);
    Display* g = grabber.get();
    XGrabKey(g, XKeysymToKeycode(g, XK_d), ControlMask | Mod1Mask, DefaultRootWindow(g), False, GrabModeAsync,
             GrabModeAsync);
    XSync(g, False);
    Display* x = x_.display();
    auto key = [x](KeySym sym, bool down) {
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, sym), down ? True : False, CurrentTime);
        XSync(x, False);
    };
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_d, true);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    XEvent press;
    EXPECT_TRUE(test::eventually([&] { return XCheckTypedEvent(g, KeyPress, &press) == True; }))
        << "the grab did not take the shortcut";
    std::thread hand([&] {
        std::this_thread::sleep_for(150ms);
        key(XK_d, false);
    });
    paste::InsertOptions options;
    options.modifier_wait = 3s;
    options.shortcut_keys = {'D'};
    paste::InsertReport report =
        paste::paste(test::write_key(), *backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    hand.join();
    EXPECT_EQ(report.outcome_name(), "inserted_verified");
    EXPECT_TRUE(test::eventually([&] { return test::read_file(out_) == "Bonjour"; }));
    EXPECT_EQ(test::read_file(out_), "Bonjour");
}

TEST_F(PasteTest, WindowThatIgnoresThePasteIsNotPastedAndTheClipboardIsBack) {
    auto owner = previous_owner();
    auto app = editor({"--ignore-paste"});
    paste::InsertOptions options;
    options.read_wait_local = 300ms;
    paste::InsertReport report =
        paste::paste(test::write_key(), *backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    EXPECT_EQ(report.kind, paste::InsertKind::NotPasted);
    EXPECT_EQ(report.clipboard_restored, true);
    EXPECT_FALSE(report.clipboard_read_ms);
    expect_previous_clipboard();
}
