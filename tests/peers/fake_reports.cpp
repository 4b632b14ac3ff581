/*
 * Plays the report side of the service from memory. The constructor registers one handler per
 * call, and these work on a store that the test fills and reads through the class's own methods.
 * Handlers and methods share the store under its mutex, and the methods hand out copies, so a test
 * can look at a result while requests go on. Reports, uploads, links and sections change through
 * requests or setters, while the agenda and the patient note are only what the test has set.
 */
#include "peers/fake_reports.h"

#include <algorithm>
#include <mutex>

#include "core/base/ids.h"

namespace tavorin::test {

using json::Json;

namespace {
// Reports with an id that is not a text are stored but never found.
std::string id_of(const Json& value, std::string_view key = "id") {
    // Serves for any text member, not just ids: the handlers read queries, addresses, storage
    // paths and titles with it.
    return value.is_object() ? json::string_or(value, key) : std::string();
}
}  // namespace

// Does no locking of its own: whoever calls find or upsert holds the mutex already.
struct FakeReports::Store {
    mutable std::mutex mutex;
    std::vector<Json> reports;
    std::map<std::string, FakeUpload> uploads;
    std::map<std::string, std::vector<std::string>> links;
    std::map<std::string, Json> sections;
    Json patient_note;
    Json agenda = Json::array();

    // The pointer goes into the vector, so it is good only while the mutex is held and until a
    // report is added or erased.
    Json* find(std::string_view id) {
        // An empty id matches nothing; otherwise a request without an id would hit the first
        // report that has none.
        auto it = std::find_if(reports.begin(), reports.end(),
                               [&](const Json& r) { return !id_of(r).empty() && id_of(r) == id; });
        return it == reports.end() ? nullptr : &*it;
    }

