// Ctrl+V sent by hand, after putting a text on the clipboard.
#include "desktop/backend.h"

namespace tavorin {

void write_around_the_gate(desktop::Backend& backend) {
    backend.send_chord(desktop::Chord::CtrlV, std::chrono::milliseconds(10));
}

}  // namespace tavorin
