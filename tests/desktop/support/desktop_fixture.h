#pragma once
// A desktop with the real backend, a previous clipboard owner and an editor in front, for the
// integration tests of the paste and the clipboard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/linux/linux_backend.h"
#include "desktop/support/test_app.h"

namespace tavorin::test {

using namespace std::chrono_literals;

inline const std::string kPlain = "texte précédent";
inline const std::string kHtml = "<b>précédent</b>";
inline const std::string kCustom("\x00\x01\xfe\xff binaire", 12);

class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // These tests check what a paste does, not how long the reader may take: a loaded machine can
        // starve the editor past the reader's own deadlines, and the field then reads as unknown.
        backend_ = desktop::make_linux_backend({.accessibility = {.call = 10s, .dbus_timeout_ms = 5000}});
        ASSERT_TRUE(backend_) << "no X display";
        ASSERT_TRUE(x_.display());
        dir_ = std::filesystem::temp_directory_path() / ("paste-itest-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        out_ = (dir_ / "view.txt").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The user's clipboard before the paste: three targets of another application.
    std::unique_ptr<TestApp> previous_owner(std::vector<std::string> args = {}) {
        args.push_back("--own-clipboard");
        auto owner = std::make_unique<TestApp>(args);
        EXPECT_TRUE(owner->started());
        EXPECT_TRUE(eventually([&] {
            auto text = x_.clipboard("UTF8_STRING");
            return text && text->bytes == kPlain;
        }));
        return owner;
    }

    // An editor in front, focused, and seen by the accessibility reader.
    std::unique_ptr<TestApp> editor(std::vector<std::string> args) {
        args.insert(args.end(), {"--out", out_});
        auto app = std::make_unique<TestApp>(args);
        EXPECT_TRUE(app->started());
        x_.focus(app->window());
        EXPECT_TRUE(eventually([&] {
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
    XSession x_;
    std::filesystem::path dir_;
    std::string out_;
};

}  // namespace tavorin::test
