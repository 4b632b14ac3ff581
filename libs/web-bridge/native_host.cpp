/*
 * Works out where the browsers' manifests belong and what they must say, then brings the files on
 * disk in line with that. The register_host() without an argument finds the running executable and
 * hands it to the other one, which derives the host path, builds the text once and passes it to
 * write_if_changed for each browser folder. No state is kept in memory between calls: the files
 * are the state, so a repeated call with nothing changed writes nothing.
 */
#include "web-bridge/native_host.h"

#include <unistd.h>

#include "core/base/json.h"
#include "core/base/log.h"
#include "core/storage/files.h"
#include "web-bridge/extension_origins.h"

namespace tavorin::native_host {
namespace {

constexpr std::string_view log_target = "tavorin_agent::native_host";

std::string error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace

std::optional<std::filesystem::path> host_exe_path(const std::filesystem::path& agent_exe) {
    // "agent" alone has no folder and gives none; "/opt/t/agent" gives "/opt/t/tavorin-web-host".
    if (!agent_exe.has_parent_path()) {
        return std::nullopt;
    }
    return agent_exe.parent_path() / "tavorin-web-host";
}

std::vector<std::string> allowed_origins() {
    return {std::begin(extension_origins), std::end(extension_origins)};
}

std::string manifest_json(const std::filesystem::path& host_exe) {
    json::Json manifest{{"allowed_origins", allowed_origins()},
                        {"description", "Tavorin Agent"},
                        {"name", host_name},
                        {"path", host_exe.string()},
                        {"type", "stdio"}};
    // write_if_changed compares these exact bytes with the file, so a new indent or a lost line
    // feed would rewrite each manifest once.
    return json::pretty(manifest, 2) + "\n";
}

std::vector<std::filesystem::path> manifest_dirs(const std::filesystem::path& config_home) {
    std::vector<std::filesystem::path> dirs;
    for (const char* browser : {"google-chrome", "chromium", "microsoft-edge"}) {
        dirs.push_back(config_home / browser / "NativeMessagingHosts");
    }
    return dirs;
}

std::expected<bool, std::error_code> write_if_changed(const std::filesystem::path& path,
                                                      std::string_view bytes) {
    // A file that cannot be read counts as different, so a missing manifest goes on to the write.
    if (auto existing = files::read(path); existing && *existing == bytes) {
        return false;
    }
    // The browser reads it as a public description; only the user may change it or its folder.
    if (auto written = files::write_atomic_making_dirs(path, bytes, 0644); !written) {
        return std::unexpected(written.error());
    }
    return true;
}

void register_host(const std::filesystem::path& agent_exe) {
    auto host = host_exe_path(agent_exe);
    if (!host) {
        return;
    }
    std::error_code error;
    // This form reports through error instead of throwing; a check that fails is treated like a
    // missing host.
    if (!std::filesystem::exists(*host, error) || error) {
        log::warn(log_target, "extension link not registered: {} is missing", host->string());
        return;
    }
    auto config = files::config_dir();
    if (!config) {
        return;
    }
    std::string manifest = manifest_json(*host);
    // manifest_dirs wants the folder above config_dir(). A failure in one folder is logged and the
    // loop goes on, so the other browsers still get their manifest; an unchanged file is passed
    // over in silence.
    for (const auto& dir : manifest_dirs(config->parent_path())) {
        auto path = dir / (std::string(host_name) + ".json");
        auto written = write_if_changed(path, manifest);
        if (!written) {
            log::warn(log_target, "extension link not registered in {}: {}", path.string(),
                      error_text(written.error()));
        } else if (*written) {
            log::info(log_target, "extension link registered: {}", path.string());
        }
    }
}

void register_host() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return;
    }
    register_host(self);
}

}  // namespace tavorin::native_host
