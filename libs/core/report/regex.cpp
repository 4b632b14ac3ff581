// Compiles PCRE2 patterns and runs them as single searches or replace-all passes over UTF-8 text.
// Both kinds go through Pattern::run on one match block per thread, so results are copied out
// before the next search. A thread-local flag, set while a ValidatedScope lives, turns off PCRE2's
// own UTF-8 check; valid_utf8() has to repair the text first. apply_all() chains replacements by
// swapping two buffers and relies on substitute() leaving its output alone when nothing matched.
// The code unit width must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/report/regex.h"

#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/base/text.h"

namespace tavorin::regex {

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One match block per thread, reused by every pattern: a match never outlives the call that made it.
pcre2_match_data* thread_match_data() {
    // Room for eight offset pairs: the whole match as group 0 and groups 1 to 7. The block is
    // freed when its thread ends.
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data{
        pcre2_match_data_create(Match::kMaxGroups, nullptr)};
    return data.get();
}

thread_local bool validated = false;

uint32_t check_option() {
    return validated ? PCRE2_NO_UTF_CHECK : 0;
}

PCRE2_SPTR subject_of(std::string_view text) {
    // PCRE2 before 10.43 refuses a null subject even when it is empty.
    return reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
}

}  // namespace

// The view points into the searched text, which must therefore outlive the Match. An unset group
// and an index past the last one both come back from span() as unmatched.
std::string_view Match::group(std::size_t index) const {
    Span s = span(index);
    return s.matched ? subject_.substr(s.start, s.end - s.start) : std::string_view{};
}

void Pattern::CodeFree::operator()(pcre2_real_code_8* code) const {
    pcre2_code_free(code);
}

Pattern::Pattern(std::string_view source) {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context{
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free};
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, context.get()));
    if (!code_) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        std::fprintf(stderr, "panic: pattern %.*s does not compile at %zu: %s\n",
                     static_cast<int>(source.size()), source.data(), static_cast<std::size_t>(offset),
                     reinterpret_cast<const char*>(message));
        std::abort();
    }
    // Without JIT support the interpreter runs the same pattern, only slower.
    jit_ = pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;
}

int Pattern::run(std::string_view text, std::size_t offset, uint32_t options, pcre2_match_data* data) const {
    // The fast path skips the argument and UTF checks, so it only takes subjects known to be valid.
    if (jit_ && (options & PCRE2_NO_UTF_CHECK) != 0) {
        return pcre2_jit_match(code_.get(), subject_of(text), text.size(), offset, options, data, nullptr);
    }
    return pcre2_match(code_.get(), subject_of(text), text.size(), offset, options, data, nullptr);
}

// The whole text is the subject even when offset is not 0, so a lookbehind can see what precedes
// it and "^" still means the start of the text. An offset equal to the size is valid and can give
// an empty match. The offset must lie on a character boundary.
std::optional<Match> Pattern::find(std::string_view text, std::size_t offset) const {
    if (offset > text.size()) {
        return std::nullopt;
    }
    pcre2_match_data* data = thread_match_data();
    int rc = run(text, offset, check_option(), data);
    if (rc <= 0) {
        return std::nullopt;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match match;
    match.subject_ = text;
    match.count_ = std::min<std::size_t>(static_cast<std::size_t>(rc), Match::kMaxGroups);
    // Copied because the next search on this thread overwrites the block.
    for (std::size_t i = 0; i < match.count_; ++i) {
        if (ovector[2 * i] != PCRE2_UNSET) {
            match.spans_[i] = Span{ovector[2 * i], ovector[2 * i + 1], true};
        }
    }
    return match;
}

namespace {

// Appends a replacement with "$n", "${n}" and "$$" expanded; an unset or missing group gives nothing.
void expand(std::string_view replacement, std::string_view text, const PCRE2_SIZE* ovector, int groups,
            std::string& out) {
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        char c = replacement[i];
        if (c != '$' || i + 1 == replacement.size()) {
            out.push_back(c);
            continue;
        }
        std::size_t j = i + 1;
        bool braced = replacement[j] == '{';
        if (replacement[j] == '$') {
            out.push_back('$');
            i = j;
            continue;
        }
        j += braced ? 1 : 0;
        std::size_t number = 0;
        std::size_t digits = 0;
        // Takes as many digits as follow, so "$10" means group 10; "${1}0" writes group 1 and then
        // a zero.
        while (j < replacement.size() && replacement[j] >= '0' && replacement[j] <= '9') {
            number = number * 10 + static_cast<std::size_t>(replacement[j] - '0');
            ++j;
            ++digits;
        }
        // A "$" that starts no complete reference is kept as text: for "$x" or "${1" the "$" is
        // written here and the loop goes on with the next character.
        if (digits == 0 || (braced && (j == replacement.size() || replacement[j] != '}'))) {
            out.push_back(c);
            continue;
        }
        // The loop's own ++i then moves past the reference: "$1" at 0 leaves i at 1, "${1}" leaves
        // it at 3.
        i = braced ? j : j - 1;
        if (number < static_cast<std::size_t>(groups) && ovector[2 * number] != PCRE2_UNSET) {
            out.append(text.substr(ovector[2 * number], ovector[2 * number + 1] - ovector[2 * number]));
        }
    }
}

}  // namespace

