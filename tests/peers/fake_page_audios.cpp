/*
 * Serves two things from one shared Store: the reports listed for a page address, and audio
 * segments fetched by name over GET. The test fills the Store through the object's methods and the
 * handlers read it under the same mutex; shared ownership keeps it alive for them after the object
 * is gone. add_segment returns the segment's address, which a test can then place in the reports
 * it sets.
 */
#include "peers/fake_page_audios.h"

#include <map>
#include <mutex>
#include <utility>

namespace tavorin::test {

using json::Json;

namespace {
constexpr std::string_view kSegments = "/segments/";
}

struct FakePageAudios::Store {
    std::mutex mutex;
    std::map<std::string, Json> reports;        // by page address
    std::map<std::string, FakeReply> segments;  // by name
};

FakePageAudios::FakePageAudios(FakeService& service)
    : store_(std::make_shared<Store>()), origin_(service.origin()) {
    auto store = store_;
    service.on("findPageAudios", [store](const RecordedRequest& request) {
        Json body = request.json();
        std::string url = body.is_object() && body.contains("url") && body["url"].is_string()
                              ? body["url"].get<std::string>()
                              : std::string();
        std::lock_guard lock(store->mutex);
        auto found = store->reports.find(url);
        return FakeReply::json({{"reports", found == store->reports.end() ? Json::array() : found->second}});
    });
    service.on_path("GET", std::string(kSegments), [store](const RecordedRequest& request) {
        std::lock_guard lock(store->mutex);
        // The name is whatever follows the prefix: "/segments/a.wav" is looked up as "a.wav".
        auto found = store->segments.find(request.path.substr(kSegments.size()));
        return found == store->segments.end() ? FakeReply::empty(404) : found->second;
    });
}

void FakePageAudios::set_reports(std::string page_url, Json reports) {
    std::lock_guard lock(store_->mutex);
    store_->reports[std::move(page_url)] = std::move(reports);
}

std::string FakePageAudios::add_segment(std::string_view name, std::string bytes, int status) {
    {
        std::lock_guard lock(store_->mutex);
        // Adding a name again replaces its bytes and status, so a test can turn a failing segment
        // into a good one.
        store_->segments[std::string(name)] = FakeReply::text(std::move(bytes), status, "audio/wav");
    }
    return segment_url(name);
}

std::string FakePageAudios::segment_url(std::string_view name) const {
    return origin_ + std::string(kSegments) + std::string(name);
}

}  // namespace tavorin::test
