/*
 * Turns JSON values into the page records by handing them to the strict reader, which works from
 * one field table per record type. A row of a table pairs a key with whether it must be given and
 * with a lambda that stores the value in the struct. The list helpers reuse the same tables, and
 * the one for replies first picks the array out of the reply.
 */
#include "core/service/page_records.h"

#include "core/base/schema.h"

namespace tavorin::schema {

using json::Json;

// Row order is part of the format: in the array form ["r1", "x"] the second value is the owner
// because that row stands second, so a moved row changes what such arrays mean.
template <>
struct Table<PageReport> {
    static constexpr std::string_view name = "PageReport";
    static constexpr Member<PageReport> members[] = {
        {"reportId", Need::Required, [](const Json& v, PageReport& r) { return text(v, r.report_id); }},
        {"owner", Need::Optional, [](const Json& v, PageReport& r) { return text(v, r.owner); }},
        {"mine", Need::Optional, [](const Json& v, PageReport& r) { return boolean(v, r.mine); }},
        {"title", Need::Optional, [](const Json& v, PageReport& r) { return optional_text(v, r.title); }},
        {"templateKey", Need::Optional,
         [](const Json& v, PageReport& r) { return optional_text(v, r.template_key); }},
    };
};

template <>
struct Table<PageAudio> {
    static constexpr std::string_view name = "PageAudio";
    static constexpr Member<PageAudio> members[] = {
        {"audioId", Need::Required, [](const Json& v, PageAudio& r) { return text(v, r.audio_id); }},
        {"createdAt", Need::Required, [](const Json& v, PageAudio& r) { return text(v, r.created_at); }},
        {"durationMs", Need::Optional,
         [](const Json& v, PageAudio& r) { return optional_unsigned(v, r.duration_ms); }},
        {"url", Need::Required, [](const Json& v, PageAudio& r) { return text(v, r.url); }},
    };
};

// The nested recordings are read through the PageAudio table, whose specialization has to be
// declared before its first use and so stands above this one.
template <>
struct Table<PageAudioReport> {
    static constexpr std::string_view name = "PageAudioReport";
    static constexpr Member<PageAudioReport> members[] = {
        {"reportId", Need::Required, [](const Json& v, PageAudioReport& r) { return text(v, r.report_id); }},
        {"title", Need::Optional,
         [](const Json& v, PageAudioReport& r) { return optional_text(v, r.title); }},
        {"createdAt", Need::Required,
         [](const Json& v, PageAudioReport& r) { return text(v, r.created_at); }},
        {"audios", Need::Required,
         [](const Json& v, PageAudioReport& r) { return list_field<PageAudio>(v, r.audios); }},
    };
};

// The note may be left out of an object but not of an array: {"name": "A", "iso": "B"} is
// accepted, while an array needs a third element, as in ["A", "B", null].
template <>
struct Table<Prepared> {
    static constexpr std::string_view name = "Prepared";
    static constexpr Member<Prepared> members[] = {
        {"name", Need::Required, [](const Json& v, Prepared& r) { return text(v, r.name); }},
        {"iso", Need::Required, [](const Json& v, Prepared& r) { return text(v, r.iso); }},
        {"note", Need::InArray, [](const Json& v, Prepared& r) { return optional_text(v, r.note); }},
    };
};

}  // namespace tavorin::schema

namespace tavorin::page_records {

template <typename Record>
std::expected<Record, std::string> read(const json::Json& value) {
    return schema::read<Record>(value);
}

template <typename Record>
std::expected<std::vector<Record>, std::string> read_list(const json::Json& value) {
    return schema::read_list<Record>(value);
}

template <typename Record>
std::expected<std::vector<Record>, std::string> reply_list(const json::Json& reply) {
    const json::Json* reports = json::member(reply, "reports");
    if (!reports) {
        // The caller gets the same empty list for an absent key as for an empty array, and cannot
        // tell them apart.
        return std::vector<Record>{};
    }
    return read_list<Record>(*reports);
}

// The template bodies live in this source, so other sources can link only against the types
// instantiated here. A new record type needs a table above and a line below.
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
