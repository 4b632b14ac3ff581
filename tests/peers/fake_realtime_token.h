#pragma once
// The fake service's "getRealtimeToken", which hands out the address of a (fake) real-time server, and
// its "formatRadiologyTake", which formats a finished take.
#include <functional>
#include <optional>
#include <string>

#include "core/base/json.h"
#include "peers/fake_service.h"

namespace tavorin::test {

struct RealtimeGrant {
    std::string provider = "gemini";
    std::string ws_url;
    json::Json session;  // left out of the reply when null
};

void serve_realtime_token(FakeService& service, RealtimeGrant grant);

// The reply's "text" is what `format` makes of the request body; none leaves "text" out of the reply.
using TakeFormatter = std::function<std::optional<std::string>(const json::Json& body)>;
void serve_take_format(FakeService& service, TakeFormatter format);

}  // namespace tavorin::test
