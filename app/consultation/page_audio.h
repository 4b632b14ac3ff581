#pragma once
// The page-audio panel: the recordings linked to the patient page open in the browser; and the takes
// and written reports linked to that page on the service.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/agent/locked.h"
#include "app/agent/payloads.h"
#include "app/owner/work_owner.h"
#include "core/base/tasks.h"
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

}  // namespace tavorin

namespace tavorin::page_audio {

inline constexpr std::string_view log_target = "tavorin_agent::page_audio";
inline constexpr std::string_view kTakeReportTitle = "Agent desktop · Dictée au curseur";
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
Timing timing();
// Tests only.
void set_timing(Timing timing);

// The service client of the settings (which may wait on the Secret Service), none when signed out;
// its second is the consultations' one.
[[nodiscard]] std::optional<api::ApiClient> client_now();
// The page the browser in front shows, asked of the extension; blocks for the bridge's time limit.
platform::PageUrlStatus page_url_status();

[[nodiscard]] std::optional<PageAudioPanel> panel(const shell::AppHandle& app);
// None closes the panel; the widget is redrawn.
void set_panel(const shell::AppHandle& app, std::optional<PageAudioPanel> panel);
void toggle(const shell::AppHandle& app);
// Fills the opening `generation` of the panel; another opening's panel is left alone.
void fetch(const shell::AppHandle& app, api::ApiClient client, std::uint64_t generation);
// Stores a finished take with the report of its owner's consultation or page, linked to its page, in
// the background; neither is read again when it is stored. An empty `wav` is a take without a
// recording; `duration_ms` is the take's length as the recorder measured it.
// The takes an earlier store could not send (this run's or an earlier one's), for the account signed
// in: sent again, each on a task of its own. The refresh loop calls it at every pass.
void send_kept_takes(const shell::AppHandle& app);
void save_take_later(const shell::AppHandle& app, std::string wav, std::uint64_t duration_ms,
                     std::string transcript, bool keep_audio, WorkOwner owner);
// The bytes of one segment of the open panel.
[[nodiscard]] std::expected<std::string, std::string> segment(const shell::AppHandle& app,
                                                              const std::string& url);

// ---- the pieces, each without the application

// The panel a page-address result gives, or none when it gave an address.
[[nodiscard]] std::optional<PageAudioPanel> url_outcome(const platform::PageUrlStatus& status);
// The panel a "findPageAudios" reply gives; warns on the failures it shows as unreachable.
PageAudioPanel reply_outcome(const api::Result& reply);
// The panel a whole fetch gives; `page_url` runs first and may block.
PageAudioPanel fetch_outcome(const api::ApiClient& client,
                             const std::function<platform::PageUrlStatus()>& page_url);
// Replaces the panel with `outcome` only while it is the loading panel of `generation`, in one hold of
// the lock; true when it did.
bool publish(Locked<std::optional<PageAudioPanel>>& slot, std::uint64_t generation, PageAudioPanel outcome);
// A segment listed by `panel`, fetched over https (http only to a loopback host) without the bearer
// token, its body bounded by `max_bytes`.
[[nodiscard]] std::expected<std::string, std::string> download(const std::optional<api::ApiClient>& client,
                                                               const std::optional<PageAudioPanel>& panel,
                                                               const std::string& url,
                                                               std::size_t max_bytes = kMaxSegmentBytes);

// One take as the live dictation hands it over.
struct Take {
    std::optional<std::string> wav;
    std::uint64_t duration_ms = 0;
    std::string text;
    std::string language = "fr";
    std::optional<std::string> id;  // a take sent again is told apart by it: its text goes in once
};

struct TakeReport {
    std::string report_id;
    std::string content;            // the text as the registry last wrote it
    std::set<std::string> takes{};  // the takes whose text is in it
};

// The lock every writer of the report holds across its read and write; none when its wait ran out.
using ReportTurn = std::function<std::optional<tasks::FifoLock::Guard>(const std::string& report_id)>;
// The link of a take's report to its page (the gate's, which checks the take's owner first).
using PageLink =
    std::function<std::expected<void, api::ApiError>(const std::string& report_id, const std::string& url)>;

// The page a take was dictated on, and whether its address names one patient: only an exam's page
// does; a record system may keep one address for every patient.
struct TakePage {
    std::optional<std::string> url;
    bool names_patient = false;
};

// The report each consultation or exam page receives its takes in; one store runs at a time.
class TakeRegistry {
  public:
    // Stores a take under the key of its consultation, else of its page when that names a patient, else
    // in a report of its own; the report is linked to the page through `link`. A missing consultation
    // and page address, or no consultation and no recording, store nothing. The failed call's error,
    // if any.
    [[nodiscard]] std::expected<void, api::ApiError> store(const api::ApiClient& client, const Take& take,
                                                           const std::optional<std::string>& consultation_id,
                                                           const TakePage& page, const ReportTurn& turn,
                                                           const PageLink& link);
    [[nodiscard]] std::optional<TakeReport> entry(const std::string& key);
    // Sign-out: the reports of the account are nobody's to append to any more.
    void forget_all();

  private:
    [[nodiscard]] std::expected<void, api::ApiError> write_text(
        const api::ApiClient& client, const std::optional<std::string>& key, const Take& take,
        const std::optional<std::string>& consultation_id, const ReportTurn& turn, std::string& report_id);
    // A report of the take's own, which the key's next takes continue; the key forgotten when it fails.
    [[nodiscard]] std::expected<void, api::ApiError> new_report(const api::ApiClient& client,
                                                                const std::optional<std::string>& key,
                                                                const Take& take, std::string& report_id);
    tasks::FifoLock lock_;
    std::mutex entries_mutex_;
    std::map<std::string, TakeReport> entries_;
};

// The process's registry.
TakeRegistry& take_reports();

}  // namespace tavorin::page_audio
