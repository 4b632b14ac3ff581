/*
 * Reads and changes the consultation part of the shared Agent record, and answers whether the
 * agent is free from its phase. Each access locks one field for a single expression, so no lock is
 * held once a function returns. The functions with constant or empty results touch no state.
 */
#include "app/consultation.h"

#include "app/agent.h"

namespace tavorin::consultation {

// The id is copied out before the temporary guard releases the lock, so the caller holds a
// snapshot that another thread may already have outdated. The mutex is not recursive: a thread
// that already holds the consultation guard must not call this.
std::optional<std::string> current_id(const shell::AppHandle& app) {
    return app.state<Agent>().consultation.lock()->open_id;
}

// Does no harm when the history is already closed. The agent's revision counter is not raised
// here.
void close_history(const shell::AppHandle& app) {
    app.state<Agent>().consultation.lock()->history_open = false;
}

bool is_editing_note(const shell::AppHandle& app) {
    return app.state<Agent>().consultation.lock()->editing_note.has_value();
}

// Not built yet: the consultation issues give these their bodies.
std::optional<ConsultationView> panel_view(const shell::AppHandle&) {
    return std::nullopt;
}
std::optional<HistoryView> history_view(const shell::AppHandle&) {
    return std::nullopt;
}
void refresh_loop(shell::AppHandle) {}
std::optional<ConsultationContext> current_context(const shell::AppHandle&) {
    return std::nullopt;
}
std::string start(const shell::AppHandle&, const std::string&) {
    return {};
}
void add_audio(const shell::AppHandle&, const std::string&, const api::AudioTake&, const std::string&) {}
void report_written(const shell::AppHandle&, const std::string&) {}
bool has_content(const shell::AppHandle&, const std::string&) {
    return false;
}
void commit_note_edit(const shell::AppHandle&) {}
// Takes the phase lock, which comes first in the agent's lock order, so it must not be called with
// the consultation guard held. The phase can change right after the return; a caller that must act
// on a free agent has to check under its own phase guard.
bool agent_is_free(const shell::AppHandle& app) {
    return app.state<Agent>().phase.lock()->is_free();
}
std::string add_card(const shell::AppHandle&, const std::string&, const std::string&, const std::string&,
                     bool, bool, std::optional<CardAction>) {
    return {};
}
void show_result_card(const shell::AppHandle&, const std::string&, const std::string&, const std::string&) {}
void notify(const shell::AppHandle&, const std::string&) {}
void add_note(const shell::AppHandle&) {}
void add_files(const shell::AppHandle&, std::vector<std::filesystem::path>) {}
void show_reports_menu(const shell::AppHandle&, const std::string&) {}
void show_consultations_menu(const shell::AppHandle&, const std::string&) {}
void remove_note(const shell::AppHandle&, const std::string&) {}
void leave(const shell::AppHandle&) {}
void choose(const shell::AppHandle&, std::optional<std::string>) {}
void toggle_dossier(const shell::AppHandle&) {}
void toggle_history(const shell::AppHandle&) {}
void add_patient_record(const shell::AppHandle&) {}
void dismiss_card(const shell::AppHandle&, const std::string&) {}
void open_in_web_app(const shell::AppHandle&) {}
bool open(const shell::AppHandle&, const std::string&) {
    return false;
}
void begin_note_edit(const shell::AppHandle&, const std::string&) {}
void end_note_edit(const shell::AppHandle&, const std::string&, std::optional<std::string>) {}
void add_capture(const shell::AppHandle&) {}
void pick_files(const shell::AppHandle&) {}

}  // namespace tavorin::consultation
