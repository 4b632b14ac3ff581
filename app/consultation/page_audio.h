#pragma once
// The page-audio panel: the recordings linked to the patient page open in the browser; and the takes
// and written reports linked to that page on the service. New takes are stored by take_store.h.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/locked.h"
#include "app/agent/payloads.h"
#include "app/agent/settable.h"
#include "core/service/api.h"
#include "desktop/route.h"
#include "shell/app.h"

namespace tavorin {

struct PageAudioPanel {
    std::string state;  // "loading", "found" or "message"
    std::optional<std::string> message;
    std::vector<PageAudioReport> reports;
    // Which opening of the panel this is: only a fetch started by the same opening may fill it.
    std::uint64_t generation = 0;
    bool operator==(const PageAudioPanel&) const = default;
};

// The page-audio panel on the widget, none while it is closed; its lock is held alone.
struct PageAudioState {
    Locked<std::optional<PageAudioPanel>> panel;
};

}  // namespace tavorin

namespace tavorin::page_audio {

inline constexpr std::string_view log_target = "tavorin_agent::page_audio";
// A segment is one dictation's WAV; anything larger is not one.
inline constexpr std::size_t kMaxSegmentBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kSegmentTimeoutSeconds = 60;

struct Timing {
    // The extension's answer on the page in front, asked on a task of its own.
    std::chrono::milliseconds page_address{30'000};
    // A take store waits its turn: longer than any chain of service calls of one store
    // (30 + 30 + 30 + 120 + 60 s).
    std::chrono::milliseconds store_turn{3'600'000};
};
// Tests shrink it.
inline Settable<Timing> timing;

// The service client of the settings (which may wait on the Secret Service), none when signed out;
// its second is the consultations' one.
[[nodiscard]] std::optional<api::ApiClient> client_now();
// The page the browser in front shows, asked of the extension; blocks for the bridge's time limit.
desktop::PageUrlStatus page_url_status();

// Any thread.
[[nodiscard]] std::optional<PageAudioPanel> panel(const shell::AppHandle& app);
// None closes the panel; the widget is redrawn. Any thread.
void set_panel(const shell::AppHandle& app, std::optional<PageAudioPanel> panel);
// Any thread.
void toggle(const shell::AppHandle& app);
// Fills the opening `generation` of the panel; another opening's panel is left alone. Blocking.
void fetch(const shell::AppHandle& app, api::ApiClient client, std::uint64_t generation);
// The bytes of one segment of the open panel. Blocking.
[[nodiscard]] std::expected<std::string, std::string> segment(const shell::AppHandle& app,
                                                              const std::string& url);

// ---- the pieces, each without the application

// The panel a page-address result gives, or none when it gave an address.
[[nodiscard]] std::optional<PageAudioPanel> url_outcome(const desktop::PageUrlStatus& status);
// The panel a "findPageAudios" reply gives; warns on the failures it shows as unreachable.
PageAudioPanel reply_outcome(const api::Result& reply);
// The panel a whole fetch gives; `page_url` runs first and may block.
PageAudioPanel fetch_outcome(const api::ApiClient& client,
                             const std::function<desktop::PageUrlStatus()>& page_url);
// Replaces the panel with `outcome` only while it is the loading panel of `generation`, in one hold of
// the lock; true when it did.
bool publish(Locked<std::optional<PageAudioPanel>>& slot, std::uint64_t generation, PageAudioPanel outcome);
// A segment listed by `panel`, fetched over https (http only to a loopback host) without the bearer
// token, its body bounded by `max_bytes`.
[[nodiscard]] std::expected<std::string, std::string> download(const std::optional<api::ApiClient>& client,
                                                               const std::optional<PageAudioPanel>& panel,
                                                               const std::string& url,
                                                               std::size_t max_bytes = kMaxSegmentBytes);

}  // namespace tavorin::page_audio
