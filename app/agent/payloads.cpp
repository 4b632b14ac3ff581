/*
 * Turns the agent's records into JSON, then into the text its pages receive, in two separate
 * steps. The to_json overloads build an ordered tree, calling one another for nested records, and
 * payload_text walks that tree into a single string. The order of the assignments in each overload
 * is the order of the keys in the text, because the ordered JSON type keeps insertion order.
 * Nothing is kept between calls, so a caller only has to keep its record unchanged while it is
 * being converted.
 */
#include "app/agent/payloads.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tavorin {
namespace {

// The element type selects the to_json overload, so a new kind of record can be listed as soon as
// it has an overload of its own.
template <typename T>
json::OrderedJson list(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty vector come out as []; a default-constructed
    // value would come out as null.
    json::OrderedJson out = json::OrderedJson::array();
    for (const auto& item : items) {
        out.push_back(to_json(item));
    }
    return out;
}

// Shortest round-trip digits (std::to_chars without a precision), and ".0" after a whole value so
// the page can tell a length from a count.
void append_float(std::string& out, double value) {
    // Tested first because std::to_chars would write such values as "nan" or "inf", which JSON
    // does not accept as numbers.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The shortest form of a double needs at most 24 characters, as in -1.7976931348623157e+308,
    // so the error branch below is only a guard.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc{}) {
        out += "null";
        return;
    }
    // std::to_chars writes no terminating zero, so the length has to come from the end pointer.
    std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
    out += digits;
    // 3.0 arrives as "3" and becomes "3.0", while 0.25 already has its point. 1e+30 is left alone
    // because of its exponent: "1e+30.0" would not be a number.
    if (digits.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

void append_string(std::string& out, const std::string& text) {
    // The library adds the quotes and escapes. The replace handler matters: the default one throws
    // on invalid UTF-8, so one bad byte in a label would cost the whole payload.
    out += json::OrderedJson(text).dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

// Containers are walked by hand so that a float at any depth reaches append_float instead of the
// library's own formatting. An array holding the double 2 and the integer 2 is written as [2.0,2].
void append(std::string& out, const json::OrderedJson& value) {
    switch (value.type()) {
        case json::OrderedJson::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                // Keys go through the same quoting and escaping as string values.
                append_string(out, key);
                out += ':';
                append(out, member);
            }
            out += '}';
            return;
        }
        case json::OrderedJson::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) {
                    out += ',';
                }
                first = false;
                append(out, element);
            }
            out += ']';
            return;
        }
        case json::OrderedJson::value_t::number_float:
            append_float(out, value.get<double>());
            return;
        // Strings, integers, booleans and null end here. Integers get no decimal point, which
        // keeps a count distinct from a length.
        default:
            out += value.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
            return;
    }
}

}  // namespace

json::OrderedJson to_json(const MenuEntry& entry) {
    json::OrderedJson out;
    out["kind"] = entry.kind;
    out["id"] = value_or_null(entry.id);
    out["label"] = entry.label;
    out["sub"] = value_or_null(entry.sub);
    out["checked"] = entry.checked;
    out["enabled"] = entry.enabled;
    return out;
}

json::OrderedJson to_json(const PopMenu& menu) {
    json::OrderedJson out;
    out["title"] = menu.title;
    out["entries"] = list(menu.entries);
    return out;
}

json::OrderedJson to_json(const PageAudio& audio) {
    json::OrderedJson out;
    out["audioId"] = audio.audio_id;
    out["createdAt"] = audio.created_at;
    out["durationMs"] = value_or_null(audio.duration_ms);
    out["url"] = audio.url;
    return out;
}

json::OrderedJson to_json(const PageAudioReport& report) {
    json::OrderedJson out;
    out["reportId"] = report.report_id;
    out["title"] = value_or_null(report.title);
    out["createdAt"] = report.created_at;
    out["audios"] = list(report.audios);
    return out;
}

json::OrderedJson to_json(const PageAudioView& view) {
    json::OrderedJson out;
    out["state"] = view.state;
    out["message"] = value_or_null(view.message);
    out["reports"] = list(view.reports);
    return out;
}

json::OrderedJson to_json(const CardAction& action) {
    json::OrderedJson out;
    out["label"] = action.label;
    out["command"] = action.command;
    return out;
}

json::OrderedJson to_json(const PendingCard& card) {
    json::OrderedJson out;
    out["id"] = card.id;
    out["kind"] = card.kind;
    out["title"] = card.title;
    out["text"] = card.text;
    out["loading"] = card.loading;
    out["closable"] = card.closable;
    // The action is a nested record, so it needs to_json_or_null; value_or_null takes only
    // optional strings and counts.
    out["action"] = to_json_or_null(card.action);
    out["createdAt"] = card.created_at;
    return out;
}

json::OrderedJson to_json(const NoteView& note) {
    json::OrderedJson out;
    out["id"] = note.id;
    out["kind"] = note.kind;
    out["text"] = note.text;
    out["name"] = value_or_null(note.name);
    out["status"] = value_or_null(note.status);
    out["createdAt"] = note.created_at;
    return out;
}

json::OrderedJson to_json(const ConsultationView& view) {
    json::OrderedJson out;
    out["label"] = view.label;
    out["unsaved"] = view.unsaved;
    out["written"] = view.written;
    out["notes"] = list(view.notes);
    out["editing"] = value_or_null(view.editing);
    out["expanded"] = view.expanded;
    out["pendingAudios"] = view.pending_audios;
    out["pending"] = list(view.pending);
    return out;
}

json::OrderedJson to_json(const HistoryItem& item) {
    json::OrderedJson out;
    out["id"] = item.id;
    out["name"] = item.name;
    out["createdAt"] = item.created_at;
    out["status"] = item.status;
    out["current"] = item.current;
    out["search"] = item.search;
    return out;
}

json::OrderedJson to_json(const HistoryView& view) {
    json::OrderedJson out;
    out["items"] = list(view.items);
    out["retentionHours"] = view.retention_hours;
    return out;
}

// The switch names each state and has no default, so compilers that warn about switches can point
// out a newly added one. The return after it answers for a value outside the enumeration.
json::OrderedJson to_json(CheckState state) {
    switch (state) {
        case CheckState::Done:
            return "ok";
        case CheckState::Todo:
            return "todo";
        case CheckState::Optional:
            return "optional";  // the word the set-up page reads
    }
    return "todo";
}

json::OrderedJson to_json(const SetupCheck& check) {
    json::OrderedJson out;
    out["id"] = check.id;
    out["title"] = check.title;
    out["state"] = to_json(check.state);
    out["detail"] = check.detail;
    out["action"] = value_or_null(check.action);
    return out;
}

json::OrderedJson to_json(const std::optional<InlinePayload>& payload) {
    if (!payload) {
        // nullptr converts to a JSON null, so a cleared status has no members at all, unlike a
        // status whose message alone is null.
        return nullptr;
    }
    json::OrderedJson out;
    out["phase"] = payload->phase;
    out["seconds"] = payload->seconds;
    out["message"] = value_or_null(payload->message);
    return out;
}

// Only absence gives null: a present but empty string stays "". Both branches are spelled as JSON
// values because the conditional needs one common type.
json::OrderedJson value_or_null(const std::optional<std::string>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// The test is on presence, not on the number, so a present 0 is written as 0.
json::OrderedJson value_or_null(const std::optional<std::uint64_t>& value) {
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

std::string payload_text(const json::OrderedJson& value) {
    std::string out;
    append(out, value);
    return out;
}

}  // namespace tavorin
