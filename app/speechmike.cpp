#include "app/speechmike.h"

namespace tavorin::speechmike {

// Not built yet: the dictation-microphone issue gives it its body.
void start(const shell::AppHandle&) {}

}  // namespace tavorin::speechmike
