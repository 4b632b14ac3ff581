// A key made outside the gate.
#include "core/base/write_key.h"
#include "core/service/report_ops.h"

namespace tavorin {

void link_around_the_gate(const api::ApiClient& client) {
    WriteKey key;
    (void)api::link_report_page(api::ReportWrite{key, client, "r-1"}, "https://practice.example/patient/8");
}

}  // namespace tavorin
