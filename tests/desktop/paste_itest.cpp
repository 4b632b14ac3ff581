// The guarded paste against a real GTK application under Xvfb, with the real clipboard and AT-SPI.
#include <gtest/gtest.h>

#include "desktop/paste.h"
#include "desktop/reader.h"
#include "desktop/route.h"
#include "desktop/support/desktop_fixture.h"

using namespace tavorin;
using namespace std::chrono_literals;
using PasteTest = test::DesktopTest;

TEST_F(PasteTest, InsertLandsInTheTextViewAndThePreviousClipboardComesBack) {
    auto owner = previous_owner();
    auto app = editor({"--text", "Avant : "});
    platform::Desktop desktop{*backend_, nullptr};
    paste::InsertReport report = platform::insert(
        desktop, {"Bonjour\r\nmonde", "<p>Bonjour<br>monde</p>", std::nullopt, std::nullopt});
    EXPECT_EQ(report.kind, paste::InsertKind::Inserted);
    EXPECT_TRUE(report.verified);
    EXPECT_EQ(report.verify_method, "caret_text");
    EXPECT_EQ(report.target_exe, "desktop_test_app");
    EXPECT_EQ(report.paste_key, "ctrl");
    EXPECT_EQ(report.clipboard_restored, true);
    ASSERT_TRUE(report.clipboard_read_ms);
    EXPECT_GE(*report.clipboard_read_ms, 0);
    EXPECT_EQ(report.outcome_name(), "inserted_verified");
    // GTK stores the pasted line break as a single line feed.
    test::eventually([&] { return test::read_file(out_) == "Avant : Bonjour\nmonde"; });
    EXPECT_EQ(test::read_file(out_), "Avant : Bonjour\nmonde");

    // The previous owner is gone: what comes back now is our copy of its targets.
    owner.reset();
    expect_previous_clipboard();
}

TEST_F(PasteTest, CtrlHeldByTheUserPastesNothing) {
    auto owner = previous_owner();
    auto app = editor({});
    x_.hold_ctrl(true);
    paste::InsertOptions options;
    options.modifier_wait = 200ms;
    paste::InsertReport report =
        paste::paste(*backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    x_.hold_ctrl(false);
    EXPECT_EQ(report.kind, paste::InsertKind::ModifiersHeld);
    EXPECT_EQ(report.clipboard_restored, true);
    EXPECT_FALSE(report.paste_key);
    expect_previous_clipboard();
    EXPECT_EQ(test::read_file(out_), "");
}

TEST_F(PasteTest, WindowThatIgnoresThePasteIsNotPastedAndTheClipboardIsBack) {
    auto owner = previous_owner();
    auto app = editor({"--ignore-paste"});
    paste::InsertOptions options;
    options.read_wait_local = 300ms;
    paste::InsertReport report =
        paste::paste(*backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    EXPECT_EQ(report.kind, paste::InsertKind::NotPasted);
    EXPECT_EQ(report.clipboard_restored, true);
    EXPECT_FALSE(report.clipboard_read_ms);
    expect_previous_clipboard();
}
