// The JSON readers every other parser stands on: strict (both forms, both byte-order-mark rules) and
// lenient. A value one reader takes, the others read alike, and it is written and read back unchanged.
#include "core/base/json.h"

#include "fuzz/fuzz.h"

using namespace tavorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view text = fuzz::text_of(data, size);
    const json::StrictOptions deepest{.max_depth = json::max_nesting};
    auto strict = json::parse_strict(text, deepest);
    auto skipping = json::parse_strict(text, {.max_depth = json::max_nesting, .bom = json::Bom::Skip});
    auto ordered = json::parse_strict_ordered(text, deepest);
    json::Json lenient = json::parse_or_null(text);
    // Deeper than any reader takes: refused whatever the options ask.
    (void)json::parse_strict(text, {.max_depth = std::size_t(-1), .bom = json::Bom::Skip});

    fuzz::check(strict.has_value() == ordered.has_value(), "both strict forms take the same texts");
    if (!strict) {
        fuzz::check(!strict.error().description().empty(), "a refusal is described");
        return 0;
    }
    fuzz::check(skipping.has_value() && *skipping == *strict, "a mark that is not there changes nothing");
    fuzz::check(lenient == *strict, "the lenient reader reads a strict value alike");

    std::string written = json::compact(*strict);
    auto again = json::parse_strict(written, deepest);
    fuzz::check(again.has_value() && json::compact(*again) == written, "a value reads back as written");
    auto from_ordered = json::parse_strict(json::compact(*ordered), deepest);
    fuzz::check(from_ordered.has_value() && json::compact(*from_ordered) == written,
                "the ordered form holds the same value");
    auto pretty = json::parse_strict(json::pretty(*strict), deepest);
    fuzz::check(pretty.has_value() && json::compact(*pretty) == written,
                "the indented form holds the same value");
    return 0;
}
