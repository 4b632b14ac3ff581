#pragma once
// The open consultation and the history of recent ones: the state the agent keeps, its lifecycle, cards
// and notices, the panel and history views, notes, and the saving and reloading that keep it in step
// with the service. The service holds the lasting copy; what it has not confirmed yet is kept in the
// ledger of unfinished work until it has.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/agent/locked.h"
#include "app/agent/payloads.h"
#include "app/agent/settable.h"
#include "app/owner/work_owner.h"
#include "core/service/api.h"
#include "core/service/consultation_records.h"
#include "core/service/page_records.h"
#include "core/service/records.h"
#include "core/service/report_write.h"
#include "shell/app.h"
#include "web-bridge/operations.h"

namespace tavorin {

// The consultation block of the agent, behind its own lock. A task that must wait for the service, a
// timer or a save lock never does so while holding it.
struct ConsultationState {
    std::vector<Consultation> consultations;  // in the order added
    std::vector<api::ReportRecord> reports;   // the service's recent reports, as last fetched
    std::vector<DossierCard> cards;           // of every consultation; only the open one's are shown
    std::optional<std::string> open;
    std::optional<std::string> editing_note;  // the item the widget is editing
    bool dossier_folded = false;
    bool history_open = false;

    Consultation* find(std::string_view id);
    const Consultation* find(std::string_view id) const;
};

// What a dictation needs of the open consultation.
struct ConsultationContext {
    std::string id;  // also the service report id
    bool exists_on_service = false;
    std::vector<api::Note> notes;
};

}  // namespace tavorin

