// The reports menu and the consultations menu: native pop-ups over the widget, built from the state
// once the report list has been refreshed (or its deadline has passed).
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "core/base/best_effort.h"
#include "core/base/log.h"
#include "core/base/tasks.h"

namespace tavorin::consultation {
namespace {

using Kind = shell::MenuItem::Kind;
using Clock = std::chrono::system_clock;

constexpr std::string_view kDot = " \u00b7 ";

// Succeeds only if the whole width parses: "7:" read at width 2 stops after one character and is
// refused. The bounds check comes first, so the pointers stay inside the text.
bool read_number(std::string_view text, std::size_t at, std::size_t width, int& out) {
    if (at + width > text.size()) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + width, out);
    return error == std::errc() && end == text.data() + at + width;
}

// An RFC 3339 date and time with its offset ("Z" or ±HH:MM), fractions of a second ignored.
std::optional<std::time_t> read_instant(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test comes first because it guards every index after it: 19 characters of date and
    // time plus at least one for the zone, so text[19] below can be read too.
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
        text[13] != ':' || text[16] != ':' || !read_number(text, 0, 4, year) ||
        !read_number(text, 5, 2, month) || !read_number(text, 8, 2, day) || !read_number(text, 11, 2, hour) ||
        !read_number(text, 14, 2, minute) || !read_number(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t at = 19;
    if (text[at] == '.') {
        ++at;
        std::size_t digits = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        // A point must be followed by at least one digit. The digits are skipped, not rounded, so
        // 10:00:00.999 stays at second 0.
        if (at == digits) {
            return std::nullopt;
        }
    }
    int offset_minutes = 0;
    // A fraction that runs to the end of the text leaves an empty zone, which matches neither form
    // below and is refused: a time without an offset is never taken as local.
    std::string_view zone = text.substr(std::min(at, text.size()));
    if (zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh = 0, om = 0;
        if (!read_number(zone, 1, 2, oh) || !read_number(zone, 4, 2, om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        // Signed minutes east of UTC: "+02:00" gives 120 and "-05:30" gives -330.
        offset_minutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::chrono::year_month_day date{std::chrono::year(year),
                                     std::chrono::month(static_cast<unsigned>(month)),
                                     std::chrono::day(static_cast<unsigned>(day))};
    // Catches days the range test lets pass, such as 30 February, which sys_days would otherwise
    // roll over into March.
    if (!date.ok()) {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC, and the minutes may leave 0..59 because durations
    // carry. For 00:30 at +02:00 they are 30 - 120 = -90, which lands on 22:30 the day before.
    auto seconds = std::chrono::sys_days(date).time_since_epoch() + std::chrono::hours(hour) +
                   std::chrono::minutes(minute - offset_minutes) + std::chrono::seconds(second);
    return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(seconds).count());
}

// Uses the system's time zone. localtime_r fills the caller's own struct, where localtime would
// share one between threads.
std::optional<std::tm> local_of(std::time_t time) {
    std::tm local{};
    if (!localtime_r(&time, &local)) {
        return std::nullopt;
    }
    return local;
}

// Numbers the local calendar date, so that a difference counts midnights crossed and not spans of
// 24 hours. tm counts years from 1900 and months from 0, hence the two corrections.
std::int64_t day_number(const std::tm& local) {
    std::chrono::year_month_day date{std::chrono::year(local.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(local.tm_mday))};
    return std::chrono::sys_days(date).time_since_epoch().count();
}

// strftime returns 0 when the result does not fit, which gives an empty string. The longest format
// used here, "%d.%m %H:%M", needs 11 characters and the terminator.
std::string formatted(const std::tm& local, const char* format) {
    char buffer[32];
    std::size_t size = std::strftime(buffer, sizeof buffer, format, &local);
    return std::string(buffer, size);
}

shell::MenuItem plain(std::string id, std::string label, bool enabled) {
    return {.kind = Kind::Item, .id = std::move(id), .label = std::move(label), .enabled = enabled};
}

// On the UI thread: the menu built from the state and popped up over the window at the pointer.
void pop_up_menu(shell::App& ui, const std::string& window,
                 shell::Menu (*build)(const ConsultationState&, Clock::time_point),
                 std::string_view failure) {
    // The lock is a temporary that lasts for this statement only: the build sees one consistent
    // state, and the pop-up below runs without holding it. The menu must therefore own its
    // strings.
    shell::Menu menu = build(*ui.state<Agent>().consultation.lock(), Clock::now());
    shell::Window* target = ui.window(window);
    if (!target) {
        log::warn(kTarget, fmt::runtime(failure), "fenêtre inconnue");
        return;
    }
    if (auto shown = target->popup_menu(menu); !shown) {
        log::warn(kTarget, fmt::runtime(failure), shown.error());
    }
}

void reports_menu_closure(shell::App& ui, const std::string& window) {
    pop_up_menu(ui, window, show_reports_menu_now, "menu des rapports : {}");
}

void consultations_menu_closure(shell::App& ui, const std::string& window) {
    pop_up_menu(ui, window, show_consultations_menu_now, "menu des consultations : {}");
}

// The list refreshed (or its deadline passed), then the menu handed to the UI thread.
void fetch_reports_menu(const shell::AppHandle& app, const std::string& window) {
    // The result is ignored on purpose: with no client, an error or a passed deadline, the menu is
    // still shown from the list already held. The wait takes place on this task, not on the UI
    // thread.
    fetch_reports(sync_of(app), ListFetch::ReportsMenu);
    best_effort(app.post([window](shell::App& ui) { reports_menu_closure(ui, window); }));  // ended: no menu
}

void fetch_consultations_menu(const shell::AppHandle& app, const std::string& window) {
    fetch_reports(sync_of(app), ListFetch::ConsultationsMenu);
    best_effort(
        app.post([window](shell::App& ui) { consultations_menu_closure(ui, window); }));  // ended: no menu
}

}  // namespace

// Gives an empty string when the date cannot be read or converted, so callers need no error path.
std::string relative_time(std::string_view created_at, Clock::time_point now) {
    std::optional<std::time_t> instant = read_instant(created_at);
    if (!instant) {
        return {};
    }
    std::optional<std::tm> then = local_of(*instant);
    std::optional<std::tm> today = local_of(Clock::to_time_t(now));
    if (!then || !today) {
        return {};
    }
    std::int64_t days = day_number(*today) - day_number(*then);
    // At 00:10, a report made at 23:50 is one day back and reads "hier 23:50", though only twenty
    // minutes old. Any other difference, a future day included, shows the date.
    return formatted(*then, days == 0 ? "%H:%M" : days == 1 ? "hier %H:%M" : "%d.%m %H:%M");
}

std::string menu_row_label(const std::string& label, const std::string& created_at, std::size_t count,
                           bool written, Clock::time_point now) {
    // The plural starts at 2, as in French: "0 élément", "1 élément", "2 éléments".
    std::string row = fmt::format("{}{}{}{}{} élément{}", label, kDot, relative_time(created_at, now), kDot,
                                  count, count > 1 ? "s" : "");
    if (written) {
        row += fmt::format("{}rapport", kDot);
    }
    return row;
}

shell::Menu show_reports_menu_now(const ConsultationState& state, Clock::time_point now) {
    shell::Menu menu{plain("report-title", "Insérer le rapport de…", false)};
    // These are pointers, not copies: they are used only before the return, while pop_up_menu
    // still holds the lock.
    std::vector<const api::ReportRecord*> offered = flagged_reports(state.reports, state.consultations);
    if (offered.empty()) {
        // A disabled row stands in for the empty list, so the menu is never a bare title.
        menu.push_back(plain("report-none", "Aucun rapport rédigé récemment", false));
    }
    for (const api::ReportRecord* report : offered) {
        std::string label = report_label(report->daily_index, report->title);
        std::string time = relative_time(report->created_at, now);
        // An unreadable date leaves the label alone, without a trailing separator.
        menu.push_back(plain(fmt::format("report:{}", report->id),
                             time.empty() ? label : fmt::format("{}{}{}", label, kDot, time), true));
    }
    return menu;
}

shell::Menu show_consultations_menu_now(const ConsultationState& state, Clock::time_point now) {
    // Binds one instant for the whole menu, so rows built around midnight agree on what "hier"
    // means.
    auto row_label = [now](const std::string& label, const std::string& created_at, std::size_t count,
                           bool written) { return menu_row_label(label, created_at, count, written, now); };
    std::vector<ConsultationMenuRow> rows = menu_entries(state.reports, state.consultations, row_label);
    for (const Consultation& consultation : state.consultations) {
        // Adds the held consultations that menu_entries gave no row. Rows pushed by this loop are
        // searched too, so an id appears once.
        bool known = std::ranges::any_of(
            rows, [&](const ConsultationMenuRow& row) { return row.id == consultation.id; });
        if (known) {
            continue;
        }
        // Two notes and one file count as 3 elements; a completed consultation gets the "rapport"
        // mark.
        rows.push_back(ConsultationMenuRow{
            consultation.id,
            row_label(report_label(consultation.daily_index, consultation.title), consultation.created_at,
                      consultation.notes.size() + consultation.attachments.size(), consultation.completed),
            consultation.created_at});
    }
    // Sorting must precede the cut: the rows just added sit at the end and would otherwise be the
    // first dropped.
    sort_menu_items(rows);
    if (rows.size() > 15) {
        rows.resize(15);
    }
    shell::Menu menu;
    for (ConsultationMenuRow& row : rows) {
        // At most the open consultation is ticked; if the cut removed its row, nothing is.
        bool checked = state.open && *state.open == row.id;
        menu.push_back({.kind = Kind::Check,
                        .id = fmt::format("consultation:{}", row.id),
                        .label = std::move(row.label),
                        .enabled = true,
                        .checked = checked});
    }
    menu.push_back({.kind = Kind::Separator});
    // Opening and leaving need a current consultation, so both are greyed without one; starting a
    // new one is always possible.
    bool open = state.open.has_value();
    menu.push_back(plain("consultation-new", "Nouvelle consultation", true));
    menu.push_back(plain("consultation-open", "Ouvrir dans Tavorin", open));
    menu.push_back(plain("consultation-leave", "Quitter la consultation", open));
    return menu;
}

// Returns at once. The task outlives this call, so it captures copies of the handle and the window
// name.
void show_reports_menu(const shell::AppHandle& app, const std::string& window) {
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app, window] { fetch_reports_menu(app, window); });
}

void show_consultations_menu(const shell::AppHandle& app, const std::string& window) {
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app, window] { fetch_consultations_menu(app, window); });
}

}  // namespace tavorin::consultation
