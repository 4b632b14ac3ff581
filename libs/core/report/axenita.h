#pragma once
// Report sections mapped to the titled fields of the Axenita practice system.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/json.h"

namespace tavorin {

struct AxenitaSection {
    std::string title;  // the practice system's field that receives the text
    std::string text;   // trimmed; texts under one title joined with a blank line

    bool operator==(const AxenitaSection&) const = default;
};

}  // namespace tavorin

namespace tavorin::axenita {

// Section key -> field title, from the settings; replaces and extends the built-in titles.
using Titles = std::unordered_map<std::string, std::string>;

// The sections of an axenita/reportSections reply, in the order they first appear; titles that differ
// only in ASCII case share one section. Items without a title are logged and left out.
std::vector<AxenitaSection> sections(const json::Json& reply, const Titles& titles);

}  // namespace tavorin::axenita
