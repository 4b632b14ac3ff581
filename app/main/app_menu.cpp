/*
 * Builds the agent's right-click menu from a set of facts and turns a picked id back into a call
 * on the part of the agent that does the work. The two halves are joined only by id strings:
 * agent_menu writes them, read_pick looks them up in two constant tables, and on_menu_event
 * switches on the action found. An id must therefore be spelled alike on both sides, since one
 * that matches no row ends in a silent return. The tables also hold ids that agent_menu does not
 * write, such as "report:", because picks from other menus come through the same dispatcher.
 */
#include "app/main/app_menu.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "app/consultation/consultation.h"
#include "app/dictation/flow.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/login_update/login.h"
#include "app/login_update/update.h"
#include "app/main/autostart.h"
#include "app/main/diagnostics.h"
#include "app/main/ending.h"
#include "app/main/setup.h"
#include "core/base/tasks.h"
#include "core/storage/config.h"

namespace tavorin::main {
namespace {

using Kind = shell::MenuItem::Kind;

shell::MenuItem item(std::string id, std::string label, bool enabled = true) {
    return {.kind = Kind::Item, .id = std::move(id), .label = std::move(label), .enabled = enabled};
}

// Carries no id. Should an empty id ever be reported as a pick, read_pick matches it to no row and
// nothing happens.
shell::MenuItem separator() {
    return {.kind = Kind::Separator};
}

// Whole-id matches, tried before the prefixes. "consultation-new" and "consultation-leave" share
// one action: a new consultation begins by leaving the current one. "account" is listed with None
// because its row is only a label. The size is written out, so a row added needs it raised, and a
// row removed without lowering it leaves an entry with an empty key.
constexpr std::array<std::pair<std::string_view, MenuAction>, 17> kExact = {{
    {"consultation-new", MenuAction::LeaveConsultation},
    {"consultation-leave", MenuAction::LeaveConsultation},
    {"consultation-list", MenuAction::ConsultationList},
    {"consultation-open", MenuAction::OpenInWebApp},
    {"login", MenuAction::SignIn},
    {"logout", MenuAction::SignOut},
    {"setup", MenuAction::Setup},
    {"refresh", MenuAction::RefreshTemplates},
    {"autostart", MenuAction::ToggleAutostart},
    {"diagnostics", MenuAction::CopyDiagnostics},
    {"log_folder", MenuAction::OpenLogFolder},
    {"window_structure", MenuAction::CopyWindowStructure},
    {"exam-prepare", MenuAction::PrepareExam},
    {"update-check", MenuAction::CheckUpdate},
    {"update-install", MenuAction::InstallUpdate},
    {"quit", MenuAction::Quit},
    {"account", MenuAction::None},
}};

// The colon is part of each prefix and keeps "consultation:42" apart from exact ids such as
// "consultation-list". No prefix here begins another, so the order of the rows does not matter.
constexpr std::array<std::pair<std::string_view, MenuAction>, 3> kPrefixed = {{
    {"consultation:", MenuAction::OpenConsultation},
    {"report:", MenuAction::InsertReport},
    {"mode:", MenuAction::ChooseMode},
}};

}  // namespace

// Works from the facts alone and asks no service for the rows it builds, so the same facts give
// the same menu.
shell::Menu agent_menu(const MenuFacts& facts) {
    shell::Menu menu;
    // A session without a stored address still gets its label, "Connecté : compte Tavorin". That
    // row is disabled; signing out is a row of its own.
    if (facts.signed_in) {
        menu.push_back(
            item("account", fmt::format("Connecté : {}", facts.account.value_or("compte Tavorin")), false));
        menu.push_back(item("logout", "Se déconnecter"));
    } else {
        menu.push_back(item("login", "Se connecter…"));
    }
    menu.push_back(separator());
    if (facts.radiology) {
        menu.push_back(item("exam-prepare", "Préparer l'examen ZRF (⌃⌥E)"));
    }
    menu.push_back(item("consultation-new", "Nouvelle consultation"));
    menu.push_back(item("consultation-list", "Consultations récentes…"));
    menu.push_back(item("refresh", "Actualiser les modèles"));
    menu.push_back(separator());
    menu.push_back(item("window_structure", "Copier la structure de la fenêtre active"));
    menu.push_back(separator());
    menu.push_back(item("diagnostics", "Copier les diagnostics"));
    menu.push_back(item("log_folder", "Ouvrir le dossier des journaux"));
    menu.push_back(separator());
    menu.push_back(item("setup", "Vérifier l'installation…"));
    // One place in the menu, two ids: with held_update "2.1.0" the row reads "Installer la mise à
    // jour 2.1.0 et redémarrer" and installs, without it the row only looks for an update.
    if (facts.held_update) {
        menu.push_back(item("update-install",
                            fmt::format("Installer la mise à jour {} et redémarrer", *facts.held_update)));
    } else {
        menu.push_back(item("update-check", "Rechercher une mise à jour"));
    }
    menu.push_back(autostart::menu_item(facts.autostart, facts.autostart_available));
    menu.push_back(item("quit", "Quitter Tavorin Agent"));
    return menu;
}

std::expected<shell::Menu, std::string> build_app_menu(shell::App& app) {
    shell::AppHandle handle = app.handle();
    // The sealed settings tell whether a session is stored without waiting on the token's key.
    config::AgentConfig settings = config::load_sealed();
    // The fields are named in the order MenuFacts declares them, as C++ requires. A field added
    // there but not here silently keeps its default.
    return agent_menu({.signed_in = config::has_sign_in(settings),
                       .account = settings.account,
                       .radiology = exam::is_radiology_account(handle),
                       .held_update = update::pending_version(handle),
                       .autostart = autostart::is_enabled(app.autostart()),
                       .autostart_available = autostart::available(app.autostart())});
}

// "quit" gives Quit with an empty argument; "mode:a:b" gives ChooseMode with "a:b", since only the
// prefix is cut off. "consultation:" alone gives OpenConsultation with an empty argument, not
// None.
MenuPick read_pick(std::string_view id) {
    for (const auto& [exact, action] : kExact) {
        if (id == exact) {
            return {action, {}};
        }
    }
    for (const auto& [prefix, action] : kPrefixed) {
        if (id.starts_with(prefix)) {
            return {action, std::string(id.substr(prefix.size()))};
        }
    }
    return {};
}

// The switch has no default case, so a compiler that warns about unhandled enum values can point
// out an action added without its call. The pick is a local copy, which lets InsertReport move the
// argument out.
void on_menu_event(shell::App& app, const std::string& id) {
    shell::AppHandle handle = app.handle();
    MenuPick pick = read_pick(id);
    switch (pick.action) {
        case MenuAction::None:
            return;
        case MenuAction::LeaveConsultation:
            consultation::leave(handle);
            return;
        // The list is asked for on the window named "widget"; without that window the pick does
        // nothing.
        case MenuAction::ConsultationList:
            if (app.window("widget")) {
                consultation::show_consultations_menu(handle, "widget");
            }
            return;
        case MenuAction::OpenInWebApp:
            consultation::open_in_web_app(handle);
            return;
        case MenuAction::OpenConsultation:
            consultation::open(handle, pick.argument);
            return;
        case MenuAction::InsertReport:
            // "report:" alone asks for the report with an empty id, not for the last one.
            flow::press_insert_report(handle, std::move(pick.argument));
            return;
        case MenuAction::ChooseMode:
            modes::choose(handle, pick.argument);
            return;
        case MenuAction::SignIn:
            login::start(handle);
            return;
        case MenuAction::SignOut:
            login::sign_out(handle);
            return;
        case MenuAction::Setup:
            setup::open_window(app);
            return;
        case MenuAction::RefreshTemplates:
            modes::refresh_templates(handle);
            return;
        case MenuAction::ToggleAutostart:
            autostart::toggle(app.autostart());
            return;
        case MenuAction::CopyDiagnostics:
            diagnostics::copy_diagnostics_in_background(diagnostics::support(handle));
            return;
        case MenuAction::OpenLogFolder:
            diagnostics::open_log_folder(diagnostics::support(handle));
            return;
        // The support value is taken in the lambda's capture, so still on the UI thread; the task
        // then works from that value and does not touch the app.
        case MenuAction::CopyWindowStructure:
            // Reading another program's window can take seconds: never on the UI thread. Runs on by itself.
            (void)tasks::spawn(
                [support = diagnostics::support(handle)] { modes::copy_window_structure_thread(support); });
            return;
        case MenuAction::PrepareExam:
            exam::prepare(handle);
            return;
        case MenuAction::CheckUpdate:
            update::check_now(handle);
            return;
        case MenuAction::InstallUpdate:
            update::install(handle);
            return;
        case MenuAction::Quit:
            ending::quit(handle);
            return;
    }
}

}  // namespace tavorin::main
