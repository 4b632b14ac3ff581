// The template cache kept between runs: a list read from it is written and read back unchanged, and
// the modes taken from it resolve.
#include "core/report/templates.h"
#include "fuzz/fuzz.h"

using namespace tavorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    auto list = templates::parse_cache(fuzz::text_of(data, size));
    if (!list) {
        return 0;
    }
    auto again = templates::parse_cache(templates::cache_json(*list));
    fuzz::check(again.has_value() && *again == *list, "a cached list reads back as written");
    (void)list->default_mode();
    (void)list->resolve_mode(list->default_id);
    (void)list->menu_entries();
    (void)list->dictation_template();
    (void)list->radiology_template();
    return 0;
}
