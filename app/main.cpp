#include "core/log.h"

int main() {
    tavorin::log::info("tavorin_agent", "start: tavorin agent");
    return 0;
}
