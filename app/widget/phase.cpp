/*
 * Builds the agent's phases and translates them for the page and the log. The factories start from
 * an empty phase and fill only what their kind uses, and the other functions read the kind first,
 * then the optional texts. Failed covers three cases told apart by those texts: a plain failure, a
 * text still pending, and a text offered only to copy. The same distinction decides whether
 * another message may take the phase's place.
 */
#include "app/widget/phase.h"

#include <utility>

namespace tavorin {
namespace {

AgentPhase with_text(AgentPhase::Kind kind, std::string text) {
    AgentPhase phase;
    phase.kind = kind;
    phase.text = std::move(text);
    return phase;
}

AgentPhase of_kind(AgentPhase::Kind kind) {
    AgentPhase phase;
    phase.kind = kind;
    return phase;
}

}  // namespace

AgentPhase AgentPhase::idle() {
    return {};
}

// The start time is part of the phase's identity: two recordings begun at different moments
// compare unequal, and the widget's view matches it against the active recording to find the mode.
AgentPhase AgentPhase::recording(std::chrono::steady_clock::time_point since) {
    AgentPhase phase = of_kind(Kind::Recording);
    phase.since = since;
    return phase;
}

AgentPhase AgentPhase::transcribing(std::string label) {
    return with_text(Kind::Transcribing, std::move(label));
}
AgentPhase AgentPhase::generating(std::string text) {
    return with_text(Kind::Generating, std::move(text));
}
AgentPhase AgentPhase::loading(std::string text) {
    return with_text(Kind::Loading, std::move(text));
}
AgentPhase AgentPhase::inserting() {
    return of_kind(Kind::Inserting);
}
AgentPhase AgentPhase::signing_in() {
    return of_kind(Kind::SigningIn);
}
AgentPhase AgentPhase::done(std::string message) {
    return with_text(Kind::Done, std::move(message));
}
AgentPhase AgentPhase::notice(std::string message) {
    return with_text(Kind::Notice, std::move(message));
}

// What counts is whether pending_text is present, not its length: an empty string still makes the
// phase pending, and so not free.
AgentPhase AgentPhase::failed(std::string message, std::optional<std::string> pending_text) {
    AgentPhase phase = with_text(Kind::Failed, std::move(message));
    phase.pending_text = std::move(pending_text);
    return phase;
}

// Shares the kind Failed but leaves pending_text empty, so is_free() is true and
// shows_pending_text() is false.
AgentPhase AgentPhase::to_copy(std::string message, std::string text) {
    AgentPhase phase = with_text(Kind::Failed, std::move(message));
    phase.copy_text = std::move(text);
    return phase;
}

AgentPhase AgentPhase::exam(std::string title, std::string text) {
    AgentPhase phase = with_text(Kind::Exam, std::move(title));
    phase.detail = std::move(text);
    return phase;
}

bool AgentPhase::is_free() const {
    switch (kind) {
        case Kind::Idle:
        case Kind::SigningIn:
        case Kind::Done:
        case Kind::Notice:
        case Kind::Exam:
            return true;
        case Kind::Failed:
            // A pending text must not be lost to a background message: failed("m", "abc") is not
            // free, while failed("m") and to_copy("m", "abc") are.
            return !pending_text;
        // Recording, Transcribing, Generating, Loading and Inserting end here, and a kind added
        // later counts as busy until it is listed above.
        default:
            return false;
    }
}

bool AgentPhase::shows_pending_text() const {
    return kind == Kind::Failed && pending_text.has_value();
}

std::string_view AgentPhase::log_name() const {
    switch (kind) {
        case Kind::Idle:
            return "idle";
        case Kind::Recording:
            return "recording";
        case Kind::Transcribing:
            return "transcribing";
        case Kind::Generating:
            return "generating";
        case Kind::Loading:
            return "loading";
        case Kind::Inserting:
            return "inserting";
        case Kind::SigningIn:
            return "signing-in";
        case Kind::Done:
            return "done";
        case Kind::Notice:
            return "notice";
        case Kind::Failed:
            // Tells the two cases apart in the log without giving the text itself.
            return pending_text ? "pending-text" : "failed";
        case Kind::Exam:
            return "exam";
    }
    // Reached only by a value outside the enum. With no default in the switch, a compiler can warn
    // when a new kind is not handled.
    return "idle";
}

// Five kinds share the page name "busy" and differ by title alone. SigningIn is one of them,
// although is_free() lets it be replaced.
PhaseFields page_fields(const AgentPhase& phase) {
    using Kind = AgentPhase::Kind;
    switch (phase.kind) {
        case Kind::Idle:
            return {"idle", "Prêt", std::nullopt, std::nullopt};
        case Kind::Recording:
            return {"recording", "Écoute", std::nullopt, std::nullopt};
        case Kind::Transcribing:
            // The label completes the title: "Lettre" gives "Transcription · Lettre".
            return {"busy", "Transcription · " + phase.text, std::nullopt, std::nullopt};
        case Kind::Generating:
            return {"busy", "Rédaction · " + phase.text, std::nullopt, std::nullopt};
        case Kind::Loading:
            return {"busy", phase.text, std::nullopt, std::nullopt};
        case Kind::Inserting:
            return {"busy", "Insertion…", std::nullopt, std::nullopt};
        case Kind::SigningIn:
            return {"busy", "Connexion · navigateur…", std::nullopt, std::nullopt};
        case Kind::Done:
            return {"done", phase.text, std::nullopt, std::nullopt};
        case Kind::Notice:
            return {"notice", phase.text, std::nullopt, std::nullopt};
        case Kind::Failed:
            // Tested first, because the return below would drop copy_text. This is the one case
            // that sets copy_only; the others leave it false.
            if (phase.copy_text) {
                return {"failed", "Échec", phase.text, phase.copy_text, true};
            }
            return {"failed", phase.pending_text ? "Texte en attente" : "Échec", phase.text,
                    phase.pending_text};
        case Kind::Exam:
            // The title travels in text and the body in detail, which becomes the card's message,
            // so nothing is offered to insert or copy.
            return {"exam", phase.text, phase.detail, std::nullopt};
    }
    return {"idle", "Prêt", std::nullopt, std::nullopt};
}

}  // namespace tavorin
