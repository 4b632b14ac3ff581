/*
 * Registers two handlers that answer exam requests from settings a test can change while the
 * service runs. The handlers and the FakeExams object share one State through a shared_ptr, so the
 * handlers still have their data once the object is gone. Setters and handlers take the same
 * mutex, so a request sees a setting as it was before a change or after it, not halfway.
 */
#include "peers/fake_exams.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tavorin::test {

struct FakeExams::State {
    struct PageAnswer {
        std::optional<json::Json> reports;  // none: the member is left out
        std::chrono::milliseconds delay{0};
    };
    std::mutex mutex;
    json::Json proposal = nullptr;
    std::map<std::string, PageAnswer> pages;
};

FakeExams::FakeExams(FakeService& service) : state_(std::make_shared<State>()) {
    auto state = state_;
    service.on("selectTemplateForExam", [state](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        json::Json reply = {{"confidence", 0.9}};
        if (!state->proposal.is_null()) {
            reply["templateId"] = state->proposal;
        }
        return FakeReply::json(reply);
    });
    service.on("findPageReports", [state](const RecordedRequest& request) {
        json::Json body = request.json();
        std::string url;
        // A malformed body does not fail the request: url keeps its default and is looked up like
        // any other address.
        if (body.is_object() && body.contains("url") && body["url"].is_string()) {
            url = body["url"].get<std::string>();
        }
        std::lock_guard lock(state->mutex);
        auto found = state->pages.find(url);
        if (found == state->pages.end()) {
            return FakeReply::json({{"reports", json::Json::array()}});
        }
        json::Json reply = json::Json::object();
        // No value and an empty list differ: the first replies {} and the second {"reports": []}.
        if (found->second.reports) {
            reply["reports"] = *found->second.reports;
        }
        FakeReply answer = FakeReply::json(reply);
        // The delay is handed over with the reply; sleeping here would hold the lock and block the
        // setters and the other handler.
        answer.delay = found->second.delay;
        return answer;
    });
}

void FakeExams::set_proposal(json::Json template_id) {
    std::lock_guard lock(state_->mutex);
    state_->proposal = std::move(template_id);
}

void FakeExams::set_page_reports(std::string url, json::Json reports, std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    // Setting a page again replaces both its list and its delay.
    state_->pages[std::move(url)] = {std::move(reports), delay};
}

void FakeExams::set_page_without_reports(std::string url) {
    std::lock_guard lock(state_->mutex);
    state_->pages[std::move(url)] = {std::nullopt, std::chrono::milliseconds(0)};
}

json::Json FakeExams::page_report(std::string report_id, bool mine, std::string owner,
                                  json::Json template_key) {
    json::Json report = {{"reportId", std::move(report_id)}, {"mine", mine}, {"owner", std::move(owner)}};
    if (!template_key.is_null()) {
        report["templateKey"] = std::move(template_key);
    }
    return report;
}

}  // namespace tavorin::test
