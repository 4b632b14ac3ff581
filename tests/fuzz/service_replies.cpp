// The service's replies, read as every operation reads them: the lenient parse, then each reader that
// takes a reply body (the real-time token, report lists and records, sections, templates, settings).
#include "core/live/live.h"
#include "core/report/axenita.h"
#include "core/report/report_html.h"
#include "core/report/templates.h"
#include "core/service/records.h"
#include "core/service/report_lists.h"
#include "core/service/settings.h"
#include "fuzz/fuzz.h"

using namespace tavorin;

namespace {

// Hands one value, whatever its shape, to each record reader. Results are dropped, so a reader
// fails here only by crashing or throwing. from_api runs with its optional argument absent and
// present.
void read_as_records(const json::Json& value) {
    (void)api::Note::from_json(value);
    (void)api::Attachment::from_json(value);
    (void)api::ReportAudio::from_json(value);
    (void)api::ReportRecord::from_json(value);
    (void)api::report_content(value);
    (void)ReportTemplate::from_api(value, std::nullopt);
    (void)ReportTemplate::from_api(value, "de");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    // There is no early return for a null reply: the readers below must cope with it too.
    json::Json reply = json::parse_or_null(fuzz::text_of(data, size));
    (void)live::token_from_reply(reply);
    (void)axenita::sections(reply, {{"findings", "Befund"}, {"Plan", "Procedere"}});
    // The sort returns pointers, so the list they are taken from stays in a named variable through
    // the loop.
    auto completed = api::completed_reports(reply);
    for (const json::Json* report : api::sort_reports_newest_first(completed)) {
        fuzz::check(report != nullptr, "a listed report is there");
        read_as_records(*report);
    }
    (void)templates::from_report_prompts(reply, reply);
    // The call above passed the whole reply as the prompts; this one passes the member, when there
    // is one.
    if (const json::Json* prompts = json::member(reply, "reportPrompts")) {
        (void)templates::from_report_prompts(*prompts, reply);
    }
    (void)settings::is_zrf_radiologist(reply);
    (void)settings::enabled_report_prompt_ids(reply);
    (void)ReportFont::from_settings(reply);
    read_as_records(reply);
    // Goes one level down: for {"a":1,"b":[2]} the readers get 1 and [2], but not the inner 2.
    if (reply.is_array() || reply.is_object()) {
        for (const json::Json& item : reply) {
            read_as_records(item);
        }
    }
    return 0;
}
