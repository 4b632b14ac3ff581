/*
 * Turns the extension's JSON replies into plain structs by table. For each record, a Table
 * specialisation pairs a JSON member name with whether it must be present and a small reader that
 * stores its value in the struct. read_record and read_records pass the JSON to the schema reader,
 * which works from these tables. The tables come first because a Table has to be specialised
 * before the instantiations at the end use it, so a new record needs both a Table and a
 * TAVORIN_RECORD line.
 */
#include "web-bridge/records.h"

#include "core/base/schema.h"

namespace tavorin::schema {

using bridge::BlockResult;
using bridge::BrowserCaret;
using bridge::ExamContext;
using bridge::ExamFile;
using bridge::FillResult;
using bridge::MenuResult;
using bridge::WebField;
using json::Json;

// The content is stored as base64 text, not decoded at this step.
template <>
struct Table<ExamFile> {
    static constexpr std::string_view name = "ExamFile";
    static constexpr Member<ExamFile> members[] = {
        {"mimeType", Need::Required, [](const Json& v, ExamFile& r) { return text(v, r.mime_type); }},
        {"filename", Need::Optional, [](const Json& v, ExamFile& r) { return optional_text(v, r.filename); }},
        {"base64", Need::Required, [](const Json& v, ExamFile& r) { return text(v, r.base64); }},
    };
};

namespace {

// A null indication is none.
Error optional_exam_file(const Json& value, std::optional<ExamFile>& out) {
    // Handled before the record reader, which expects an object or array and would turn a null
    // into an error for the whole ExamContext. Returning nullopt here means "no error".
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    // emplace() puts a default ExamFile in place for the reader to fill. After an error `out`
    // still holds a value, perhaps half filled, so check the error before using it.
    return record_field<ExamFile>(value, out.emplace());
}

}  // namespace

// An absent indication and a null one both end as an empty optional. The table does not tie
// indication to indicationError: neither, either or both may be set.
template <>
struct Table<ExamContext> {
    static constexpr std::string_view name = "ExamContext";
    static constexpr Member<ExamContext> members[] = {
        {"examKey", Need::Required, [](const Json& v, ExamContext& r) { return text(v, r.exam_key); }},
        {"exam", Need::Required, [](const Json& v, ExamContext& r) { return text(v, r.exam); }},
        {"modality", Need::Optional,
         [](const Json& v, ExamContext& r) { return optional_text(v, r.modality); }},
        {"patient", Need::Optional,
         [](const Json& v, ExamContext& r) { return optional_text(v, r.patient); }},
        {"dossier", Need::Optional,
         [](const Json& v, ExamContext& r) { return optional_text(v, r.dossier); }},
        {"indication", Need::Optional,
         [](const Json& v, ExamContext& r) { return optional_exam_file(v, r.indication); }},
        {"indicationError", Need::Optional,
         [](const Json& v, ExamContext& r) { return optional_text(v, r.indication_error); }},
    };
};

// An absent selection or tail leaves the struct's own default, so {"before": "ab"} is a complete
// caret.
template <>
struct Table<BrowserCaret> {
    static constexpr std::string_view name = "BrowserCaret";
    static constexpr Member<BrowserCaret> members[] = {
        {"before", Need::Required, [](const Json& v, BrowserCaret& r) { return text(v, r.before); }},
        {"selected", Need::Optional, [](const Json& v, BrowserCaret& r) { return text(v, r.selected); }},
        {"after", Need::Optional, [](const Json& v, BrowserCaret& r) { return text(v, r.after); }},
    };
};

// {"id": "f1"} is enough: the flags stay false, so the field counts as writable, and the label
// stays empty, so write_block_text never matches it to a title. value is an optional so that an
// absent value differs from an empty one.
template <>
struct Table<WebField> {
    static constexpr std::string_view name = "WebField";
    static constexpr Member<WebField> members[] = {
        {"id", Need::Required, [](const Json& v, WebField& r) { return text(v, r.id); }},
        {"key", Need::Optional, [](const Json& v, WebField& r) { return text(v, r.key); }},
        {"label", Need::Optional, [](const Json& v, WebField& r) { return text(v, r.label); }},
        {"section", Need::Optional, [](const Json& v, WebField& r) { return text(v, r.section); }},
        {"kind", Need::Optional, [](const Json& v, WebField& r) { return text(v, r.kind); }},
        {"disabled", Need::Optional, [](const Json& v, WebField& r) { return boolean(v, r.disabled); }},
        {"readOnly", Need::Optional, [](const Json& v, WebField& r) { return boolean(v, r.read_only); }},
        {"placeholder", Need::Optional, [](const Json& v, WebField& r) { return text(v, r.placeholder); }},
        {"value", Need::Optional, [](const Json& v, WebField& r) { return optional_text(v, r.value); }},
    };
};

// A reply with ok false is still a valid record: the read succeeds and the caller must look at ok
// itself.
template <>
struct Table<MenuResult> {
    static constexpr std::string_view name = "MenuResult";
    static constexpr Member<MenuResult> members[] = {
        {"ok", Need::Required, [](const Json& v, MenuResult& r) { return boolean(v, r.ok); }},
        {"title", Need::Optional, [](const Json& v, MenuResult& r) { return text(v, r.title); }},
        {"error", Need::Optional, [](const Json& v, MenuResult& r) { return optional_text(v, r.error); }},
        {"missing", Need::Optional, [](const Json& v, MenuResult& r) { return texts(v, r.missing); }},
    };
};

// ok false may come without an error text; write_sections then reports "not-added".
template <>
struct Table<BlockResult> {
    static constexpr std::string_view name = "BlockResult";
    static constexpr Member<BlockResult> members[] = {
        {"ok", Need::Required, [](const Json& v, BlockResult& r) { return boolean(v, r.ok); }},
        {"added", Need::Optional, [](const Json& v, BlockResult& r) { return boolean(v, r.added); }},
        {"error", Need::Optional, [](const Json& v, BlockResult& r) { return optional_text(v, r.error); }},
    };
};

// verified defaults to false, so {"id": "f1", "ok": true} reads well but ends as "not-verified" in
// write_sections. The two screen coordinates are independent: one may be set without the other.
template <>
struct Table<FillResult> {
    static constexpr std::string_view name = "FillResult";
    static constexpr Member<FillResult> members[] = {
        {"id", Need::Required, [](const Json& v, FillResult& r) { return text(v, r.id); }},
        {"ok", Need::Required, [](const Json& v, FillResult& r) { return boolean(v, r.ok); }},
        {"verified", Need::Optional, [](const Json& v, FillResult& r) { return boolean(v, r.verified); }},
        {"lengthDelta", Need::Optional,
         [](const Json& v, FillResult& r) { return signed_integer(v, r.length_delta); }},
        {"error", Need::Optional, [](const Json& v, FillResult& r) { return optional_text(v, r.error); }},
        {"screenX", Need::Optional,
         [](const Json& v, FillResult& r) { return optional_float(v, r.screen_x); }},
        {"screenY", Need::Optional,
         [](const Json& v, FillResult& r) { return optional_float(v, r.screen_y); }},
    };
};

}  // namespace tavorin::schema

namespace tavorin::bridge {

template <typename Record>
std::expected<Record, std::string> read_record(const json::Json& value) {
    return schema::read<Record>(value);
}

template <typename Record>
std::expected<std::vector<Record>, std::string> read_records(const json::Json& value) {
    return schema::read_list<Record>(value);
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here; any other type compiles against the header and then fails at link time.
#define TAVORIN_RECORD(Type)                                                        \
    template std::expected<Type, std::string> read_record<Type>(const json::Json&); \
    template std::expected<std::vector<Type>, std::string> read_records<Type>(const json::Json&);
TAVORIN_RECORD(ExamFile)
TAVORIN_RECORD(ExamContext)
TAVORIN_RECORD(BrowserCaret)
TAVORIN_RECORD(WebField)
TAVORIN_RECORD(MenuResult)
TAVORIN_RECORD(BlockResult)
TAVORIN_RECORD(FillResult)
#undef TAVORIN_RECORD

}  // namespace tavorin::bridge
