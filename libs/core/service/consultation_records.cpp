/*
 * Reconciles the consultations held locally with the reports the service returns, and derives the
 * lists, labels and searches shown from both. Consultation::merge_report is the centre: the report
 * is the base, while notes in changed_ids, unsent uploads and local failures survive it, and
 * removed_ids keeps deleted items from returning. After a save, the remove_listed_ids functions
 * clear the marks that protected the notes sent. The list builders look up a local consultation by
 * the report's id and let its state count beside the report's. Nothing here takes save_lock.
 */
#include "core/service/consultation_records.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/text.h"

namespace tavorin {
namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
    return std::ranges::find(ids, id) != ids.end();
}

template <typename T>
bool holds_id(const std::vector<T>& items, std::string_view id) {
    return std::ranges::any_of(items, [&](const T& item) { return item.id == id; });
}

// The pointer leads into items and holds only until that vector changes. With duplicate ids the
// first one wins.
template <typename T>
const T* first_with_id(const std::vector<T>& items, std::string_view id) {
    auto found = std::ranges::find_if(items, [&](const T& item) { return item.id == id; });
    return found == items.end() ? nullptr : &*found;
}

}  // namespace

// The lock is held through a shared pointer, so whoever copies that pointer waits on the same
// lock.
Consultation Consultation::create(std::string id, std::string created_at) {
    Consultation consultation;
    consultation.id = std::move(id);
    consultation.created_at = std::move(created_at);
    consultation.save_lock = std::make_shared<tasks::FifoLock>();
    return consultation;
}

// The result of merge_report can be dropped, since a ready report has already set completed.
Consultation Consultation::from_report(const api::ReportRecord& report) {
    Consultation consultation = create(report.id, report.created_at);
    consultation.created = true;
    consultation.merge_report(report);
    return consultation;
}

// Takes the report's state without losing local work not yet saved. Its result tells whether this
// report has its content ready, which can be false while completed stays true from an earlier
// merge.
bool Consultation::merge_report(const api::ReportRecord& report) {
    std::vector<api::Note> merged = consultation::map_notes(report.notes, removed_ids, *this);
    // A changed note the report does not hold yet, such as one just written, goes after the
    // report's notes. An id whose note has left notes adds nothing. removed_ids is not consulted
    // here, so a removed note must also have left notes or changed_ids.
    for (const std::string& id : changed_ids) {
        if (holds_id(merged, id)) {
            continue;
        }
        if (auto local = consultation::unsaved_note(*this, id)) {
            merged.push_back(std::move(*local));
        }
    }
    // Assigned only now, because map_notes and unsaved_note read the local versions from notes.
    notes = std::move(merged);

    // The report's attachments minus the removed ones, then the local uploads it does not know. A
    // local attachment in any other status that the report lacks disappears, a failed one
    // included.
    std::vector<api::Attachment> items = consultation::collect_new_items(
        report.attachments, removed_ids,
        consultation::collect_unsent_uploads(attachments, report.attachments));
    // Must run before the assignment below, which overwrites the local statuses it reads.
    consultation::keep_local_failures(items, attachments);
    attachments = std::move(items);

    audios = report.audios;
    // An audio now in the report leaves the pending list; otherwise audio_items, which lists both,
    // would show it twice.
    consultation::remove_known_items(pending_audios, report);

    // A blank title from the report does not erase a title already known here.
    if (!text::trim(report.title).empty() || title.empty()) {
        title = report.title;
    }
    // A report without an index leaves the known one in place.
    if (report.daily_index) {
        daily_index = report.daily_index;
    }
    // Only ever set, not cleared: a report that is not ready does not undo a completed
    // consultation.
    if (report.content_ready) {
        completed = true;
    }
    return report.content_ready;
}

// Each id is kept once, in the order of first change, which is also the order in which
// merge_report appends notes the report lacks.
void Consultation::mark_changed(const std::string& note_id) {
    if (!listed(changed_ids, note_id)) {
        changed_ids.push_back(note_id);
    }
}

// A title alone does not count as content, but an audio still pending does.
bool Consultation::has_content() const {
    return !notes.empty() || !attachments.empty() || !audios.empty() || !pending_audios.empty();
}

}  // namespace tavorin

