// The extension's write into the focused field of the page.
#include "web-bridge/server.h"

namespace tavorin {

void write_around_the_gate(bridge::BridgeServer& server) {
    (void)server.fill_focused("Texte", std::nullopt);
}

}  // namespace tavorin
