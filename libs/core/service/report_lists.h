#pragma once
// Reads of report lists, practice-system sections and the patient note, and the small list helpers
// that the dictation flow shares.
#include <cstddef>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/report/axenita.h"
#include "core/service/api.h"
#include "core/service/records.h"
#include "core/service/report_write.h"

namespace tavorin::api {

// The user's reports, newest first, at most limit; deleted, chat and unreadable entries left out. A
// stop abandons the request in flight.
[[nodiscard]] std::expected<std::vector<ReportRecord>, ApiError> list_reports(const ApiClient& client,
                                                                              std::size_t limit,
                                                                              std::stop_token stop = {});

// Items not deleted whose status is "completed" or not a text at all.
std::vector<const json::Json*> completed_reports(const json::Json& reports);
// Newest first by createdAt (byte order; missing last), equal times in service order.
std::vector<const json::Json*> sort_reports_newest_first(std::vector<const json::Json*> reports);

// The sections of the newest finished report with a text among the five newest; the error is a text
// to show.
[[nodiscard]] std::expected<std::vector<AxenitaSection>, std::string> last_report_sections(
    const ApiClient& client, const axenita::Titles& titles);

[[nodiscard]] Result report_sections(const ApiClient& client, std::string_view report_id);

// The trimmed patient note the service extracts from a page text; empty when it gives none.
[[nodiscard]] std::expected<std::string, ApiError> extract_patient_record(const ApiClient& client,
                                                                          std::string_view page_text);

// Optionally saves the text as the completed content (after the earlier save, when one is given, has
// ended), then fetches the report's sections.
[[nodiscard]] Result complete_report_with_sections(const ReportWrite& to, std::string_view text, bool save,
                                                   const std::function<void()>& wait_for_earlier = {});

std::vector<json::Json> notes_json(const std::vector<Note>& notes);

}  // namespace tavorin::api
