// The widget's reports menu and consultations menu in the real agent on Xvfb, signed in to the fake
// service: popped the way the user pops them (a click on the widget's reports button, "Consultations
// récentes…" in the right-click menu), their rows read off the screen, and a row picked with the
// pointer inserting its report into the focused application or opening its consultation; the reports
// button's hover label, which follows the pointer as the agent reports it.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/support/agent_windows.h"
#include "app/support/dictating_agent.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "shell/support/x11_probe.h"

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;
using json::Json;

namespace {

int brightness(const std::array<int, 3>& rgb) {
    return rgb[0] + rgb[1] + rgb[2];
}

// One line of a menu as the screen shows it: a text, dark when it can be picked and grey when it
// cannot, or a separator's rule; check marks sit left of the texts.
struct MenuRow {
    std::string look;  // "enabled", "disabled", "rule"; " marked" after a check mark
    int top = 0;
    int bottom = 0;  // in the menu's window
    int middle() const { return (top + bottom) / 2; }
};

std::vector<MenuRow> rows_of(const Screenshot& shot) {
    constexpr int kFrame = 3;
    constexpr int kCheckColumn = 24;
    constexpr int kMergeGap = 3;  // an accent above a capital is part of its line
    struct Line {
        int top = 0, bottom = 0;
        bool rule = false;
        int dark = 0, grey = 0, marks = 0;
    };
    std::vector<Line> lines;
    int usable = shot.width() - 2 * kFrame;
    for (int y = kFrame; y < shot.height() - kFrame; ++y) {
        int covered = 0, dark = 0, grey = 0, marks = 0;
        for (int x = kFrame; x < shot.width() - kFrame; ++x) {
            int b = brightness(shot.rgb(x, y));
            covered += b < 750 ? 1 : 0;
            if (b < 300) {
                (x < kCheckColumn ? marks : dark) += 1;
            } else if (b < 640) {
                grey += 1;
            }
        }
        bool rule = covered * 10 > usable * 8;
        if (!rule && dark + grey + marks == 0) {
            continue;
        }
        bool joins =
            !lines.empty() && lines.back().rule == rule && y - lines.back().bottom <= (rule ? 1 : kMergeGap);
        if (!joins) {
            lines.push_back(Line{y, y, rule});
        }
        Line& line = lines.back();
        line.bottom = y;
        line.dark += dark;
        line.grey += grey;
        line.marks += marks;
    }
    std::vector<MenuRow> rows;
    for (const Line& line : lines) {
        std::string look = line.rule ? "rule" : line.dark > 0 ? "enabled" : "disabled";
        // A check item's empty box is about 48 dark pixels, with its tick about 85.
        if (!line.rule && line.marks > 64) {
            look += " marked";
        }
        rows.push_back(MenuRow{look, line.top, line.bottom});
    }
    return rows;
}

std::vector<std::string> looks_of(const std::vector<MenuRow>& rows) {
    std::vector<std::string> looks;
    for (const MenuRow& row : rows) {
        looks.push_back(row.look);
    }
    return looks;
}

std::string rfc3339(std::chrono::system_clock::time_point at) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.000Z", fmt::gmtime(std::chrono::system_clock::to_time_t(at)));
}

Json report(std::string id, int daily_index, std::string title, std::chrono::minutes age, std::string status,
            std::string content) {
    Json value = {{"id", std::move(id)},
                  {"dailyIndex", daily_index},
                  {"title", std::move(title)},
                  {"createdAt", rfc3339(std::chrono::system_clock::now() - age)},
                  {"status", std::move(status)}};
    if (!content.empty()) {
        value["content"] = std::move(content);
    }
    return value;
}

constexpr std::string_view kShoulder = "Épaule gauche : tendinopathie du sus-épineux.";
constexpr std::string_view kAnkle = "Cheville : entorse.";

class WidgetMenus : public ::testing::Test {
  protected:
    void SetUp() override {
        // Newest first on the service: three written reports and one still being written.
        store_.put(report("r-knee", 4, "Dupont Marie", 10min, "completed", "Genou droit : examen normal."));
        store_.put(report("r-shoulder", 3, "Martin Paul", 60min, "completed", std::string(kShoulder)));
        store_.put(report("r-waiting", 2, "Bernard Luc", 120min, "processing", ""));
        store_.put(report("r-ankle", 1, "Durand Anne", 3 * 24 * 60min, "completed", std::string(kAnkle)));
        sign_in_to(service_);
        install_test_browser(opened_);
        probe_.move_pointer(5, 5);
        app_ = focused_app(x_, "dossier");
        agent_ = std::make_unique<DictatingAgent>(write_take("take.wav", 1.0), &service_);
        ASSERT_TRUE(agent_->ready()) << agent_log();
        x_.focus(app_->window());
        ASSERT_TRUE(
            eventually([&] { return (widget_ = drawn_widget(x_.display(), pid())).has_value(); }, 60s))
            << agent_log();
    }

