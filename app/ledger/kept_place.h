#pragma once
// Where a kept text was going, as its item keeps it: what the doctor saw at the act (the application,
// the window's title or the page, the time), so that a card of the next run can say it. The title and
// the page may name a patient: they stay in the item, in the doctor's private state folder, and are
// never logged.
#include <chrono>
#include <optional>
#include <string>

namespace tavorin::desktop {
struct Destination;
struct FrontProcess;
}  // namespace tavorin::desktop

namespace tavorin::ledger {

struct KeptPlace {
    std::string app;                  // the executable, as the platform names it
    std::string title;                // the window's title; empty when it had none
    std::optional<std::string> page;  // the page's address, when a page was fixed
    std::string at;                   // the local time of the act, "2026-12-17T10:42:05"; empty: unknown

    bool operator==(const KeptPlace&) const = default;
};

// The place of a destination fixed at `at`; none while no window is fixed.
[[nodiscard]] std::optional<KeptPlace> place_of(const desktop::Destination& destination,
                                                std::chrono::system_clock::time_point at);

// How a card names a window, short enough for its three lines: its title, else the page, else the
// application.
[[nodiscard]] std::string place_name(const KeptPlace& place);
[[nodiscard]] std::string window_name(const desktop::FrontProcess& window);
// " (dicté à 10:42 dans « Lettre DUPONT »)", the day too when it was not `today`; empty when nothing is
// known of it.
[[nodiscard]] std::string dictated_in(const KeptPlace& place, std::chrono::system_clock::time_point today);

}  // namespace tavorin::ledger
