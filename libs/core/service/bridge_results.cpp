/*
 * Turns a bridge failure into a sentence and a caret into its JSON object.
 */
#include "core/service/bridge_results.h"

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
    // Reached only by a value outside the enumerators; with no default case, the compiler can warn
    // when a new Kind is not handled.
    return text;
}

json::Json BrowserCaret::serialize() const {
    return json::Json{{"after", after}, {"before", before}, {"selected", selected}};
}

}  // namespace tavorin::bridge
