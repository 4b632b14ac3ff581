// The guarded paste against a real GTK application under Xvfb, with the real clipboard and AT-SPI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/linux/linux_backend.h"
#include "desktop/paste.h"
#include "desktop/reader.h"
#include "desktop/route.h"
#include "desktop/support/test_app.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

const std::string kPlain = "texte précédent";
const std::string kHtml = "<b>précédent</b>";
const std::string kCustom("\x00\x01\xfe\xff binaire", 12);

class PasteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        backend_ = desktop::make_linux_backend();
        ASSERT_TRUE(backend_) << "no X display";
        ASSERT_TRUE(x_.display());
        dir_ = std::filesystem::temp_directory_path() / ("paste-itest-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        out_ = (dir_ / "view.txt").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The user's clipboard before the paste: three targets of another application.
    std::unique_ptr<test::TestApp> previous_owner() {
        auto owner = std::make_unique<test::TestApp>(std::vector<std::string>{"--own-clipboard"});
        EXPECT_TRUE(owner->started());
        EXPECT_TRUE(test::eventually([&] {
            auto text = x_.clipboard("UTF8_STRING");
            return text && text->bytes == kPlain;
        }));
        return owner;
    }

    // An editor in front, focused, and seen by the accessibility reader.
    std::unique_ptr<test::TestApp> editor(std::vector<std::string> args) {
        args.insert(args.end(), {"--out", out_});
        auto app = std::make_unique<test::TestApp>(args);
        EXPECT_TRUE(app->started());
        x_.focus(app->window());
        EXPECT_TRUE(test::eventually([&] {
            auto front = backend_->front_process();
            return front && front->pid == static_cast<std::uint32_t>(app->pid()) &&
                   backend_->focused_target(front->pid).kind == desktop::FocusedTarget::Kind::Text;
        }));
        return app;
    }

    void expect_previous_clipboard() {
        auto text = x_.clipboard("UTF8_STRING");
        auto html = x_.clipboard("text/html");
        auto custom = x_.clipboard("application/x-tavorin-test");
        ASSERT_TRUE(text && html && custom);
        EXPECT_EQ(text->bytes, kPlain);
        EXPECT_EQ(html->bytes, kHtml);
        EXPECT_EQ(custom->bytes, kCustom);
    }

    std::unique_ptr<desktop::Backend> backend_;
    test::XSession x_;
    std::filesystem::path dir_;
    std::string out_;
};

}  // namespace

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

TEST_F(PasteTest, ClipboardManagerReadingEveryOwnerDoesNotMakeAPaste) {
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
        paste::paste(*backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    // The manager did read the guarded text, but that is not the target's read.
    EXPECT_TRUE(manager_reads());
    EXPECT_EQ(report.kind, paste::InsertKind::NotPasted);
    EXPECT_EQ(report.outcome_name(), "failed_not_pasted");
}

TEST_F(PasteTest, ApplicationThatTakesTheClipboardKeepsIt) {
    auto owner = previous_owner();
    auto app = editor({"--take-clipboard"});
    paste::InsertOptions options;
    options.restore_delay_local = 500ms;  // room for the application's own copy
    paste::InsertReport report =
        paste::paste(*backend_, desktop::system_clock(), "Bonjour", std::nullopt, options);
    EXPECT_EQ(report.kind, paste::InsertKind::Inserted);
    EXPECT_EQ(report.clipboard_restored, false);
    auto text = x_.clipboard("UTF8_STRING");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->bytes, "pris par l'application");
}

TEST_F(PasteTest, CopiedTextIsMarkedForClipboardManagers) {
    ASSERT_TRUE(platform::copy(*backend_, "Texte gardé", "<i>Texte gardé</i>"));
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
