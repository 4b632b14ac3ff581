/*
 * Reads page records from JSON by way of tables: each record type has a name and a list of rows,
 * and a row pairs a JSON key and its need with a function that stores the value in the record. The
 * public templates pick the table by record type at compile time and leave the walking and the
 * error texts to the schema reader. Audio reports nest a list of audios, which is read through the
 * table of the audio type.
 */
#include "core/page_records.h"

#include "core/schema.h"

namespace tavorin::page_records {
namespace {

using json::Json;
using schema::Error;
using schema::Member;
using schema::Need;
using schema::optional_text;
using schema::text;

// Left undefined on purpose of the language rule: a record type without a specialization fails to
// compile when a reader is instantiated for it.
template <typename Record>
struct Schema;

template <>
struct Schema<PageReport> {
    static constexpr std::string_view name = "PageReport";
    // The readers capture nothing and receive the record as an argument, so the whole table can be
    // constexpr. Only reportId is marked Required here.
    static constexpr Member<PageReport> members[] = {
        {"reportId", Need::Required, [](const Json& v, PageReport& r) { return text(v, r.report_id); }},
        {"owner", Need::Optional, [](const Json& v, PageReport& r) { return text(v, r.owner); }},
        {"mine", Need::Optional, [](const Json& v, PageReport& r) { return schema::boolean(v, r.mine); }},
        {"title", Need::Optional, [](const Json& v, PageReport& r) { return optional_text(v, r.title); }},
        {"templateKey", Need::Optional,
         [](const Json& v, PageReport& r) { return optional_text(v, r.template_key); }},
    };
};

template <>
struct Schema<PageAudio> {
    static constexpr std::string_view name = "PageAudio";
    static constexpr Member<PageAudio> members[] = {
        {"audioId", Need::Required, [](const Json& v, PageAudio& r) { return text(v, r.audio_id); }},
        {"createdAt", Need::Required, [](const Json& v, PageAudio& r) { return text(v, r.created_at); }},
        {"durationMs", Need::Optional,
         [](const Json& v, PageAudio& r) { return schema::optional_unsigned(v, r.duration_ms); }},
        {"url", Need::Required, [](const Json& v, PageAudio& r) { return text(v, r.url); }},
    };
};

// Stands between the two tables because it needs the one for PageAudio and is called by the one
// for PageAudioReport; a specialization must be declared before its first use.
Error audios(const Json& value, std::vector<PageAudio>& out) {
    return schema::list_field<PageAudio>(value, Schema<PageAudio>::name, Schema<PageAudio>::members, out);
}

template <>
struct Schema<PageAudioReport> {
    static constexpr std::string_view name = "PageAudioReport";
    static constexpr Member<PageAudioReport> members[] = {
        {"reportId", Need::Required, [](const Json& v, PageAudioReport& r) { return text(v, r.report_id); }},
        {"title", Need::Optional,
         [](const Json& v, PageAudioReport& r) { return optional_text(v, r.title); }},
        {"createdAt", Need::Required,
         [](const Json& v, PageAudioReport& r) { return text(v, r.created_at); }},
        {"audios", Need::Required, [](const Json& v, PageAudioReport& r) { return audios(v, r.audios); }},
    };
};

template <>
struct Schema<Prepared> {
    static constexpr std::string_view name = "Prepared";
    static constexpr Member<Prepared> members[] = {
        {"name", Need::Required, [](const Json& v, Prepared& r) { return text(v, r.name); }},
        {"iso", Need::Required, [](const Json& v, Prepared& r) { return text(v, r.iso); }},
        {"note", Need::InArray, [](const Json& v, Prepared& r) { return optional_text(v, r.note); }},
    };
};

}  // namespace

// Returns the filled record or the schema reader's error text; the record name is passed along
// with the table.
template <typename Record>
std::expected<Record, std::string> read(const json::Json& value) {
    return schema::read<Record>(value, Schema<Record>::name, Schema<Record>::members);
}

template <typename Record>
std::expected<std::vector<Record>, std::string> read_list(const json::Json& value) {
    return schema::read_list<Record>(value, Schema<Record>::name, Schema<Record>::members);
}

// Accepts a whole reply rather than the array itself. A reply without "reports" gives an empty
// list and not an error, so a caller cannot tell it from a reply whose list is empty; a member
// that is present must pass read_list.
template <typename Record>
std::expected<std::vector<Record>, std::string> reply_list(const json::Json& reply) {
    const Json* reports = json::member(reply, "reports");
    if (!reports) {
        return std::vector<Record>{};
    }
    return read_list<Record>(*reports);
}

// The template bodies are defined in this source file, so other units can link only against the
// types instantiated here. A new record type needs both a Schema specialization and a line below.
#define TAVORIN_PAGE_RECORD(Type)                                                              \
    template std::expected<Type, std::string> read<Type>(const json::Json&);                   \
    template std::expected<std::vector<Type>, std::string> read_list<Type>(const json::Json&); \
    template std::expected<std::vector<Type>, std::string> reply_list<Type>(const json::Json&);
TAVORIN_PAGE_RECORD(PageReport)
TAVORIN_PAGE_RECORD(PageAudio)
TAVORIN_PAGE_RECORD(PageAudioReport)
TAVORIN_PAGE_RECORD(Prepared)
#undef TAVORIN_PAGE_RECORD

}  // namespace tavorin::page_records
