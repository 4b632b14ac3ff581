#pragma once
// A consultation as the agent holds it (one report of the service: notes, files, audio and the marks of
// what the service has not confirmed yet), the cards of its panel, and the rules that merge the
// service's copy into it, clear its marks after a save, and derive the rows of the panel, the history
// and the menus. Pure functions of their arguments: the callers hold the consultation state's lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/tasks.h"
#include "core/service/records.h"

namespace tavorin {

// The button of a card: the page command it invokes with the card's id.
struct CardAction {
    std::string label;
    std::string command;

    bool operator==(const CardAction&) const = default;
};

// A card of the consultation panel as the page receives it.
struct PendingCard {
    std::string id;
    std::string kind;  // "note", "patient", "report", "info"
    std::string title;
    std::string text;
    bool loading = false;
    bool closable = false;
    std::optional<CardAction> action;
    std::string created_at;  // RFC 3339

    bool operator==(const PendingCard&) const = default;
};

// A card with the consultation it belongs to, which the page is never sent.
struct DossierCard : PendingCard {
    std::string consultation_id;

    bool operator==(const DossierCard&) const = default;
};

// A note, file or dictation of the consultation panel.
struct NoteView {
    std::string id;
    std::string kind;  // "note", "file", "image", "audio"
    std::string text;
    std::optional<std::string> name;
    std::optional<std::string> status;
    std::string created_at;

    bool operator==(const NoteView&) const = default;
};

// A row of the reports panel.
struct HistoryItem {
    std::string id;
    std::string name;
    std::string created_at;
    std::string status;
    bool current = false;  // the open consultation
    std::string search;    // what the page's search looks in

    bool operator==(const HistoryItem&) const = default;
};

// A candidate row of the consultations menu.
struct ConsultationMenuRow {
    std::string id;
    std::string label;
    std::string created_at;

    bool operator==(const ConsultationMenuRow&) const = default;
};

// One consultation, which is one report on the service.
struct Consultation {
    std::optional<std::uint64_t> daily_index;
    std::string id;  // the report id
    std::string title;
    std::string created_at;
    std::vector<api::Note> notes;
    std::vector<api::Attachment> attachments;
    std::vector<api::ReportAudio> audios;          // as the service last listed them
    std::vector<api::ReportAudio> pending_audios;  // uploaded, not listed by the service yet
    std::vector<std::string> changed_ids;          // notes whose last content is unconfirmed
    std::vector<std::string> removed_ids;          // notes and files whose removal is unconfirmed
    // Every save, reload and upload of this consultation holds it for its exchange with the service.
    std::shared_ptr<tasks::FifoLock> save_lock;
    bool created = false;    // the report exists on the service
    bool unsaved = false;    // the last save failed
    bool completed = false;  // a report was written into it
    // A first save that got no answer (time-out, network) may still have created the report: the next
    // one reads the report before it creates it again.
    bool first_save_uncertain = false;

    static Consultation create(std::string id, std::string created_at);
    // Marked as existing on the service, with the report merged in.
    static Consultation from_report(const api::ReportRecord& report);
    // Brings the service's copy in, keeping what the service has not confirmed; whether its content is
    // ready.
    bool merge_report(const api::ReportRecord& report);
    void mark_changed(const std::string& note_id);
    [[nodiscard]] bool has_content() const;
};

}  // namespace tavorin

