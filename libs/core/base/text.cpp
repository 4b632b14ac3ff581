/*
 * Text helpers over UTF-8 bytes, most of them built on next_code_point, which reads one character
 * and moves a position past it. Broken input never stops them: a bad byte reads as U+FFFD and
 * takes one step, so loops that run until the position reaches the end do finish. Splitting at a
 * separator and HTML escaping work on plain bytes instead, since an ASCII byte cannot occur inside
 * a longer UTF-8 sequence.
 */
#include "core/base/text.h"

namespace tavorin::text {

// The set of Unicode's White_Space property. The zero-width space U+200B and the byte order mark
// U+FEFF are not in it, so trimming keeps them.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Needs pos < text.size(), as the first byte is read unchecked. On a broken sequence pos moves by
// one byte only, so a good character right after the bad byte is still found.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    // Length 0 marks a continuation byte (0x80 to 0xBF) standing where a character should start.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || pos + length > text.size()) {
        ++pos;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte. For E2 82 AC the length is 3 and the mask
    // 0x0F, giving 2; the next bytes make it 0x82 and then 0x20AC, the euro sign.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char cont = byte(pos + i);
        if ((cont & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    // Smallest value that needs each length, indexed by length. C0 80 decodes to 0, below 0x80,
    // and is refused as overlong; surrogates and values past 0x10FFFF are refused with it.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < minimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return c;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        // A replacement character in the input takes three bytes; one for a broken sequence.
        if (next_code_point(text, pos) == 0xFFFD && pos - start != 3) {
            return false;
        }
    }
    return true;
}

// Steps with a copy of the position, so pos stays at the start of the first character that is not
// white space. The result is a view into the caller's text.
std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_white_space(next_code_point(text, next))) {
            break;
        }
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // A byte below 0x80 is always a whole character, so ASCII ends are trimmed from the back.
    while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
        if (!is_white_space(static_cast<unsigned char>(text.back()))) {
            return text;
        }
        text.remove_suffix(1);
    }
    // Otherwise walk forward, remembering where the last non-space character ended.
    std::size_t pos = 0;
    // Stays 0 if all that is left is white space, which gives an empty view.
    std::size_t end = 0;
    while (pos < text.size()) {
        if (!is_white_space(next_code_point(text, pos))) {
            end = pos;
        }
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

// Characters from U+10000 up take a surrogate pair: "a" followed by U+1F600 counts 3. A broken
// byte counts 1, as U+FFFD would.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        units += next_code_point(text, pos) >= 0x10000 ? 2 : 1;
    }
    return units;
}

// The reverse of next_code_point: 0x20AC falls in the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// One pass over the input, so the ampersand of an inserted entity is never escaped again. Quotes
// are copied unchanged.
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Runs between special characters are copied whole; most text has none.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            default:
                continue;
        }
        // For "a<b" this appends "a" and the entity, then moves run to 2; the append after the
        // loop adds "b".
        out.append(text.substr(run, i - run)).append(entity);
        run = i + 1;
    }
    out.append(text.substr(run));
    return out;
}

// Runs of white space yield no empty words. The words are views, so the text must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t start = pos;
        bool space = is_white_space(next_code_point(text, pos));
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, start - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    // A word that reaches the end of the text has no space after it to close it.
    if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start));
    }
    return words;
}

namespace {
// Calls piece once more than there are separators: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece.
template <typename Piece>
void for_each_piece(std::string_view text, char separator, Piece piece) {
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) {
            piece(text.substr(start));
            return;
        }
        piece(text.substr(start, end - start));
        start = end + 1;
    }
}
}  // namespace

// Counts code points, not bytes, so a valid character is never cut in half. A text shorter than
// count comes back whole.
std::string take_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
        (void)next_code_point(text, pos);  // only the advance counts
    }
    return std::string(text.substr(0, pos));
}

// Pieces that are empty after trimming are kept, so positions still match the fields of the input.
std::vector<std::string> split_trimmed(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    for_each_piece(text, separator, [&](std::string_view p) { pieces.emplace_back(trim(p)); });
    return pieces;
}

// Only the line feed is removed; a carriage return before it stays at the end of its line.
std::vector<std::string> split_escaped_lines(std::string_view text) {
    std::vector<std::string> lines;
    for_each_piece(text, '\n', [&](std::string_view p) { lines.push_back(escape_html(p)); });
    return lines;
}

}  // namespace tavorin::text

namespace tavorin::text {

// Hits are taken left to right without overlap, and replaced text is not searched again: "aaa"
// with "aa" to "b" gives "ba".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
        out.append(text.substr(pos, hit - pos)).append(to);
    }
    out.append(text.substr(pos));
    return out;
}

// Changes bytes in place in a copy, through the overload for a single char, so the length and byte
// offsets match the input.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

}  // namespace tavorin::text
