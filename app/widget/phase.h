#pragma once
// What the agent is doing at this moment, and the texts the widget shows for it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavorin {

struct AgentPhase {
    enum class Kind {
        Idle,
        Recording,
        Transcribing,
        Generating,
        Loading,
        Inserting,
        SigningIn,
        Done,
        Notice,
        Failed,
        Exam
    };
    Kind kind = Kind::Idle;
    std::chrono::steady_clock::time_point since{};  // Recording
    std::string text;  // Transcribing label; Generating/Loading text; Done/Notice/Failed message; Exam title
    std::string detail;                       // Exam text
    std::optional<std::string> pending_text;  // Failed only
    // Failed only: a text to copy that is no work of the doctor's (an address), offered with « Copier »
    // alone; never kept, inserted or edited.
    std::optional<std::string> copy_text;

    static AgentPhase idle();
    static AgentPhase recording(std::chrono::steady_clock::time_point since);
    static AgentPhase transcribing(std::string label);
    static AgentPhase generating(std::string text);
    static AgentPhase loading(std::string text);
    static AgentPhase inserting();
    static AgentPhase signing_in();
    static AgentPhase done(std::string message);
    static AgentPhase notice(std::string message);
    static AgentPhase failed(std::string message, std::optional<std::string> pending_text = std::nullopt);
    static AgentPhase to_copy(std::string message, std::string text);
    static AgentPhase exam(std::string title, std::string text);

    // The constructors leave the members a variant does not use empty, so this compares the variant
    // and its payload.
    bool operator==(const AgentPhase&) const = default;

    // A free phase may be replaced by a background message, and a new dictation may start in it.
    [[nodiscard]] bool is_free() const;
    [[nodiscard]] bool shows_pending_text() const;
    std::string_view log_name() const;
};

// The phase's part of the widget view: page name, title, and the card's message and text.
struct PhaseFields {
    std::string phase;
    std::string title;
    std::optional<std::string> message;
    std::optional<std::string> text;
    bool copy_only = false;  // the text is offered to copy, not to insert

    bool operator==(const PhaseFields&) const = default;
};

PhaseFields page_fields(const AgentPhase& phase);

}  // namespace tavorin
