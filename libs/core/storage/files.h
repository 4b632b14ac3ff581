#pragma once
// The agent's folders and the safe ways to read and write its files.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavorin::files {

// $XDG_CONFIG_HOME/TavorinAgent (default ~/.config/TavorinAgent): settings, state, caches, bridge file.
// None when neither XDG_CONFIG_HOME nor HOME gives an absolute folder. Not created here.
std::optional<std::filesystem::path> config_dir();
// $XDG_STATE_HOME/TavorinAgent (default ~/.local/state/TavorinAgent): the Logs folder lives here.
std::optional<std::filesystem::path> state_dir();

// Creates the folder and its missing parents, each made 0700 whatever the umask; folders that existed
// are left as they are (a shared one such as ~/.config/autostart keeps its rights).
std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& dir);
// The same, and the folder itself gets mode 0700 also when it existed with wider rights.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

// The whole file as bytes; none when it cannot be read (missing, no access, a folder).
std::optional<std::string> read(const std::filesystem::path& path);

// Replaces the file atomically: a temporary file in the same folder (the mode exactly, whatever the
// umask), flushed to disk, then renamed over the target, so a reader sees the old or the new bytes,
// never a mix.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  mode_t mode = 0600);
// The same, the file's missing folders made first (ensure_dir).
std::expected<void, std::error_code> write_atomic_making_dirs(const std::filesystem::path& path,
                                                              std::string_view bytes, mode_t mode = 0600);

}  // namespace tavorin::files
