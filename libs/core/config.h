#pragma once
// The settings file config.json: its defaults, its strict reading, and the two addresses derived from it.
// Settings are never cached: every operation that needs one calls config::load at its start.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/json.h"

namespace tavorin::config {

inline constexpr std::string_view log_target = "tavorin_agent_core::config";

// Fields in the order of the file's keys (also the order of the array form).
struct AgentConfig {
    std::string transcriber = "mock";
    double mock_delay_seconds = 3.0;
    std::string mock_variant = "short";
    std::optional<std::string> api_url;
    std::optional<std::string> api_token;  // plain token; the file holds it protected
    std::optional<std::string> api_base_url;
    std::optional<std::string> web_app_url;
    std::optional<std::string> environment;
    std::optional<std::string> account;
    bool keep_audio = true;
    std::string text_field = "text";
    bool spoken_punctuation = true;
    std::unordered_map<std::string, std::string> axenita_titles;

    static AgentConfig defaults() { return {}; }

    // Reads the object (or array) form. The error text names only the key and "invalid type", never a
    // value, since the value may be the token. The token is left as stored.
    static std::expected<AgentConfig, std::string> deserialize(const json::Json& value);

    bool operator==(const AgentConfig&) const = default;
};

// $XDG_CONFIG_HOME/TavorinAgent/config.json; none when no configuration folder can be found.
std::optional<std::filesystem::path> path();

// Never fail: a missing, unreadable or invalid file gives the defaults (an invalid one with a warning).
AgentConfig load();
AgentConfig load_from(const std::filesystem::path& file);

std::string api_base_url(const AgentConfig& config);
std::string web_app_url(const AgentConfig& config);

}  // namespace tavorin::config
