#include "app/main/start.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/main/app_menu.h"
#include "app/main/autostart.h"
#ifdef TAVORIN_DEBUG_FILLS
#include "app/debug_fills/debug_fills.h"
#endif
#include "app/agent/platform.h"
#include "app/dictation/flow.h"
#include "app/dictation/modes.h"
#include "app/dictation/test_audio.h"
#include "app/exam/exam.h"
#include "app/ledger/ledger.h"
#include "app/live/live.h"
#include "app/login_update/login.h"
#include "app/login_update/update.h"
#include "app/main/diagnostics.h"
#include "app/main/setup.h"
#include "app/main/shortcuts.h"
#include "app/microphone/speechmike.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/base/url.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "web-bridge/native_host.h"
#include "web-bridge/server.h"

namespace tavorin {
std::atomic<bool> keyboard_granted{false};
}

namespace tavorin::main {
namespace {

constexpr std::string_view kTarget = "tavorin_agent";
constexpr std::string_view kScheme = "tavorin-agent";

// A start that cannot go on: the reason goes to agent.log and stays on the widget for a moment, since
// standard error is seen by nobody when the agent starts with the session.
std::unexpected<std::string> stop_start(shell::App& app, const SetupTiming& timing, std::string reason,
                                        std::string message) {
    log::error(kTarget, "start stopped: {}", reason);
    shell::AppHandle handle = app.handle();
    if (app.window("widget")) {
        widget::set_phase(handle, AgentPhase::failed(std::move(message)));
        (void)app.run_until([] { return false; }, timing.fatal_notice);  // the notice's whole time
    }
    return std::unexpected(std::move(reason));
}

std::expected<void, std::string> register_required(shell::App& app, const SetupTiming& timing,
                                                   const shell::Shortcut& shortcut, std::string_view keys) {
    auto registered = app.register_shortcut(shortcut);
    if (registered) {
        return {};
    }
    return stop_start(app, timing, fmt::format("{} not registered: {}", keys, registered.error().text),
                      fmt::format("Le raccourci {} est déjà utilisé par une autre application : Tavorin "
                                  "Agent ne peut pas démarrer.",
                                  keys));
}

// How the doctor is told of a folder of the agent's that is not its own: which one, why, what follows.
std::string refused_folder_words(const files::RefusedFolder& refused) {
    using Holds = files::RefusedFolder::Holds;
    std::string shown = refused.dir.string();
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    if (!home.empty() && shown.starts_with(home + "/")) {
        shown = "~" + shown.substr(home.size());
    }
    std::string_view why = refused.why == files::Refusal::symbolic_link ? "est un lien"
                           : refused.why == files::Refusal::other_owner ? "appartient à un autre utilisateur"
                                                                        : "n'est pas un dossier";
    std::string_view follows;
    switch (refused.holds) {
        case Holds::settings:
            follows = "réglages et session ne sont pas gardés";
            break;
        case Holds::state:
            follows = "ni journal, ni sauvegarde du travail non terminé";
            break;
        case Holds::logs:
            follows = "rien n'est journalisé";
            break;
        case Holds::unfinished:
            follows = "le travail non terminé reste en mémoire seulement";
            break;
    }
    return fmt::format("Le dossier {} {} : il n'est pas utilisé, {}.", shown, why, follows);
}

// A kill between a settings write and its rename leaves the temporary behind, the sealed token in it.
void remove_stale_temporaries() {
    if (auto dir = files::config_dir()) {
        for (const auto& stale : files::remove_stale_temporaries(*dir)) {
            log::info(kTarget, "start: removed the stale temporary file {}", stale.filename().string());
        }
    }
}

}  // namespace

void manage_states(shell::Builder& builder, std::optional<std::filesystem::path> insertion_log) {
    builder.manage(std::make_shared<Agent>(std::move(insertion_log)));
    builder.manage(std::make_shared<live::LiveState>());
    builder.manage(std::make_shared<PageAudioState>());
    builder.manage(std::make_shared<Exams>());
    builder.manage(std::make_shared<ExamEvents>());
    builder.manage(std::make_shared<OpenExam>());
    builder.manage(std::make_shared<SpeechMike>());
    builder.manage(std::make_shared<update::Pending>());
}

void install_handlers(shell::Builder& builder, SetupTiming timing) {
    builder.on_menu_event([](shell::App& app, const std::string& id) { on_menu_event(app, id); });
    builder.commands(invoke_handler);
    builder.setup([timing](shell::App& app) { return start_agent(app, timing); });
}

std::expected<void, std::string> start_agent(shell::App& app, const SetupTiming& timing) {
    shell::AppHandle handle = app.handle();
    diagnostics::panic_hook();
    diagnostics::log_start(diagnostics::facts_of(config::load_sealed()));
    remove_stale_temporaries();
    test_audio::log_banner();
    if (std::optional<std::chrono::milliseconds> limit = test_audio::recording_limit()) {
        flow::Timing shortened = flow::timing.get();
        shortened.recording_limit = *limit;
        flow::timing.set(shortened);
        log::warn(kTarget, "audio de test : enregistrement limité à {} ms", limit->count());
    }
    // One agent a folder of unfinished work, taken before anything (the refresh loop first) reads it.
    const bool own_folder = ledger::take_folder();

    // The handler is in place before the first host is accepted, so no early event is lost.
    auto started =
        bridge::server::start([handle](json::Json message) { exam::on_extension_event(handle, message); });
    if (!started) {
        log::warn(kTarget, "web bridge not started: {}", started.error().display());
    }
    native_host::register_host();
    speechmike::start(handle);
    autostart::apply_at_start(app.autostart());
    bool welcome = setup::show_welcome_once(handle);
    update::start(handle);
    widget::watch_pointer(handle);
#ifdef TAVORIN_DEBUG_FILLS
    debug_fills::start_debug_fill();
#endif

    if (auto styled = platform::style_overlay_windows(app); !styled) {
        return stop_start(app, timing, fmt::format("windows not styled: {}", styled.error()),
                          "Les fenêtres de Tavorin Agent n'ont pas pu être préparées.");
    }
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([handle] { consultation::refresh_loop(handle); });

    if (auto d = register_required(app, timing, kDictationShortcut, "⌃⌥D"); !d) {
        return d;
    }
    if (auto r = register_required(app, timing, kReportShortcut, "⌃⌥R"); !r) {
        return r;
    }
    if (auto c = app.register_shortcut(kNoteShortcut); !c) {
        log::warn(kTarget, "⌃⌥C not registered: {}", c.error().text);
    }

    shell::Window* widget_window = app.window("widget");
    if (!widget_window) {
        shell::panic("the configuration has no widget window");
    }
    widget_window->on_event(on_widget_window_event);
    if (auto registered = app.register_deep_link_schemes(); !registered) {
        log::warn(kTarget, "deep link scheme not registered: {}", registered.error());
    }
    app.listen_deep_links(on_deep_link);

    widget::set_phase(handle, AgentPhase::idle());
    modes::refresh_templates(handle);
    // What an earlier run left unfinished comes back once the folder is read, off the UI thread: the
    // widget shows whatever the folder holds. The recordings and texts for the account signed in (or
    // signed out) one card at a time, other accounts' at their sign-in; the consultation changes left
    // unconfirmed for the account signed in, which the refresh loop sends. Another agent's folder is
    // left to it, and said.
    if (!own_folder) {
        (void)flow::hold_failure(
            handle, HeldFailure{.message = std::string(ledger::kHeldElsewhere)});  // shown now or when free
    }
    for (const files::RefusedFolder& refused : files::refused_folders()) {
        log::error(kTarget, "start: the folder {} is not used: {}", refused.dir.string(),
                   refused.why.message());
        // In line before the cards of the work offered again, which would take its place.
        flow::hold_for_later(handle, HeldFailure{.message = refused_folder_words(refused)});
    }
    auto read_folder = [handle, own_folder] {
        if (own_folder) {
            ledger::offer_again(handle);
        }
        if (std::optional<std::string> account = config::account_of(config::load_sealed())) {
            consultation::reopen_account(handle, *account);
        }
    };
    if (!tasks::spawn(read_folder).valid()) {
        read_folder();  // no thread: read here rather than leave the work unoffered
    }
    // The sealed settings are enough to know whether a session is stored.
    if (!welcome && !config::has_sign_in(config::load_sealed())) {
        login::start(handle);
    }
    return {};
}

void on_deep_link(shell::App& app, const std::vector<std::string>& urls) {
    shell::AppHandle handle = app.handle();
    for (const std::string& url : urls) {
        // By the parsed host, never by prefix: "tavorin-agent://setup@elsewhere" is no set-up link.
        bool own = url.size() > kScheme.size() && url.compare(0, kScheme.size(), kScheme) == 0 &&
                   url[kScheme.size()] == ':';
        bool setup_link = own && url_host(url) == "setup";
        // The query of a sign-in link carries a code: only the kind of link is logged.
        log::info(kTarget, "deep link: {}", setup_link ? "setup" : "other");
        if (setup_link) {
            (void)handle.post(
                [](shell::App& ui) { setup::open_window(ui); });  // a loop that has ended opens nothing
        } else {
            login::handle_callback(handle, url);
        }
    }
}

void on_widget_window_event(shell::App& app, const shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    shell::AppHandle handle = app.handle();
    switch (event.kind) {
        case Kind::Moved: {
            shell::Window* window = app.window("widget");
            if (!window) {
                return;
            }
            std::optional<shell::Size> size = window->outer_size();
            widget::Point anchor = widget::anchor_from_move(
                {event.position.x, event.position.y},
                size ? std::optional<widget::Size>(widget::Size{size->width, size->height}) : std::nullopt,
                window->scale_factor());
            handle.state<Agent>().widget_anchor.set(anchor);
            return;
        }
        case Kind::FocusLost:
            keyboard_granted = false;
            platform::set_widget_focusable(app, false);
            return;
        case Kind::FilesDropped:
            consultation::add_files(handle, {event.paths.begin(), event.paths.end()});
            return;
        default:
            return;
    }
}

void grant_keyboard(shell::App& app) {
    keyboard_granted = true;
    platform::set_widget_focusable(app, true);
}

void release_keyboard(shell::App& app) {
    if (keyboard_granted.exchange(false)) {
        platform::set_widget_focusable(app, false);
    }
}

}  // namespace tavorin::main
