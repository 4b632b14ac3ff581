#pragma once
// The store of live takes: each take goes into the report of its consultation or exam page on the
// service, one store at a time, kept in the ledger until it is stored.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/owner/work_owner.h"
#include "core/base/tasks.h"
#include "core/service/api.h"
#include "shell/app.h"

namespace tavorin::page_audio {

inline constexpr std::string_view kTakeReportTitle = "Agent desktop · Dictée au curseur";

// Stores a finished take with the report of its owner's consultation or page, linked to its page, in
// the background; neither is read again when it is stored. An empty `wav` is a take without a
// recording; `duration_ms` is the take's length as the recorder measured it. Blocking: the take goes to disk
// first.
void save_take_later(const shell::AppHandle& app, std::string wav, std::uint64_t duration_ms,
                     std::string transcript, bool keep_audio, WorkOwner owner);
// The takes an earlier store could not send (this run's or an earlier one's), for the account signed
// in: sent again, each on a task of its own. The refresh loop calls it at every pass. Blocking: reads the
// kept takes from disk.
void send_kept_takes(const shell::AppHandle& app);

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
    // Stores a take of `owner`'s under the key of its consultation, else of its page when that names a
    // patient, else in a report of its own, each written through the gate; the report is linked to the
    // page through `link`. A missing consultation and page address, or no consultation and no
    // recording, store nothing. The failed call's error, if any.
    [[nodiscard]] std::expected<void, api::ApiError> store(const WorkOwner& owner,
                                                           const api::ApiClient& client, const Take& take,
                                                           const TakePage& page, const ReportTurn& turn,
                                                           const PageLink& link);
    [[nodiscard]] std::optional<TakeReport> entry(const std::string& key);
    // Sign-out: the reports of the account are nobody's to append to any more.
    void forget_all();

  private:
    [[nodiscard]] std::expected<void, api::ApiError> write_text(const WorkOwner& owner,
                                                                const api::ApiClient& client,
                                                                const std::optional<std::string>& key,
                                                                const Take& take, const ReportTurn& turn,
                                                                std::string& report_id);
    // A report of the take's own, which the key's next takes continue; the key forgotten when it fails.
    [[nodiscard]] std::expected<void, api::ApiError> new_report(const WorkOwner& owner,
                                                                const api::ApiClient& client,
                                                                const std::optional<std::string>& key,
                                                                const Take& take, std::string& report_id);
    tasks::FifoLock lock_;
    std::mutex entries_mutex_;
    std::map<std::string, TakeReport> entries_;
};

// The process's registry.
TakeRegistry& take_reports();

}  // namespace tavorin::page_audio
