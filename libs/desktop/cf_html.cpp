/*
 * Wraps an HTML fragment in a minimal page, behind a text header whose byte offsets are counted
 * from the header's own first byte.
 */
#include "desktop/cf_html.h"

#include <fmt/format.h>

namespace tavorin::clipboard {
namespace {

constexpr std::string_view kPrefix = "<html><body>\r\n<!--StartFragment-->";
constexpr std::string_view kSuffix = "<!--EndFragment-->\r\n</body></html>";

std::string header(std::size_t start_html, std::size_t end_html, std::size_t start_fragment,
                   std::size_t end_fragment) {
    // Ten padded digits keep the width fixed; a longer offset would shift every position.
    return fmt::format(
        "Version:0.9\r\nStartHTML:{:010}\r\nEndHTML:{:010}\r\nStartFragment:{:010}\r\nEndFragment:{:010}\r\n",
        start_html, end_html, start_fragment, end_fragment);
}

}  // namespace

std::string cf_html(std::string_view fragment) {
    // The header has a fixed width, so its length is known from a version with zeros.
    std::size_t h = header(0, 0, 0, 0).size();
    std::size_t l = fragment.size();
    // End offsets are exclusive: a 5-byte fragment after the 105-byte header spans 139 to 144, and
    // the page ends at 178.
    std::string out =
        header(h, h + kPrefix.size() + l + kSuffix.size(), h + kPrefix.size(), h + kPrefix.size() + l);
    out.append(kPrefix);
    out.append(fragment);
    out.append(kSuffix);
    return out;
}

}  // namespace tavorin::clipboard
