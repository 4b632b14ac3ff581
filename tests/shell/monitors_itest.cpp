// The work areas of two monitors side by side on a real X server, as GDK reads them at start: the
// primary one, and the one of the monitor that holds a point or lies nearest to it.
#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that clash with its names.
#include <string_view>
#include <tuple>

#include "shell/app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/test_assets.h"
#include "shell/support/test_monitors.h"
#include "support/temp_home.h"

using namespace tavorin;

namespace {

auto parts(const std::optional<shell::Rect>& area) {
    return area ? std::tuple(area->x, area->y, area->width, area->height)
                : std::tuple(-1.0, -1.0, -1.0, -1.0);
}

}  // namespace

TEST(Monitors, TheWorkAreaOfTheMonitorThatHoldsThePointOrOfTheNearestOne) {
    // The primary monitor on the left with a panel along its top, the second one on its right with a
    // panel along its bottom.
    test::TestMonitors monitors(
        {{{0, 0, 640, 800}, {0, 24, 640, 776}}, {{640, 0, 640, 800}, {640, 0, 640, 760}}});
    ASSERT_EQ(monitors.error(), "");
    test::TempHome home;
    test::TestAssets assets;
    shell::Builder builder;
    auto built = builder.build(test::test_context(assets, {}, "ch.tavorin.test.monitors"), {"test"});
    ASSERT_TRUE(built.has_value()) << (built ? "" : built.error());
    auto app = std::move(std::get<shell::Started>(*built).app);

    const auto primary = std::tuple(0.0, 24.0, 640.0, 776.0);
    const auto second = std::tuple(640.0, 0.0, 640.0, 760.0);
    EXPECT_EQ(parts(app->primary_work_area()), primary);
    struct Case {
        std::string_view name;
        shell::Point point;
        std::tuple<double, double, double, double> area;
    };
    const Case cases[] = {
        {"on the primary", {300, 400}, primary},
        {"on the primary's last column", {639, 799}, primary},
        {"on the second's first column", {640, 0}, second},
        {"on the second's panel: its monitor holds it", {1000, 790}, second},
        {"on the primary's panel", {100, 10}, primary},
        {"past the second's right edge", {4000, 300}, second},
        {"below the second", {900, 2000}, second},
        {"left of the primary", {-500, 300}, primary},
        {"above the primary, nearer to it", {600, -20}, primary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parts(app->work_area_at(c.point)), c.area);
    }
}