namespace tavorin::consultation {

inline constexpr std::string_view kTarget = "tavorin_agent::consultation";

// Every wait and limit of the module; tests shrink them, the program keeps the defaults.
struct Timing {
    std::chrono::milliseconds notice{2500};           // a notice clears itself
    std::chrono::milliseconds result_card{5000};      // a result card goes away
    std::chrono::milliseconds refresh{15000};         // the loop's wait
    std::chrono::milliseconds processing{3000};       // while the service reads a file
    std::uint32_t processing_polls = 100;             // short waits in a row before going back to 15 s
    std::chrono::milliseconds lock_wait{600'000};     // beyond the calls a save lock's holder makes
    std::chrono::milliseconds selection_poll{400};    // between two reads of the selection
    std::chrono::milliseconds selection_wait{30000};  // how long a capture waits for one
    std::chrono::milliseconds copy_period{3000};      // at most one copy through the clipboard per period
    api::Timing api;                                  // the service client's second
};
// Tests shrink it before the first consultation action.
inline Settable<Timing> timing;

// ---- queries
// Any thread.
[[nodiscard]] std::optional<std::string> current_id(const shell::AppHandle& app);
// Any thread.
[[nodiscard]] bool is_editing_note(const shell::AppHandle& app);
// Any thread.
[[nodiscard]] bool has_content(const shell::AppHandle& app, const std::string& id);
// Whether a consultation action may start now: every free phase, and a running recording. Any thread.
[[nodiscard]] bool agent_is_free(const shell::AppHandle& app);
// The consultation a card belongs to; none once the card is gone. Any thread.
[[nodiscard]] std::optional<std::string> card_consultation(const shell::AppHandle& app,
                                                           const std::string& card_id);

// ---- lifecycle
// A new consultation made the open one, saved in the background; its id. Any thread.
std::string start(const shell::AppHandle& app, const std::string& title);
// The open consultation's id, else `start`'s, looked for and started in one hold of the state's lock;
// `started` runs on the new id inside that hold (it must not take that lock). True when started here.
// With `exam_generation`, nothing is started once another exam was shown since: compared in that hold.
// None only then. Any thread.
[[nodiscard]] std::optional<std::pair<std::string, bool>> open_or_start(
    const shell::AppHandle& app, const std::string& title,
    const std::function<void(const std::string&)>& started = {},
    std::optional<std::uint64_t> exam_generation = std::nullopt);
// The consultation a piece of work whose act `owner` fixed goes into: its own when one was open at the
// act; when none was, one started for it while none is open and the exam shown then still is, checked
// and started in one hold. None when a consultation was opened since (it is another's) or the exam
// moved. Any thread.
[[nodiscard]] std::optional<std::string> own_or_start(const shell::AppHandle& app, const WorkOwner& owner,
                                                      const std::string& title);
// What an open or a start for `owner` did.
enum class Entered { Done, NotListed, Moved };
// For work that replaces the open consultation (an exam's preparation): `id` made the open one, or with
// none a consultation started under `title` (`started` runs on it inside the hold), only while the
// consultation open at the act is still the open one and the exam shown then still is, checked and done
// in one hold of the state's lock. Any thread.
[[nodiscard]] Entered open_for(const shell::AppHandle& app, const WorkOwner& owner, const std::string& id);
// Any thread.
[[nodiscard]] std::optional<std::string> start_for(
    const shell::AppHandle& app, const WorkOwner& owner, const std::string& title,
    const std::function<void(const std::string&)>& started = {});
// The consultation held locally or listed by the service made the open one; false when neither has it.
// Any thread.
bool open(const shell::AppHandle& app, const std::string& id);
// Any thread.
void choose(const shell::AppHandle& app, std::optional<std::string> id);
// Any thread.
void leave(const shell::AppHandle& app);
// The open consultation left when `not_the_works` says so of its id, checked and left in one hold of the
// state's lock and only while no other exam was shown since `exam_generation` (`not_the_works` runs in
// that hold: it must not take that lock). True when it was left. Any thread.
bool leave_if(const shell::AppHandle& app, std::uint64_t exam_generation,
              const std::function<bool(const std::string&)>& not_the_works);
// Any thread.
void open_in_web_app(const shell::AppHandle& app);
// Any thread.
void report_written(const shell::AppHandle& app, const std::string& report_id);
// Asks the widget page to close its note editor; it answers with end_note_edit. Any thread.
void commit_note_edit(const shell::AppHandle& app);
// Any thread.
void add_audio(const shell::AppHandle& app, const std::string& id, const api::AudioTake& take,
               const std::string& transcript);

// ---- cards and notices
// A card of the open consultation (one is started when none is open); its id. Any thread.
std::string add_card(const shell::AppHandle& app, const std::string& kind, const std::string& title,
                     const std::string& text, bool loading, bool closable,
                     std::optional<tavorin::CardAction> action = std::nullopt);
// The flags of add_card, named where they are passed.
inline constexpr bool kLoading = true;   // `loading`: the card waits for its text
inline constexpr bool kClosable = true;  // `closable`: the user may dismiss it
// Any thread.
void show_result_card(const shell::AppHandle& app, const std::string& kind, const std::string& title,
                      const std::string& message);
// True when a card was removed; the widget is redrawn either way. Any thread.
bool dismiss_card(const shell::AppHandle& app, const std::string& id);
// The widget's notice when no consultation is open, else an information card. Any thread.
void notify(const shell::AppHandle& app, const std::string& message);

// ---- views
// The panel and history views the widget shows; none when nothing is open. Any thread.
[[nodiscard]] std::optional<ConsultationView> panel_view(const shell::AppHandle& app);
// Any thread.
[[nodiscard]] std::optional<HistoryView> history_view(const shell::AppHandle& app);
// The same from a state read under its lock: the open consultation's running jobs and the retention
// hours given.
[[nodiscard]] std::optional<ConsultationView> panel_of(const ConsultationState& state,
                                                       std::uint64_t running_jobs);
[[nodiscard]] std::optional<HistoryView> history_of(const ConsultationState& state,
                                                    std::uint32_t retention_hours);
// Any thread.
void toggle_dossier(const shell::AppHandle& app);
// Any thread.
void expand_dossier(const shell::AppHandle& app);
// The titles of the practice system's sections not verified as written, in order.
std::vector<std::string> unmarked_pairs(const std::vector<bridge::SectionWrite>& results);
// Closes the reports panel (the mode menu takes its place). Any thread.
void close_history(const shell::AppHandle& app);

// ---- notes
// Adds the text as a note unless one has exactly that content; to the given consultation (the one a
// capture was asked for), else to the open one, started when none is open. The consultation's note
// count; none when that consultation is not listed. Any thread.
std::optional<std::size_t> add_note_text(const shell::AppHandle& app, const std::string& text,
                                         std::optional<std::string> consultation_id = std::nullopt);
// Any thread.
void begin_note_edit(const shell::AppHandle& app, const std::string& id);
// Null leaves the item as it is, a blank text removes the note, any other text becomes its content; the
// note is found in whichever consultation holds it, so an edit closed by a switch reaches its own.
// Any thread.
void end_note_edit(const shell::AppHandle& app, const std::string& id, std::optional<std::string> text);
// The note or file of the open consultation. Any thread.
void remove_note(const shell::AppHandle& app, const std::string& id);

// ---- saving and reloading
// What a save or a reload reaches besides the service: the state, the client (none when signed out)
// and the redraw.
struct Sync {
    Locked<ConsultationState>* state = nullptr;
    std::function<std::optional<api::ApiClient>()> client;
    std::function<void()> refresh;
    // The account the changes are kept on disk for until the service confirms them; none: the one
    // signed in.
    std::optional<std::string> account = std::nullopt;
};
// Any thread.
Sync sync_of(const shell::AppHandle& app);

// Blocking: run on a task. The outcome is left in the record.
void save(const Sync& sync, const std::string& id);
void reload(const Sync& sync, const std::string& id);
// One task each, not waited for. Any thread.
void save_later(const Sync& sync, const std::string& id);
void reload_later(const Sync& sync, const std::string& id);
void save_later(const shell::AppHandle& app, const std::string& id);
void reload_later(const shell::AppHandle& app, const std::string& id);

// What one cycle of the refresh loop does: the consultations to save again (their last save failed or
// never reached the service), the open consultation to reload (none while a note is edited), and the
// wait before the next cycle. The count of short waits in a row is carried from cycle to cycle.
struct Cycle {
    std::vector<std::string> saves;
    std::optional<std::string> reload;
    std::chrono::milliseconds next_wait{0};
};
Cycle plan_cycle(ConsultationState& state, std::uint32_t& processing_polls);
// The loop: waits, plans, saves, reloads, and again; ends when `wait` answers false.
void run_refresh_loop(const Sync& sync, const std::function<bool(std::chrono::milliseconds)>& wait);
// The background reload of the open consultation, for the life of the process. Blocking.
void refresh_loop(shell::AppHandle app);

// ---- the end of an account's work
// Sign-out, or another account signed in: every consultation leaves the state, with the open one, the
// list and the cards. What was not saved yet is saved in the background with `client`, the leaving
// account's (made on that task); what still is not is kept for `account` and comes back at its next
// sign-in. None of it is ever sent with another account's client. Nothing when no account is named.
// Any thread.
void close_account(const shell::AppHandle& app, std::optional<std::string> account,
                   std::function<std::optional<api::ApiClient>()> client);
// Sign-in of `account`: what was kept for it comes back, not opened, for the refresh loop to save.
// Blocking: reads what an earlier run left on disk.
void reopen_account(const shell::AppHandle& app, const std::string& account);
// The consultations whose changes an earlier run of that account left unconfirmed on disk, marked for
// the refresh loop's next pass. Blocking.
std::vector<Consultation> left_unconfirmed(const std::string& account);
// Tests only: how many consultations are kept for `account`.
std::size_t kept_for(const std::string& account);

// Blocking (run it on a task): starts the exam's consultation when one is due, saves the open one,
// and gives its context; none when no consultation is open.
[[nodiscard]] std::optional<ConsultationContext> current_context(const shell::AppHandle& app);
// Blocking: saves that consultation, open or not, and gives its context; none when it is not listed.
[[nodiscard]] std::optional<ConsultationContext> context_of(const shell::AppHandle& app,
                                                            const std::string& id);

// ---- notes from the selection
// Cancels a capture waiting for a selection, else, in a free phase, starts one; returns at once. Any thread.
void add_note(const shell::AppHandle& app);
inline constexpr std::string_view kSelectionCardKind = "note";
// The card of a capture waiting for a selection, or none. Any thread.
[[nodiscard]] std::optional<std::string> pending_selection_card(const shell::AppHandle& app);
// The waiting card of a capture, in the open consultation (one is started when none is open); none
// when another capture's card is pending. Any thread.
std::optional<std::string> add_selection_card(const shell::AppHandle& app);

// The readers of the foreground application's selection: the browser page's through the extension,
// accessibility alone, and the one that may copy through the clipboard. Each gives none for no text.
struct SelectionReaders {
    std::function<std::optional<std::string>()> browser;
    std::function<std::optional<std::string>()> quiet;
    std::function<std::optional<std::string>()> copying;
};
// `asked` is when the user asked for the selection: what an application offered before then may no
// longer be selected.
SelectionReaders platform_readers(std::chrono::steady_clock::time_point asked);

// The clock of a wait for a selection; tests step it.
struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};
WaitClock system_wait_clock();

// The rule of a wait for a selection: a text is taken on its third equal read in a row, and a copy
// through the clipboard is tried only after reads that found none, at most once per copy period.
class SelectionWait {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Next { Poll, Take, Copy };