namespace tavorin::consultation {

// Returns a copy, so merge_report may move it away while notes stays intact. None if the id is not
// marked as changed, or if it is marked but its note is gone.
std::optional<api::Note> unsaved_note(const Consultation& consultation, std::string_view note_id) {
    if (!listed(consultation.changed_ids, note_id)) {
        return std::nullopt;
    }
    const api::Note* note = first_with_id(consultation.notes, note_id);
    return note ? std::optional<api::Note>(*note) : std::nullopt;
}

// Without an index the title is ignored. Index 3 gives "#3 Genou" for the title " Genou " and "#3
// Rapport" for a blank one.
std::string report_label(std::optional<std::uint64_t> daily_index, std::string_view title) {
    if (!daily_index) {
        return "Nouveau rapport";
    }
    std::string_view trimmed = text::trim(title);
    if (trimmed.empty()) {
        return fmt::format("#{} Rapport", *daily_index);
    }
    return fmt::format("#{} {}", *daily_index, trimmed);
}

std::string audio_item_label(std::optional<std::uint64_t> duration_ms) {
    if (!duration_ms) {
        return "Audio";
    }
    // 125900 ms gives 2 minutes and 125 % 60 = 5 seconds, so "Audio 2:05". Part seconds are cut
    // off, and minutes run past 59: one hour reads "Audio 60:00".
    return fmt::format("Audio {}:{:02}", *duration_ms / 60000, (*duration_ms / 1000) % 60);
}

// Keeps the report's order. A locally changed note replaces the report's note as a whole, not just
// its content.
std::vector<api::Note> map_notes(const std::vector<api::Note>& report_notes,
                                 const std::vector<std::string>& removed_ids,
                                 const Consultation& consultation) {
    std::vector<api::Note> merged;
    for (const api::Note& note : report_notes) {
        if (listed(removed_ids, note.id)) {
            continue;
        }
        auto local = unsaved_note(consultation, note.id);
        merged.push_back(local ? std::move(*local) : note);
    }
    return merged;
}

// Once the report holds the id, its record takes over, even if the local status still says
// "uploading".
std::vector<api::Attachment> collect_unsent_uploads(const std::vector<api::Attachment>& local,
                                                    const std::vector<api::Attachment>& report) {
    std::vector<api::Attachment> unsent;
    for (const api::Attachment& item : local) {
        if ((item.status == "not_sent" || item.status == "uploading") && !holds_id(report, item.id)) {
            unsent.push_back(item);
        }
    }
    return unsent;
}

std::vector<api::Attachment> collect_new_items(const std::vector<api::Attachment>& report,
                                               const std::vector<std::string>& removed_ids,
                                               const std::vector<api::Attachment>& unsent) {
    std::vector<api::Attachment> merged;
    for (const api::Attachment& item : report) {
        if (!listed(removed_ids, item.id)) {
            merged.push_back(item);
        }
    }
    // The unsent items are appended without a check for removed or duplicate ids. merge_report
    // passes the result of collect_unsent_uploads, which holds no id of the report.
    merged.insert(merged.end(), unsent.begin(), unsent.end());
    return merged;
}

// A failure seen locally outlasts a report that still says "processing"; any other status in the
// report replaces it.
void keep_local_failures(std::vector<api::Attachment>& merged, const std::vector<api::Attachment>& local) {
    for (api::Attachment& item : merged) {
        const api::Attachment* mine = first_with_id(local, item.id);
        if (mine && mine->status == "failed" && item.status == "processing") {
            item.status = "failed";
        }
    }
}

void remove_known_items(std::vector<api::ReportAudio>& pending, const api::ReportRecord& report) {
    std::erase_if(pending, [&](const api::ReportAudio& audio) { return holds_id(report.audios, audio.id); });
}

// Picks the notes a save has to carry, in the order of notes. A changed id without a note yields
// nothing, so the result can be shorter than changed_ids.
std::vector<api::Note> map_saved_notes(const std::vector<api::Note>& notes,
                                       const std::vector<std::string>& changed_ids) {
    std::vector<api::Note> saved;
    for (const api::Note& note : notes) {
        if (listed(changed_ids, note.id)) {
            saved.push_back(note);
        }
    }
    return saved;
}

// Clears the marks by id alone, even if a note was edited again after it was sent;
// remove_listed_ids_matched is the variant that compares the content.
void remove_listed_ids(std::vector<std::string>& ids, const std::vector<std::string>& sent) {
    std::erase_if(ids, [&](const std::string& id) { return listed(sent, id); });
}

// Clears a mark only if the note still reads as it was sent. If "A" was sent and the note now says
// "AB", its id stays, so the next save carries it and a merge keeps the local text. The id also
// stays when the note is missing from either list.
void remove_listed_ids_matched(std::vector<std::string>& changed_ids, const std::vector<api::Note>& notes,
                               const std::vector<api::Note>& sent) {
    std::erase_if(changed_ids, [&](const std::string& id) {
        const api::Note* carried = first_with_id(sent, id);
        const api::Note* current = first_with_id(notes, id);
        return carried && current && carried->content == current->content;
    });
}

// Returns how many were erased, 0 if the id is unknown, as do the removers below. id must not be a
// view of an id inside the vector: erasing moves later elements over the match while the
// comparisons are still going on.
std::size_t remove_entry(std::vector<api::Note>& notes, std::string_view id) {
    return std::erase_if(notes, [&](const api::Note& note) { return note.id == id; });
}

std::size_t remove_item(std::vector<api::Attachment>& attachments, std::string_view id) {
    return std::erase_if(attachments, [&](const api::Attachment& item) { return item.id == id; });
}

std::size_t remove_id(std::vector<std::string>& ids, std::string_view id) {
    return std::erase_if(ids, [&](const std::string& listed_id) { return listed_id == id; });
}

std::size_t remove_card(std::vector<DossierCard>& cards, std::string_view id) {
    return std::erase_if(cards, [&](const DossierCard& card) { return card.id == id; });
}

// Later consultations move up, so pointers and indexes into the vector must not be used after the
// call.
std::size_t remove_report(std::vector<Consultation>& consultations, std::string_view id) {
    return std::erase_if(consultations, [&](const Consultation& c) { return c.id == id; });
}

std::size_t drop_deleted_consultations(std::vector<Consultation>& consultations,
                                       const std::vector<std::string>& ids) {
    return std::erase_if(consultations, [&](const Consultation& c) { return listed(ids, c.id); });
}

std::size_t drop_deleted_reports(std::vector<api::ReportRecord>& reports,
                                 const std::vector<std::string>& ids) {
    return std::erase_if(reports, [&](const api::ReportRecord& r) { return listed(ids, r.id); });
}

// Indications already uploading, failed or known to the service stay.
std::size_t drop_unsent_indications(std::vector<api::Attachment>& attachments) {
    return std::erase_if(attachments, [](const api::Attachment& item) {
        return item.role == "indication" && item.status == "not_sent";
    });
}

// Does not look for an id present in both lists; it relies on remove_known_items having taken the
// report's audios out of the pending ones.
std::vector<NoteView> audio_items(const std::vector<api::ReportAudio>& audios,
                                  const std::vector<api::ReportAudio>& pending_audios) {
    std::vector<NoteView> items;
    // The loop runs over pointers so that neither vector is copied.
    for (const auto* list : {&audios, &pending_audios}) {
        for (const api::ReportAudio& audio : *list) {
            items.push_back(NoteView{audio.id, "audio", audio.transcript, audio_item_label(audio.duration_ms),
                                     std::nullopt, audio.created_at});
        }
    }
    return items;
}

// Entries come grouped as notes, attachments, then audios; sort_consultation_list puts them in
// order of time. Notes and audios have no status, only attachments carry one.
std::vector<NoteView> list_entries(const Consultation& consultation) {
    std::vector<NoteView> entries;
    for (const api::Note& note : consultation.notes) {
        entries.push_back(
            NoteView{note.id, "note", note.content, std::nullopt, std::nullopt, note.created_at});
    }
    for (const api::Attachment& item : consultation.attachments) {
        entries.push_back(NoteView{item.id, item.is_image ? "image" : "file", item.transcript,
                                   item.is_image ? "Photo" : "Fichier", item.status, item.created_at});
    }
    std::vector<NoteView> audio = audio_items(consultation.audios, consultation.pending_audios);
    entries.insert(entries.end(), audio.begin(), audio.end());
    return entries;
}

std::vector<PendingCard> collect_matching_items(const std::vector<DossierCard>& cards,
                                                std::string_view consultation_id) {
    std::vector<PendingCard> matching;
    for (const DossierCard& card : cards) {
        if (card.consultation_id == consultation_id) {
            matching.push_back(card);
        }
    }
    return matching;
}

// Drops empty strings only; a text of spaces is kept.
std::vector<std::string> present_strings(const std::vector<std::string>& texts) {
    std::vector<std::string> present;
    for (const std::string& text : texts) {
        if (!text.empty()) {
            present.push_back(text);
        }
    }
    return present;
}

namespace {

// Leaving out empty texts first avoids runs of separators where a title or transcript is missing.
std::string joined(const std::vector<std::string>& texts) {
    return fmt::format("{}", fmt::join(present_strings(texts), " "));
}

std::string report_search(const api::ReportRecord& report) {
    std::vector<std::string> texts = {report.title, report.template_name};
    // The number is added in the form report_label shows, so a search for "#12" finds the row.
    if (report.daily_index) {
        texts.push_back(fmt::format("#{}", *report.daily_index));
    }
    for (const api::Note& note : report.notes) {
        texts.push_back(note.content);
    }
    for (const api::Attachment& item : report.attachments) {
        texts.push_back(item.transcript);
    }
    for (const api::ReportAudio& audio : report.audios) {
        texts.push_back(audio.transcript);
    }
    return joined(texts);
}

}  // namespace

// One row per report, in the order of reports. A local consultation supplies the name and can
// raise the status to completed, but the search text comes from the report alone, so unsaved local
// notes are not found through it.
std::vector<HistoryItem> history_items(const std::vector<api::ReportRecord>& reports,
                                       const std::vector<Consultation>& consultations,
                                       const std::optional<std::string>& open) {
    std::vector<HistoryItem> items;
    for (const api::ReportRecord& report : reports) {
        const Consultation* local = first_with_id(consultations, report.id);
        HistoryItem item;
        item.id = report.id;
        item.name = local ? report_label(local->daily_index, local->title)
                          : report_label(report.daily_index, report.title);
        item.created_at = report.created_at;
        item.status = local && local->completed ? "completed" : report.status;
        item.current = open && *open == report.id;
        item.search = report_search(report);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<HistoryItem> history_rows(const std::vector<api::ReportRecord>& reports,
                                      const std::vector<Consultation>& consultations,
                                      const std::optional<std::string>& open) {
    std::vector<HistoryItem> items = history_items(reports, consultations, open);
    for (const Consultation& consultation : consultations) {
        // Checking items rather than reports also skips a second consultation with an id already
        // added.
        if (holds_id(items, consultation.id)) {
            continue;
        }
        // Only the title and the notes are searchable here, unlike in report_search, which adds
        // the number, template name and transcripts.
        std::vector<std::string> texts = {consultation.title};
        for (const api::Note& note : consultation.notes) {
            texts.push_back(note.content);
        }
        // The values are positional and must follow the field order of HistoryItem.
        items.push_back(HistoryItem{consultation.id,
                                    report_label(consultation.daily_index, consultation.title),
                                    consultation.created_at, consultation.completed ? "completed" : "pending",
                                    open && *open == consultation.id, joined(texts)});
    }
    sort_history_items(items);
    return items;
}

// One row per report; a consultation without a report gets none. The label uses the report's index
// and title even when a local consultation exists, while the count prefers the local one. The rows
// keep the order of reports, and sort_menu_items is a separate step.
std::vector<ConsultationMenuRow> menu_entries(const std::vector<api::ReportRecord>& reports,
                                              const std::vector<Consultation>& consultations,
                                              const RowLabel& row_label) {
    std::vector<ConsultationMenuRow> rows;
    for (const api::ReportRecord& report : reports) {
        const Consultation* local = first_with_id(consultations, report.id);
        // Audios are left out of the count on both sides.
        std::size_t count = local ? local->notes.size() + local->attachments.size()
                                  : report.notes.size() + report.attachments.size();
        bool written = report.content_ready || (local && local->completed);
        rows.push_back(ConsultationMenuRow{
            report.id,
            row_label(report_label(report.daily_index, report.title), report.created_at, count, written),
            report.created_at});
    }
    return rows;
}

// The pointers lead into reports, so that vector must outlive the result and stay unchanged while
// it is used.
std::vector<const api::ReportRecord*> flagged_reports(const std::vector<api::ReportRecord>& reports,
                                                      const std::vector<Consultation>& consultations) {
    std::vector<const api::ReportRecord*> flagged;
    for (const api::ReportRecord& report : reports) {
        const Consultation* local = first_with_id(consultations, report.id);
        if (report.content_ready || (local && local->completed)) {
            flagged.push_back(&report);
        }
    }
    return flagged;
}

// Oldest first. The sort is stable, so entries with the same time keep the grouping of
// list_entries.
void sort_consultation_list(std::vector<NoteView>& entries) {
    std::ranges::stable_sort(entries, std::less<>{}, &NoteView::created_at);
}

// Newest first, with ties left in their previous order. The times are compared as text, which
// follows real time only if they share one format and time zone.
void sort_history_items(std::vector<HistoryItem>& items) {
    std::ranges::stable_sort(items, std::greater<>{}, &HistoryItem::created_at);
}

void sort_menu_items(std::vector<ConsultationMenuRow>& rows) {
    std::ranges::stable_sort(rows, std::greater<>{}, &ConsultationMenuRow::created_at);
}

std::uint32_t retention_hours(const std::optional<std::string>& account, std::string_view domain) {
    std::string suffix = text::ascii_lower(fmt::format("@{}", domain));
    return !domain.empty() && text::ascii_lower(account.value_or("")).ends_with(suffix) ? 720 : 168;
}

std::string web_app_address(std::string_view web_app_url, std::string_view report_id) {
    while (web_app_url.ends_with('/')) {
        web_app_url.remove_suffix(1);
    }
    std::string encoded;
    // Read as unsigned so that a byte above 0x7F formats as two hex digits and not as a negative
    // number. "a/b" becomes "a%2Fb", which keeps the id within one path segment.
    for (unsigned char c : report_id) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += fmt::format("%{:02X}", c);
        }
    }
    return fmt::format("{}/reports/{}", web_app_url, encoded);
}

// Drops blank lines and trailing white space but keeps indentation: "  a \r\n\nb" gives "  a" and
// "b".
std::vector<std::string> selection_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // Without a further '\n', end is npos and the rest of the text is the last line; text then
        // becomes empty, which ends the loop.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        // The white space trimmed at the end takes a "\r" of the line break with it.
        line = text::trim_end(line);
        if (!line.empty()) {
            lines.emplace_back(line);
        }
    }
    return lines;
}

