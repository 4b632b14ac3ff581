// The updater's network, file and process side: the manifest and installer transfers with their
// limits, the install into the programs' folder, and the restart once this process has gone.
#include "shell/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/base/best_effort.h"
#include "core/base/log.h"
#include "shell/internal.h"

extern char** environ;

namespace tavorin::shell {
namespace {

constexpr std::string_view kTarget = "tavorin_shell::updater";

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

struct Body {
    std::string bytes;
    std::size_t max = 0;
    bool too_large = false;
};

// libcurl may deliver a body in many pieces; each is kept whole or not at all. With max 100 and 90
// bytes held, a piece of 10 fits exactly, while one of 11 sets too_large and stops the transfer.
// This also catches a body whose length the server did not announce.
std::size_t append_capped(char* data, std::size_t size, std::size_t count, void* out) {
    auto* body = static_cast<Body*>(out);
    std::size_t length = size * count;
    if (body->bytes.size() + length > body->max) {
        body->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    body->bytes.append(data, length);
    return length;
}

// An HTTP error status still counts as a completed fetch, so callers must check status before they
// use the body.
struct Fetched {
    long status = 0;
    std::string body;
};

// One GET over https only, redirects included, within the connect, total and low-speed limits and
// the size cap.
std::expected<Fetched, UpdaterError> fetch(const std::string& url, std::chrono::milliseconds total,
                                           std::size_t max, const UpdaterOptions& options) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        return std::unexpected(UpdaterError{"no HTTP client"});
    }
    CURL* c = curl.get();
    Body body{.max = max};
    std::array<char, CURL_ERROR_SIZE> error_text{};
    const UpdaterLimits& limits = options.limits;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    }
    // Without this, libcurl may use SIGALRM for name lookup timeouts, which is unsuitable in a
    // process with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "TavorinAgent updater");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    // Zero would switch the low-speed check off, so a limit of 0 is raised to 1 second.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     std::max<long>(1, static_cast<long>(limits.low_speed_time.count())));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_capped);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text.data());
    CURLcode code = curl_easy_perform(c);
    // The cap is tested first because a refusal by append_capped surfaces as a plain write error;
    // CURLE_FILESIZE_EXCEEDED covers an announced length that is already over max.
    if (body.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(UpdaterError{fmt::format("{}: larger than {} bytes", url, max)});
    }
    if (code != CURLE_OK) {
        std::string text = error_text[0] ? std::string(error_text.data()) : curl_easy_strerror(code);
        return std::unexpected(UpdaterError{fmt::format("{}: {}", url, text)});
    }
    Fetched fetched;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &fetched.status);
    fetched.body = std::move(body.bytes);
    return fetched;
}

std::string errno_text(std::string_view what, int error) {
    return fmt::format("{}: {}", what, std::strerror(error));
}

// A file descriptor closed on every path.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor does not close it
    // a second time.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The private folder beside the programs, removed with whatever is left in it.
class Staging {
  public:
    // Made right after the folder exists, so each later return from install clears it. After a
    // success only the second names of the old programs are left to remove; the new files have
    // been moved out.
    explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
    ~Staging() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The file must not exist yet (O_EXCL). write may take fewer bytes than asked: if a first call
// takes 60 of 100, the next starts at offset 60 with 40 to go. An interrupted call is repeated.
std::expected<void, UpdaterError> write_program(const std::filesystem::path& path, std::string_view data) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    if (fd.get() < 0) {
        return std::unexpected(UpdaterError{errno_text(path.string(), errno)});
    }
    std::size_t written = 0;
    while (written < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(UpdaterError{errno_text(path.string(), errno)});
        }
        written += static_cast<std::size_t>(n);
    }
    // fchmod ignores the umask, which the mode given to open does not, so the result is exactly
    // 0755. The sync comes before the rename in install; otherwise a power cut could leave the
    // program's name on incomplete data.
    if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) {
        return std::unexpected(UpdaterError{errno_text(path.string(), errno)});
    }
    // Closed by hand because close can report a late write error, which the destructor would lose.
    if (::close(fd.release()) != 0) {
        return std::unexpected(UpdaterError{errno_text(path.string(), errno)});
    }
    return {};
}

void sync_dir(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) {
        best_effort(
            ::fsync(fd.get()));  // the files are synced; the folder only makes the swap durable sooner
    }
}

}  // namespace

// The link leads to the running binary whatever the working directory. Linux adds " (deleted)" to
// it once the file has been replaced, but parent_path drops that along with the file name, so the
// folder stays right after an install.
std::expected<Installation, UpdaterError> Installation::running() {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected(UpdaterError{fmt::format("running program not found: {}", error.message())});
    }
    return Installation{.dir = exe.parent_path(),
                        .programs = {"tavorin-agent", "tavorin-web-host"},
                        .main_program = "tavorin-agent"};
}

