/*
 * Turns each bridge operation into one JSON request, named by its "op" member, and the reply into
 * a typed result. A request goes through ask() with that operation's own time limit; most
 * operations hand its error on to their caller, while page_text, exam_context and has_blocks fold
 * some or all errors into their result. A reply of the wrong shape becomes a protocol error where
 * a record is read. Operations that change the page take a WriteKey: the bodies here never read
 * it, so its part is to make the caller hold one.
 */
#include "web-bridge/operations.h"

#include <glib.h>

#include <memory>

#include "core/base/text.h"
#include "core/base/try.h"
#include "web-bridge/server.h"

namespace tavorin::bridge {
namespace {

using json::Json;

// Strict on type: a missing member, the number 1 or the string "true" all give false. The object
// check comes first because a reply's parts may be of any JSON type.
bool is_true(const Json& object, std::string_view key) {
    const Json* value = object.is_object() ? json::member(object, key) : nullptr;
    return value && value->is_boolean() && value->get<bool>();
}

// Null when the member is missing or not a string. The pointer leads into object, so it must not
// outlive it.
const Json* string_member(const Json& object, std::string_view key) {
    const Json* value = object.is_object() ? json::member(object, key) : nullptr;
    return value && value->is_string() ? value : nullptr;
}

// Turns the reader's error text into a BridgeError of the protocol kind, so callers see one error
// type for a bad reply and a failed request.
template <typename Record>
std::expected<Record, BridgeError> read_member(const Json& value) {
    auto record = read_record<Record>(value);
    if (!record) {
        return std::unexpected(BridgeError::protocol(std::move(record.error())));
    }
    return std::move(*record);
}

template <typename Record>
std::expected<std::vector<Record>, BridgeError> list_member(const Json& reply, std::string_view key) {
    const Json* list = json::member(reply, key);
    // A missing list is an empty one, not an error; only a list that is there but cannot be read
    // fails.
    if (!list) {
        return std::vector<Record>{};
    }
    auto records = read_records<Record>(*list);
    if (!records) {
        return std::unexpected(BridgeError::protocol(std::move(records.error())));
    }
    return std::move(*records);
}

template <typename Record>
std::expected<Record, BridgeError> result_member(const Json& reply) {
    const Json* result = json::member(reply, "result");
    if (!result) {
        return read_member<Record>(Json{{"ok", false}, {"error", "no-result"}});
    }
    return read_member<Record>(*result);
}

// Compares bytes, case included: classify_field passes text that is already in lower case.
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The page a write expects, last: the page refuses the write itself when it shows another.
Json expecting(Json message, const std::optional<std::string>& page) {
    // With no page given the member is left out altogether, and the request then names no page to
    // compare with.
    if (page) {
        message["page"] = *page;
    }
    return message;
}

}  // namespace

// moved_counts says whether the request carried an expected caret. For a result of {"ok": false,
// "reason": "moved"} it gives Moved when true, and Failed with the text "moved" when false.
TakeInsert take_from_reply(const Json& reply, bool moved_counts) {
    // Read in place: the result is the extension's to shape, and a copy costs as much as the reply.
    const Json* result = json::member(reply, "result");
    if (result && is_true(*result, "ok")) {
        return {TakeInsert::Kind::Inserted, {}};
    }
    const Json* reason = result ? string_member(*result, "reason") : nullptr;
    // A missing result and a reason that is not a string both end here, as Failed with "unknown".
    std::string text = reason ? reason->get<std::string>() : "unknown";
    if (moved_counts && text == "moved") {
        return {TakeInsert::Kind::Moved, {}};
    }
    return {TakeInsert::Kind::Failed, std::move(text)};
}

std::string PageText::fmt() const {
    // Quoted and escaped: a message's own quotes, line breaks or invalid bytes cannot forge a log line.
    auto quoted = [this] { return json::compact(Json(text)); };
    switch (kind) {
        case Kind::Text:
            return "Text(" + quoted() + ")";
        case Kind::Empty:
            return "Empty";
        case Kind::NotInFront:
            return "NotInFront";
        case Kind::OldExtension:
            return "OldExtension";
        case Kind::Failed:
            return "Failed(" + quoted() + ")";
    }
    // Reached only when kind holds a value outside its enumerators.
    return "Empty";
}

// These words and those of fill_mode_name go out in the requests, so a change here has to be
// matched by the extension.
std::string_view scope_name(FieldScope scope) {
    return scope == FieldScope::Dialog ? "dialog" : "page";
}

std::string_view fill_mode_name(FillMode mode) {
    switch (mode) {
        case FillMode::Insert:
            return "insert";
        case FillMode::Replace:
            return "replace";
        case FillMode::Append:
            return "append";
        case FillMode::Choose:
            return "choose";
        case FillMode::First:
            return "first";
        case FillMode::Search:
            return "search";
    }
    // The switch has no default, which lets the compiler warn about a new mode without a word;
    // this line only serves values outside the enumerators.
    return "replace";
}

json::Json FieldFill::to_json() const {
    return Json{{"id", id}, {"mode", fill_mode_name(mode)}, {"text", text}};
}

// The length is passed along because a string_view need not end in a zero byte. GLib allocates the
// result, so it is released with g_free; if it returns null, the text is kept as it came.
std::string lower_case(std::string_view text) {
    std::unique_ptr<char, decltype(&g_free)> lowered(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    return lowered ? std::string(lowered.get()) : std::string(text);
}

std::string normalize_label(std::string_view text) {
    std::string joined;
    for (std::string_view word : text::split_words(text)) {
        // The space goes in before each word but the first, so none is left at either end:
        // "Motif", "DE" and "Visite" become "motif de visite". No words give an empty label.
        if (!joined.empty()) {
            joined.push_back(' ');
        }
        joined.append(word);
    }
    return lower_case(joined);
}

std::optional<FillMode> classify_field(std::string_view kind, std::string_view label) {
    std::string lowered = lower_case(label);
    // Checked before the kind, so a label with one of these words rules the field out whatever it
    // is. It is a search within the text: "Facturer la visite" matches, "Facture" does not.
    if (contains(lowered, "terminer") || contains(lowered, "annuler") || contains(lowered, "facturer")) {
        return std::nullopt;
    }
    if (kind == "input") {
        // The stem covers both "Recherche" and "Rechercher". Only an input needs this look at its
        // label; an autocomplete is searched in any case.
        return contains(lowered, "recherch") ? FillMode::Search : FillMode::Replace;
    }
    if (kind == "textarea" || kind == "contenteditable") {
        return FillMode::Replace;
    }
    if (kind == "radio" || kind == "checkbox") {
        return FillMode::Choose;
    }
    if (kind == "click" || kind == "select" || kind == "buttons") {
        return FillMode::First;
    }
    if (kind == "autocomplete") {
        return FillMode::Search;
    }
    // A kind not listed above has no fill mode, and callers must be ready for that. Kinds are
    // compared as they stand, so "Input" is unknown.
    return std::nullopt;
}

namespace server {
// Shared by list_fields and read_fields, so both treat a reply without "fields" as an empty list.
std::expected<std::vector<WebField>, BridgeError> fields_from_reply(const json::Json& reply) {
    return list_member<WebField>(reply, "fields");
}
}  // namespace server

std::expected<MenuResult, BridgeError> menu_result_from_reply(const json::Json& reply) {
    return result_member<MenuResult>(reply);
}

std::expected<BlockResult, BridgeError> block_result_from_reply(const json::Json& reply) {
    return result_member<BlockResult>(reply);
}

// The operations: one request each, the reply read into a result.

std::expected<TakeInsert, BridgeError> BridgeServer::insert_take(const WriteKey&, const std::string& markdown,
                                                                 const std::optional<std::string>& page) {
    // A null "expected" means that no caret is given to compare with, which is why take_from_reply
    // is told below not to single out "moved".
    Json message{{"op", "insertTake"}, {"markdown", markdown}, {"expected", nullptr}};
    Json reply = TRY(ask(expecting(std::move(message), page), timing().operations.insert_take));
    return take_from_reply(reply, false);
}

std::expected<TakeInsert, BridgeError> BridgeServer::insert_take_with_context(
    const WriteKey&, const std::string& markdown, const BrowserCaret& expected, std::uint64_t before,
    std::uint64_t after, const std::optional<std::string>& page) {
    // The expected caret is of the type caret_context returns, so a caller can read it first and
    // hand it back here. If the reply says "moved", the caller gets Moved instead of a plain
    // failure.
    Json message{{"op", "insertTake"},
                 {"markdown", markdown},
                 {"expected", expected.serialize()},
                 {"before", before},
                 {"after", after}};
    Json reply = TRY(ask(expecting(std::move(message), page), timing().operations.insert_take));
    return take_from_reply(reply, true);
}

std::expected<FocusFill, BridgeError> BridgeServer::fill_focused(const WriteKey&, const std::string& text,
                                                                 const std::optional<std::string>& html,
                                                                 const std::optional<std::string>& page) {
    // "html" is sent even when the caller has none, as a string and not as null.
    Json message{{"op", "fillFocused"}, {"text", text}, {"mode", "insert"}, {"html", html.value_or("")}};
    Json reply = TRY(ask(expecting(std::move(message), page), timing().operations.fill_focused));
    const Json* status = string_member(reply, "status");
    if (status && *status == "filled") {
        FocusFill fill{FocusFill::Kind::Filled, is_true(reply, "verified"), 0};
        if (const Json* delta = json::member(reply, "lengthDelta")) {
            // The JSON library counts unsigned numbers as integers too, so they are kept out of
            // this branch. A parsed -3 is taken here and 12 in the next one; 9223372036854775808
            // is one above INT64_MAX, fits neither, and leaves the delta at 0, as a missing member
            // does.
            if (delta->is_number_integer() && !delta->is_number_unsigned()) {
                fill.length_delta = delta->get<std::int64_t>();
            } else if (delta->is_number_unsigned() && delta->get<std::uint64_t>() <= INT64_MAX) {
                fill.length_delta = static_cast<std::int64_t>(delta->get<std::uint64_t>());
            }
        }
        return fill;
    }
    // No field in focus is a normal answer, not an error. Any status other than these two, or none
    // at all, is a protocol error.
    if (status && *status == "none") {
        return FocusFill{FocusFill::Kind::NoField, false, 0};
    }
    return std::unexpected(BridgeError::protocol("missing status"));
}

std::expected<std::optional<BrowserCaret>, BridgeError> BridgeServer::caret_context(std::uint64_t before,
                                                                                    std::uint64_t after) {
    Json message{{"op", "caretContext"}, {"before", before}, {"after", after}};
    Json reply = TRY(ask(std::move(message), timing().operations.caret_context));
    const Json* context = json::member(reply, "context");
    // A missing or null context is a success without a caret; a context that is there but
    // malformed is an error.
    if (!context || context->is_null()) {
        return std::optional<BrowserCaret>();
    }
    return std::optional<BrowserCaret>(TRY(read_member<BrowserCaret>(*context)));
}

std::expected<std::optional<std::string>, BridgeError> BridgeServer::selection() {
    Json reply = TRY(ask(Json{{"op", "selection"}}, timing().operations.selection));
    const Json* text = string_member(reply, "text");
    // A selection of nothing but white space counts as none. Otherwise the text is returned
    // untrimmed, with its outer spaces.
    if (!text || text::trim(text->get_ref<const std::string&>()).empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(text->get<std::string>());
}

std::expected<std::optional<std::string>, BridgeError> BridgeServer::page_url() {
    Json reply = TRY(ask(Json{{"op", "pageUrl"}}, timing().operations.page_url));
    const Json* url = string_member(reply, "url");
    if (!url || url->get_ref<const std::string&>().empty()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(url->get<std::string>());
}

// Has no error return: a failed request also comes back as a PageText, so callers have to look at
// its kind.
PageText BridgeServer::page_text() {
    auto reply = ask(Json{{"op", "pageText"}}, timing().operations.page_text);
    if (!reply) {
        // Only a refusal with exactly this text points to an extension without the operation;
        // other refusals are ordinary failures.
        if (reply.error().kind == BridgeError::Kind::Rejected && reply.error().text == "unknown-op") {
            return {PageText::Kind::OldExtension, {}};
        }
        return {PageText::Kind::Failed, reply.error().display()};
    }
    const Json* focused = json::member(*reply, "focused");
    // Only an explicit false counts. When "focused" is missing or not a boolean, the text is still
    // read.
    if (focused && focused->is_boolean() && !focused->get<bool>()) {
        return {PageText::Kind::NotInFront, {}};
    }
    if (const Json* text = string_member(*reply, "text")) {
        // trimmed is a view into reply, which ends with this function, so the result takes a copy.
        // Text that is blank after trimming falls through to Empty.
        std::string_view trimmed = text::trim(text->get_ref<const std::string&>());
        if (!trimmed.empty()) {
            return {PageText::Kind::Text, std::string(trimmed)};
        }
    }
    return {PageText::Kind::Empty, {}};
}

std::expected<std::vector<WebField>, BridgeError> BridgeServer::list_fields(bool include_values,
                                                                            FieldScope scope, Pin* pin) {
    Json message{{"op", "listFields"}, {"includeValues", include_values}, {"scope", scope_name(scope)}};
    // The pin is passed to ask() untouched; fill_fields is the only other operation that takes
    // one.
    Json reply = TRY(ask(std::move(message), timing().operations.list_fields, pin));
    return server::fields_from_reply(reply);
}

std::expected<std::vector<WebField>, BridgeError> BridgeServer::list_page_fields(bool include_values) {
    return list_fields(include_values, FieldScope::Page);
}

std::expected<std::vector<WebField>, BridgeError> BridgeServer::read_fields(
    const std::vector<std::string>& ids) {
    // The list returned is what the reply holds: nothing here checks that it has one entry for
    // each id or keeps their order.
    Json message{{"op", "readFields"}, {"ids", ids}};
    Json reply = TRY(ask(std::move(message), timing().operations.read_fields));
    return server::fields_from_reply(reply);
}

std::expected<std::vector<FillResult>, BridgeError> BridgeServer::fill_fields(
    const WriteKey&, const std::vector<FieldFill>& fills, FieldScope scope,
    const std::optional<std::string>& page, Pin* pin) {
    // Made an array from the start, because a default Json is null and would be sent as null when
    // there are no fills.
    Json fields = Json::array();
    for (const FieldFill& fill : fills) {
        fields.push_back(fill.to_json());
    }
    Json message{{"op", "fillFields"}, {"fields", std::move(fields)}, {"scope", scope_name(scope)}};
    Json reply = TRY(ask(expecting(std::move(message), page), timing().operations.fill_fields, pin));
    // Success here means that the reply could be read; how each field fared is in the results,
    // which are empty when the reply has none.
    return list_member<FillResult>(reply, "results");
}

std::expected<std::vector<FillResult>, BridgeError> BridgeServer::fill_page_fields(
    const WriteKey& key, const std::vector<FieldFill>& fills) {
    // Gives no page and no pin, so the defaults of fill_fields apply.
    return fill_fields(key, fills, FieldScope::Page);
}

std::expected<std::optional<ExamContext>, BridgeError> BridgeServer::exam_context() {
    // The reply is kept with its error instead of going through TRY, because a refusal has to be
    // told apart from other errors.
    auto reply = ask(Json{{"op", "examContext"}}, timing().operations.exam_context);
    if (!reply) {
        // An extension that does not know the operation refuses it: that is no exam, not a failure.
        if (reply.error().kind == BridgeError::Kind::Rejected) {
            return std::optional<ExamContext>();
        }
        return std::unexpected(reply.error());
    }
    const Json* exam = json::member(*reply, "exam");
    if (!exam || exam->is_null()) {
        return std::optional<ExamContext>();
    }
    return std::optional<ExamContext>(TRY(read_member<ExamContext>(*exam)));
}

std::expected<MenuResult, BridgeError> BridgeServer::open_menu(const WriteKey&, const std::string& block) {
    // The request names the block but no page. A refusal inside "result" arrives in the
    // MenuResult, not as a BridgeError; submit_dialog works the same way.
    Json reply = TRY(ask(Json{{"op", "openMenu"}, {"block", block}}, timing().operations.open_menu));
    return menu_result_from_reply(reply);
}

std::expected<MenuResult, BridgeError> BridgeServer::submit_dialog(const WriteKey&) {
    Json reply = TRY(ask(Json{{"op", "submitDialog"}}, timing().operations.submit_dialog));
    return menu_result_from_reply(reply);
}

std::expected<BlockResult, BridgeError> BridgeServer::add_block(const WriteKey&, const std::string& title,
                                                                const std::optional<std::string>& page) {
    Json reply =
        TRY(ask(expecting(Json{{"op", "addBlock"}, {"title", title}}, page), timing().operations.add_block));
    return block_result_from_reply(reply);
}

// A failed request looks the same as a page without blocks: both give no value.
std::optional<std::string> BridgeServer::has_blocks() {
    auto reply = ask(Json{{"op", "hasBlocks"}}, timing().operations.has_blocks);
    if (!reply) {
        return std::nullopt;
    }
    const Json* result = json::member(*reply, "result");
    if (!result || !is_true(*result, "found")) {
        return std::nullopt;
    }
    const Json* context = string_member(*result, "context");
    // Blocks found without a context string give an empty string, so callers must test whether
    // there is a value, not whether it is empty.
    return context ? context->get<std::string>() : std::string();
}

}  // namespace tavorin::bridge
