#pragma once
// The agent's folders and the safe ways to read and write its files.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavorin::files {

// $XDG_CONFIG_HOME/TavorinAgent (default ~/.config/TavorinAgent): settings, state, caches, bridge file.
// None when neither XDG_CONFIG_HOME nor HOME gives an absolute folder. Not created here.
[[nodiscard]] std::optional<std::filesystem::path> config_dir();
// $XDG_STATE_HOME/TavorinAgent (default ~/.local/state/TavorinAgent): the Logs folder lives here.
[[nodiscard]] std::optional<std::filesystem::path> state_dir();

// Creates the folder and its missing parents, each made 0700 whatever the umask; folders that existed
// are left as they are (a shared one such as ~/.config/autostart keeps its rights).
[[nodiscard]] std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& dir);
// The same, and the folder itself gets mode 0700 also when it existed with wider rights.
[[nodiscard]] std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

// Why a file was refused without being read; other failures are the system's own error codes.
enum class Refusal {
    not_a_file = 1,  // a folder, a FIFO, a socket, a device
    open_to_others,  // writable by its group or by all, or owned by another user
};
const std::error_category& refusal_category();
inline std::error_code make_error_code(Refusal refusal) {
    return {static_cast<int>(refusal), refusal_category()};
}

// The whole file as bytes. What is not a regular file is refused before anything could block on it
// (a FIFO, a device), so a read never hangs.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// As read_file, for a file whose content is trusted (settings, the token's key): refused, as ssh
// refuses its keys, when another user could have written it.
[[nodiscard]] std::expected<std::string, std::error_code> read_private(const std::filesystem::path& path);
// The file does not exist: the one read error that stands for "nothing stored yet".
[[nodiscard]] bool is_missing(const std::error_code& error);
// The last `max_bytes` bytes of the file (all of it when it is smaller), refused as read_file refuses;
// only those bytes are read, however large the file.
[[nodiscard]] std::expected<std::string, std::error_code> read_tail(const std::filesystem::path& path,
                                                                    std::size_t max_bytes);
// read_file's bytes; none when it cannot be read (missing, no access, not a regular file).
[[nodiscard]] std::optional<std::string> read(const std::filesystem::path& path);

// Replaces the file atomically: a temporary file in the same folder (the mode exactly, whatever the
// umask), flushed to disk, then renamed over the target and the folder flushed, so a reader sees the old
// or the new bytes, never a mix, and the new ones survive a power cut once this returns.
[[nodiscard]] std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path,
                                                                std::string_view bytes, mode_t mode = 0600);
// The same, the file's missing folders made first (ensure_dir).
[[nodiscard]] std::expected<void, std::error_code> write_atomic_making_dirs(const std::filesystem::path& path,
                                                                            std::string_view bytes,
                                                                            mode_t mode = 0600);

// Removes the temporaries write_atomic leaves in `dir` when the program ends between the write and
// the rename (the user's own regular files named as it names them). Only while nothing writes there:
// at start, by the one instance. The paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir);

}  // namespace tavorin::files

template <>
struct std::is_error_code_enum<tavorin::files::Refusal> : std::true_type {};
