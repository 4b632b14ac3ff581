#pragma once
// The insertion log: one JSON line per outcome of a dictation, appended to
// $XDG_STATE_HOME/TavorinAgent/Logs/insertions.jsonl. It records facts about the insertion (route,
// verification, lengths, durations), never the dictated text itself.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavorin {

enum class InsertionOutcome : std::uint8_t {
    InsertedVerified = 0,
    InsertedUnverified = 1,
    RefusedTargetChanged = 2,  // kept for readers of old files; nothing produces it
    FailedNoAccessibility = 3,
    FailedModifiersHeld = 4,
    FailedNotPasted = 5,
    PastedUnconfirmed = 6,
    FailedTranscription = 7,
    FailedGeneration = 8,
    FailedLastReport = 9,
    FailedMicrophone = 10,
    Cancelled = 11,
};

// "inserted_verified" ... "cancelled".
std::string_view as_str(InsertionOutcome outcome);

// What travels with an insertion, and with a failure that ends a dictation before any insertion.
struct InsertJob {
    std::optional<std::uint64_t> transcribe_ms;
    std::optional<std::uint64_t> generate_ms;
    std::string mode;  // "dictation", "radiology_live", a template id, "manual", "report", "last_report"
    std::optional<std::string> report_id;
    std::optional<std::string> fetched_report_id;
    std::uint64_t record_ms = 0;  // pauses excluded
};

// One line of the log; members in the order of the file's keys.
struct InsertionRecord {
    std::string ts;  // UTC, whole seconds: 2024-03-05T08:09:10Z
    std::optional<std::string> target_bundle_id;
    std::optional<std::string> target_role;
    std::string validation_level;  // "pid_only" or "axenita_titles"
    InsertionOutcome outcome = InsertionOutcome::FailedNotPasted;
    std::optional<bool> clipboard_restored;
    std::optional<bool> target_changed;
    std::optional<std::string> destination_bundle_id;
    std::optional<std::int64_t> length_delta;
    std::optional<std::string> paste_key;
    std::optional<std::int64_t> clipboard_read_ms;
    std::optional<std::string> verify_method;
    std::optional<std::string> mode;
    std::optional<std::uint64_t> generate_ms;
    std::uint64_t record_ms = 0;
    std::optional<std::uint64_t> transcribe_ms;
    std::optional<std::uint64_t> insert_ms;
    std::uint64_t text_length = 0;  // UTF-16 code units of the inserted plain text

    static InsertionRecord make(InsertionOutcome outcome, std::string validation_level,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    // Counts the text; the text itself stays out of the record.
    void count_text(std::string_view plain_text);

    // The compact JSON object, keys in the file's order, and a line feed.
    std::string line() const;
};

}  // namespace tavorin

namespace tavorin::insertions {

// The log's path; none when there is no state folder.
[[nodiscard]] std::optional<std::filesystem::path> path();

// Creates the missing folders and the file; existing contents are never touched.
[[nodiscard]] std::expected<void, std::error_code> ensure_file(const std::filesystem::path& path);

// The file is bounded as agent.log is: a line that would take it past this size first moves it to
// insertions.jsonl.1 (replacing the one before) and begins a new one.
inline constexpr std::uint64_t max_file_size = 2'000'000;

// Appends one whole line or nothing: appends are serialized (in the process and between processes),
// a write that fails part-way (a full disk) is cut back off, and a line left without its line feed by
// an earlier end gets one first, so every record stays a line of its own.
[[nodiscard]] std::expected<void, std::error_code> append(const std::filesystem::path& path,
                                                          const InsertionRecord& record,
                                                          std::uint64_t max_size = max_file_size);

// The record of the job's insertion, or of a dictation that failed or was cancelled before any: the job's
// durations and mode; what the insertion itself measured is the caller's to add.
InsertionRecord job_record(InsertionOutcome outcome, const InsertJob& job,
                           std::string validation_level = "pid_only",
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tavorin::insertions
