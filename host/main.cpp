// tavorin-web-host: the browser's native-messaging host for the Tavorin extension.
#include <cstdlib>

#include "web-bridge/host.h"

int main() {
    // The reader and writer threads may still run: end at once with the main thread's code.
    std::_Exit(tavorin::host::run());
}
