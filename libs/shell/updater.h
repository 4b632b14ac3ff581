#pragma once
// The shell's updater: checks the manifest of the configuration's updater settings, downloads the
// installer into memory and verifies it with the configured minisign key, installs a Linux release
// (the archive unpacked into a private folder beside the running programs, then each program swapped in
// by rename) and restarts the program. Formats: updater_format.h.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"
#include "shell/updater_format.h"

namespace tavorin::shell {

class App;
class AppHandle;

struct UpdaterError {
    std::string text;
};

struct UpdaterLimits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds manifest_total{30000};
    std::chrono::milliseconds download_total{900000};
    // A transfer slower than this many bytes a second for low_speed_time counts as stalled. libcurl
    // measures it in whole seconds.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{30};
    std::size_t manifest_max = 64 * 1024;
    std::size_t installer_max = 512 * 1024 * 1024;
};

// The folder whose programs an update replaces.
struct Installation {
    std::filesystem::path dir;
    std::vector<std::string> programs;  // the names a release may hold
    std::string main_program;           // required in every release, started again after the install

    // The folder of the running executable with tavorin-agent and tavorin-web-host.
    [[nodiscard]] static std::expected<Installation, UpdaterError> running();
};

struct UpdaterOptions {
    UpdaterLimits limits;
    // Certificates trusted besides the system's; tests serve their manifest with their own.
    std::optional<std::filesystem::path> ca_file;
    // The running program's folder when none is given.
    std::optional<Installation> installation;
};

class Updater {
  public:
    // An error for a key setting that is not a minisign public key, a manifest address that is not
    // https, or a running version that is not a semantic version.
    [[nodiscard]] static std::expected<Updater, UpdaterError> create(const UpdaterConfig& config,
                                                                     std::string running_version,
                                                                     UpdaterOptions options = {});

    // The offer of a newer version for linux-x86_64; none for HTTP 204 or a version not above the
    // running one.
    [[nodiscard]] std::expected<std::optional<UpdateInfo>, UpdaterError> check() const;
    // The installer's bytes, verified against the offer's signature and trusted comment.
    [[nodiscard]] std::expected<std::string, UpdaterError> download(const UpdateInfo& update) const;
    // Verifies the bytes again, unpacks them into a private folder beside the programs and swaps each
    // program in; a failure part-way puts the earlier programs back.
    [[nodiscard]] std::expected<void, UpdaterError> install(const UpdateInfo& update,
                                                            std::string_view installer) const;

    const Installation& installation() const { return installation_; }

  private:
    Updater() = default;
    std::string endpoint_;
    minisign::PublicKey key_;
    std::string running_version_;
    UpdaterOptions options_;
    Installation installation_;
};

// The updater of the application's configuration; an error when the updater service was not
// installed, the application has ended, or the settings are refused. Any thread.
[[nodiscard]] std::expected<Updater, UpdaterError> updater(const AppHandle& app, UpdaterOptions options = {});

// Ends the application (exit code 0) and starts `program` once this process has gone, so the new one
// can claim the single instance. Any thread.
[[nodiscard]] std::expected<void, UpdaterError> restart(const AppHandle& app,
                                                        const std::filesystem::path& program);

}  // namespace tavorin::shell
