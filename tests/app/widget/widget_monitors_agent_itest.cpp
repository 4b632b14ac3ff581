// The real agent's widget on a desktop of two monitors, the primary one on the left: it starts in the
// primary monitor's corner, and once the user has put it on either monitor it stays there through the
// redraws of a dictation, kept inside the work area of the monitor that holds its bottom-right corner.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fstream>
#include <thread>
#include <utility>

#include "app/support/agent_windows.h"
#include "app/support/dictating_agent.h"
#include "core/storage/config.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "shell/support/test_monitors.h"

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;

namespace {

// Logical pixels are the screen's: scale 1. The primary monitor has a panel along its top, the second
// one a panel along its bottom.
constexpr Box kPrimary{0, 0, 640, 800};
constexpr Box kPrimaryWork{0, 24, 640, 776};
constexpr Box kSecond{640, 0, 640, 800};
constexpr Box kSecondWork{640, 0, 640, 760};

// A template name long enough that the pause button of a recording widens the bar past its minimum.
constexpr const char* kTemplate = "Consultation de médecine générale";

std::pair<int, int> corner(const Shown& widget) {
    return {widget.x + widget.width, widget.y + widget.height};
}

class WidgetMonitors : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(monitors_.error(), "");
        sign_in_to(service_);
        settings_.set_settings({{"consultationLanguage", "fr"}});
        settings_.set_prompts(json::Json::array({FakeSettings::prompt("tpl-long", kTemplate)}));
        // The template mode remembered from an earlier run; the welcome was shown then.
        std::ofstream(config::path()->parent_path() / "state.json")
            << R"({"autostart":false,"mode":"tpl-long","welcome":true})";
        app_ = focused_app(x_, "dossier");
        agent_ = std::make_unique<DictatingAgent>(write_take("take.wav", 30.0), &service_);
        ASSERT_TRUE(agent_->ready()) << agent_log();
        // A press before the template mode is applied would start a live take instead.
        ASSERT_TRUE(wait_log("mode tpl-long", 30s)) << agent_log();
        ASSERT_TRUE(
            eventually([&] { return (widget_ = drawn_widget(x_.display(), pid())).has_value(); }, 60s))
            << agent_log();
        x_.focus(app_->window());
    }

    pid_t pid() const { return agent_->pid(); }

    std::optional<Shown> widget() { return agent_widget(x_.display(), pid()); }

    // The widget put with its bottom-right corner there, as the user's drag would: a move the agent
    // did not make.
    void put_widget(std::pair<int, int> at) {
        int x = at.first - widget_->width;
        int y = at.second - widget_->height;
        XMoveWindow(x_.display(), widget_->window, x, y);
        XSync(x_.display(), False);
        ASSERT_TRUE(eventually(
            [&] {
                widget_ = widget();
                return widget_ && widget_->x == x && widget_->y == y;
            },
            10s));
    }

    // A dictation started and cancelled: the recording widens the bar for its pause button, and the
    // cancel narrows it again. Where the widget's bottom-right corner is after each of these redraws.
    std::pair<std::pair<int, int>, std::pair<int, int>> corners_through_a_dictation() {
        const int idle_width = widget_->width;
        std::size_t before = insertion_lines().size();
        press_dictation_shortcut(x_.display());
        std::optional<Shown> recording;
        EXPECT_TRUE(eventually([&] { return (recording = widget()) && recording->width > idle_width; }, 30s))
            << "the recording never widened the bar\n"
            << agent_log();
        // Escape is the agent's only once the recording has started.
        std::optional<std::string> line;
        for (int presses = 0; presses < 10 && !line; ++presses) {
            XTestFakeKeyEvent(x_.display(), XKeysymToKeycode(x_.display(), XK_Escape), True, CurrentTime);
            XTestFakeKeyEvent(x_.display(), XKeysymToKeycode(x_.display(), XK_Escape), False, CurrentTime);
            XSync(x_.display(), False);
            line = wait_insertion(before, 1s);
        }
        EXPECT_TRUE(line && line->find(R"("outcome":"cancelled")") != std::string::npos)
            << line.value_or("no line") << "\n"
            << agent_log();
        // The pause button goes; the consultation the recording opened stays, with its button.
        EXPECT_TRUE(eventually(
            [&] { return recording && (widget_ = widget()) && widget_->width < recording->width; }, 30s))
            << "the bar never narrowed again";
        return {recording ? corner(*recording) : std::pair(-1, -1),
                widget_ ? corner(*widget_) : std::pair(-1, -1)};
    }

    TestMonitors monitors_{{{kPrimary, kPrimaryWork}, {kSecond, kSecondWork}}};
    FakeService service_;
    FakeSettings settings_{service_};
    XSession x_;
    std::unique_ptr<TestApp> app_;
    std::unique_ptr<DictatingAgent> agent_;
    std::optional<Shown> widget_;
};

}  // namespace

TEST_F(WidgetMonitors, TheWidgetStaysOnTheMonitorItWasPutOnAndInsideItsWorkArea) {
    // At first the primary monitor's corner, 20 pixels in from its work area's.
    EXPECT_EQ(corner(*widget_),
              std::pair(kPrimaryWork.x + kPrimaryWork.width - 20, kPrimaryWork.y + kPrimaryWork.height - 20));

    struct Case {
        const char* name;
        std::pair<int, int> put;     // the corner where the user puts the widget
        std::pair<int, int> corner;  // where it stays
    };
    const Case cases[] = {
        {"on the second monitor", {1100, 420}, {1100, 420}},
        {"flush with the primary monitor's right edge", {kPrimary.width, 500}, {kPrimary.width, 500}},
        {"past the second monitor's right and bottom edges: back into its work area",
         {kSecond.x + kSecond.width + 100, kSecond.height + 30},
         {kSecondWork.x + kSecondWork.width, kSecondWork.y + kSecondWork.height}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(put_widget(c.put));
        auto [recording, after] = corners_through_a_dictation();
        EXPECT_EQ(recording, c.corner) << "while recording";
        EXPECT_EQ(after, c.corner) << "after the cancel";
    }
}
