/*
 * Sends single requests to the service for searching, deleting, reading an appointment picture and
 * preparing a report. The first three go through call with an ApiClient, while preparation goes
 * through ReportWrite, which supplies the report id. Nothing is kept between calls, so they need
 * no order among themselves.
 */
#include "core/service/report_admin.h"

#include "core/base/try.h"
#include "core/service/consultation_records.h"

namespace tavorin::api {

using json::Json;

std::expected<std::vector<std::string>, ApiError> search_reports(const ApiClient& client,
                                                                 std::string_view query) {
    Json reply =
        TRY(call(client, "searchReports", Json{{"query", std::string(query)}}, timeouts::search_reports));
    return consultation::collect_report_ids(reply);
}

std::expected<void, ApiError> delete_report(const ApiClient& client, std::string_view report_id) {
    // The reply's content is dropped: callers learn only whether the call succeeded.
    TRY(call(client, "deleteReport", Json{{"reportId", std::string(report_id)}}, timeouts::delete_report));
    return {};
}

Result parse_agenda_screenshot(const ApiClient& client, std::string_view image_base64,
                               std::string_view mime_type, std::string_view reference_date) {
    Json body{{"imageBase64", std::string(image_base64)},
              {"mimeType", std::string(mime_type)},
              {"referenceDate", std::string(reference_date)}};
    Json reply = TRY(call(client, "parseAgendaScreenshot", body, timeouts::parse_agenda_screenshot));
    const Json* appointments = reply.is_object() ? json::member(reply, "appointments") : nullptr;
    // Copied out because the pointer leads into the local reply. A null result still counts as
    // success, so callers must tell it from a list.
    return appointments ? *appointments : Json(nullptr);
}

std::expected<void, ApiError> create_prepared_report(const ReportWrite& to, std::string_view title,
                                                     std::string_view created_at,
                                                     const std::optional<Note>& note) {
    Json body{
        {"createdAt", std::string(created_at)}, {"reportId", to.report_id()}, {"title", std::string(title)}};
    if (note) {
        // Json::array keeps a single note a list of one element; without a note the key is left
        // out.
        body["attachments"] = Json::array({note->to_json()});
    }
    TRY(to.send("setReport", body, timeouts::set_report));
    return {};
}

}  // namespace tavorin::api
