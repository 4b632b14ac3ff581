#pragma once
// Reports as the service stores them: notes, files and audio in one report, read back by readers that
// never fail (a record needs only a string id) and written as objects with keys in byte order.
// Identifiers and time stamps come from core/base/ids.h (new_id, now_rfc3339).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace tavorin::api {

struct Note {
    std::string id;
    std::string content;
    std::string created_at;

    static Note create(std::string content);  // fresh id, created now
    json::Json to_json() const;
    [[nodiscard]] static std::optional<Note> from_json(const json::Json& value);
    bool operator==(const Note&) const = default;
};

struct Attachment {
    std::string id;
    std::string filename;
    std::string mime_type;
    std::string status;
    std::string transcript;  // read, never written
    std::string created_at;
    std::optional<std::string> role;
    bool is_image = false;

    static Attachment create(std::string filename, std::string mime_type);
    json::Json to_json() const;
    [[nodiscard]] static std::optional<Attachment> from_json(const json::Json& value);
    bool operator==(const Attachment&) const = default;
};

struct ReportAudio {
    std::optional<std::uint64_t> duration_ms;
    std::string id;
    std::string created_at;
    std::string transcript;  // trimmed

    [[nodiscard]] static std::optional<ReportAudio> from_json(const json::Json& value);
    bool operator==(const ReportAudio&) const = default;
};

struct AudioTake {
    std::string id;
    std::string created_at;
    std::string started_at;  // the same instant as created_at
    std::uint64_t duration_ms = 0;

    static AudioTake create(std::uint64_t duration_ms);
};

struct ReportRecord {
    std::optional<std::uint64_t> daily_index;
    std::string id;
    std::string title;  // trimmed
    std::string created_at;
    std::string status;  // "pending" when the service gives none
    std::string template_name;
    std::vector<Note> notes;
    std::vector<Attachment> attachments;
    std::vector<ReportAudio> audios;  // oldest first
    bool content_ready = false;

    [[nodiscard]] static std::optional<ReportRecord> from_json(const json::Json& value);
};

// The report's text: its content when not blank, else the first non-empty content of its documents.
[[nodiscard]] std::optional<std::string> report_content(const json::Json& report);

// Notes in order, then one more note of extra_text at created_at; none when that gives nothing.
[[nodiscard]] std::optional<json::Json> notes_attachments_json(const std::vector<Note>& notes,
                                                               const std::optional<std::string>& extra_text,
                                                               std::string_view created_at);

// The new attachments array: removed ids dropped, notes replaced in place or appended, unknown items kept.
std::vector<json::Json> merge_note_attachments(const std::vector<json::Json>& items,
                                               const std::vector<Note>& notes,
                                               const std::vector<std::string>& removed_ids);

// "reports/{report}/audios/{audio}.wav".
std::string audio_storage_path(std::string_view report_id, std::string_view audio_id);
// "attachments/{report}/{attachment}/{safe name}": the name folded to ASCII letters, digits, '-', '.'
// and '_', never empty and never a name that climbs out of its folder.
std::string attachment_storage_path(const Attachment& attachment, std::string_view report_id);

// MIME type by the file name's extension (case ignored); none for an unknown one.
[[nodiscard]] std::optional<std::string> mime_type_for(std::string_view file_name);

}  // namespace tavorin::api
