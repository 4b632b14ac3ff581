// A report's text written around the gate, into whatever consultation is open by the time it is sent.
#include "core/service/report_ops.h"

namespace tavorin {

void save_around_the_gate(const api::ApiClient& client, const std::string& open_now) {
    (void)api::set_report_content(api::ReportWrite{client, open_now}, "Texte dicté");
}

}  // namespace tavorin
