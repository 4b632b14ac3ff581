/*
 * Builds the text of XDG desktop entries and finds the folders they belong in. A caller first
 * makes the Exec value with exec_line(), which quotes the program and each argument, then hands it
 * in an Entry to write(), which lays out the key file in memory and saves it in one step. Quoting
 * has to be done by then, as write() adds only the key file's own escaping.
 */
#include "shell/desktop_entry.h"

#include <fmt/format.h>
#include <glib.h>

#include <cstdlib>
#include <memory>

#include "core/storage/files.h"

namespace tavorin::shell::desktop_entry {
namespace {

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

// Relative or empty values are passed over, since a path from them would depend on the working
// folder: XDG_CONFIG_HOME=cfg with HOME=/home/u gives /home/u/.config. An empty path tells the
// caller that neither variable is usable.
std::filesystem::path xdg_home(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && value[0] == '/') {
        return value;
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return std::filesystem::path(home) / fallback;
    }
    return {};
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
    // An empty argument must be quoted, or it would vanish from the line.
    bool plain = !argument.empty();
    for (char c : argument) {
        if (!(g_ascii_isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || c == ',' ||
              c == ':' || c == '=' || c == '@')) {
            plain = false;
        }
    }
    std::string quoted;
    if (plain) {
        quoted = argument;
        return quoted;
    }
    quoted.push_back('"');
    for (char c : argument) {
        // Inside the quotes these four need a backslash: $x becomes "\$x", which the key file then
        // stores as "\\$x".
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted.push_back('\\');
        }
        if (c == '%') {
            quoted.push_back('%');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

std::string exec_line(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::string_view field_code) {
    std::string line = quote_exec_argument(program.string());
    for (const std::string& argument : arguments) {
        line += ' ';
        line += quote_exec_argument(argument);
    }
    // Not quoted, because quoting would double the percent sign and turn %u into plain text.
    if (!field_code.empty()) {
        line += ' ';
        line += field_code;
    }
    return line;
}

std::expected<void, std::string> write(const std::filesystem::path& path, const Entry& entry) {
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    constexpr const char* group = "Desktop Entry";
    g_key_file_set_string(file.get(), group, "Type", "Application");
    g_key_file_set_string(file.get(), group, "Version", "1.0");
    g_key_file_set_string(file.get(), group, "Name", entry.name.c_str());
    // Exec quoting comes first, then the key file's own escaping of backslashes on top of it.
    g_key_file_set_string(file.get(), group, "Exec", entry.exec.c_str());
    g_key_file_set_boolean(file.get(), group, "Terminal", FALSE);
    if (entry.no_display) {
        g_key_file_set_boolean(file.get(), group, "NoDisplay", TRUE);
    }
    if (!entry.mime_types.empty()) {
        std::string types;
        for (const std::string& type : entry.mime_types) {
            types += type + ";";
        }
        // set_value stores the text as it is. Each type ends in a semicolon, the list form of key
        // files: types a and b give a;b;
        g_key_file_set_value(file.get(), group, "MimeType", types.c_str());
    }
    gsize length = 0;
    std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(file.get(), &length, nullptr), g_free);
    auto written = files::write_atomic_making_dirs(path, std::string_view(data.get(), length), 0644);
    if (!written) {
        return std::unexpected(fmt::format("{}: {}", path.string(), written.error().message()));
    }
    return {};
}

std::filesystem::path config_home() {
    return xdg_home("XDG_CONFIG_HOME", ".config");
}
std::filesystem::path data_home() {
    return xdg_home("XDG_DATA_HOME", ".local/share");
}

}  // namespace tavorin::shell::desktop_entry
