#pragma once
// The open consultation and the history of recent ones: the state the agent keeps and the entry points
// its commands, shortcuts and widget call. Bodies not yet built do nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/payloads.h"
#include "core/records.h"
#include "shell/app.h"

namespace tavorin {

// One consultation, which is one report on the service.
struct Consultation {
    std::string id;
    std::string title;
};

struct ConsultationState {
    std::vector<Consultation> consultations;
    std::vector<api::ReportRecord> service_reports;
    std::vector<PendingCard> pending;
    std::optional<std::string> open_id;
    std::optional<std::string> editing_note;
    bool dossier_open = false;
    bool history_open = false;
};

// What a dictation needs of the open consultation.
struct ConsultationContext {
    std::string id;  // also the service report id
    bool exists_on_service = false;
    std::vector<api::Note> notes;
};

}  // namespace tavorin

namespace tavorin::consultation {

// Blocking (run it on a task): starts the exam's consultation when one is due, saves the open one,
// and gives its context; none when no consultation is open.
std::optional<ConsultationContext> current_context(const shell::AppHandle& app);
// A new consultation made the open one; its id.
std::string start(const shell::AppHandle& app, const std::string& title);
void add_audio(const shell::AppHandle& app, const std::string& id, const api::AudioTake& take,
               const std::string& transcript);
void report_written(const shell::AppHandle& app, const std::string& report_id);
bool has_content(const shell::AppHandle& app, const std::string& id);
void commit_note_edit(const shell::AppHandle& app);
bool agent_is_free(const shell::AppHandle& app);
// A card of the open consultation (one is started when none is open); its id.
std::string add_card(const shell::AppHandle& app, const std::string& kind, const std::string& title,
                     const std::string& text, bool loading, bool closable,
                     std::optional<tavorin::CardAction> action = std::nullopt);
void show_result_card(const shell::AppHandle& app, const std::string& kind, const std::string& title,
                      const std::string& message);
// The widget's notice when no consultation is open, else an information card.
void notify(const shell::AppHandle& app, const std::string& message);

std::optional<std::string> current_id(const shell::AppHandle& app);
// The panel and history views the widget shows; none when nothing is open.
std::optional<ConsultationView> panel_view(const shell::AppHandle& app);
std::optional<HistoryView> history_view(const shell::AppHandle& app);
bool is_editing_note(const shell::AppHandle& app);
// Closes the reports panel (the mode menu takes its place).
void close_history(const shell::AppHandle& app);

// The background reload of the open consultation, for the life of the process.
void refresh_loop(shell::AppHandle app);

void add_note(const shell::AppHandle& app);
void add_files(const shell::AppHandle& app, std::vector<std::filesystem::path> paths);
void show_reports_menu(const shell::AppHandle& app, const std::string& window);
void show_consultations_menu(const shell::AppHandle& app, const std::string& window);
void remove_note(const shell::AppHandle& app, const std::string& id);
void leave(const shell::AppHandle& app);
void choose(const shell::AppHandle& app, std::optional<std::string> id);
void toggle_dossier(const shell::AppHandle& app);
void toggle_history(const shell::AppHandle& app);
void add_patient_record(const shell::AppHandle& app);
void dismiss_card(const shell::AppHandle& app, const std::string& id);
void open_in_web_app(const shell::AppHandle& app);
bool open(const shell::AppHandle& app, const std::string& id);
void begin_note_edit(const shell::AppHandle& app, const std::string& id);
void end_note_edit(const shell::AppHandle& app, const std::string& id, std::optional<std::string> text);
void add_capture(const shell::AppHandle& app);
void pick_files(const shell::AppHandle& app);

}  // namespace tavorin::consultation
