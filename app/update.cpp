#include "app/update.h"

namespace tavorin::update {

// Not built yet: the updates issue gives it its body.
void start(const shell::AppHandle&) {}

}  // namespace tavorin::update
