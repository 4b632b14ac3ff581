/*
 * Answers two calls of the fake service with what the test supplies: a fixed grant, or a text made
 * from each request.
 */
#include "peers/fake_realtime_token.h"

namespace tavorin::test {

void serve_realtime_token(FakeService& service, RealtimeGrant grant) {
    service.on("getRealtimeToken", [grant = std::move(grant)](const RecordedRequest&) {
        json::Json reply = {{"provider", grant.provider}, {"wsUrl", grant.ws_url}};
        if (!grant.session.is_null()) {
            reply["session"] = grant.session;
        }
        return FakeReply::json(reply);
    });
}

void serve_take_format(FakeService& service, TakeFormatter format) {
    service.on("formatRadiologyTake", [format = std::move(format)](const RecordedRequest& request) {
        json::Json reply = json::Json::object();
        // The reply starts as an object, so without a text the client gets {} and not null.
        if (auto text = format(request.json())) {
            reply["text"] = *text;
        }
        return FakeReply::json(reply);
    });
}

}  // namespace tavorin::test
