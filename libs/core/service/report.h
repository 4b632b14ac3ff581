#pragma once
// Report generation by the service: the report is prepared (created, or given the note and the
// template's prompt), the recording attached, the generation started, and the report polled until its
// new text is there.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/report/templates.h"
#include "core/service/api.h"
#include "core/service/records.h"
#include "core/service/report_write.h"

namespace tavorin::report {

struct GenerationJob {
    std::vector<api::Note> notes;  // attached when the report is created
    std::chrono::nanoseconds process_timeout = std::chrono::seconds(95);
    std::chrono::nanoseconds poll_interval = std::chrono::seconds(3);
    std::chrono::nanoseconds time_limit = std::chrono::seconds(300);  // no poll starts later
    bool report_exists = false;
    bool normal_exam = false;
};

// A dictation's recording and where its WAV file was uploaded.
struct Recording {
    api::AudioTake take;
    std::string storage_path;
};

using Result = std::expected<std::string, api::ApiError>;

[[nodiscard]] Result create_and_generate(const api::ReportWrite& to, std::string_view text,
                                         std::string_view language, const std::optional<Recording>& audio,
                                         const GenerationJob& job, const ReportTemplate& report_template);

// The template's prompt must already be on the report.
[[nodiscard]] Result generate(const api::ReportWrite& to, const GenerationJob& job,
                              const ReportTemplate& report_template);

// processReport failures after which the report is polled all the same (the service keeps writing).
[[nodiscard]] bool polls_after(const api::ApiError& error);

// The text inserted by hand from a card, stored with its report once the report is read: as its content
// where the report holds no text, or the draft the card was made from (`drafted`, its plain text or
// as written); otherwise beside the report's text as a note, since that text is one the service wrote
// after the card was made (a generation that finished past a failed poll). A failed read writes nothing.
[[nodiscard]] std::expected<void, api::ApiError> save_inserted_text(
    const api::ReportWrite& to, const std::string& text, const std::optional<std::string>& drafted);

}  // namespace tavorin::report
