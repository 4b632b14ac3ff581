/*
 * Reads report lists from the service, filters and orders them, and fetches the sections of a
 * chosen report. The list helpers pass pointers to items inside the parsed reply instead of
 * copies, so that reply must outlive them and stay unchanged. Both list readers sort before they
 * apply their limit, so the limit falls on the newest entries whatever order the service used.
 */
#include "core/service/report_lists.h"

#include <algorithm>

#include "core/base/text.h"
#include "core/base/try.h"
#include "core/service/report_ops.h"

namespace tavorin::api {
namespace {

using json::Json;

// Gives null for a missing key and for a value that is not an object, so callers can probe list
// items of any shape.
const Json* member_of(const Json& object, std::string_view key) {
    return object.is_object() ? json::member(object, key) : nullptr;
}

// A null deletedAt means not deleted; any other value, even false or an empty text, marks the
// report as deleted.
bool is_deleted(const Json& report) {
    const Json* deleted = member_of(report, "deletedAt");
    return deleted && !deleted->is_null();
}

std::string_view created_at(const Json& report) {
    const Json* value = member_of(report, "createdAt");
    return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                       : std::string_view();
}

// Returns a reference into the reply, or to a static empty array that outlives the call, so loops
// need no separate case for a malformed reply.
const Json& reports_of(const Json& reply) {
    static const Json empty = Json::array();
    const Json* reports = member_of(reply, "reports");
    return reports && reports->is_array() ? *reports : empty;
}

}  // namespace

std::expected<std::vector<ReportRecord>, ApiError> list_reports(const ApiClient& client, std::size_t limit,
                                                                std::stop_token stop) {
    Json reply = TRY(call(client, "getReports", Json::object(), timeouts::get_reports_list, std::move(stop)));
    std::vector<const Json*> kept;
    for (const auto& item : reports_of(reply)) {
        const Json* mode = member_of(item, "mode");
        if (is_deleted(item) || (mode && mode->is_string() && *mode == "chat")) {
            continue;
        }
        kept.push_back(&item);
    }
    std::vector<ReportRecord> records;
    for (const Json* item : sort_reports_newest_first(std::move(kept))) {
        // The limit counts records that could be read, not items seen: with limit 2 and an
        // unreadable second item, the first and third are returned.
        if (records.size() >= limit) {
            break;
        }
        if (auto record = ReportRecord::from_json(*item)) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

std::vector<const Json*> completed_reports(const Json& reports) {
    std::vector<const Json*> finished;
    if (!reports.is_array()) {
        return finished;
    }
    for (const auto& item : reports) {
        const Json* status = member_of(item, "status");
        bool done = !status || !status->is_string() || *status == "completed";
        if (!is_deleted(item) && done) {
            finished.push_back(&item);
        }
    }
    return finished;
}

std::vector<const Json*> sort_reports_newest_first(std::vector<const Json*> reports) {
    // A missing date reads as an empty view, which is smaller than any other text and so ends up
    // last in this descending order. The stable sort is what keeps equal dates in service order.
    std::stable_sort(reports.begin(), reports.end(),
                     [](const Json* a, const Json* b) { return created_at(*a) > created_at(*b); });
    return reports;
}

std::expected<std::vector<AxenitaSection>, std::string> last_report_sections(const ApiClient& client,
                                                                             const axenita::Titles& titles) {
    auto listed = call(client, "getReports", Json::object(), timeouts::get_reports_last);
    if (!listed) {
        return std::unexpected(listed.error().text());
    }
    auto finished = sort_reports_newest_first(completed_reports(reports_of(*listed)));
    std::optional<std::string> chosen;
    // Skipped entries use up a place too: with seven finished reports the sixth is never tried,
    // even if none of the first five has a text.
    for (std::size_t i = 0; i < finished.size() && i < 5 && !chosen; ++i) {
        const Json& item = *finished[i];
        std::string id = json::string_or(item, "id");
        // A text already in the list reply settles the choice without a getReport request;
        // otherwise the report is read on its own.
        if (report_content(item)) {
            chosen = id;
            break;
        }
        if (id.empty()) {
            continue;
        }
        auto read = call(client, "getReport", {{"reportId", id}}, timeouts::get_report);
        if (!read) {
            // A failed read ends the search with its error and does not fall through to an older
            // report.
            return std::unexpected(read.error().text());
        }
        const Json* report = member_of(*read, "report");
        if (report && report_content(*report)) {
            chosen = id;
        }
    }
    if (!chosen) {
        return std::unexpected(std::string("aucun rapport terminé"));
    }
    auto sections = report_sections(client, *chosen);
    if (!sections) {
        return std::unexpected(sections.error().text());
    }
    return axenita::sections(*sections, titles);
}

Result report_sections(const ApiClient& client, std::string_view report_id) {
    return call(client, "axenita/reportSections", {{"reportId", report_id}},
                timeouts::axenita_report_sections);
}

std::expected<std::string, ApiError> extract_patient_record(const ApiClient& client,
                                                            std::string_view page_text) {
    Json reply = TRY(
        call(client, "extractPatientRecord", {{"pageText", page_text}}, timeouts::extract_patient_record));
    const Json* note = member_of(reply, "note");
    // A missing note, or one that is not a text, is a success with an empty string, not an error.
    if (!note || !note->is_string()) {
        return std::string();
    }
    return std::string(text::trim(note->get_ref<const std::string&>()));
}

Result complete_report_with_sections(const ReportWrite& to, std::string_view text, bool save,
                                     const std::function<void()>& wait_for_earlier) {
    if (save) {
        // An empty std::function throws when called, hence the check. Waiting comes before the
        // write so that the earlier save cannot land later and replace this text.
        if (wait_for_earlier) {
            wait_for_earlier();
        }
        TRY(set_report_content(to, text));
    }
    // Asked for after the save, so that the sections can reflect the text just stored.
    return report_sections(to.client(), to.report_id());
}

std::vector<Json> notes_json(const std::vector<Note>& notes) {
    std::vector<Json> out;
    out.reserve(notes.size());
    for (const auto& note : notes) {
        out.push_back(note.to_json());
    }
    return out;
}

}  // namespace tavorin::api
