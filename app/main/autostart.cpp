/*
 * Brings two records together: the user's stored choice, reached through a pair of functions, and
 * the registration held by the shell's service. At start the choice is pushed to the service; a
 * toggle goes the other way round, taking its direction from what the service reports and then
 * storing the result. Both stop early for a program of a build tree, and both only log a failure,
 * so a caller learns nothing from them.
 */
#include "app/main/autostart.h"

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/storage/state_file.h"

namespace tavorin::main::autostart {
namespace {
constexpr std::string_view kTarget = "tavorin_agent::autostart";
}

ChoiceStore state_choice() {
    return {.get = [] { return state_file::lookup("autostart"); },
            .set = [](const json::Json& value) { state_file::set("autostart", value); }};
}

shell::AutostartConfig plugin() {
    return {.app_name = "Tavorin Agent", .arguments = {}};
}

bool is_enabled(const shell::Autostart& service) {
    auto enabled = service.is_enabled();
    return enabled && *enabled;
}

// For /src/build/bin/agent the parent must be named bin and /src/build must hold CMakeCache.txt.
// An empty path counts as not in a build tree, and the error_code overload makes a failed lookup a
// "no" instead of an exception.
bool in_build_tree(const std::filesystem::path& program) {
    std::error_code error;
    return !program.empty() && program.parent_path().filename() == "bin" &&
           std::filesystem::exists(program.parent_path().parent_path() / "CMakeCache.txt", error);
}

std::filesystem::path running_program() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

void apply_at_start(const shell::Autostart& service, const ChoiceStore& choice,
                    const std::filesystem::path& program) {
    std::optional<json::Json> read = choice.get();
    // Null passes, as it means no choice yet; a value such as 1 or "yes" stops here.
    if (!read || !(read->is_null() || read->is_boolean())) {
        // A damaged state.json is no choice of the user's: never a reason to start at log-on.
        log::warn(kTarget, "autostart: the stored choice cannot be read, left as it is ({})",
                  is_enabled(service) ? "registered" : "not registered");
        return;
    }
    const json::Json& stored = *read;
    if (stored.is_boolean() && !stored.get<bool>()) {
        return;
    }
    if (in_build_tree(program)) {
        log::info(kTarget, "autostart: not registered for a program of a build tree");
        return;
    }
    const char* word = "refreshed";
    // Stored before the service is asked: if enabling fails, the next start finds true and tries
    // again.
    if (stored.is_null()) {
        choice.set(true);
        word = "enabled";
    }
    if (auto enabled = service.enable(); !enabled) {
        log::warn(kTarget, "autostart: {}", enabled.error());
        return;
    }
    log::info(kTarget, "autostart {}", word);
}

bool available(const shell::Autostart& service) {
    return !in_build_tree(service.program());
}

void toggle(const shell::Autostart& service, const ChoiceStore& choice) {
    if (!available(service)) {
        log::info(kTarget, "autostart: not registered for a program of a build tree");
        return;
    }
    // An error from the service counts as not registered, so the toggle then tries to enable.
    bool current = is_enabled(service);
    bool wanted = !current;
    choice.set(wanted);
    auto changed = current ? service.disable() : service.enable();
    if (!changed) {
        log::warn(kTarget, "autostart: {}", changed.error());
        return;
    }
    log::info(kTarget, "autostart set to {}", wanted ? "true" : "false");
}

// The tick is also cleared when not available, even if a registration exists.
shell::MenuItem menu_item(bool checked, bool available) {
    return {.kind = shell::MenuItem::Kind::Check,
            .id = "autostart",
            .label = available ? std::string("Lancer à l'ouverture de session")
                               : fmt::format("Lancer à l'ouverture de session ({})", kUnavailable),
            .enabled = available,
            .checked = checked && available};
}

}  // namespace tavorin::main::autostart
