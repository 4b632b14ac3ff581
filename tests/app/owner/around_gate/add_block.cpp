// A titled block added to the practice system's page.
#include "web-bridge/server.h"

namespace tavorin {

void write_around_the_gate(bridge::BridgeServer& server) {
    (void)server.add_block("Diagnosen");
}

}  // namespace tavorin