// Copies the text between matches and the expanded replacements into out in one pass. out is first
// cleared at the first match, so a return of 0 leaves it untouched; a negative return can leave a
// partial result. out must not be the string behind text. The pattern "a*" with the replacement
// "-" on "baac" makes 4 replacements and gives "-b--c-".
int Pattern::substitute(std::string_view text, std::string_view replacement, std::string& out) const {
    pcre2_match_data* data = thread_match_data();
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    int count = 0;
    std::size_t copied = 0;
    std::size_t pos = 0;
    // The subject's UTF-8 is checked by the first search only; later ones would check it all again.
    uint32_t check = check_option();
    while (pos <= text.size()) {
        int rc = run(text, pos, check, data);
        check = PCRE2_NO_UTF_CHECK;
        if (rc == PCRE2_ERROR_NOMATCH) {
            break;
        }
        if (rc < 0) {
            return rc;
        }
        // A result of 0 means that the match set more groups than the block holds; the first eight
        // are still filled in.
        int groups = rc == 0 ? static_cast<int>(Match::kMaxGroups) : rc;
        std::size_t start = ovector[0];
        std::size_t end = ovector[1];
        if (count++ == 0) {
            out.clear();
            out.reserve(text.size() + replacement.size() + 16);
        }
        out.append(text.substr(copied, start - copied));
        expand(replacement, text, ovector, groups, out);
        copied = end;
        pos = end;
        if (start == end) {
            // An empty match: step over one character so the search moves on.
            if (end == text.size()) {
                break;
            }
            // Goes past the continuation bytes (10xxxxxx), so "é" is copied whole and the next
            // search starts on a character boundary, which PCRE2 no longer verifies at this point.
            std::size_t next = end + 1;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) {
                ++next;
            }
            out.append(text.substr(end, next - end));
            copied = pos = next;
        }
    }
    if (count > 0) {
        out.append(text.substr(copied));
    }
    return count;
}

std::optional<std::string> Pattern::try_replace_all(std::string_view text,
                                                    std::string_view replacement) const {
    std::string out;
    int rc = substitute(text, replacement, out);
    if (rc < 0) {
        return std::nullopt;
    }
    return rc == 0 ? std::string(text) : out;
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    auto replaced = try_replace_all(text, replacement);
    return replaced ? std::move(*replaced) : std::string(text);
}

namespace {

// Where the first broken sequence starts, or the size when there is none.
std::size_t valid_prefix(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Eight ASCII bytes at a time: most of a French text is ASCII.
        std::uint64_t word;
        if (pos + sizeof word <= text.size()) {
            std::memcpy(&word, text.data() + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += sizeof word;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t start = pos;
        // A decoded 0xFFFD alone does not show an error: a real U+FFFD in the text takes three
        // bytes, while a broken sequence moves pos by one.
        if (text::next_code_point(text, pos) == 0xFFFD && pos == start + 1) {
            return start;
        }
    }
    return text.size();
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::size_t pos = valid_prefix(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, pos));
    while (pos < text.size()) {
        std::size_t ascii = pos;
        while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80) {
            ++ascii;
        }
        out.append(text.substr(pos, ascii - pos));
        pos = ascii;
        if (pos == text.size()) {
            break;
        }
        std::size_t start = pos;
        char32_t c = text::next_code_point(text, pos);
        if (c == 0xFFFD && pos == start + 1) {
            text::append_utf8(out, c);
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

// The old value is kept so that scopes can nest: closing an inner one leaves the outer one in
// force. A scope must end on the thread that opened it.
ValidatedScope::ValidatedScope() : previous_(validated) {
    validated = true;
}

ValidatedScope::~ValidatedScope() {
    validated = previous_;
}

// text and scratch must be two different strings. What scratch holds on entry does not matter, and
// afterwards it holds leftovers.
void apply_all(std::span<const Rewrite> steps, std::string& text, std::string& scratch) {
    // Which ASCII first bytes of the literals the text holds, each looked up once and again only after a
    // step changed the text: a byte that is not there skips every step whose literal starts with it.
    std::uint64_t known[2] = {0, 0};
    std::uint64_t present[2] = {0, 0};
    for (const Rewrite& step : steps) {
        std::string_view required = step.required;
        if (!required.empty()) {
            auto first = static_cast<unsigned char>(required.front());
            if (first < 0x80) {
                // Two words cover the 128 ASCII values: "*" (42) is bit 42 of the first, "_" (95)
                // is bit 31 of the second.
                std::uint64_t bit = std::uint64_t{1} << (first & 63);
                if ((known[first >> 6] & bit) == 0) {
                    known[first >> 6] |= bit;
                    if (std::memchr(text.data(), first, text.size()) != nullptr) {
                        present[first >> 6] |= bit;
                    }
                }
                if ((present[first >> 6] & bit) == 0) {
                    continue;
                }
            }
            // For a one-character ASCII literal the lookup above has settled it; longer or
            // non-ASCII ones need a real search.
            if ((first >= 0x80 || required.size() > 1) && text.find(required) == std::string::npos) {
                continue;
            }
        }
        // An engine error is negative and counts as no change, so text keeps the result of the
        // steps before.
        if (step.pattern.substitute(text, step.replacement, scratch) > 0) {
            // The old text's buffer takes the next step's output.
            text.swap(scratch);
            known[0] = known[1] = 0;
            present[0] = present[1] = 0;
        }
    }
}

void apply_all(std::span<const Rewrite> steps, std::string& text) {
    std::string scratch;
    apply_all(steps, text, scratch);
}

}  // namespace tavorin::regex
