// A page link sent around the gate: it would name another patient's page for this report.
#include "core/service/report_ops.h"

namespace tavorin {

void link_around_the_gate(const api::ApiClient& client) {
    (void)api::link_report_page(api::ReportWrite{client, "r-1"}, "https://practice.example/patient/8");
}

}  // namespace tavorin
