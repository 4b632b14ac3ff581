#pragma once
// The fake service's "getRealtimeToken": hands out the address of a (fake) real-time server.
#include <string>

#include "core/json.h"
#include "peers/fake_service.h"

namespace tavorin::test {

struct RealtimeGrant {
    std::string provider = "gemini";
    std::string ws_url;
    json::Json session;  // left out of the reply when null
};

void serve_realtime_token(FakeService& service, RealtimeGrant grant);

}  // namespace tavorin::test