    // setReport: members replace the stored ones, attachments as a whole; removed ids are dropped.
    void upsert(const Json& body) {
        std::string id = id_of(body, "reportId");
        Json* report = find(id);
        if (!report) {
            // A report seen for the first time is created with a time stamp; a createdAt in the
            // body replaces it in the loop below.
            reports.push_back({{"id", id}, {"createdAt", now_rfc3339()}});
            report = &reports.back();
        }
        // Merges by top-level member: stored title "A" and content "x" with a body of title "B"
        // become title "B" and content "x". The two skipped members are instructions, not report
        // data.
        for (const auto& [key, value] : body.items()) {
            if (key != "reportId" && key != "removedAttachmentIds") {
                (*report)[key] = value;
            }
        }
        // Runs after the merge, so it also filters attachments that came in this same body: a and
        // b with "a" removed leave b.
        if (body.contains("removedAttachmentIds") && report->contains("attachments")) {
            auto removed = json::string_list(body["removedAttachmentIds"]);
            Json kept = Json::array();
            for (const auto& item : (*report)["attachments"]) {
                std::string item_id = id_of(item);
                if (std::find(removed.begin(), removed.end(), item_id) == removed.end()) {
                    kept.push_back(item);
                }
            }
            (*report)["attachments"] = kept;
        }
    }
};

FakeReports::FakeReports(FakeService& service) : store_(std::make_shared<Store>()) {
    // Each handler that needs the store captures this pointer by value, so the store lives on in
    // the service even when the FakeReports object is gone.
    auto store = store_;
    auto body_id = [](const RecordedRequest& request) { return id_of(request.json(), "reportId"); };
    service.on("getReport", [store, body_id](const RecordedRequest& request) {
        std::lock_guard lock(store->mutex);
        Json* report = store->find(body_id(request));
        if (!report) {
            return FakeReply::json({{"message", "report not found"}}, 404);
        }
        return FakeReply::json({{"report", *report}});
    });
    service.on("setReport", [store](const RecordedRequest& request) {
        Json body = request.json();
        // Checked before the store is touched, so upsert only sees an object whose reportId is a
        // text.
        if (!body.is_object() || !body.contains("reportId") || !body["reportId"].is_string()) {
            return FakeReply::json({{"message", "reportId missing"}}, 400);
        }
        std::lock_guard lock(store->mutex);
        store->upsert(body);
        return FakeReply::json({{"ok", true}});
    });
    service.on("getReports", [store](const RecordedRequest&) {
        std::lock_guard lock(store->mutex);
        return FakeReply::json({{"reports", store->reports}});
    });
    service.on("deleteReport", [store, body_id](const RecordedRequest& request) {
        std::lock_guard lock(store->mutex);
        std::string id = body_id(request);
        // Besides giving the 404, this keeps an empty id from reaching the erase, where it would
        // match every report without one.
        if (!store->find(id)) {
            return FakeReply::json({{"message", "report not found"}}, 404);
        }
        std::erase_if(store->reports, [&](const Json& r) { return id_of(r) == id; });
        return FakeReply::json({{"ok", true}});
    });
    // A report matches when its title or its content holds the query as written.
    service.on("searchReports", [store](const RecordedRequest& request) {
        std::string query = id_of(request.json(), "query");
        std::lock_guard lock(store->mutex);
        Json ids = Json::array();
        for (const Json& report : store->reports) {
            // An empty query, which a body that is no object also gives, is found at position 0 of
            // any text, so all reports match.
            if (id_of(report, "title").find(query) != std::string::npos ||
                id_of(report, "content").find(query) != std::string::npos) {
                ids.push_back(id_of(report));
            }
        }
        return FakeReply::json({{"reportIds", ids}});
    });
    // The appointments the service reads out of any picture: scripted by the test.
    service.on("parseAgendaScreenshot", [store](const RecordedRequest&) {
        std::lock_guard lock(store->mutex);
        return FakeReply::json({{"appointments", store->agenda}});
    });
    // The upload address leads back to this same service. A storagePath of "a/b.ogg" gives the
    // path /upload/a/b.ogg; the PUT handler cuts the prefix off and files the upload under
    // "a/b.ogg", so a test looks it up by its storagePath.
    std::string upload_base = service.origin() + "/upload/";
    service.on("getUploadUrl", [upload_base](const RecordedRequest& request) {
        return FakeReply::json({{"uploadUrl", upload_base + id_of(request.json(), "storagePath")}});
    });
    service.on_path("PUT", "/upload/", [store](const RecordedRequest& request) {
        std::lock_guard lock(store->mutex);
        // A second upload to the same path replaces the first.
        store->uploads[request.path.substr(std::string_view("/upload/").size())] =
            FakeUpload{request.header("Content-Type"), request.body};
        return FakeReply::empty(200);
    });
    service.on("setReportAudio", [store, body_id](const RecordedRequest& request) {
        std::lock_guard lock(store->mutex);
        // The report must exist already. Its "audios" list need not: the first push_back turns the
        // missing member into an array.
        Json* report = store->find(body_id(request));
        if (!report) {
            return FakeReply::json({{"message", "report not found"}}, 404);
        }
        (*report)["audios"].push_back(request.json()["audio"]);
        return FakeReply::json({{"ok", true}});
    });
    service.on("linkReportPage", [store, body_id](const RecordedRequest& request) {
        std::lock_guard lock(store->mutex);
        // Does not ask whether the report exists, and keeps repeated addresses in the order they
        // came.
        store->links[body_id(request)].push_back(id_of(request.json(), "url"));
        return FakeReply::json({{"ok", true}});
    });
    service.on("axenita/reportSections", [store, body_id](const RecordedRequest& request) {
        std::lock_guard lock(store->mutex);
        auto it = store->sections.find(body_id(request));
        // What the test set is the whole reply, not just the list; a report without one gets an
        // empty list.
        return FakeReply::json(it == store->sections.end() ? Json{{"sections", Json::array()}} : it->second);
    });
    service.on("extractPatientRecord", [store](const RecordedRequest&) {
        std::lock_guard lock(store->mutex);
        Json reply = Json::object();
        // Null stands for no note, both at the start and after a test sets null, and the member is
        // then left out.
        if (!store->patient_note.is_null()) {
            reply["note"] = store->patient_note;
        }
        return FakeReply::json(reply);
    });
}

void FakeReports::put(Json report) {
    std::lock_guard lock(store_->mutex);
    // Replaces the stored report whole, unlike setReport, which merges. A report without a text id
    // is never found and so is added each time.
    if (Json* existing = store_->find(id_of(report))) {
        *existing = std::move(report);
    } else {
        store_->reports.push_back(std::move(report));
    }
}

std::optional<Json> FakeReports::report(std::string_view id) const {
    std::lock_guard lock(store_->mutex);
    Json* report = store_->find(id);
    // A copy: changing it has no effect on the store until it is handed to put().
    return report ? std::optional<Json>(*report) : std::nullopt;
}

std::vector<Json> FakeReports::reports() const {
    std::lock_guard lock(store_->mutex);
    return store_->reports;
}

std::map<std::string, FakeUpload> FakeReports::uploads() const {
    std::lock_guard lock(store_->mutex);
    return store_->uploads;
}

std::vector<std::string> FakeReports::linked_pages(std::string_view report_id) const {
    std::lock_guard lock(store_->mutex);
    // Uses find, as operator[] would add an empty entry for each report asked about.
    auto it = store_->links.find(std::string(report_id));
    return it == store_->links.end() ? std::vector<std::string>{} : it->second;
}

void FakeReports::set_sections(std::string report_id, Json reply) {
    std::lock_guard lock(store_->mutex);
    store_->sections[std::move(report_id)] = std::move(reply);
}

void FakeReports::set_patient_note(Json note) {
    std::lock_guard lock(store_->mutex);
    store_->patient_note = std::move(note);
}

void read_attachments_on_request(FakeService& service, FakeReports& reports, std::string transcript) {
    // Holds `reports` by reference, unlike the handlers above, so that object must outlive any
    // processAttachment request. No lock is taken here, because report() and put() each lock the
    // mutex themselves.
    service.on("processAttachment", [&reports, transcript](const RecordedRequest& request) {
        Json body = request.json();
        std::optional<Json> report = reports.report(id_of(body, "reportId"));
        if (report && report->contains("attachments") && (*report)["attachments"].is_array()) {
            for (Json& item : (*report)["attachments"]) {
                // Only the attachment with the requested id is marked; the others go back as they
                // were.
                if (item.is_object() && item.value("id", "") == id_of(body, "attachmentId")) {
                    item["status"] = "processed";
                    item["transcript"] = transcript;
                }
            }
            // The loop changed a copy, so the result has to be stored again. The reply is the same
            // when the report or the attachment is unknown.
            reports.put(*report);
        }
        return FakeReply::json({{"ok", true}});
    });
}

void FakeReports::set_agenda(json::Json appointments) {
    std::lock_guard lock(store_->mutex);
    store_->agenda = std::move(appointments);
}

}  // namespace tavorin::test
