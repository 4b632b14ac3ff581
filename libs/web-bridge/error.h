#pragma once
// The error of every bridge operation, in the agent and in tavorin-web-host.
#include <string>
#include <string_view>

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

}  // namespace tavorin::bridge
