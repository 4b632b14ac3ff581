/*
 * Decides whether work still belongs to what is in front, and words the card when it does not. The
 * comparisons are pure functions over values the caller has gathered: moved_between covers
 * account, exam and consultation, and moved_in_front runs it first, then adds window and page. The
 * first difference found is the one returned, so the order of the tests decides which message
 * kept_message gives the doctor.
 */
#include "app/owner/work_owner.h"

#include <fmt/format.h>

#include "desktop/paste.h"

namespace tavorin {

Moved moved_between(const WorkOwner& owner, const WorkOwner& now) {
    if (owner.account != now.account) {
        return Moved::Account;
    }
    // The next exam shown opens its own consultation too: the exam is what the doctor sees change. An
    // owner read back from disk knows only the count of the changes, taken as the exam shown then.
    if (owner.exam_generation != now.exam_generation && owner.exam != now.exam) {
        return Moved::Exam;
    }
    // An absent consultation is a value too: none at the act and one open now counts as moved.
    if (owner.consultation != now.consultation) {
        return Moved::Consultation;
    }
    return Moved::Nothing;
}

Moved moved_in_front(const WorkOwner& owner, const WorkOwner& now,
                     const std::optional<desktop::FrontProcess>& front,
                     const std::optional<std::string>& page) {
    if (Moved moved = moved_between(owner, now); moved != Moved::Nothing) {
        return moved;
    }
    const desktop::Destination& destination = owner.destination;
    if (!destination.window || !paste::same_window(*destination.window, front)) {
        return Moved::Window;
    }
    // Must come before the page test: an unread page may leave page_url empty, which that test
    // would let through as if no page mattered.
    if (destination.page_unknown) {
        return Moved::UnknownPage;
    }
    if (destination.page_url && destination.page_url != page) {
        return Moved::Page;
    }
    return Moved::Nothing;
}

std::string kept_message(Moved moved, const WorkOwner& owner) {
    // Placed in the middle of the sentences below, hence no final punctuation. A label « Dos »
    // gives "Texte gardé pour « Dos »".
    std::string back =
        owner.label.empty() ? std::string("Texte gardé") : fmt::format("Texte gardé pour {}", owner.label);
    switch (moved) {
        case Moved::Account:
            return fmt::format("Le compte Tavorin a changé depuis la dictée. {} : rien n'a été écrit.", back);
        case Moved::Consultation:
            return fmt::format(
                "La consultation a changé depuis la dictée. {} : rouvrez-la, cliquez dans le champ, puis "
                "« Insérer ».",
                back);
        case Moved::Exam:
            return fmt::format(
                "L'examen affiché a changé. {} : revenez à l'examen dicté, cliquez dans le champ, puis "
                "« Insérer ».",
                back);
        case Moved::Page:
            return fmt::format(
                "La page a changé pendant la mise en forme. {} : cliquez dans le champ, puis "
                "« Insérer ».",
                back);
        case Moved::UnknownPage:
            return fmt::format(
                "La page du navigateur n'a pas pu être lue : rien n'a été écrit. {} : cliquez dans le champ, "
                "puis « Insérer ».",
                back);
        case Moved::MaybeInOtherPage:
            return fmt::format(
                "La page a changé pendant l'écriture : le texte est peut-être dans une autre page. {} : "
                "vérifiez-la avant « Insérer ».",
                back);
        case Moved::MaybeInOtherWindow:
            return fmt::format(
                "La fenêtre a changé pendant le collage : le texte est peut-être dans une autre "
                "fenêtre. {} : vérifiez-la avant « Insérer ».",
                back);
        // Nothing shares the window's text, so a caller should ask for a message only after a
        // move.
        case Moved::Window:
        case Moved::Nothing:
            break;
    }
    return fmt::format(
        "La fenêtre a changé pendant la mise en forme. {} : cliquez dans le champ, puis "
        "« Insérer ».",
        back);
}

}  // namespace tavorin
