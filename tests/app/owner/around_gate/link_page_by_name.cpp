// The same link sent as a raw service call.
#include "core/service/api.h"

namespace tavorin {

void link_around_the_gate(const api::ApiClient& client) {
    (void)api::call(client, "linkReportPage", {{"reportId", "r-1"}, {"url", "https://practice.example/"}},
                    30);
}

}  // namespace tavorin
