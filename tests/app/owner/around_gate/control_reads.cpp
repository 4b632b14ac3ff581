// The control: the reads and the other service calls build as they are.
#include "core/service/api.h"

namespace tavorin {

void read_beside_the_gate(const api::ApiClient& client) {
    (void)api::call(client, "getReport", {{"reportId", "r-1"}}, 30);
}

}  // namespace tavorin
