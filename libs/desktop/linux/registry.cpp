#include "desktop/input.h"

namespace tavorin::registry {

// The Linux desktop has no per-application microphone switch; access goes through the sound server.
bool microphone_allowed() {
    return true;
}

}  // namespace tavorin::registry