// The limit applies to the joined text, so the line breaks count towards it, and the last line may
// be cut.
std::string clean_selection(std::string_view text, std::size_t limit) {
    std::string joined;
    for (const std::string& line : selection_lines(text)) {
        if (!joined.empty()) {
            joined.push_back('\n');
        }
        joined += line;
    }
    return text::take_chars(joined, limit);
}

// Runs of white space become one space before the length is measured. A name of 28 characters
// stays whole; one of 29 becomes its first 26 and "…", 27 in all.
std::string short_file_name(std::string_view name) {
    std::string collapsed;
    for (std::string_view word : text::split_words(name)) {
        if (!collapsed.empty()) {
            collapsed.push_back(' ');
        }
        collapsed += word;
    }
    std::string kept = text::take_chars(collapsed, 28);
    // Equal byte sizes mean that nothing was cut, so the characters need no separate count.
    return kept.size() == collapsed.size() ? collapsed : text::take_chars(collapsed, 26) + "…";
}

// An indication still uploading already counts; a failed or unsent one does not.
bool has_indication(const Consultation& consultation) {
    return std::ranges::any_of(consultation.attachments, [](const api::Attachment& item) {
        return item.role == "indication" && item.status != "failed" && item.status != "not_sent";
    });
}

// A reply without "reportIds" gives an empty list, which the caller cannot tell from a list sent
// empty.
std::vector<std::string> collect_report_ids(const json::Json& reply) {
    const json::Json* ids = json::member(reply, "reportIds");
    return ids ? json::string_list(*ids) : std::vector<std::string>{};
}

}  // namespace tavorin::consultation
