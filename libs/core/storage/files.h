#pragma once
// The agent's folders and the safe ways to read and write its files.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tavorin::files {

// $XDG_CONFIG_HOME/TavorinAgent (default ~/.config/TavorinAgent): settings, state, caches, bridge file.
// None when neither XDG_CONFIG_HOME nor HOME gives an absolute folder. Not created here.
[[nodiscard]] std::optional<std::filesystem::path> config_dir();
// $XDG_STATE_HOME/TavorinAgent (default ~/.local/state/TavorinAgent): the Logs folder lives here.
[[nodiscard]] std::optional<std::filesystem::path> state_dir();
// state_dir()/Logs: agent.log and insertions.jsonl.
[[nodiscard]] std::optional<std::filesystem::path> logs_dir();
// state_dir()/Unfinished: the doctor's unfinished work (core/storage/ledger.h).
[[nodiscard]] std::optional<std::filesystem::path> unfinished_dir();
// Each of the four gives none once make_own_folders refused its folder (or the folder it is in).

// Creates the folder and its missing parents, each made 0700 whatever the umask; folders that existed
// are left as they are (a shared one such as ~/.config/autostart keeps its rights).
[[nodiscard]] std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& dir);
// Why a file or a folder was refused without being read; other failures are the system's own codes.
enum class Refusal {
    not_a_file = 1,  // a folder, a FIFO, a socket, a device
    open_to_others,  // writable by its group or by all, or owned by another user
    symbolic_link,   // a link, which could lead anywhere, into another user's files or out of the folder
    too_large,       // larger than what may be read of it
    other_owner,     // a folder of the agent's that belongs to another user
};
const std::error_category& refusal_category();
inline std::error_code make_error_code(Refusal refusal) {
    return {static_cast<int>(refusal), refusal_category()};
}

// A file descriptor, closed with its owner.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept;
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // The descriptor, no longer closed here.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// The one check of what the agent trusts in its own folders, on what lstat or fstat said of it: none when
// it is a regular file, the user's own (or root's, as ssh trusts root's files) and writable by no one
// else; else why not.
[[nodiscard]] std::error_code refusal_of(const struct stat& info);

// The same as ensure_dir, and the folder itself must be the user's own, reached without a link at its
// end: a link or another user's folder is refused, one of wider rights made 0700 (what it held stays).
[[nodiscard]] std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);
// The existing folder, checked and tightened as ensure_private_dir does, opened for reading its
// entries; nothing is made. A missing folder is the system's error (is_missing).
[[nodiscard]] std::expected<Fd, std::error_code> open_private_dir(const std::filesystem::path& dir);

// A folder of the agent's that make_own_folders could not make its own: the doctor is told, the
// folder is not used.
struct RefusedFolder {
    enum class Holds { settings, state, logs, unfinished };
    Holds holds = Holds::settings;
    std::filesystem::path dir;
    std::error_code why;
};
// At the start, before anything is read or written there: the config folder, the state folder, its
// Logs and its Unfinished folders made, or tightened when they exist, the user's own and 0700. One
// that is a link or another user's (or in one such) is refused: from then on, in this process, the
// functions above give none for it. Blocking; what it refused.
[[nodiscard]] std::vector<RefusedFolder> make_own_folders();
// What make_own_folders refused in this process so far.
[[nodiscard]] std::vector<RefusedFolder> refused_folders();

// How the open meets a lease another program holds on the file: refused at once (settings, read on any
// thread), or waited for as any open waits (the ledger's items, read on tasks).
enum class Lease { refuse, wait };

class PrivateFile;
[[nodiscard]] std::expected<PrivateFile, std::error_code> open_private(const std::filesystem::path& path,
                                                                       Lease lease = Lease::refuse);

// A file of the agent's own folders open for reading, once found trustworthy: reached without
// following a link, and passing refusal_of. Found first without opening it for its bytes (O_PATH), so
// that a FIFO or a device put in its place is never opened and no read can wait on it.
class PrivateFile {
  public:
    const struct stat& info() const { return info_; }
    std::uint64_t size() const { return static_cast<std::uint64_t>(info_.st_size); }
    int fd() const { return fd_.get(); }
    // Up to `count` bytes from `at`: fewer at the file's end. Never more than asked for, whatever the
    // file holds.
    [[nodiscard]] std::expected<std::string, std::error_code> read_at(std::uint64_t at,
                                                                      std::size_t count) const;

  private:
    friend std::expected<PrivateFile, std::error_code> open_private(const std::filesystem::path&, Lease);
    PrivateFile(Fd fd, const struct stat& info) : fd_(std::move(fd)), info_(info) {}
    Fd fd_;
    struct stat info_ {};
};

// A file of the agent's own folders opened for writing with `flags` (O_WRONLY or O_RDWR, O_APPEND,
// O_TRUNC), made 0600 when missing: never through a link, never a FIFO or a device (non-blocking), never
// another user's file (refusal_of), which is neither written nor cut.
[[nodiscard]] std::expected<Fd, std::error_code> open_private_for_writing(const std::filesystem::path& path,
                                                                          int flags);

// The whole file as bytes. What is not a regular file is refused before anything could block on it
// (a FIFO, a device), so a read never hangs.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// As read_file, for a file of the agent's own folders whose content is trusted (settings, the token's
// key, a cache): opened as open_private opens it, refused as ssh refuses its keys when another user could
// have written it or when it is a link; one larger than `max_bytes` is refused without being read.
[[nodiscard]] std::expected<std::string, std::error_code> read_private(
    const std::filesystem::path& path, std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max());
// The file does not exist: the one read error that stands for "nothing stored yet".
[[nodiscard]] bool is_missing(const std::error_code& error);
// The last `max_bytes` bytes of a file of the agent's own (its logs), all of it when it is smaller,
// refused as read_private refuses; only those bytes are read, however large the file.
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
