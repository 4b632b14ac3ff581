#pragma once
// The browsers' registration of tavorin-web-host: a manifest "ch.tavorin.agent.json" in each browser's
// NativeMessagingHosts folder under the user's config folder, rewritten only when it changed.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavorin::native_host {

inline constexpr std::string_view host_name = "ch.tavorin.agent";

// tavorin-web-host beside the agent's executable; none when that path has no folder.
[[nodiscard]] std::optional<std::filesystem::path> host_exe_path(const std::filesystem::path& agent_exe);

std::vector<std::string> allowed_origins();

// The manifest's exact text, two-space indent, ending with a line feed.
std::string manifest_json(const std::filesystem::path& host_exe);

// The NativeMessagingHosts folders of Chrome, Chromium and Edge under config_home.
std::vector<std::filesystem::path> manifest_dirs(const std::filesystem::path& config_home);

// Writes the file (creating its folders) only when its bytes differ; true when it wrote.
[[nodiscard]] std::expected<bool, std::error_code> write_if_changed(const std::filesystem::path& path,
                                                                    std::string_view bytes);

// Makes the registration true for this installation; logs each outcome, never fails its caller.
// Without an argument the running executable is the agent.
void register_host();
void register_host(const std::filesystem::path& agent_exe);

}  // namespace tavorin::native_host
