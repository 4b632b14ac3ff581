// The service's report text through every renderer the agent inserts it with: HTML blocks and
// paragraphs, plain text, one-line takes, and the table-row joining they share.
#include "core/report/markdown.h"
#include "core/report/report_html.h"
#include "fuzz/fuzz.h"

using namespace tavorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view text = fuzz::text_of(data, size);
    (void)report_html::render_blocks(text);
    (void)report_html::render_paragraphs(text);
    (void)report_html::plain_text_html(text);
    (void)report_html::plain_text_paragraphs(text);
    (void)report_html::join_table_rows(text);
    (void)report_html::render_line(text, true);
    (void)report_html::to_i_tags(report_html::render_line(text, false));
    (void)report_html::reset_inherited_style(text);
    (void)markdown::to_plain_text(text);
    ReportFont font{std::string(text.substr(0, 64)), 11.5};
    (void)report_html::font_div(font, report_html::render_paragraphs(text));
    return 0;
}
