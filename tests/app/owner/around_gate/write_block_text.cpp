// A titled field of the practice system.
#include "web-bridge/server.h"

namespace tavorin {

void write_around_the_gate(bridge::BridgeServer& server) {
    (void)server.write_block_text("Diagnosen", "Texte", bridge::FillMode::Replace);
}

}  // namespace tavorin