    pid_t pid() const { return agent_->pid(); }

    // Keys pressed in order and let go in reverse, as a keyboard sends a shortcut.
    void press(std::initializer_list<const char*> keys) {
        for (const char* key : keys) {
            probe_.key(key, true);
            std::this_thread::sleep_for(20ms);
        }
        for (auto key = std::rbegin(keys); key != std::rend(keys); ++key) {
            probe_.key(*key, false);
            std::this_thread::sleep_for(20ms);
        }
    }

    // The reports button closes the bar's lower row on the right: 34 px wide, inside the pill's 4 px
    // margin, 1 px border, 10 px and 8 px of padding. Its glyph is drawn in the brand's violet.
    std::pair<int, int> reports_button() {
        // The widget grows upwards with a status strip or a panel, and the bar keeps its corner; a
        // window just resized is drawn again a moment later.
        int x = 0, y = 0;
        Screenshot button;
        bool drawn = eventually(
            [&] {
                if (!(widget_ = drawn_widget(x_.display(), pid()))) {
                    return false;
                }
                x = widget_->x + widget_->width - 4 - 1 - 10 - 17;
                y = widget_->y + widget_->height - 4 - 1 - 8 - 17;
                button = Screenshot(x_.display(), Shown{0, x - 17, y - 17, 34, 34});
                return button.count([](int r, int g, int b) { return b > r + 60 && b > g + 60; }) > 20;
            },
            10s);
        EXPECT_TRUE(drawn) << "see " << button.save("reports-button.png");
        return {x, y};
    }

    // Filled with the violet while a consultation is open, its click then inserting that report.
    bool reports_button_filled() {
        auto [x, y] = reports_button();
        Screenshot button(x_.display(), Shown{0, x - 17, y - 17, 34, 34});
        auto violet = [](int r, int g, int b) {
            return std::abs(r - 0x70) < 16 && std::abs(g - 0x5c) < 16 && std::abs(b - 0xee) < 16;
        };
        return button.count(violet) > button.area() / 2;
    }

    std::optional<Shown> click_for_menu(int x, int y, unsigned button, Window other = 0) {
        return test::click_for_menu(probe_, x_.display(), pid(), x, y, button, other);
    }

    // The menu's rows once they look as `accept` wants, and the menu where it then is; the pointer first
    // leaves the menu, so that no row is lit.
    std::vector<MenuRow> rows_when(Shown& menu,
                                   const std::function<bool(const std::vector<std::string>&)>& accept,
                                   const std::string& picture) {
        probe_.move_pointer(5, 5);
        Screenshot shot;
        std::vector<MenuRow> rows;
        bool drawn = eventually(
            [&] {
                if (std::optional<Shown> now = shown_now(x_.display(), menu)) {
                    menu = *now;
                }
                shot = Screenshot(x_.display(), menu);
                rows = rows_of(shot);
                return accept(looks_of(rows));
            },
            20s);
        std::filesystem::path saved = shot.save(picture);
        EXPECT_TRUE(drawn) << "rows: " << fmt::format("{}", fmt::join(looks_of(rows), ", ")) << "; see "
                           << saved << "; the agent's pop-ups: " << popups_of(x_.display(), pid());
        return drawn ? rows : std::vector<MenuRow>{};
    }
    std::vector<MenuRow> rows_when(Shown& menu, const std::vector<std::string>& expected,
                                   const std::string& picture) {
        return rows_when(
            menu, [&](const std::vector<std::string>& looks) { return looks == expected; }, picture);
    }

    // The row picked as the user picks it: the pointer on it until the menu lights it, then a click.
    void pick(const Shown& menu, const MenuRow& row) {
        probe_.move_pointer(menu.x + menu.width / 2, menu.y + row.middle());
        auto lit = [&] {
            Screenshot shot(x_.display(),
                            Shown{0, menu.x, menu.y + row.top, menu.width, row.bottom - row.top + 1});
            return shot.count([](int r, int, int b) { return b > r + 60; }) > shot.area() / 2;
        };
        ASSERT_TRUE(eventually(lit, 10s)) << "the row under the pointer is lit";
        probe_.button(1, true);
        probe_.button(1, false);
    }

