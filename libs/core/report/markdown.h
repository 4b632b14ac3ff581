#pragma once
// The service's report text dialect reduced to plain text: markup removed, tables as tab-separated
// lines, the common HTML entities decoded.
#include <string>
#include <string_view>

namespace tavorin::markdown {

std::string to_plain_text(std::string_view text);

}  // namespace tavorin::markdown
