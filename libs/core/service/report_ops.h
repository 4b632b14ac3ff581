#pragma once
// Writes of reports to the service and reads of their text: each a short sequence of service calls
// with fixed bodies and time-outs; nothing is retried or undone.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/api.h"
#include "core/service/records.h"
#include "core/service/report_write.h"

namespace tavorin::api {

using Done = std::expected<void, ApiError>;

// setReport with the text (and the attachments when given), then setReport marking it completed.
[[nodiscard]] Done save_new_report(const ReportWrite& to, std::string_view title, std::string_view text,
                                   const std::optional<json::Json>& attachments);

[[nodiscard]] Done set_report_content(const ReportWrite& to, std::string_view text);

// What the service holds of a report's text.
struct ReportText {
    enum class Kind {
        Text,    // `text` holds it
        NoText,  // the report is there without a text
        Gone,    // deleted on the service, or none there (`report` null)
    };
    Kind kind = Kind::NoText;
    std::string text;
};

// The report's text as getReport gives it. A reply without a `report` object is a failed read (an
// error): it says nothing of what the report holds, so nothing may be written from it.
[[nodiscard]] std::expected<ReportText, ApiError> read_report_content(const ApiClient& client,
                                                                      std::string_view report_id);

// Reads the report, merges the notes into its attachments and writes the list back. A reply without a
// readable report is a failed read: nothing is written, since the write would replace every file.
[[nodiscard]] Done update_report_attachments(const ReportWrite& to, const std::vector<Note>& notes,
                                             const std::vector<std::string>& removed_ids);

// Reads the report and writes its attachment list back with the item appended, unless an item with
// its id is listed already. A reply without a readable report or list is a failed read: nothing is
// written, since the write would replace the report's notes and files.
[[nodiscard]] Done append_report_attachment(const ReportWrite& to, const json::Json& item);

// Asks for an upload address, then PUTs the bytes there without the bearer token.
[[nodiscard]] Done upload_file(const ReportWrite& to, std::string_view bytes, std::string_view storage_path,
                               std::string_view file_name, std::string_view content_type);

// Uploads a take's WAV under the report's audio folder; the storage path used.
[[nodiscard]] std::expected<std::string, ApiError> upload_audio(const ReportWrite& to, std::string_view wav,
                                                                std::string_view audio_id);

[[nodiscard]] Done set_report_audio(const ReportWrite& to, const AudioTake& take,
                                    std::string_view storage_path, std::string_view transcript,
                                    std::string_view language);

[[nodiscard]] Done link_report_page(const ReportWrite& to, std::string_view url);

}  // namespace tavorin::api
