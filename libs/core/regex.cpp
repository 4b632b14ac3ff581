// Wraps PCRE2 for searching and replacing in UTF-8 text; the code unit width must be defined
// before pcre2.h is included. A pattern is compiled once in its constructor, which ends the
// process if the pattern is invalid, so the other methods need no check for missing code. Searches
// and replacements borrow one match block per thread, and find copies the offsets out before it
// returns. A rewrite adds a cheap substring test ahead of its pattern.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tavorin::regex {

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// One match block per thread, reused by every pattern: a match never outlives the call that made it.
pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> data{
        pcre2_match_data_create(Match::kMaxGroups, nullptr)};
    return data.get();
}

PCRE2_SPTR subject_of(std::string_view text) {
    // PCRE2 before 10.43 refuses a null subject even when it is empty.
    return reinterpret_cast<PCRE2_SPTR>(text.data() != nullptr ? text.data() : "");
}

}  // namespace

// An empty result can mean a group that matched nothing or one that took no part; span() keeps the
// two apart.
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
    // Fixed here because PCRE2's default depends on how the library was built. A carriage return
    // is thus an ordinary character for ".", "^" and "$".
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // UTF and UCP give \w, \d and \b their Unicode meaning. With DOLLAR_ENDONLY a "$" outside
    // multiline mode matches only at the very end, not before a final newline.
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
    pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
}

std::optional<Match> Pattern::find(std::string_view text, std::size_t offset) const {
    // An offset equal to the size is allowed, since a pattern can match the empty text at the end.
    if (offset > text.size()) {
        return std::nullopt;
    }
    pcre2_match_data* data = thread_match_data();
    int rc = pcre2_match(code_.get(), subject_of(text), text.size(), offset, 0, data, nullptr);
    // Negative values cover both no match and errors such as invalid UTF-8. Zero means that the
    // match set more groups than the block holds, which also counts as no match.
    if (rc <= 0) {
        return std::nullopt;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    Match match;
    match.subject_ = text;
    // The return code is the highest group set plus one: (a)|(b) on "b" gives 3, with group 1
    // unset and its span left as it was.
    match.count_ = std::min<std::size_t>(static_cast<std::size_t>(rc), Match::kMaxGroups);
    for (std::size_t i = 0; i < match.count_; ++i) {
        if (ovector[2 * i] != PCRE2_UNSET) {
            match.spans_[i] = Span{ovector[2 * i], ovector[2 * i + 1], true};
        }
    }
    return match;
}

std::optional<std::string> Pattern::try_replace_all(std::string_view text,
                                                    std::string_view replacement) const {
    constexpr uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
    // A first guess with room for some growth: 100 bytes of text get 100 + 25 + 16 = 141.
    std::string out(text.size() + text.size() / 4 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        int rc = pcre2_substitute(code_.get(), subject_of(text), text.size(), 0, options, thread_match_data(),
                                  nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                  replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        // With OVERFLOW_LENGTH, PCRE2 goes on counting after the buffer is full, so the second
        // attempt has the size it needs.
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.resize(length);  // the length needed, including the terminating zero
            continue;
        }
        if (rc < 0) {
            return std::nullopt;
        }
        // The return code is the number of replacements made.
        if (rc == 0) {
            return std::string(text);
        }
        out.resize(length);
        return out;
    }
    return std::nullopt;
}

// Where try_replace_all reports an error, this returns the text unchanged, so the caller cannot
// see that matching failed.
std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
    auto replaced = try_replace_all(text, replacement);
    return replaced ? std::move(*replaced) : std::string(text);
}

std::string Rewrite::apply(std::string_view text) const {
    // The required text must occur in every possible match, or replacements would be skipped
    // silently; empty turns the test off.
    if (!required.empty() && text.find(required) == std::string_view::npos) {
        return std::string(text);
    }
    return pattern.replace_all(text, replacement);
}

}  // namespace tavorin::regex