    SelectionWait(TimePoint start, std::chrono::milliseconds total, std::chrono::milliseconds copy_period);
    bool expired(TimePoint now) const { return now - start_ >= total_; }
    // After a quiet read at `now` whose cleaned text is `cleaned` (empty: nothing selected).
    Next seen(const std::string& cleaned, TimePoint now);
    // The text to take once `seen` answered Take.
    const std::string& taken() const { return *previous_; }

  private:
    TimePoint start_;
    TimePoint deadline_;
    std::chrono::milliseconds total_;
    std::chrono::milliseconds copy_period_;
    std::optional<std::string> previous_;
    int count_ = 0;
};

// The capture: the selection now, else (outside a recording) a wait for one. `owner` is what was open
// when the capture was asked: its consultation takes the note; with none, one is started unless a
// consultation was opened meanwhile, which gets nothing. Blocking.
void selection_note_thread(const shell::AppHandle& app, bool recording, const WorkOwner& owner,
                           const SelectionReaders& readers, const WaitClock& clock);
// Shows the waiting card (unless one is pending) and polls until a selection is taken, the card is
// closed, the doctor goes to another consultation, exam or account, or the wait is over. The note goes
// to the card's consultation. Blocking.
void wait_for_selection(const shell::AppHandle& app, const SelectionReaders& readers, const WaitClock& clock);

// ---- files
inline constexpr std::uint64_t kFileLimit = 52'428'800;  // bytes
// The file dialog, when the agent is free; its choice goes to add_files. Any thread.
void pick_files(const shell::AppHandle& app);
// A batch from the dialog or a drop, read on a thread of its own, when the agent is free. The whole
// batch goes to the consultation open now, one started for it when none is open; with none open, a
// consultation opened while the files are read gets none of them.
void add_files(const shell::AppHandle& app, std::vector<std::filesystem::path> paths);
// Blocking, the batch's thread: read and joined to the consultation of the drop `owner` fixed, the
// message shown once it is done.
void add_files_for(const shell::AppHandle& app, const WorkOwner& owner,
                   const std::vector<std::filesystem::path>& paths);
// The name a path's file is attached under: "fichier" for a path without one.
std::string attached_name(const std::filesystem::path& path);
// Why a file's content was not read: over the limit, or the system's text for the read error.
struct FileRefusal {
    bool too_big = false;
    std::string system;
};
// The content of an accepted file: its size checked before it is read and the read bounded, so a file
// that grows meanwhile is refused too.
[[nodiscard]] std::expected<std::string, FileRefusal> read_file_bounded(const std::filesystem::path& path,
                                                                        std::uint64_t limit);
// Reads and checks each file in order and hands every accepted one to `attach` before the next is
// read; the batch's one message (the first error alone when there is one). `attach` answers false when
// the consultation is gone: the batch then stops and says it was not added.
using AttachRead =
    std::function<bool(const std::string& name, const std::string& mime_type, std::string bytes)>;
std::string read_batch(const std::vector<std::filesystem::path>& paths, const AttachRead& attach,
                       std::uint64_t limit = kFileLimit);
// Joins the record to the consultation as "uploading" and starts its send; false, with nothing sent,
// when the consultation is no longer there (deleted meanwhile). Blocking.
bool add_attachment(const shell::AppHandle& app, const std::string& id, api::Attachment record,
                    std::string bytes);
// The capture button only points to the file button. Any thread.
void add_capture(const shell::AppHandle& app);
// Any thread.
[[nodiscard]] bool has_indication(const shell::AppHandle& app, const std::string& id);
// The exam request document of the consultation; an unsent earlier one is replaced. Blocking.
void attach_indication(const shell::AppHandle& app, const std::string& id, const std::string& file_name,
                       const std::string& mime_type, std::string bytes);
// The service client of a save, a reload or a send; none when signed out.
[[nodiscard]] std::optional<api::ApiClient> client_of(const Sync& sync);
// What the sync's writes belong to: its account (where it names none, the one of `client`, signed in
// now) and consultation `id`, when it writes into one.
[[nodiscard]] WorkOwner sync_owner(const Sync& sync, const api::ApiClient& client,
                                   std::optional<std::string> id);
// The writes into consultation `id`'s report with `client`, through the gate: never with another
// account's client than the one the sync is for.
[[nodiscard]] std::expected<api::ReportWrite, api::ApiError> write_to(const Sync& sync,
                                                                      const api::ApiClient& client,
                                                                      const std::string& id);
// Blocking: the save, the upload and the report's list under the save lock, the service's reading,
// then the reload. The record's status tells the panel how far it got. True once nothing is left to
// send (uploaded and listed, or removed or gone meanwhile); false when it must go again.
bool send_attachment(const Sync& sync, const std::string& id, api::Attachment record, std::string bytes);
// A file joined to a consultation sent on a task of its own, kept on disk for its account until the
// service has it (an end, a crash or a failed send leave it to send_kept_files); `hold` (the job the
// agent's end waits for) lives until the send has ended. False when no task could start.
bool send_attachment_later(const Sync& sync, const std::string& id, api::Attachment record, std::string bytes,
                           std::shared_ptr<void> hold = nullptr);
// Each pass of the refresh loop: the files an earlier send left on disk for the account signed in (or
// the sync's), sent again; to the consultation while it is loaded, else straight to its report.
void send_kept_files(const Sync& sync);
// The account what the sync does is kept on disk for: its own, else the one signed in.
[[nodiscard]] std::optional<std::string> kept_account(const Sync& sync);
void set_attachment_state(const Sync& sync, const std::string& id, const std::string& attachment_id,
                          std::string_view status);

// ---- the patient record read from the browser page
// What the capture reaches: the page in front through the extension (none when the bridge is down or
// no browser is linked) and the service client (none when signed out).
struct PatientRecordSource {
    std::function<std::optional<bridge::PageText>()> page;
    std::function<std::optional<api::ApiClient>()> client;
};
PatientRecordSource platform_patient_source();
// The service's summary of the page, or the result card's text. `still_asked`, asked once the page was
// read, answers false when the doctor went to another patient meanwhile: nothing is sent then.
[[nodiscard]] std::expected<std::string, std::string> read_patient_record(
    const PatientRecordSource& source, const std::function<bool()>& still_asked = {});
// Shows the loading card and starts the capture, when the agent is free. Any thread.
void add_patient_record(const shell::AppHandle& app);
// The capture: its note goes to the loading card's consultation, only from a page read while that
// consultation was still in front; the card goes in every outcome. Blocking.
void patient_record_thread(const shell::AppHandle& app, const std::string& card_id,
                           const PatientRecordSource& source);

// ---- the service's report list, the history panel and the two pop-up menus
// Which refresh of the report list: the panel's asks for 300, each menu's for 15.
enum class ListFetch { History, ReportsMenu, ConsultationsMenu };
// How long a refresh waits for the list before it goes on without it; tests shrink it.
void set_list_deadline(std::chrono::milliseconds deadline);
// Blocking (run it on a task): one refresh of `reports` under the deadline; a late or failed answer is
// logged and leaves the list as it was. False when signed out (nothing asked).
bool fetch_reports(const Sync& sync, ListFetch kind);
// A menu's short list folded into the longer one held: the fresh entries replace the held ones, and
// held entries older than the fresh window stay, so a row the panel still draws keeps working.
std::vector<api::ReportRecord> merge_report_window(std::vector<api::ReportRecord> held,
                                                   std::vector<api::ReportRecord> fresh, std::size_t limit);
// Blocking: the panel's refresh, then the widget's.
void fetch_history(const shell::AppHandle& app);
// Any thread.
void toggle_history(const shell::AppHandle& app);

// "%H:%M" today, "hier %H:%M" the local day before, else "%d.%m %H:%M"; empty for an unreadable time.
std::string relative_time(std::string_view created_at, std::chrono::system_clock::time_point now);
std::string menu_row_label(const std::string& label, const std::string& created_at, std::size_t count,
                           bool written, std::chrono::system_clock::time_point now);
// The menus as built from the state (under its lock).
shell::Menu show_reports_menu_now(const ConsultationState& state, std::chrono::system_clock::time_point now);
shell::Menu show_consultations_menu_now(const ConsultationState& state,
                                        std::chrono::system_clock::time_point now);
// Refresh in the background, then pop the menu up over the window at the pointer. Any thread.
void show_reports_menu(const shell::AppHandle& app, const std::string& window);
// Any thread.
void show_consultations_menu(const shell::AppHandle& app, const std::string& window);

// ---- search and deletion (blocking: run them on a task)
// The ids the service finds for the trimmed query; the error is the text to answer.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> search_reports(const Sync& sync,
                                                                                  std::string_view query);
