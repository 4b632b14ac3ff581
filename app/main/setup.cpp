#include "app/main/setup.h"

#include <fmt/format.h>

#include <thread>

#include "app/agent/platform.h"
#include "app/dictation/audio_input.h"
#include "app/login_update/login.h"
#include "app/main/autostart.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/build_settings.h"
#include "core/storage/state_file.h"
#include "desktop/input.h"
#include "web-bridge/server.h"

namespace tavorin::main::setup {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::setup";
constexpr std::string_view kLabel = "setup";

SetupCheck account_row(const config::AgentConfig& settings) {
    if (config::has_sign_in(settings)) {
        return {"account", "Compte Tavorin", CheckState::Done,
                fmt::format("Connecté : {}", settings.account.value_or("compte Tavorin")), std::nullopt};
    }
    return {"account", "Compte Tavorin", CheckState::Todo,
            "Connectez-vous pour que Tavorin transcrive et rédige vos dictées.", "Se connecter"};
}

SetupCheck microphone_row(const Probes& probes) {
    // The consent comes first: when it is refused no device is looked up.
    if (!probes.microphone_allowed()) {
        return {"microphone", "Micro", CheckState::Todo,
                "L'accès au micro est coupé dans Windows. Activez « Accès au microphone » et « Autoriser "
                "les applications de bureau à accéder à votre microphone ».",
                "Ouvrir les réglages"};
    }
    if (std::optional<std::string> name = probes.microphone()) {
        return {"microphone", "Micro", CheckState::Done, fmt::format("Autorisé · {}", *name), std::nullopt};
    }
    return {"microphone", "Micro", CheckState::Todo, "Aucun micro détecté. Branchez un micro ou un casque.",
            std::nullopt};
}

SetupCheck extension_row(bool linked) {
    if (linked) {
        return {"extension", "Extension du navigateur", CheckState::Done,
                "Reliée : Tavorin écrit dans les dossiers patients web.", std::nullopt};
    }
    return {"extension", "Extension du navigateur", CheckState::Optional,
            "Pour les dossiers patients web (Chrome, Edge) : installez l'extension, elle se relie seule à "
            "Tavorin Agent.",
            "Installer l'extension"};
}

SetupCheck autostart_row(bool enabled, bool available) {
    if (!available) {
        // A rebuild or a removed checkout would take the program away from the session's start.
        return {"autostart", "Lancement automatique", CheckState::Optional,
                fmt::format("Lancement automatique {} (dossier de compilation).", autostart::kUnavailable),
                std::nullopt};
    }
    if (enabled) {
        return {"autostart", "Lancement automatique", CheckState::Done,
                "Tavorin Agent démarre à l'ouverture de votre session.", std::nullopt};
    }
    return {"autostart", "Lancement automatique", CheckState::Optional,
            "Désactivé : vous lancerez Tavorin Agent vous-même.", "Activer"};
}

// The default source's description; a monitor of an output is no microphone.
std::optional<std::string> default_microphone() {
    std::unique_ptr<audio_input::InputDevice> device = audio_input::pulse_host()->default_input_device();
    if (!device) {
        return std::nullopt;
    }
    return device->description().value_or("");
}

shell::WindowConfig window_config() {
    return {.label = std::string(kLabel),
            .page = "setup.html",
            .width = 500,
            .height = 620,
            .visible = true,
            .focus = true,
            .focusable = true,
            .transparent = false,
            .decorations = true,
            .always_on_top = false,
            .skip_taskbar = false,
            .resizable = false,
            .center = true,
            .title = "Tavorin Agent"};
}

}  // namespace

std::vector<SetupCheck> status(const Probes& probes) {
    return {account_row(probes.config()), microphone_row(probes), extension_row(probes.extension_linked()),
            autostart_row(probes.autostart_enabled(), probes.autostart_available())};
}

Probes probes(const shell::App& app) {
    return {
        // Whether a session is stored needs no unsealed token.
        .config = [] { return config::load_sealed(); },
        .microphone_allowed = [] { return registry::microphone_allowed(); },
        .microphone = default_microphone,
        .extension_linked =
            [] {
                auto server = bridge::server::bridge();
                return server && server->is_connected();
            },
        .autostart_enabled = [service = app.autostart()] { return autostart::is_enabled(service); },
        .autostart_available = [service = app.autostart()] { return autostart::available(service); },
    };
}

void action(const Actions& actions, const std::string& id) {
    if (id == "account") {
        actions.sign_in();
    } else if (id == "microphone") {
        actions.open_microphone_settings();
    } else if (id == "extension") {
        actions.open_extension_store();
    } else if (id == "autostart" && actions.autostart_available() && !actions.autostart_enabled()) {
        actions.autostart_toggle();
    }
}

void action(shell::App& app, const std::string& id) {
    const shell::Autostart& service = app.autostart();
    action({
               .sign_in = [handle = app.handle()] { login::start(handle); },
               // The system here never refuses the microphone to a program, so there is no settings page to
               // open and the row never offers one.
               .open_microphone_settings = [] {},
               .open_extension_store =
                   [handle = app.handle()] {
                       std::string address(build::extension_store_url);
                       if (!platform::open_url(address)) {
                           widget::show_not_opened(handle, std::move(address));
                       }
                   },
               .autostart_enabled = [&service] { return autostart::is_enabled(service); },
               .autostart_toggle = [&service] { autostart::toggle(service); },
               .autostart_available = [&service] { return autostart::available(service); },
           },
           id);
}

void open_window(shell::App& app) {
    log::info(kTarget, "setup window opened");
    if (shell::Window* existing = app.window(std::string(kLabel))) {
        // Shown, brought back from the task bar and given the focus: there is only ever one.
        existing->show();
        existing->set_focus();
        return;
    }
    auto created = app.create_window(window_config());
    if (!created) {
        log::warn(kTarget, "setup window: {}", created.error());
        return;
    }
    (*created)->set_focus();
}

void close(shell::App& app) {
    if (shell::Window* window = app.window(std::string(kLabel))) {
        window->close();
    }
}

bool show_welcome_once(std::function<void()> open, const WelcomeTiming& timing) {
    std::optional<json::Json> seen = state_file::lookup("welcome");
    if (!seen || !(seen->is_null() || seen->is_boolean())) {
        // A damaged state.json says nothing of the user: never a reason to show the welcome again.
        log::warn(kTarget, "setup window: the stored welcome cannot be read, not shown");
        return false;
    }
    if (seen->is_boolean() && seen->get<bool>()) {
        return false;
    }
    // Stored before the window exists: a start that ends within the delay does not show it at the next
    // start either.
    state_file::set("welcome", true);
    auto started = tasks::try_spawn(std::move(open), [delay = timing.delay](std::function<void()> run) {
        std::this_thread::sleep_for(delay);
        run();
    });
    if (!started) {
        // Never shown: the next start shows it, and this one signs in as a start without it does.
        log::warn(kTarget, "setup window not scheduled: no thread for it");
        state_file::set("welcome", false);
        return false;
    }
    return true;
}

bool show_welcome_once(const shell::AppHandle& app) {
    // A post after the loop has ended is dropped: the agent is going away.
    return show_welcome_once([app] { (void)app.post([](shell::App& ui) { open_window(ui); }); });
}

}  // namespace tavorin::main::setup
