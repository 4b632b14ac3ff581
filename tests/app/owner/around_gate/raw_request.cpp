// The same write as a raw request.
#include "web-bridge/server.h"

namespace tavorin {

void write_around_the_gate(bridge::BridgeServer& server) {
    (void)server.request({{"op", "fillFocused"}, {"text", "Texte"}, {"mode", "insert"}, {"html", ""}},
                         std::chrono::milliseconds(5000));
}

}  // namespace tavorin