    // The consultations menu, through "Consultations récentes…" of the right-click menu.
    std::optional<Shown> consultations_menu() {
        std::optional<Shown> widget = drawn_widget(x_.display(), pid());
        if (!widget) {
            ADD_FAILURE() << "no widget";
            return std::nullopt;
        }
        std::optional<Shown> agent_menu =
            click_for_menu(widget->x + widget->width / 2, widget->y + widget->height - 30, 3);
        if (!agent_menu) {
            ADD_FAILURE() << agent_log();
            return std::nullopt;
        }
        // Signed in: the account, "Se déconnecter", a rule, "Nouvelle consultation", "Consultations
        // récentes…", then the rest.
        const std::vector<std::string> head = {"disabled", "enabled", "rule", "enabled", "enabled"};
        std::vector<MenuRow> rows = rows_when(
            *agent_menu,
            [&](const std::vector<std::string>& looks) {
                return looks.size() > head.size() && std::equal(head.begin(), head.end(), looks.begin());
            },
            "agent-menu-for-consultations.png");
        if (rows.empty()) {
            return std::nullopt;
        }
        pick(*agent_menu, rows[4]);
        std::optional<Shown> menu;
        if (!eventually(
                [&] { return (menu = popped_menu(x_.display(), pid(), agent_menu->window)).has_value(); },
                15s)) {
            ADD_FAILURE() << agent_log();
        }
        return menu;
    }

    FakeService service_;
    FakeReports store_{service_};
    XSession x_;
    XProbe probe_;
    std::unique_ptr<TestApp> app_;
    std::unique_ptr<DictatingAgent> agent_;
    std::optional<Shown> widget_;
    std::filesystem::path opened_ = std::filesystem::path(std::getenv("HOME")) / "opened-addresses";
};

}  // namespace

TEST_F(WidgetMenus, TheReportsButtonOffersTheWrittenReportsAndARowInsertsItsReport) {
    std::size_t lists = service_.count("getReports");
    std::size_t before = insertion_lines().size();

    auto [bx, by] = reports_button();
    std::optional<Shown> menu = click_for_menu(bx, by, 1);
    ASSERT_TRUE(menu.has_value()) << agent_log();
    EXPECT_GT(service_.count("getReports"), lists) << "the menu shows after the list was read again";

    // The title, then the three written reports, newest first; the one still being written is left out.
    std::vector<MenuRow> rows =
        rows_when(*menu, {"disabled", "enabled", "enabled", "enabled"}, "reports-menu.png");
    ASSERT_EQ(rows.size(), 4u);

    pick(*menu, rows[2]);
    std::optional<std::string> line = wait_insertion(before, 60s);
    ASSERT_TRUE(line) << agent_log();
    EXPECT_NE(line->find(R"("mode":"report")"), std::string::npos) << *line;
    EXPECT_NE(line->find(R"("outcome":"inserted_verified")"), std::string::npos) << *line;
    EXPECT_EQ(app_text("dossier"), kShoulder);
    EXPECT_EQ(service_.last("getReport").json()["reportId"], "r-shoulder");
    EXPECT_FALSE(popped_menu(x_.display(), pid()).has_value()) << "the menu closed with the pick";

    // Again at once, the widget still telling that the report went in: the oldest one follows it. The
    // pointer leaves the row it picked first: resting on the pill, it would bring up the pill's tooltip
    // over the button once the widget is idle again.
    probe_.move_pointer(5, 5);
    std::tie(bx, by) = reports_button();
    menu = click_for_menu(bx, by, 1);
    ASSERT_TRUE(menu.has_value()) << agent_log();
    rows = rows_when(*menu, {"disabled", "enabled", "enabled", "enabled"}, "reports-menu-again.png");
    ASSERT_EQ(rows.size(), 4u);
    pick(*menu, rows[3]);
    ASSERT_TRUE(wait_insertion(before + 1, 60s)) << agent_log();
    // Joined to the sentence before it.
    EXPECT_EQ(app_text("dossier"), fmt::format("{} {}", kShoulder, kAnkle));
}

TEST_F(WidgetMenus, TheReportsButtonsLabelShowsOnceThePointerRestsOnItAndGoesWhenItLeaves) {
    // The widget never takes the keyboard, so its page knows where the pointer is only from the agent.
    // Near the top of the screen GTK puts the web view's own tooltip below the pointer, clear of the
    // page's label, which goes above the button.
    XMoveWindow(x_.display(), widget_->window, 300, 40);
    XSync(x_.display(), False);
    ASSERT_TRUE(eventually(
        [&] {
            widget_ = drawn_widget(x_.display(), pid());
            return widget_ && widget_->y == 40;
        },
        10s));
    auto [bx, by] = reports_button();
    auto label_pixels = [&] {
        Screenshot shot(x_.display(), *widget_);
        // The label's ground: rgba(26, 26, 41, 0.92) over the light bar.
        return shot.count(
            [](int r, int g, int b) { return r < 70 && std::abs(r - g) < 4 && b - r > 8 && b - r < 24; });
    };
    int without = label_pixels();
    probe_.move_pointer(bx, by);
    bool shown = eventually([&] { return label_pixels() > without + 300; }, 10s);
    std::filesystem::path saved = Screenshot(x_.display(), *widget_).save("reports-label.png");
    EXPECT_TRUE(shown) << "the page's label never showed; see " << saved;
    probe_.move_pointer(5, 5);
    EXPECT_TRUE(eventually([&] { return label_pixels() < without + 50; }, 10s)) << "the label stayed";
}

