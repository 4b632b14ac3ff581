#include "app/widget.h"

namespace tavorin::widget {

// Not built yet: the agent-menu issue gives it its body.
void watch_pointer(shell::AppHandle) {}

}  // namespace tavorin::widget
