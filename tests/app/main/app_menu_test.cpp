/*
 * Checks the two pure halves of the agent's menu, without a window or a loop. One test gives
 * agent_menu a set of facts about the session and compares the complete menu that comes back,
 * rendered as text. The other gives read_pick the id of an entry and compares the action and
 * argument it is read as. The two halves meet in the ids: an id the menu shows has to be one that
 * read_pick understands, or a click on it does nothing, as is intended for the account line.
 */
#include "app/main/app_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavorin;
using main::MenuAction;

namespace {

// One line per entry: its kind and id, whether it can be clicked or is checked, then its text.
std::vector<std::string> lines(const shell::Menu& menu) {
    // Rendering the menu as text makes a failed comparison print readable lines. A ticked check
    // item becomes "check autostart [x] Lancer à l'ouverture de session".
    std::vector<std::string> out;
    for (const shell::MenuItem& item : menu) {
        switch (item.kind) {
            case shell::MenuItem::Kind::Separator:
                out.emplace_back("---");
                // Goes on with the next entry of the menu, not just out of the switch, so a
                // separator never gets the suffix for disabled entries.
                continue;
            case shell::MenuItem::Kind::Check:
                out.push_back("check " + item.id + (item.checked ? " [x] " : " [ ] ") + item.label);
                break;
            case shell::MenuItem::Kind::Item:
                out.push_back("item " + item.id + " " + item.label);
                break;
        }
        if (!item.enabled) {
            // Appends to the line just pushed, so it depends on each kind that reaches this point
            // having added one.
            out.back() += " (disabled)";
        }
    }
    return out;
}

}  // namespace

TEST(AgentMenu, EntriesFollowSignInRadiologyHeldUpdateAndAutostart) {
    // The middle of the menu, the same for all the facts tried here. Keeping it in one place means
    // each case spells out only what its facts change.
    const std::vector<std::string> tail = {
        "item consultation-new Nouvelle consultation",
        "item consultation-list Consultations récentes…",
        "item refresh Actualiser les modèles",
        "---",
        "item window_structure Copier la structure de la fenêtre active",
        "---",
        "item diagnostics Copier les diagnostics",
        "item log_folder Ouvrir le dossier des journaux",
        "---",
        "item setup Vérifier l'installation…",
    };
    // Joins a case's own first entries, the common middle and the case's own last entries into the
    // full expected menu, in display order.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> end) {
        std::vector<std::string> all = std::move(head);
        all.insert(all.end(), tail.begin(), tail.end());
        all.insert(all.end(), end.begin(), end.end());
        return all;
    };
    // The last entries when no update is held and the program can register itself but has not done
    // so.
    const std::vector<std::string> plain_end = {
        "item update-check Rechercher une mise à jour",
        "check autostart [ ] Lancer à l'ouverture de session",
        "item quit Quitter Tavorin Agent",
    };
    // Facts that a case does not name keep their defaults, so {} stands for nobody signed in, no
    // radiology, no held update and no registration.
    struct Case {
        std::string_view name;
        main::MenuFacts facts;
        std::vector<std::string> expected;
    };
    // The account name shows only in a signed-in menu, with a general text when the address is
    // empty. In the last case both autostart facts are given: the program is registered, but as it
    // is not available the box is shown empty and disabled, so availability wins over
    // registration.
    const Case cases[] = {
        {"signed out: the sign-in entry only", {}, with({"item login Se connecter…", "---"}, plain_end)},
        {"signed in without an address",
         {.signed_in = true},
         with({"item account Connecté : compte Tavorin (disabled)", "item logout Se déconnecter", "---"},
              plain_end)},
        {"signed in with an address",
         {.signed_in = true, .account = "dr.weber@example.ch"},
         with({"item account Connecté : dr.weber@example.ch (disabled)", "item logout Se déconnecter", "---"},
              plain_end)},
        {"a radiology account prepares exams right after the first separator",
         {.radiology = true},
         with({"item login Se connecter…", "---", "item exam-prepare Préparer l'examen ZRF (⌃⌥E)"},
              plain_end)},
        {"a held update replaces the check",
         {.held_update = "0.2.0"},
         with({"item login Se connecter…", "---"},
              {"item update-install Installer la mise à jour 0.2.0 et redémarrer",
               "check autostart [ ] Lancer à l'ouverture de session", "item quit Quitter Tavorin Agent"})},
        {"start at log-on registered: checked",
         {.autostart = true},
         with({"item login Se connecter…", "---"},
              {"item update-check Rechercher une mise à jour",
               "check autostart [x] Lancer à l'ouverture de session", "item quit Quitter Tavorin Agent"})},
        {"a program of a build tree: the check disabled, with why",
         {.autostart = true, .autostart_available = false},
         with({"item login Se connecter…", "---"},
              {"item update-check Rechercher une mise à jour",
               "check autostart [ ] Lancer à l'ouverture de session (indisponible : programme non installé) "
               "(disabled)",
               "item quit Quitter Tavorin Agent"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole list, so a missing, additional or moved entry fails as well as a
        // wrong label.
        EXPECT_EQ(lines(main::agent_menu(c.facts)), c.expected);
    }
}

// Reading an id has to be strict about case, spaces and the colon, since a near miss must do
// nothing rather than start some action.
TEST(AgentMenu, PicksAreReadByExactIdOrPrefix) {
    struct Case {
        std::string_view id;
        main::MenuPick pick;
    };
    // Only the first colon separates: "consultation:a:b" opens the consultation "a:b". A prefix
    // with nothing behind it still gives its action, with an empty argument, so the code that
    // carries out the action must handle that. Ids that match nothing give a default MenuPick,
    // written {} here.
    const Case cases[] = {
        {"consultation-new", {MenuAction::LeaveConsultation, ""}},
        {"consultation-leave", {MenuAction::LeaveConsultation, ""}},
        {"consultation-list", {MenuAction::ConsultationList, ""}},
        {"consultation-open", {MenuAction::OpenInWebApp, ""}},
        {"consultation:c-42", {MenuAction::OpenConsultation, "c-42"}},
        {"consultation:a:b", {MenuAction::OpenConsultation, "a:b"}},
        {"report:r-7", {MenuAction::InsertReport, "r-7"}},
        {"report:", {MenuAction::InsertReport, ""}},
        {"mode:t1", {MenuAction::ChooseMode, "t1"}},
        {"mode:dictation", {MenuAction::ChooseMode, "dictation"}},
        {"mode:", {MenuAction::ChooseMode, ""}},
        {"login", {MenuAction::SignIn, ""}},
        {"logout", {MenuAction::SignOut, ""}},
        {"setup", {MenuAction::Setup, ""}},
        {"refresh", {MenuAction::RefreshTemplates, ""}},
        {"autostart", {MenuAction::ToggleAutostart, ""}},
        {"diagnostics", {MenuAction::CopyDiagnostics, ""}},
        {"log_folder", {MenuAction::OpenLogFolder, ""}},
        {"window_structure", {MenuAction::CopyWindowStructure, ""}},
        {"exam-prepare", {MenuAction::PrepareExam, ""}},
        {"update-check", {MenuAction::CheckUpdate, ""}},
        {"update-install", {MenuAction::InstallUpdate, ""}},
        {"quit", {MenuAction::Quit, ""}},
        // Nothing for the account line, unknown ids, other cases, or a prefix without its colon.
        {"account", {}},
        {"Quit", {}},
        {"quit ", {}},
        {"", {}},
        {"mode", {}},
        {"consultation", {}},
        {"Mode:t1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(main::read_pick(c.id), c.pick);
    }
}