TEST_F(WidgetMenus, TheConsultationsMenuListsTheRecentOnesAndMarksTheOneOpened) {
    EXPECT_FALSE(reports_button_filled()) << "no consultation is open at the start";
    std::optional<Shown> menu = consultations_menu();
    ASSERT_TRUE(menu.has_value());
    // Every recent consultation, the one still being written too, none marked; a rule, "Nouvelle
    // consultation", and the two actions on an open consultation, disabled.
    std::vector<MenuRow> rows = rows_when(
        *menu, {"enabled", "enabled", "enabled", "enabled", "rule", "enabled", "disabled", "disabled"},
        "consultations-menu.png");
    ASSERT_EQ(rows.size(), 8u);
    std::size_t reads = service_.requests_for("getReport").size();
    pick(*menu, rows[1]);
    ASSERT_TRUE(eventually(
        [&] {
            auto calls = service_.requests_for("getReport");
            return calls.size() > reads && calls.back().json()["reportId"] == "r-shoulder";
        },
        30s))
        << "the consultation opened is read back; " << agent_log();
    EXPECT_TRUE(eventually([&] { return reports_button_filled(); }, 30s))
        << "the reports button now stands for the open consultation's report";

    menu = consultations_menu();
    ASSERT_TRUE(menu.has_value());
    rows = rows_when(
        *menu, {"enabled", "enabled marked", "enabled", "enabled", "rule", "enabled", "enabled", "enabled"},
        "consultations-menu-open.png");
    ASSERT_EQ(rows.size(), 8u);

    // "Quitter la consultation": the reports button offers the menu again.
    pick(*menu, rows[7]);
    EXPECT_TRUE(eventually([&] { return !reports_button_filled(); }, 30s));
}

TEST_F(WidgetMenus, AConsultationStartedByANoteIsListedOnceMarkedAndOpensInTheWebApp) {
    auto notes = focused_app(x_, "notes", {"--text", "Allergie : pénicilline", "--select", "0:22"});
    press({"Control_L", "Alt_L", "c"});
    ASSERT_TRUE(wait_log("consultation : note de 22 caractères, 1 au total", 30s)) << agent_log();
    // Saved to the service, so that the menu's list holds it besides the agent's own.
    std::string id;
    ASSERT_TRUE(eventually(
        [&] {
            for (const Json& stored : store_.reports()) {
                if (stored.contains("attachments") && stored["attachments"].size() == 1) {
                    id = stored["id"];
                }
            }
            return !id.empty();
        },
        30s))
        << agent_log();

    std::optional<Shown> menu = consultations_menu();
    ASSERT_TRUE(menu.has_value());
    // The new consultation first and marked, once; the four of the service after it.
    std::vector<MenuRow> rows = rows_when(*menu,
                                          {"enabled marked", "enabled", "enabled", "enabled", "enabled",
                                           "rule", "enabled", "enabled", "enabled"},
                                          "consultations-menu-note.png");
    ASSERT_EQ(rows.size(), 9u);

    // "Ouvrir dans Tavorin": the web app's page of that consultation in the browser.
    pick(*menu, rows[7]);
    std::string opened;
    EXPECT_TRUE(eventually(
        [&] {
            opened = read_file(opened_.string()).value_or("");
            return opened.find(id) != std::string::npos;
        },
        30s))
        << "opened: " << opened << "\n"
        << agent_log();
}

TEST_F(WidgetMenus, ALateListLeavesTheMenuToTheReportsItHad) {
    auto [bx, by] = reports_button();
    const std::vector<std::string> written = {"disabled", "enabled", "enabled", "enabled"};
    std::optional<Shown> menu = click_for_menu(bx, by, 1);
    ASSERT_TRUE(menu.has_value()) << agent_log();
    ASSERT_EQ(rows_when(*menu, written, "reports-menu-first.png").size(), 4u);
    probe_.tap("Escape");
    ASSERT_TRUE(eventually([&] { return !popped_menu(x_.display(), pid()).has_value(); }, 10s));

    // The service now answers after 7 s, with no report at all: too late to count.
    service_.script("getReports", FakeReply{.body = R"({"reports":[]})", .delay = 7s});
    auto asked = std::chrono::steady_clock::now();
    menu = click_for_menu(bx, by, 1);
    auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(menu.has_value()) << agent_log();
    EXPECT_GE(waited, 3500ms) << "the menu waits for the list up to its deadline";
    EXPECT_LT(waited, 6500ms) << "and no longer";
    rows_when(*menu, written, "reports-menu-late.png");
    EXPECT_TRUE(wait_log("rapports Tavorin : pas de réponse en 4s", 5s)) << agent_log();
}
