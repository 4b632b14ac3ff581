/*
 * Gives each BridgeError its sentence: a fixed one for a connection failure, the carried text for
 * Rejected and Protocol.
 */
#include "web-bridge/error.h"

namespace tavorin::bridge {

std::string BridgeError::display() const {
    switch (kind) {
        case Kind::NotConnected:
            return "the browser extension is not connected";
        case Kind::Disconnected:
            return "the browser extension disconnected";
        case Kind::Timeout:
            return "the browser extension did not answer in time";
        case Kind::Rejected:
        case Kind::Protocol:
            return text;
    }
    // Reached only by a value outside Kind.
    return text;
}

}  // namespace tavorin::bridge
