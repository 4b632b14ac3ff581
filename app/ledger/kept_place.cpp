/*
 * Records where a text was headed and turns that record into the words a card shows. place_of()
 * writes the time as fixed-width text, and dictated_in() later cuts it by position, so the two
 * must change together.
 */
#include "app/ledger/kept_place.h"

#include <fmt/format.h>

#include <ctime>

#include "core/base/text.h"
#include "desktop/route.h"
#include "desktop/tables.h"

namespace tavorin::ledger {
namespace {

// A title longer than this is cut: the card's message has three lines.
constexpr std::size_t kNameChars = 40;

// Zero padding keeps each part in place: the date in characters 0 to 9, "T" at 10, hour and minute
// from 11 to 15. tm counts years from 1900 and months from 0.
std::string local_time(std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::string short_name(std::string_view name) {
    name = text::trim(name);
    std::string cut = text::take_chars(name, kNameChars);
    // Equal byte sizes mean nothing was cut, so only a shortened name gets the ellipsis.
    return cut.size() == name.size() ? cut : cut + "…";
}

std::string app_name(std::string_view exe) {
    return desktop::app_display_name(exe).value_or(std::string(exe));
}

}  // namespace

std::optional<KeptPlace> place_of(const desktop::Destination& destination,
                                  std::chrono::system_clock::time_point at) {
    if (!destination.window) {
        return std::nullopt;
    }
    return KeptPlace{.app = destination.window->exe,
                     .title = destination.window->title,
                     .page = destination.page_url,
                     .at = local_time(at)};
}

std::string place_name(const KeptPlace& place) {
    // A title of blanks alone counts as none.
    if (!text::trim(place.title).empty()) {
        return short_name(place.title);
    }
    if (place.page) {
        return short_name(*place.page);
    }
    return short_name(app_name(place.app));
}

std::string window_name(const desktop::FrontProcess& window) {
    return place_name(KeptPlace{.app = window.exe, .title = window.title});
}

std::string dictated_in(const KeptPlace& place, std::chrono::system_clock::time_point today) {
    std::string name = place_name(place);
    // "2026-12-17T10:42:05": the day, then the hour and minute.
    const std::string& at = place.at;
    std::string when;
    // The length is tested first, so the index and the substr calls stay in range; a shorter or
    // empty time leaves `when` empty. For "2026-12-17T10:42:05" the result is "à 10:42" on that
    // day and "le 17/12 à 10:42" on another.
    if (at.size() >= 16 && at[10] == 'T') {
        when = at.compare(0, 10, local_time(today), 0, 10) == 0
                   ? fmt::format("à {}", at.substr(11, 5))
                   : fmt::format("le {}/{} à {}", at.substr(8, 2), at.substr(5, 2), at.substr(11, 5));
    }
    // Name and time may each be missing; the leading space lets the result follow other text
    // directly.
    if (name.empty()) {
        return when.empty() ? std::string() : fmt::format(" (dicté {})", when);
    }
    return when.empty() ? fmt::format(" (dicté dans « {} »)", name)
                        : fmt::format(" (dicté {} dans « {} »)", when, name);
}

}  // namespace tavorin::ledger
