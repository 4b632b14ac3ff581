// The control: the writers' key handed on by the gate, as the platform's adapter does, builds.
#include "desktop/route.h"
#include "web-bridge/server.h"

namespace tavorin {

void write_with_the_gates_key(const WriteKey& key, bridge::BridgeServer& server) {
    (void)server.fill_focused(key, "Texte", std::nullopt);
}

}  // namespace tavorin
