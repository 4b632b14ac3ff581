// The clipboard and Ctrl+V, around the gate: into whatever window is in front.
#include "desktop/paste.h"

namespace tavorin {

void write_around_the_gate(desktop::Backend& backend, desktop::Clock& clock) {
    (void)paste::paste(backend, clock, "Texte", std::nullopt, {}, {}, std::nullopt);
}

}  // namespace tavorin
