// A take written at the caret of the page.
#include "web-bridge/server.h"

namespace tavorin {

void write_around_the_gate(bridge::BridgeServer& server) {
    (void)server.insert_take("Texte");
}

}  // namespace tavorin
