#pragma once
// Protection of the bearer token in config.json: a secretbox under a per-user key. The key lives in the
// Secret Service when one answers in time, else in a 0600 key file beside the settings.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavorin::protect {

struct Options {
    // Asked only when a session bus is announced, so a headless start never waits on D-Bus.
    bool use_secret_service = false;
    // A locked keyring may prompt; the agent must not hang on it.
    std::chrono::milliseconds secret_service_timeout{2000};
    std::optional<std::filesystem::path> key_file;

    // Secret Service when DBUS_SESSION_BUS_ADDRESS is set; key file config_dir()/token.key.
    static Options defaults();
};

// Standard Base64 of nonce and secretbox; none when no key can be obtained or created.
std::optional<std::string> protect(std::string_view plain, const Options& options = Options::defaults());

// The plain token, when the text is a protected form under one of the user's keys.
std::optional<std::string> unprotect(std::string_view stored, const Options& options = Options::defaults());

// unprotect, else the stored text itself, so a token written into the file by hand still works.
std::string unprotect_or_keep(std::string_view stored, const Options& options = Options::defaults());

}  // namespace tavorin::protect
