/*
 * Reads the service's reports from JSON, writes notes and attachments back, and derives storage
 * paths and MIME types. Reading is lenient: an element without a string id is dropped, while other
 * absent or mistyped fields fall back to a default. Reading a report drives the other readers,
 * splitting its mixed attachment list by type and ordering its recordings. For a save, local notes
 * are either listed on their own or merged by id into the items the service already holds.
 */
#include "core/service/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "core/base/ids.h"
#include "core/base/text.h"

namespace tavorin::api {
namespace {

using json::Json;

// Tests for an object first, so that array elements of whatever kind can be passed straight in.
std::string text_of(const Json& object, std::string_view key) {
    return object.is_object() ? json::string_or(object, key) : std::string();
}

const Json* member_of(const Json& object, std::string_view key) {
    return object.is_object() ? json::member(object, key) : nullptr;
}

// The one condition for a record to be read, and for an item to take part in the merge by id. A
// numeric id counts as none, an empty string passes.
bool has_string_id(const Json& item) {
    const Json* id = member_of(item, "id");
    return id && id->is_string();
}

bool type_is(const Json& item, std::string_view type) {
    const Json* value = member_of(item, "type");
    return value && value->is_string() && value->get_ref<const std::string&>() == type;
}

// A JSON integer from 0 to 2^64-1; fractions and negative numbers count as absent.
std::optional<std::uint64_t> unsigned_of(const Json& object, std::string_view key) {
    const Json* value = member_of(object, key);
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    // The parser stores non-negative integers as unsigned, so this is reached by negative numbers,
    // and by values built in code from a signed integer, such as 5, which are kept.
    auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(signed_value);
}

std::string trimmed(std::string_view text) {
    return std::string(text::trim(text));
}

// Letters of the folding table; every other non-ASCII character becomes '_'.
char folded(char32_t c) {
    switch (c) {
        case U'À':
        case U'Â':
        case U'Ä':
            return 'A';
        case U'Ç':
            return 'C';
        case U'È':
        case U'É':
        case U'Ê':
        case U'Ë':
            return 'E';
        case U'à':
        case U'á':
        case U'â':
        case U'ä':
            return 'a';
        case U'ç':
            return 'c';
        case U'è':
        case U'é':
        case U'ê':
        case U'ë':
            return 'e';
        case U'í':
        case U'î':
        case U'ï':
            return 'i';
        case U'ó':
        case U'ô':
        case U'ö':
            return 'o';
        case U'ù':
        case U'ú':
        case U'û':
        case U'ü':
            return 'u';
        default:
            break;
    }
    bool ascii_letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    // ASCII is filtered as well: a space, a slash or a backslash becomes '_', so the result stays
    // a single path segment.
    bool kept = ascii_letter || (c >= U'0' && c <= U'9') || c == U'-' || c == U'.';
    return kept ? static_cast<char>(c) : '_';
}

// Folds a name to ASCII and keeps one '_' of each run: "Échographie (1).pdf" becomes
// "Echographie_1_.pdf", where the blank and the bracket share one '_'.
std::string safe_file_name(std::string_view name) {
    std::string safe;
    std::size_t pos = 0;
    while (pos < name.size()) {
        char c = folded(text::next_code_point(name, pos));
        if (c == '_' && !safe.empty() && safe.back() == '_') {
            continue;
        }
        safe.push_back(c);
    }
    auto first = safe.find_first_not_of('_');
    if (first == std::string::npos) {
        return "attachment";
    }
    // Trimmed before the test for dots, so " .. ", which folds to "_.._", is still recognised as
    // "..".
    safe = safe.substr(first, safe.find_last_not_of('_') - first + 1);
    // "." and ".." would name the folder itself or its parent in the store.
    if (safe.find_first_not_of('.') == std::string::npos) {
        return "attachment";
    }
    return safe;
}

}  // namespace

Note Note::create(std::string content) {
    return Note{new_id(), std::move(content), now_rfc3339()};
}

Json Note::to_json() const {
    return Json{{"content", content}, {"createdAt", created_at}, {"id", id}, {"type", "note"}};
}

// Does not look at "type": the report reader has already picked the notes out by it.
std::optional<Note> Note::from_json(const Json& value) {
    if (!has_string_id(value)) {
        return std::nullopt;
    }
    return Note{text_of(value, "id"), text_of(value, "content"), text_of(value, "createdAt")};
}

Attachment Attachment::create(std::string filename, std::string mime_type) {
    Attachment attachment;
    attachment.id = new_id();
    // Has to come before mime_type is moved from below. The prefix is compared with its case, so
    // "Image/png" would count as a file.
    attachment.is_image = mime_type.starts_with("image/");
    attachment.filename = std::move(filename);
    attachment.mime_type = std::move(mime_type);
    attachment.status = "processing";
    attachment.created_at = now_rfc3339();
    return attachment;
}

// The transcript is read from the service but not written here, and "role" appears only when one
// is set.
Json Attachment::to_json() const {
    Json out{{"createdAt", created_at}, {"filename", filename}, {"id", id},
             {"mimeType", mime_type},   {"status", status},     {"type", is_image ? "image" : "file"}};
    if (role) {
        out["role"] = *role;
    }
    return out;
}

std::optional<Attachment> Attachment::from_json(const Json& value) {
    if (!has_string_id(value)) {
        return std::nullopt;
    }
    Attachment attachment;
    attachment.id = text_of(value, "id");
    attachment.filename = text_of(value, "filename");
    attachment.mime_type = text_of(value, "mimeType");
    attachment.status = text_of(value, "status");
    attachment.transcript = text_of(value, "transcript");
    attachment.created_at = text_of(value, "createdAt");
    if (const Json* role = member_of(value, "role"); role && role->is_string()) {
        attachment.role = role->get<std::string>();
    }
    attachment.is_image = type_is(value, "image");
    return attachment;
}

std::optional<ReportAudio> ReportAudio::from_json(const Json& value) {
    if (!has_string_id(value)) {
        return std::nullopt;
    }
    return ReportAudio{unsigned_of(value, "durationMs"), text_of(value, "id"), text_of(value, "createdAt"),
                       trimmed(text_of(value, "transcript"))};
}

AudioTake AudioTake::create(std::uint64_t duration_ms) {
    // The clock is read once, so that both time stamps of a take are identical.
    std::string now = now_rfc3339();
    return AudioTake{new_id(), now, now, duration_ms};
}

std::optional<ReportRecord> ReportRecord::from_json(const Json& value) {
    if (!has_string_id(value)) {
        return std::nullopt;
    }
    ReportRecord record;
    record.id = text_of(value, "id");
    record.title = trimmed(text_of(value, "title"));
    record.daily_index = unsigned_of(value, "dailyIndex");
    record.created_at = text_of(value, "createdAt");
    record.template_name = text_of(value, "templateName");
    const Json* status = member_of(value, "status");
    // Only a missing or non-string status becomes "pending"; an empty string is kept as it is.
    record.status = status && status->is_string() ? status->get<std::string>() : "pending";
    if (const Json* items = member_of(value, "attachments"); items && items->is_array()) {
        for (const auto& item : *items) {
            // Elements of another type, or without a string id, are left out without failing the
            // report.
            if (type_is(item, "note")) {
                if (auto note = Note::from_json(item)) {
                    record.notes.push_back(std::move(*note));
                }
            } else if (type_is(item, "image") || type_is(item, "file")) {
                if (auto attachment = Attachment::from_json(item)) {
                    record.attachments.push_back(std::move(*attachment));
                }
            }
        }
    }
    if (const Json* audios = member_of(value, "audios"); audios && audios->is_array()) {
        for (const auto& item : *audios) {
            if (auto audio = ReportAudio::from_json(item)) {
                record.audios.push_back(std::move(*audio));
            }
        }
        // The times are compared as text, which matches their order in time only while they share
        // one format and UTC offset. Recordings with equal times keep the service's order.
        std::stable_sort(
            record.audios.begin(), record.audios.end(),
            [](const ReportAudio& a, const ReportAudio& b) { return a.created_at < b.created_at; });
    }
    // A report marked "completed" whose text is still blank or absent is not ready.
    record.content_ready = record.status == "completed" && report_content(value).has_value();
    return record;
}

// The report's own content wins if it holds more than white space; otherwise the first document
// with a non-empty content is used. The text is returned untrimmed.
std::optional<std::string> report_content(const Json& report) {
    if (const Json* content = member_of(report, "content"); content && content->is_string()) {
        const auto& text = content->get_ref<const std::string&>();
        // The local variable does not hide the namespace of the same name, since a name before
        // "::" is looked up among namespaces and types only.
        if (!text::trim(text).empty()) {
            return text;
        }
    }
    if (const Json* documents = member_of(report, "documents"); documents && documents->is_array()) {
        for (const auto& document : *documents) {
            const Json* content = member_of(document, "content");
            if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
                return content->get<std::string>();
            }
        }
    }
    return std::nullopt;
}