// Deletes each report in turn (a refusal is logged and skipped), drops the deleted ones from the lists
// and closes the open consultation when it went; how many were deleted.
[[nodiscard]] std::expected<std::size_t, std::string> delete_reports(const Sync& sync,
                                                                     const std::vector<std::string>& ids);

// ---- consultations prepared from the appointment list, the pages' commands (blocking: run them on a
// task)
struct AgendaImage {
    std::string bytes;
    std::string mime_type;
};
inline constexpr std::string_view kCaptureRefused =
    "Capture d'écran : bientôt sur Windows. Ajoutez une image avec le bouton fichier.";
inline constexpr std::string_view kAgendaTooBig =
    "Agenda de plus de 50 Mo : choisissez une image plus petite.";
// The chosen file read whole (bounded like an attached file); none when nothing was chosen.
[[nodiscard]] std::expected<std::optional<AgendaImage>, std::string> read_agenda_file(
    const std::optional<std::filesystem::path>& path, std::uint64_t limit = consultation::kFileLimit);
// "capture" is refused; any other source asks for a file in the dialog and waits for the choice. Blocking:
// never on the UI thread, which shows the dialog.
[[nodiscard]] std::expected<std::optional<AgendaImage>, std::string> pick_agenda_image(
    const shell::AppHandle& app, std::string_view source);
// Today in the computer's zone, "%Y-%m-%d".
std::string local_date(std::chrono::system_clock::time_point now);
// The service's appointments for the image, passed on as given; null without an image or an answer.
[[nodiscard]] std::expected<json::Json, std::string> read_agenda(const consultation::Sync& sync,
                                                                 const std::optional<AgendaImage>& image,
                                                                 std::chrono::system_clock::time_point now);
// One report per appointment, in order, stopping at the first refusal; the history is reloaded either
// way, and a failure says how many were made.
[[nodiscard]] std::expected<std::size_t, std::string> create_prepared(
    const consultation::Sync& sync, const std::vector<Prepared>& appointments);

}  // namespace tavorin::consultation
