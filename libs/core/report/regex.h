#pragma once
// A small owner over PCRE2 for the text rules of the report renderers. Patterns are compiled with UTF and
// Unicode classes (\s, \b, \p{L} follow Unicode), LF as the only line break and "$" at the very end of
// the subject unless "(?m)" is set. A pattern is meant to be built once (a function-local static) and
// shared read-only between threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// PCRE2's compiled pattern and match block for 8-bit code units, kept opaque here.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace tavorin::regex {

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool matched = false;
};

class Match {
  public:
    static constexpr std::size_t kMaxGroups = 8;

    Span span(std::size_t group = 0) const { return group < count_ ? spans_[group] : Span{}; }
    [[nodiscard]] bool has(std::size_t group) const { return span(group).matched; }
    // The text of a group; empty when the group did not take part.
    std::string_view group(std::size_t index) const;
    std::size_t start() const { return spans_[0].start; }
    std::size_t end() const { return spans_[0].end; }

  private:
    friend class Pattern;
    std::string_view subject_;
    Span spans_[kMaxGroups];
    std::size_t count_ = 0;
};

class Pattern {
  public:
    // A pattern that does not compile is a programming error: the process stops with the reason.
    explicit Pattern(std::string_view source);
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first match at or after offset. An engine error (a match limit reached, invalid UTF-8)
    // counts as no match.
    [[nodiscard]] std::optional<Match> find(std::string_view text, std::size_t offset = 0) const;
    [[nodiscard]] bool matches(std::string_view text) const { return find(text).has_value(); }

    // Every non-overlapping match, left to right, replaced; "$1" and "${1}" name groups, an unset group
    // is empty. None when the engine fails part-way, so the caller can keep its text.
    [[nodiscard]] std::optional<std::string> try_replace_all(std::string_view text,
                                                             std::string_view replacement) const;
    // As above, but a failure gives the text back unchanged.
    std::string replace_all(std::string_view text, std::string_view replacement) const;

  private:
    friend void apply_all(std::span<const struct Rewrite> steps, std::string& text, std::string& scratch);
    // The count of replacements made into out, 0 for none, negative for an engine error.
    int substitute(std::string_view text, std::string_view replacement, std::string& out) const;

    int run(std::string_view text, std::size_t offset, std::uint32_t options,
            pcre2_real_match_data_8* data) const;

    struct CodeFree {
        void operator()(pcre2_real_code_8* code) const;
    };
    std::unique_ptr<pcre2_real_code_8, CodeFree> code_;
    bool jit_ = false;
};

// Invalid UTF-8 sequences replaced by U+FFFD, so that the text can be searched without further checks.
std::string valid_utf8(std::string_view text);

// While one lives on a thread, searches take their subjects as valid UTF-8 instead of checking each
// again (a check costs a pass over the whole subject). Open it only over texts from valid_utf8() and
// what was cut or rewritten from them.
class ValidatedScope {
  public:
    ValidatedScope();
    ~ValidatedScope();
    ValidatedScope(const ValidatedScope&) = delete;
    ValidatedScope& operator=(const ValidatedScope&) = delete;

  private:
    bool previous_;
};

// One replace-all step of a rule table. Steps are skipped on text that lacks a literal every match of
// the pattern holds, which spares most lines most rules.
struct Rewrite {
    Pattern pattern;
    std::string_view replacement;
    std::string_view required;  // empty: always run
};

// Applies the steps in order, each on the result of the one before.
void apply_all(std::span<const Rewrite> steps, std::string& text);
// The same with a buffer of the caller's for the rewritten texts, so that a caller running the steps on
// many short texts reuses one allocation.
void apply_all(std::span<const Rewrite> steps, std::string& text, std::string& scratch);

}  // namespace tavorin::regex
