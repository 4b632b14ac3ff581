// The page form's fields.
#include "web-bridge/server.h"

namespace tavorin {

void write_around_the_gate(bridge::BridgeServer& server) {
    (void)server.fill_page_fields({});
}

}  // namespace tavorin
