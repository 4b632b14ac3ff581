#pragma once
// The "HTML Format" clipboard payload: a header of byte offsets, then the fragment in a minimal page.
#include <string>
#include <string_view>

namespace tavorin::clipboard {

std::string cf_html(std::string_view fragment);

}  // namespace tavorin::clipboard