namespace tavorin::consultation {

// A copy of the local note while its change is unconfirmed.
[[nodiscard]] std::optional<api::Note> unsaved_note(const Consultation& consultation,
                                                    std::string_view note_id);

// "Nouveau rapport" without a daily index, else "#3 Title", or "#3 Rapport" for a blank title.
std::string report_label(std::optional<std::uint64_t> daily_index, std::string_view title);
// "Audio", or "Audio 1:05" with the duration in minutes and two-digit seconds.
std::string audio_item_label(std::optional<std::uint64_t> duration_ms);

// ---- merge of the service's copy
std::vector<api::Note> map_notes(const std::vector<api::Note>& report_notes,
                                 const std::vector<std::string>& removed_ids,
                                 const Consultation& consultation);
// Local attachments still on their way: "not_sent" or "uploading" and unknown to the service.
std::vector<api::Attachment> collect_unsent_uploads(const std::vector<api::Attachment>& local,
                                                    const std::vector<api::Attachment>& report);
std::vector<api::Attachment> collect_new_items(const std::vector<api::Attachment>& report,
                                               const std::vector<std::string>& removed_ids,
                                               const std::vector<api::Attachment>& unsent);
// An attachment the agent marked "failed" stays so while the service still says "processing": the
// service would otherwise be polled for it without end.
void keep_local_failures(std::vector<api::Attachment>& merged, const std::vector<api::Attachment>& local);
void remove_known_items(std::vector<api::ReportAudio>& pending, const api::ReportRecord& report);

// ---- marks of a save
std::vector<api::Note> map_saved_notes(const std::vector<api::Note>& notes,
                                       const std::vector<std::string>& changed_ids);
void remove_listed_ids(std::vector<std::string>& ids, const std::vector<std::string>& sent);
void remove_listed_ids_matched(std::vector<std::string>& changed_ids, const std::vector<api::Note>& notes,
                               const std::vector<api::Note>& sent);

// ---- removals: every element that matches, the others kept in order; the number removed
std::size_t remove_entry(std::vector<api::Note>& notes, std::string_view id);
std::size_t remove_item(std::vector<api::Attachment>& attachments, std::string_view id);
std::size_t remove_id(std::vector<std::string>& ids, std::string_view id);
std::size_t remove_card(std::vector<DossierCard>& cards, std::string_view id);
std::size_t remove_report(std::vector<Consultation>& consultations, std::string_view id);
// Those the service deleted.
std::size_t drop_deleted_consultations(std::vector<Consultation>& consultations,
                                       const std::vector<std::string>& ids);
std::size_t drop_deleted_reports(std::vector<api::ReportRecord>& reports,
                                 const std::vector<std::string>& ids);
// Exam request documents that were never sent.
std::size_t drop_unsent_indications(std::vector<api::Attachment>& attachments);

// ---- rows of the views
// Notes, attachments, audio, then pending audio, each group in stored order.
std::vector<NoteView> list_entries(const Consultation& consultation);
std::vector<NoteView> audio_items(const std::vector<api::ReportAudio>& audios,
                                  const std::vector<api::ReportAudio>& pending_audios);
std::vector<PendingCard> collect_matching_items(const std::vector<DossierCard>& cards,
                                                std::string_view consultation_id);
// One row per report, in list order.
std::vector<HistoryItem> history_items(const std::vector<api::ReportRecord>& reports,
                                       const std::vector<Consultation>& consultations,
                                       const std::optional<std::string>& open);
// The rows of the reports panel: the report rows, then the consultations the list does not hold,
// newest first.
std::vector<HistoryItem> history_rows(const std::vector<api::ReportRecord>& reports,
                                      const std::vector<Consultation>& consultations,
                                      const std::optional<std::string>& open);
std::vector<std::string> present_strings(const std::vector<std::string>& texts);
// The menu row's text from its label, createdAt, item count and written flag (the menu's own rule).
using RowLabel = std::function<std::string(const std::string& label, const std::string& created_at,
                                           std::size_t count, bool written)>;
std::vector<ConsultationMenuRow> menu_entries(const std::vector<api::ReportRecord>& reports,
                                              const std::vector<Consultation>& consultations,
                                              const RowLabel& row_label);
// The reports that have a written report.
std::vector<const api::ReportRecord*> flagged_reports(const std::vector<api::ReportRecord>& reports,
                                                      const std::vector<Consultation>& consultations);

// Stable sorts by the createdAt text, byte by byte.
void sort_consultation_list(std::vector<NoteView>& entries);   // oldest first
void sort_history_items(std::vector<HistoryItem>& items);      // newest first
void sort_menu_items(std::vector<ConsultationMenuRow>& rows);  // newest first

// 720 hours for an account of the listed e-mail domain (case ignored), else 168.
std::uint32_t retention_hours(const std::optional<std::string>& account, std::string_view domain);
// The lines of a captured selection ("\r\n" or "\n" breaks), each without its trailing white space,
// the empty ones left out.
std::vector<std::string> selection_lines(std::string_view text);
// Those lines joined by "\n" and cut to `limit` characters: what a captured selection adds as a note.
std::string clean_selection(std::string_view text, std::size_t limit = 20000);

// A file name for messages: runs of white space made one blank, and past 28 characters its first 26
// followed by "…".
std::string short_file_name(std::string_view name);
// A usable exam request document: one with the role "indication" that is neither failed nor unsent.
[[nodiscard]] bool has_indication(const Consultation& consultation);

// "{web app}/reports/{id}" with the web app's trailing slashes removed and the id percent-encoded.
std::string web_app_address(std::string_view web_app_url, std::string_view report_id);

// The texts of the reply's "reportIds"; other elements skipped; empty without such an array.
std::vector<std::string> collect_report_ids(const json::Json& reply);

}  // namespace tavorin::consultation
