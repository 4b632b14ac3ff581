#pragma once
// Protection of the bearer token in config.json: a secretbox under a per-user key. The key lives in the
// Secret Service when one answers in time, else in a 0600 key file beside the settings. A key once
// obtained is kept for the life of the process, by source, so that only the first unsealing can wait.
#include <chrono>
#include <cstddef>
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
[[nodiscard]] std::optional<std::string> protect(std::string_view plain,
                                                 const Options& options = Options::defaults());

// The plain token, when the text is a protected form under one of the user's keys.
[[nodiscard]] std::optional<std::string> unprotect(std::string_view stored,
                                                   const Options& options = Options::defaults());

// What a stored token stands for: the plain token when it opens under one of the user's keys; the text
// itself when it cannot be a protected form (not standard Base64, or too short for nonce and MAC), so a
// token written into the file by hand still works; none when it has the protected form but no key could
// be obtained or none opened it, since sending it on as a bearer would only hand out the sealed text.
[[nodiscard]] std::optional<std::string> unprotect_or_plain(std::string_view stored,
                                                            const Options& options = Options::defaults());

// unprotect_or_plain, an empty text where that gives none.
std::string unprotect_or_keep(std::string_view stored, const Options& options = Options::defaults());

namespace testing {
// Drops every cached key, so the next call asks its source again.
void forget_cached_keys();
// How often a key source (the Secret Service or a key file) has been asked for the key, in this process.
std::size_t key_lookups();
}  // namespace testing

}  // namespace tavorin::protect
