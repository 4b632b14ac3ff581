// Who else reads or takes the clipboard during a paste, and what a plain copy offers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "desktop/paste.h"
#include "desktop/reader.h"
#include "desktop/route.h"
#include "desktop/support/desktop_fixture.h"
#include "support/thread_sleeps.h"
#include "support/write_keys.h"

using namespace tavorin;
using namespace std::chrono_literals;
using ClipboardTest = test::DesktopTest;

TEST_F(ClipboardTest, ClipboardManagerReadingEveryOwnerDoesNotMakeAPaste) {
    test::TestApp manager({"--clipboard-manager"});
    ASSERT_TRUE(manager.started());
    auto manager_reads = [&] {
        while (auto line = manager.read_line(3000ms)) {
            if (*line == "manager read text") {
                return true;
            }
        }
        return false;
    };
    auto owner = previous_owner();
    ASSERT_TRUE(manager_reads());  // the manager is watching
    auto app = editor({"--ignore-paste"});
    paste::InsertOptions options;
    options.read_wait_local = 300ms;
    paste::InsertReport report =
        paste::paste(test::write_key(), *backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    // The manager did read the guarded text, but that is not the target's read.
    EXPECT_TRUE(manager_reads());
    EXPECT_EQ(report.kind, paste::InsertKind::NotPasted);
    EXPECT_EQ(report.outcome_name(), "failed_not_pasted");
}

TEST_F(ClipboardTest, ApplicationThatTakesTheClipboardKeepsIt) {
    auto owner = previous_owner();
    auto app = editor({"--take-clipboard"});
    paste::InsertOptions options;
    options.restore_delay_local = 500ms;  // room for the application's own copy
    paste::InsertReport report =
        paste::paste(test::write_key(), *backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    EXPECT_EQ(report.kind, paste::InsertKind::Inserted);
    EXPECT_EQ(report.clipboard_restored, false);
    auto text = x_.clipboard("UTF8_STRING");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->bytes, "pris par l'application");
}

TEST_F(ClipboardTest, CopiedTextIsMarkedForClipboardManagers) {
    ASSERT_TRUE(desktop::copy(*backend_, "Texte gardé", "<i>Texte gardé</i>"));
    auto targets = x_.clipboard_targets();
    for (const char* name : {"UTF8_STRING", "text/html", "x-kde-passwordManagerHint", "TARGETS"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(targets.begin(), targets.end(), name), targets.end());
    }
    EXPECT_EQ(x_.clipboard("UTF8_STRING")->bytes, "Texte gardé");
    EXPECT_EQ(x_.clipboard("text/html")->bytes, "<i>Texte gardé</i>");
    EXPECT_EQ(x_.clipboard("x-kde-passwordManagerHint")->bytes, "secret");
    // Only Latin-1 text is offered as STRING.
    EXPECT_EQ(x_.clipboard("STRING")->bytes, "Texte gard\xe9");
}

TEST_F(ClipboardTest, LargeTargetOfThePreviousOwnerComesBackWhole) {
    // Four times the size that is sent in one piece, so the restored copy goes out in INCR pieces.
    constexpr std::size_t size = 1024 * 1024 + 3;
    auto owner = previous_owner({"--large-custom", std::to_string(size)});
    auto app = editor({});
    paste::InsertReport report = paste::paste(test::write_key(), *backend_, desktop::system_clock(), "Bonjour", std::nullopt);
    EXPECT_EQ(report.kind, paste::InsertKind::Inserted);
    EXPECT_EQ(report.clipboard_restored, true);
    owner.reset();
    auto custom = x_.clipboard("application/x-tavorin-test");
    ASSERT_TRUE(custom);
    ASSERT_EQ(custom->bytes.size(), size);
    for (std::size_t k = 0; k < size; ++k) {
        if (custom->bytes[k] != static_cast<char>(k * 7 % 256)) {
            FAIL() << "byte " << k << " differs";
        }
    }
    EXPECT_EQ(x_.clipboard("UTF8_STRING")->bytes, test::kPlain);
}

TEST_F(ClipboardTest, IdleOwnerThreadSleepsUntilSomethingHappens) {
    // The owner thread lives on after a copy; while nobody asks for the clipboard it must not wake
    // on a timer, or an idle agent pays for it all day.
    ASSERT_TRUE(desktop::copy(*backend_, "Texte gardé", std::nullopt));
    std::this_thread::sleep_for(300ms);
    auto before = test::sleeps_of_thread("clipboard-owner");
    ASSERT_TRUE(before) << "no owner thread";
    std::this_thread::sleep_for(1s);
    auto after = test::sleeps_of_thread("clipboard-owner");
    ASSERT_TRUE(after);
    EXPECT_LE(*after - *before, 1);
    // Still answers at once when asked.
    EXPECT_EQ(x_.clipboard("UTF8_STRING")->bytes, "Texte gardé");
}