// The settings are checked here, so a bad key, address or version fails before any transfer. An
// installation given in the options takes the place of the one found from the running program.
std::expected<Updater, UpdaterError> Updater::create(const UpdaterConfig& config, std::string running_version,
                                                     UpdaterOptions options) {
    auto key = read_public_key_setting(config.pubkey);
    if (!key) {
        return std::unexpected(UpdaterError{key.error()});
    }
    if (!config.endpoint.starts_with("https://")) {
        return std::unexpected(UpdaterError{"the manifest address is not an https address"});
    }
    if (!Version::parse(running_version)) {
        return std::unexpected(
            UpdaterError{fmt::format("running version {} is not a semantic version", running_version)});
    }
    Updater updater;
    updater.endpoint_ = config.endpoint;
    updater.key_ = *key;
    updater.running_version_ = std::move(running_version);
    if (options.installation) {
        updater.installation_ = *options.installation;
    } else {
        auto running = Installation::running();
        if (!running) {
            return std::unexpected(running.error());
        }
        updater.installation_ = std::move(*running);
    }
    updater.options_ = std::move(options);
    return updater;
}

// Gives an update, nothing, or an error. Status 204 means no update and is handled first, since it
// carries no manifest to read; other 2xx bodies are read against the running version.
std::expected<std::optional<UpdateInfo>, UpdaterError> Updater::check() const {
    auto fetched = fetch(endpoint_, options_.limits.manifest_total, options_.limits.manifest_max, options_);
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    if (fetched->status == 204) {
        return std::nullopt;
    }
    if (fetched->status < 200 || fetched->status > 299) {
        return std::unexpected(UpdaterError{fmt::format("manifest: HTTP {}", fetched->status)});
    }
    auto offer = read_manifest(fetched->body, running_version_);
    if (!offer) {
        return std::unexpected(UpdaterError{offer.error()});
    }
    return *offer;
}

// Holds the whole installer in memory, up to installer_max, and returns the bytes only when
// verify_installer accepts them.
std::expected<std::string, UpdaterError> Updater::download(const UpdateInfo& update) const {
    auto fetched = fetch(update.url, options_.limits.download_total, options_.limits.installer_max, options_);
    if (!fetched) {
        return std::unexpected(fetched.error());
    }
    if (fetched->status < 200 || fetched->status > 299) {
        return std::unexpected(UpdaterError{fmt::format("installer: HTTP {}", fetched->status)});
    }
    if (auto verified = verify_installer(key_, update, fetched->body); !verified) {
        return std::unexpected(UpdaterError{verified.error()});
    }
    return std::move(fetched->body);
}

// Works in stages: verify, unpack, write all files to the staging folder, keep the old programs,
// then swap by rename. Until the first rename the programs in place are unchanged, so an error
// before it needs no undoing.
std::expected<void, UpdaterError> Updater::install(const UpdateInfo& update,
                                                   std::string_view installer) const {
    // The bytes unpacked are the bytes verified here, never a file read back from disk.
    if (auto verified = verify_installer(key_, update, installer); !verified) {
        return std::unexpected(UpdaterError{verified.error()});
    }
    const Installation& where = installation_;
    auto files = read_archive(installer, where.programs);
    if (!files) {
        return std::unexpected(UpdaterError{files.error()});
    }
    if (std::none_of(files->begin(), files->end(),
                     [&](const ArchiveFile& f) { return f.name == where.main_program; })) {
        return std::unexpected(UpdaterError{fmt::format("archive: {} is missing", where.main_program)});
    }
    // Beside the programs, so that each rename stays on one file system; mkdtemp makes it 0700.
    std::string pattern = (where.dir / ".tavorin-update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        return std::unexpected(UpdaterError{errno_text(where.dir.string(), errno)});
    }
    Staging staging{std::filesystem::path(pattern)};
    for (const ArchiveFile& file : *files) {
        if (auto written = write_program(staging.path() / file.name, file.data); !written) {
            return written;
        }
    }
    // Each program in place is kept as a hard link first, so a failed swap can put it back.
    struct Swap {
        std::string name;
        bool had_previous = false;
    };
    std::vector<Swap> swaps;
    for (const ArchiveFile& file : *files) {
        std::filesystem::path target = where.dir / file.name;
        std::filesystem::path kept = staging.path() / (file.name + ".previous");
        // A hard link gives the old file a second name without copying it, so it survives when
        // rename replaces the first. ENOENT only means there is no old program; any other failure
        // stops here, since the swap could not be undone.
        bool had = ::link(target.c_str(), kept.c_str()) == 0;
        if (!had && errno != ENOENT) {
            return std::unexpected(UpdaterError{errno_text(target.string(), errno)});
        }
        swaps.push_back({file.name, had});
    }
    // The main program last: a failure before it leaves the old one in place to run again.
    std::stable_partition(swaps.begin(), swaps.end(),
                          [&](const Swap& s) { return s.name != where.main_program; });
    // rename replaces a name in one step, so a program started meanwhile finds either the old file
    // or the new one, and a running program keeps the file it was started from.
    for (std::size_t i = 0; i < swaps.size(); ++i) {
        std::filesystem::path target = where.dir / swaps[i].name;
        if (::rename((staging.path() / swaps[i].name).c_str(), target.c_str()) == 0) {
            continue;
        }
        // Saved before the undo calls can overwrite errno. If the second of two swaps fails, i is
        // 1 and only swap 0 is reversed; the failed target still has its old file.
        int error = errno;
        // The swaps made are undone as far as they can be; the error said is the one that stopped it.
        for (std::size_t j = 0; j < i; ++j) {
            std::filesystem::path back = where.dir / swaps[j].name;
            if (swaps[j].had_previous) {
                best_effort(::rename((staging.path() / (swaps[j].name + ".previous")).c_str(), back.c_str()));
            } else {
                best_effort(::unlink(back.c_str()));
            }
        }
        return std::unexpected(UpdaterError{errno_text(target.string(), error)});
    }
    sync_dir(where.dir);
    log::info(kTarget, "updater: {} installed into {}", update.version, where.dir.string());
    return {};
}

