#pragma once
// What a browser-extension operation answers, shared by the bridge server and the insertion route, so
// the route speaks the bridge's own results instead of a copy of them.
#include <cstdint>
#include <string>

#include "core/base/json.h"

namespace tavorin::bridge {

struct BridgeError {
    enum class Kind { NotConnected, Disconnected, Timeout, Rejected, Protocol };
    Kind kind = Kind::NotConnected;
    std::string text;  // only Rejected and Protocol carry one

    static BridgeError not_connected() { return {Kind::NotConnected, {}}; }
    static BridgeError disconnected() { return {Kind::Disconnected, {}}; }
    static BridgeError timeout() { return {Kind::Timeout, {}}; }
    static BridgeError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
    static BridgeError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }

    // The fixed English sentence, or the carried text.
    std::string display() const;
    bool operator==(const BridgeError&) const = default;
};

struct BrowserCaret {
    std::string before;
    std::string selected;
    std::string after;
    bool operator==(const BrowserCaret&) const = default;

    // {"after", "before", "selected"}, always all three.
    json::Json serialize() const;
};

struct TakeInsert {
    enum class Kind { Inserted, Moved, Failed };
    Kind kind = Kind::Failed;
    std::string reason;  // Failed only
    bool operator==(const TakeInsert&) const = default;
};

struct FocusFill {
    enum class Kind { Filled, NoField };
    Kind kind = Kind::NoField;
    bool verified = false;
    std::int64_t length_delta = 0;
    bool operator==(const FocusFill&) const = default;
};

}  // namespace tavorin::bridge
