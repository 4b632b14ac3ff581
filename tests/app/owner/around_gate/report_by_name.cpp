// The same write sent as a raw service call.
#include "core/service/api.h"

namespace tavorin {

void save_around_the_gate(const api::ApiClient& client) {
    (void)api::call(client, "setReport", {{"content", "Texte dicté"}, {"reportId", "r-1"}}, 30);
}

}  // namespace tavorin
