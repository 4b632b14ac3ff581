// A live take through the route, without comparing the owner.
#include "desktop/route.h"

namespace tavorin {

void write_around_the_gate(desktop::Desktop& desktop, const desktop::Destination& destination) {
    (void)desktop::insert_live_take(desktop, "Texte", {}, 2000, 600, destination);
}

}  // namespace tavorin
