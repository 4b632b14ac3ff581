#pragma once
// The settings file config.json: its defaults, its strict reading, and the two addresses derived from it.
// Settings are never cached: every operation that needs one calls config::load at its start. Code that
// only asks whether a session is stored (the UI thread) calls config::load_sealed, which never waits on
// the token's key.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/base/json.h"

namespace tavorin::config {

inline constexpr std::string_view log_target = "tavorin_agent_core::config";

// Fields in the order of the file's keys (also the order of the array form).
struct AgentConfig {
    std::string transcriber = "mock";
    double mock_delay_seconds = 3.0;
    std::string mock_variant = "short";
    std::optional<std::string> api_url;
    std::optional<std::string>
        api_token;  // plain token (sealed after load_sealed); the file holds it protected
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
    [[nodiscard]] static std::expected<AgentConfig, std::string> deserialize(const json::Json& value);

    bool operator==(const AgentConfig&) const = default;
};

// $XDG_CONFIG_HOME/TavorinAgent/config.json; none when no configuration folder can be found.
[[nodiscard]] std::optional<std::filesystem::path> path();

// Never fail: a missing, unreadable or invalid file gives the defaults (all but a missing one with a
// warning), and so does one that another user could have written.
// The token is unsealed, which may wait on the Secret Service the first time; a token in the sealed form
// that cannot be opened is left out (with a warning), never handed on as a bearer.
AgentConfig load();
AgentConfig load_from(const std::filesystem::path& file);
// As load, with the token left as stored: neither the Secret Service nor the key file is asked.
AgentConfig load_sealed();

// transcriber exactly "tavorin" and a token present and not empty.
[[nodiscard]] bool has_sign_in(const AgentConfig& settings);
// The account as the work's owners name it (the service address and the account); none when signed out.
[[nodiscard]] std::optional<std::string> account_of(const AgentConfig& settings);

std::string api_base_url(const AgentConfig& config);
std::string web_app_url(const AgentConfig& config);

// The file as a JSON object; an empty object when it is missing, unreadable, invalid or not an object.
json::Json read_json_object(const std::filesystem::path& file);
// Two-space indented, keys in byte order, no final line feed; replaced atomically with mode 0600 in a
// private folder created when missing.
[[nodiscard]] std::expected<void, std::error_code> write_json_pretty(const std::filesystem::path& file,
                                                                     const json::Json& value);

// Stores the session (the token protected, never plain); every other key of the file is kept. A file
// that is not a JSON object is first kept beside it as config.json.invalid. A file that exists but
// cannot be read (or is writable by others) is left untouched and the error returned.
[[nodiscard]] std::expected<void, std::error_code> save_sign_in(const std::filesystem::path& file,
                                                                const AgentConfig& settings,
                                                                std::string_view token,
                                                                std::string_view account);
// Removes the token and the account; the rest stays. When the file cannot be rewritten, the session is
// forgotten all the same for this process: every later load leaves the token and the account out,
// until a sign-in or a sign-out is stored.
[[nodiscard]] std::expected<void, std::error_code> clear_sign_in(const std::filesystem::path& file);

}  // namespace tavorin::config
