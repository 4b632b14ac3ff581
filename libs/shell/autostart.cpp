/*
 * Turns start at log-on on and off by writing, removing and reading one desktop entry in the
 * user's autostart folder. That file is the only record of the setting: each call works out its
 * path again from the app name and the environment, so the calls meet the same entry only while
 * both stay the same. Failures come back as text.
 */
#include "shell/autostart.h"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <memory>

#include "core/base/text.h"
#include "shell/desktop_entry.h"

namespace tavorin::shell {
namespace {

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// Maps each byte to one character, so the result holds no slash or space: "Tavorin Agent" gives
// "tavorin-agent". A two-byte UTF-8 letter becomes two dashes.
std::string file_stem(const std::string& name) {
    std::string stem;
    for (char c : name) {
        char lower = text::ascii_lower(c);
        bool plain = (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9');
        stem.push_back(plain ? lower : '-');
    }
    return stem.empty() ? "application" : stem;
}

std::filesystem::path running_program() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

}  // namespace

Autostart::Autostart(AutostartConfig config) : config_(std::move(config)) {}

std::filesystem::path Autostart::entry_path() const {
    std::filesystem::path home = desktop_entry::config_home();
    if (home.empty()) {
        return {};
    }
    return home / "autostart" / (file_stem(config_.app_name) + ".desktop");
}

std::filesystem::path Autostart::program() const {
    return config_.program.empty() ? running_program() : config_.program;
}

std::expected<void, std::string> Autostart::enable() const {
    std::filesystem::path path = entry_path();
    if (path.empty()) {
        return std::unexpected("no configuration folder");
    }
    // this-> is needed because the new local already hides the method of that name.
    std::filesystem::path program = this->program();
    if (program.empty()) {
        return std::unexpected("program path unknown");
    }
    return desktop_entry::write(
        path, {.name = config_.app_name, .exec = desktop_entry::exec_line(program, config_.arguments)});
}

std::expected<void, std::string> Autostart::disable() const {
    std::filesystem::path path = entry_path();
    if (path.empty()) {
        return std::unexpected("no configuration folder");
    }
    std::error_code error;
    // remove() reports a missing file by returning false and leaves error clear, so only real
    // failures reach the branch below.
    std::filesystem::remove(path, error);
    if (error) {
        return std::unexpected(fmt::format("{}: {}", path.string(), error.message()));
    }
    return {};
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    std::filesystem::path path = entry_path();
    if (path.empty()) {
        return std::unexpected("no configuration folder");
    }
    std::error_code error;
    // exists() is false both for a missing file and for a failed look-up; error tells them apart.
    if (!std::filesystem::exists(path, error)) {
        if (error) {
            return std::unexpected(fmt::format("{}: {}", path.string(), error.message()));
        }
        return false;
    }
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    GError* failure = nullptr;
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &failure)) {
        std::string text = fmt::format("{}: {}", path.string(), failure ? failure->message : "unreadable");
        g_clear_error(&failure);
        return std::unexpected(text);
    }
    // GLib returns FALSE with an error set for a missing or unparsable key, so the fallback
    // decides then. An entry from enable() has neither key: !false && true makes it enabled.
    auto flag = [&](const char* key, bool fallback) {
        GError* missing = nullptr;
        gboolean value = g_key_file_get_boolean(file.get(), "Desktop Entry", key, &missing);
        if (missing) {
            g_clear_error(&missing);
            return fallback;
        }
        return value != FALSE;
    };
    return !flag("Hidden", false) && flag("X-GNOME-Autostart-enabled", true);
}

}  // namespace tavorin::shell
