/*
 * Each public function turns one report action into one or two service calls and hands back
 * success or the first error, since a failed step ends the function there. Writes go through
 * ReportWrite::send, while reads use the plain client with a report id. The two attachment
 * functions first fetch the current list, because the write sends a whole list and not a
 * difference. For a recording, upload_audio stores the file and yields the storage path that
 * set_report_audio then takes. No state is kept between calls.
 */
#include "core/service/report_ops.h"

#include <algorithm>

#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/try.h"

namespace tavorin::api {
namespace {

using json::Json;

// Drops the reply's body and keeps only whether the call failed, so callers that need nothing from
// the reply can return Done.
Done sent(const Result& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return {};
}

// Both readers return this same error for a reply they cannot use; the log line written before it
// tells which step gave up.
ApiError unreadable_report() {
    return ApiError{ApiError::Other{"getReport : rapport illisible"}};
}

}  // namespace

// The title, creation time and attachments travel in the first write only; the second repeats just
// the id and status. If the first fails the second is not sent, and if the second fails the report
// from the first stays on the service while the caller gets an error.
Done save_new_report(const ReportWrite& to, std::string_view title, std::string_view text,
                     const std::optional<Json>& attachments) {
    Json first{{"content", text},
               {"createdAt", now_rfc3339()},
               {"reportId", to.report_id()},
               {"status", "completed"},
               {"title", title}};
    // Without a value the key is left out of the body altogether, which is not the same as sending
    // an empty list.
    if (attachments) {
        first["attachments"] = *attachments;
    }
    TRY(sent(to.send("setReport", first, timeouts::set_report)));
    return sent(
        to.send("setReport", {{"reportId", to.report_id()}, {"status", "completed"}}, timeouts::set_report));
}

// The body names only the text and status, so no title or attachment list is sent along.
Done set_report_content(const ReportWrite& to, std::string_view text) {
    return sent(to.send("setReport",
                        {{"content", text}, {"reportId", to.report_id()}, {"status", "completed"}},
                        timeouts::set_report));
}

std::expected<ReportText, ApiError> read_report_content(const ApiClient& client, std::string_view report_id) {
    Json reply = TRY(call(client, "getReport", {{"reportId", report_id}}, timeouts::get_report));
    const Json* report = reply.is_object() ? json::member(reply, "report") : nullptr;
    // A null report is an answer (Gone), a missing one is a failed read: {"report": null} returns
    // Gone here, while {} or {"report": 5} goes on to the error below.
    if (report && report->is_null()) {
        return ReportText{ReportText::Kind::Gone, {}};
    }
    if (!report || !report->is_object()) {
        log::warn(log_target, "api: getReport gave no report, its text not read");
        return std::unexpected(unreadable_report());
    }
    // Tested before the text, so a deleted report that still carries its text reads as Gone and
    // not as Text. A null deletedAt counts as not deleted.
    if (const Json* deleted = json::member(*report, "deletedAt"); deleted && !deleted->is_null()) {
        return ReportText{ReportText::Kind::Gone, {}};
    }
    if (std::optional<std::string> text = report_content(*report)) {
        return ReportText{ReportText::Kind::Text, std::move(*text)};
    }
    return ReportText{ReportText::Kind::NoText, {}};
}

namespace {

// The report's attachments as getReport gave them; a missing or null list is empty.
std::expected<std::vector<Json>, ApiError> read_report_attachments(const ApiClient& client,
                                                                   std::string_view report_id) {
    Json reply = TRY(call(client, "getReport", {{"reportId", report_id}}, timeouts::get_report));
    const Json* report = reply.is_object() ? json::member(reply, "report") : nullptr;
    if (!report || !report->is_object()) {
        log::warn(log_target, "api: getReport gave no report, attachments not written");
        return std::unexpected(unreadable_report());
    }
    std::vector<Json> existing;
    if (const Json* items = json::member(*report, "attachments"); items && !items->is_null()) {
        // Any other type is an error and not an empty list: the callers write back what they get
        // here, so taking it as empty would wipe the stored attachments.
        if (!items->is_array()) {
            log::warn(log_target, "api: getReport attachments unreadable, attachments not written");
            return std::unexpected(unreadable_report());
        }
        // The elements are copied without a look at their type, so whoever walks the list must
        // expect entries that are not objects.
        existing.assign(items->begin(), items->end());
    }
    return existing;
}

}  // namespace

Done update_report_attachments(const ReportWrite& to, const std::vector<Note>& notes,
                               const std::vector<std::string>& removed_ids) {
    // A failed read returns here, before any write is built.
    std::vector<Json> existing = TRY(read_report_attachments(to.client(), to.report_id()));
    Json body{{"attachments", merge_note_attachments(existing, notes, removed_ids)},
              {"reportId", to.report_id()}};
    // The removed ids are named apart from the merged list, and the key is sent only when there is
    // at least one.
    if (!removed_ids.empty()) {
        body["removedAttachmentIds"] = removed_ids;
    }
    return sent(to.send("setReport", body, timeouts::set_report));
}

Done append_report_attachment(const ReportWrite& to, const Json& item) {
    std::vector<Json> items = TRY(read_report_attachments(to.client(), to.report_id()));
    const Json* id = json::member(item, "id");
    // Only a string id can match. With a and b stored, an item with id b leaves the list as [a, b]
    // and one with id c gives [a, b, c]. An item without an id counts as not listed, so repeating
    // the call adds it again.
    bool listed = id && std::ranges::any_of(items, [&](const Json& existing) {
                      const Json* other = existing.is_object() ? json::member(existing, "id") : nullptr;
                      return other && other->is_string() && *other == *id;
                  });
    if (!listed) {
        items.push_back(item);
    }
    // The write is sent even when the item was already listed; the list then goes back as it was
    // read.
    return sent(
        to.send("setReport", {{"attachments", items}, {"reportId", to.report_id()}}, timeouts::set_report));
}

Done upload_file(const ReportWrite& to, std::string_view bytes, std::string_view storage_path,
                 std::string_view file_name, std::string_view content_type) {
    const ApiClient& client = to.client();
    // This body has no reportId, so send passes it on unchanged; the report is tied to the file
    // only through storage_path.
    Json reply =
        TRY(to.send("getUploadUrl",
                    {{"contentType", content_type}, {"fileName", file_name}, {"storagePath", storage_path}},
                    timeouts::get_upload_url));
    const Json* url = reply.is_object() ? json::member(reply, "uploadUrl") : nullptr;
    if (!url || !url->is_string()) {
        return std::unexpected(ApiError{ApiError::Other{"getUploadUrl : URL absente"}});
    }
    // A patient's file goes only over TLS (loopback aside), whatever address the reply names.
    if (!token_may_go_to(url->get_ref<const std::string&>())) {
        log::warn(log_target, "api: upload address refused (not https)");
        return std::unexpected(ApiError{ApiError::Other{"getUploadUrl : URL refusée"}});
    }
    // The PUT is built by hand and given straight to the HTTP client, so its headers are just the
    // content type, the same one named when asking for the address.
    HttpRequest request;
    request.method = "PUT";
    request.url = url->get<std::string>();
    request.headers = {fmt::format("Content-Type: {}", content_type)};
    request.body = std::string(bytes);
    // The time-out constant counts units of the client's own second, so a client with a shorter
    // second also gets a shorter upload limit.
    request.timeout = timeouts::upload_put * client.timing.second;
    std::shared_ptr<HttpClient> http = client.http ? client.http : shared_http_client();
    auto response = TRY(exchange(*http, request, timeouts::upload_put));
    // Only 2xx counts as stored: 204 passes, while 302 or 403 becomes an Http error carrying that
    // status.
    if (response.status < 200 || response.status > 299) {
        return std::unexpected(
            ApiError{ApiError::Http{"upload", static_cast<std::uint16_t>(response.status), {}}});
    }
    return {};
}

std::expected<std::string, ApiError> upload_audio(const ReportWrite& to, std::string_view wav,
                                                  std::string_view audio_id) {
    std::string path = audio_storage_path(to.report_id(), audio_id);
    // The path is returned only once the bytes are stored, so a caller holding one can pass it to
    // set_report_audio.
    TRY(upload_file(to, wav, path, fmt::format("{}.wav", audio_id), "audio/wav"));
    return path;
}

// Status "processed" and ok true are fixed, so this is for a take whose transcript is already at
// hand. startedAt comes from the take, while finishedAt is the moment this body is built.
Done set_report_audio(const ReportWrite& to, const AudioTake& take, std::string_view storage_path,
                      std::string_view transcript, std::string_view language) {
    Json audio{{"createdAt", take.created_at},
               {"durationMs", take.duration_ms},
               {"id", take.id},
               {"language", language},
               {"mimetype", "audio/wav"},
               {"status", "processed"},
               {"storagePath", storage_path},
               {"transcript", transcript},
               {"transcriptionMeta",
                {{"finishedAt", now_rfc3339()},
                 {"ok", true},
                 {"provider", "elevenlabs"},
                 {"route", "desktop-agent"},
                 {"startedAt", take.started_at}}}};
    return sent(to.send("setReportAudio", {{"audio", audio}, {"reportId", to.report_id()}},
                        timeouts::set_report_audio));
}

Done link_report_page(const ReportWrite& to, std::string_view url) {
    return sent(
        to.send("linkReportPage", {{"reportId", to.report_id()}, {"url", url}}, timeouts::link_report_page));
}

}  // namespace tavorin::api
