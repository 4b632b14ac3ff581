#pragma once
// The service operations of the history panel: search, deletion, the reading of an appointment list and
// the reports prepared from it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/api.h"
#include "core/service/records.h"
#include "core/service/report_write.h"

namespace tavorin::api {

// The ids the service finds for the query, as sent (the caller trims it), in the service's order.
[[nodiscard]] std::expected<std::vector<std::string>, ApiError> search_reports(const ApiClient& client,
                                                                               std::string_view query);
[[nodiscard]] std::expected<void, ApiError> delete_report(const ApiClient& client,
                                                          std::string_view report_id);
// The reply's "appointments" as given, null when it has none.
[[nodiscard]] Result parse_agenda_screenshot(const ApiClient& client, std::string_view image_base64,
                                             std::string_view mime_type, std::string_view reference_date);
// One report waiting for its consultation; the note travels as its one attachment.
[[nodiscard]] std::expected<void, ApiError> create_prepared_report(const ReportWrite& to,
                                                                   std::string_view title,
                                                                   std::string_view created_at,
                                                                   const std::optional<Note>& note);

}  // namespace tavorin::api
