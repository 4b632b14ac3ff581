// The control: the writers' key handed on by the gate, as the platform's adapter does, builds, and so
// does a write into the report the gate let through.
#include "core/service/report_ops.h"
#include "desktop/route.h"
#include "web-bridge/server.h"

namespace tavorin {

void write_with_the_gates_key(const WriteKey& key, bridge::BridgeServer& server) {
    (void)server.fill_focused(key, "Texte", std::nullopt);
}

void save_through_the_gate(const api::ReportWrite& to) {
    (void)api::set_report_content(to, "Texte dicté");
}

}  // namespace tavorin
