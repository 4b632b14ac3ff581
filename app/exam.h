#pragma once
// Radiology exams announced by the browser extension: the states the agent registers at start and the
// entry points its commands, shortcuts and bridge call. Bodies not yet built do nothing.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/api.h"
#include "core/json.h"
#include "core/templates.h"
#include "shell/app.h"

namespace tavorin {

struct ExamEntry {
    std::optional<std::string> consultation_id;
    std::optional<std::string> template_id;
};

// Exam key to its entry.
struct Exams {
    std::mutex mutex;
    std::map<std::string, ExamEntry> entries;
};

// Raised at every exam change, so a waiter can tell that a newer one came.
struct ExamEvents {
    std::atomic<std::uint64_t> generation{0};
};

// The exam the extension announced last.
struct OpenExam {
    std::mutex mutex;
    std::optional<json::Json> exam;
};

}  // namespace tavorin

namespace tavorin::exam {

// Runs on the bridge's reader thread for every event message of the extension.
void on_extension_event(const shell::AppHandle& app, const json::Json& message);
bool is_radiology_account(const shell::AppHandle& app);
std::optional<ReportTemplate> template_for_current(const shell::AppHandle& app);
void ensure_consultation(const shell::AppHandle& app);
void prepare(const shell::AppHandle& app);
// Sign-out: every exam and the announced one are forgotten.
void forget_all(const shell::AppHandle& app);
// The key and a copy of the entry whose consultation is the open one.
std::optional<std::pair<std::string, ExamEntry>> entry_for_current(const shell::AppHandle& app);
void record_choice(const api::ApiClient& client, const ExamEntry& entry, const std::string& template_id);

}  // namespace tavorin::exam
