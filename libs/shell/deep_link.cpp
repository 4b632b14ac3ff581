/*
 * Picks the agent's links out of a command line and makes the program the user's handler for its
 * schemes. Registration writes the desktop entry first and then names it in mimeapps.list, where
 * desktops look up the default program for a type. Both halves put the scheme in lower case, so
 * what is registered and what is recognised agree. Nothing is kept between calls.
 */
#include "shell/deep_link.h"

#include <fmt/format.h>
#include <glib.h>

#include <memory>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/storage/files.h"
#include "shell/desktop_entry.h"

namespace tavorin::shell::deep_link {
namespace {

constexpr std::string_view kTarget = "tavorin_shell::deep_link";

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};

}  // namespace

std::vector<std::string> links_of(const std::vector<std::string>& arguments,
                                  const std::vector<std::string>& schemes) {
    std::vector<std::string> links;
    for (const std::string& argument : arguments) {
        bool matched = false;
        for (const std::string& scheme : schemes) {
            std::string prefix = text::ascii_lower(scheme) + ":";
            if (argument.size() > prefix.size() &&
                text::ascii_lower(argument.substr(0, prefix.size())) == prefix) {
                links.push_back(prefix + argument.substr(prefix.size()));
                matched = true;
                break;
            }
        }
        if (!matched) {
            // The argument itself may carry anything; only its length is logged.
            log::warn(kTarget, "deep link: ignored an argument that is not a link of the agent ({} bytes)",
                      argument.size());
        }
    }
    return links;
}

std::expected<void, std::string> register_schemes(const Registration& registration,
                                                  const std::vector<std::string>& schemes) {
    std::filesystem::path data = desktop_entry::data_home();
    std::filesystem::path config = desktop_entry::config_home();
    // Both folders are checked before the first write, so an unknown one leaves nothing half
    // registered.
    if (data.empty() || config.empty()) {
        return std::unexpected("no data or configuration folder");
    }
    std::filesystem::path program = registration.program;
    if (program.empty()) {
        std::error_code error;
        program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            return std::unexpected("program path unknown");
        }
    }
    // The desktop puts the opened link in place of %u; no_display keeps the entry out of the
    // menus.
    desktop_entry::Entry entry{.name = registration.app_name,
                               .exec = desktop_entry::exec_line(program, {}, "%u"),
                               .no_display = true};
    for (const std::string& scheme : schemes) {
        entry.mime_types.push_back("x-scheme-handler/" + text::ascii_lower(scheme));
    }
    // Written before the list, so that a failure here does not leave the list naming an entry that
    // was never written.
    if (auto written = desktop_entry::write(data / "applications" / registration.desktop_id, entry);
        !written) {
        return written;
    }

    std::filesystem::path list = config / "mimeapps.list";
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_file(file.get(), list.c_str(), G_KEY_FILE_KEEP_COMMENTS, &error)) {
        // Only a missing list may go on, from an empty key file. After any other failure the write
        // below would replace lines of the user that were not read. The test needs error before it
        // is cleared.
        bool missing = g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
        std::string text = error ? error->message : "unreadable";
        g_clear_error(&error);
        if (!missing) {
            return std::unexpected(fmt::format("{}: {}", list.string(), text));
        }
    }
    // Sets just the default for each scheme, replacing an earlier one, so registering again gives
    // the same result.
    for (const std::string& scheme : schemes) {
        g_key_file_set_string(file.get(), "Default Applications",
                              ("x-scheme-handler/" + text::ascii_lower(scheme)).c_str(),
                              registration.desktop_id.c_str());
    }
    gsize length = 0;
    std::unique_ptr<gchar, decltype(&g_free)> bytes(g_key_file_to_data(file.get(), &length, nullptr), g_free);
    auto written = files::write_atomic_making_dirs(list, std::string_view(bytes.get(), length));
    if (!written) {
        return std::unexpected(fmt::format("{}: {}", list.string(), written.error().message()));
    }
    return {};
}

}  // namespace tavorin::shell::deep_link