// Gives nullopt rather than an empty array when there is nothing to list. The extra text goes
// last, as a note with a new id on each call, and created_at serves for that note alone.
std::optional<Json> notes_attachments_json(const std::vector<Note>& notes,
                                           const std::optional<std::string>& extra_text,
                                           std::string_view created_at) {
    Json items = Json::array();
    for (const auto& note : notes) {
        items.push_back(note.to_json());
    }
    if (extra_text) {
        items.push_back(Note{new_id(), *extra_text, std::string(created_at)}.to_json());
    }
    if (items.empty()) {
        return std::nullopt;
    }
    return items;
}

// Keeps the order of items, puts the local notes in place of those with the same id, and appends
// the unknown ones. Items a, b, x with local notes a and c and b removed give the local a, then x,
// then c.
std::vector<Json> merge_note_attachments(const std::vector<Json>& items, const std::vector<Note>& notes,
                                         const std::vector<std::string>& removed_ids) {
    std::set<std::string, std::less<>> removed(removed_ids.begin(), removed_ids.end());
    std::set<std::string, std::less<>> present;
    std::vector<Json> merged;
    for (const auto& item : items) {
        if (!has_string_id(item)) {
            // Without an id it can be neither replaced nor removed, so it is passed on unchanged.
            merged.push_back(item);
            continue;
        }
        const auto& id = item["id"].get_ref<const std::string&>();
        // Recorded before the removal test: otherwise a removed note still among the local ones
        // would be appended again by the loop below.
        present.insert(id);
        if (removed.contains(id)) {
            continue;
        }
        auto note = std::find_if(notes.begin(), notes.end(), [&](const Note& n) { return n.id == id; });
        // The local note replaces the whole item, so further keys the item had are not carried
        // over.
        merged.push_back(note != notes.end() ? note->to_json() : item);
    }
    for (const auto& note : notes) {
        if (!present.contains(note.id)) {
            // Also keeps a note listed twice from being appended twice; the first one counts.
            present.insert(note.id);
            merged.push_back(note.to_json());
        }
    }
    return merged;
}

std::string audio_storage_path(std::string_view report_id, std::string_view audio_id) {
    return fmt::format("reports/{}/audios/{}.wav", report_id, audio_id);
}

// The folder named by the attachment's id keeps files apart whose names fold alike, such as
// "é.pdf" and "e.pdf".
std::string attachment_storage_path(const Attachment& attachment, std::string_view report_id) {
    return fmt::format("attachments/{}/{}/{}", report_id, attachment.id, safe_file_name(attachment.filename));
}

std::optional<std::string> mime_type_for(std::string_view file_name) {
    // Only what follows the last dot counts: "scan.v2.PDF" is looked up as "pdf", and "scan."
    // gives an empty extension, which is not in the table.
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    std::string extension = text::ascii_lower(file_name.substr(dot + 1));
    static const std::vector<std::pair<std::string_view, std::string_view>> table = {
        {"pdf", "application/pdf"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"heif", "image/heic"},
    };
    for (const auto& [known, type] : table) {
        if (extension == known) {
            return std::string(type);
        }
    }
    return std::nullopt;
}

}  // namespace tavorin::api