// The settings are copied under the lock and the updater is built after its release, so the file
// system work in create does not hold up other users of the core.
std::expected<Updater, UpdaterError> updater(const AppHandle& app, UpdaterOptions options) {
    const std::shared_ptr<AppCore>& core = app.core();
    if (!core) {
        return std::unexpected(UpdaterError{"no application"});
    }
    UpdaterConfig config;
    std::string version;
    {
        std::lock_guard lock(core->mutex);
        if (!core->app) {
            return std::unexpected(UpdaterError{"the application has ended"});
        }
        if (!core->updater) {
            return std::unexpected(UpdaterError{"the updater service is not installed"});
        }
        // The configuration is read-only once the application is built.
        config = core->app->config().updater;
        version = core->app->config().version;
    }
    return Updater::create(config, std::move(version), std::move(options));
}

// Forks a child that waits for this process to end and then runs the program, so the two do not
// overlap. Success means only that the child is waiting and the exit is posted; a failed exec
// shows as nothing but the child's status 127.
std::expected<void, UpdaterError> restart(const AppHandle& app, const std::filesystem::path& program) {
    int ends[2];
    // Close-on-exec keeps the write end from passing to other programs this process starts; one
    // that kept it would hold back the end of file the child waits for.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::unexpected(UpdaterError{errno_text("restart", errno)});
    }
    // The path, argument list and signal set are prepared before the fork, because allocating
    // memory in the child could block on a lock that another thread held.
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    sigset_t no_signals;
    sigemptyset(&no_signals);
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return std::unexpected(UpdaterError{errno_text("restart", error)});
    }
    // The read end goes to 3 and everything from 4 up is closed: with ends 7 and 8, 7 is copied to
    // 3, then both are closed. If the child kept its own write end, it would wait for itself. The
    // signal mask is emptied because a mask survives exec.
    if (child == 0) {
        // Only async-signal-safe calls until the exec: this process had many threads.
        if (ends[0] != 3) {
            ::dup2(ends[0], 3);
        } else {
            ::fcntl(3, F_SETFD, 0);
        }
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        char byte;
        // The write end lives in the old process only: end of file means it has gone.
        while (true) {
            ssize_t n = ::read(3, &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) {
                break;
            }
        }
        ::close(3);
        // The session bus drops the old instance's name once its connection has closed.
        struct timespec settle {
            0, 200 * 1000 * 1000
        };
        ::nanosleep(&settle, nullptr);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    ::close(ends[0]);
    // The write end stays open, on purpose, until this process ends.
    auto posted = app.post([](App& ui) { ui.exit(0); });
    // Without a posted exit this process would go on running, so the waiting child is removed
    // rather than left to start a second instance later.
    if (!posted) {
        ::close(ends[1]);
        ::kill(child, SIGKILL);
        best_effort(::waitpid(child, nullptr, 0));  // only reaps the child just killed
        return std::unexpected(UpdaterError{posted.error()});
    }
    return {};
}

}  // namespace tavorin::shell
