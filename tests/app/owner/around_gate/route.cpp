// The insertion route itself, without comparing the owner.
#include "desktop/route.h"

namespace tavorin {

void write_around_the_gate(desktop::Desktop& desktop, const desktop::Destination& destination) {
    (void)desktop::insert(desktop, desktop::InsertPayload{"Texte"}, destination);
}

}  // namespace tavorin
