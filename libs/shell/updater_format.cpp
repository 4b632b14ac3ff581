/*
 * Parses and checks a signed update as pure functions over bytes and text, with failures returned
 * as error strings. read_manifest turns the manifest into an UpdateInfo when its version ranks
 * above the running one. verify_installer then takes that offer with the downloaded bytes, decodes
 * its signature, verifies it, and matches the signed comment against the offer's version and
 * target. read_archive splits the bytes of a release into its programs and checks no signature
 * itself, so verification has to come first. The functions share no mutable state here, but
 * several results are views into the caller's text, which must outlive them.
 */
#include "shell/updater_format.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "core/base/base64.h"
#include "core/base/json.h"

namespace tavorin::shell {
namespace {

// Plain range tests do not depend on the locale and, unlike std::isdigit, are defined for negative
// char values.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text counts as not numeric, because all_of alone would return true for it.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric identifier: digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> numeric(std::string_view text) {
    // A single "0" passes while "01" does not, so each number has exactly one spelling.
    if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 still fits and gives UINT64_MAX, while digit 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// Gives at least one part and keeps the empty ones: "" yields one empty part and "1..2" yields
// "1", "" and "2". Callers rely on this to notice missing pieces. The parts are views into text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Checks dot-separated identifiers; empty text fails because split returns one empty part.
// numeric_rule is set for pre-releases and clear for build metadata, so "1.0.0-01" is refused
// while "1.0.0+01" is accepted.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
    for (std::string_view part : split(text, '.')) {
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
            return false;
        }
        // Also refuses digit runs beyond 64 bits. compare_identifier dereferences numeric()
        // without a test and depends on this check.
        if (numeric_rule && all_digits(part) && !numeric(part)) {
            return false;
        }
    }
    return true;
}

// Ranks two pre-release identifiers. Both must have passed valid_identifiers with the numeric
// rule, otherwise the dereferences below may hit an empty optional.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
    bool a_numeric = all_digits(a);
    bool b_numeric = all_digits(b);
    if (a_numeric && b_numeric) {
        // Compares by value, so 9 ranks below 10, where a text comparison would put "10" first.
        return *numeric(a) <=> *numeric(b);
    }
    // A numeric identifier ranks below one with letters or hyphens, so alpha.1 comes before
    // alpha.beta.
    if (a_numeric != b_numeric) {
        return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Byte order, so upper-case letters rank below lower-case ones: "Beta" comes before "alpha".
    return a.compare(b) <=> 0;
}

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)".
bool is_rfc3339(std::string_view text) {
    // True when count digits stand at this position and their value lies within low and high. The
    // size test comes first because substr throws when it starts past the end; at most four digits
    // reach stoi, so it cannot overflow.
    auto digits = [&](std::size_t at, std::size_t count, int low, int high) {
        if (at + count > text.size() || !all_digits(text.substr(at, count))) {
            return false;
        }
        int value = std::stoi(std::string(text.substr(at, count)));
        return value >= low && value <= high;
    };
    // True when the character at this position is one of chars; a position past the end is simply
    // false, so short text fails without a separate length check.
    auto is = [&](std::size_t at, std::string_view chars) {
        return at < text.size() && chars.find(text[at]) != std::string_view::npos;
    };
    // The fixed part fills positions 0 to 18. Second 60 is admitted for leap seconds, and the date
    // and time may be joined by T, t or a space.
    if (!digits(0, 4, 0, 9999) || !is(4, "-") || !digits(5, 2, 1, 12) || !is(7, "-") ||
        !digits(8, 2, 1, 31) || !is(10, "Tt ") || !digits(11, 2, 0, 23) || !is(13, ":") ||
        !digits(14, 2, 0, 59) || !is(16, ":") || !digits(17, 2, 0, 60)) {
        return false;
    }
    std::size_t at = 19;
    // The fraction is optional, but a dot needs at least one digit after it: "12:00:00.5Z" passes
    // and "12:00:00.Z" does not.
    if (is(at, ".")) {
        std::size_t start = ++at;
        while (at < text.size() && is_digit(text[at])) {
            ++at;
        }
        if (at == start) {
            return false;
        }
    }
    if (is(at, "Zz")) {
        return at + 1 == text.size();
    }
    // An offset such as "+01:30" is six characters long, so the text must end exactly there;
    // trailing characters are refused.
    return is(at, "+-") && digits(at + 1, 2, 0, 23) && is(at + 3, ":") && digits(at + 4, 2, 0, 59) &&
           at + 6 == text.size();
}

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Lets libcurl parse the address instead of comparing a prefix, so an address that libcurl cannot
// parse is refused. With flags 0 no scheme is assumed, and "example.org/file" fails.
bool is_https_with_host(const std::string& address) {
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    // Both start as null because the chain below stops at its first failure; curl_free accepts
    // null, so one clean-up serves every outcome.
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && scheme && host &&
              std::string_view(scheme) == "https" && *host != '\0';
    // libcurl allocated both strings for the caller. They are freed only after ok is computed,
    // since the comparison reads them.
    curl_free(scheme);
    curl_free(host);
    return ok;
}

// Optional text member: absent or null is none; another type is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Json& object,
                                                                     std::string_view key) {
    // Three outcomes: an error for a wrong type, an empty optional for absent or null, and the
    // text otherwise. An empty string counts as present.
    const json::Json* value = json::member(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        return std::unexpected(fmt::format("manifest: {} is not a text", key));
    }
    return value->get<std::string>();
}

struct Entry {
    std::string url;
    std::string signature;
};

// Serves both as the shape check and as the reader, for a platform entry and for the manifest's
// top level alike. The contents of the two texts are not examined here.
std::optional<Entry> entry_of(const json::Json& object) {
    const json::Json* url = json::member(object, "url");
    const json::Json* signature = json::member(object, "signature");
    if (!url || !url->is_string() || !signature || !signature->is_string()) {
        return std::nullopt;
    }
    return Entry{url->get<std::string>(), signature->get<std::string>()};
}

// Splits into views of file, accepting LF and CRLF. Trailing empty lines are dropped so that a
// final newline does not disturb the exact line counts the parsers demand; empty lines further up
// are kept and still count.
std::vector<std::string_view> lines_of(std::string_view file) {
    std::vector<std::string_view> lines;
    for (std::string_view line : split(file, '\n')) {
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Reads exactly N bytes without looking at the size of bytes, so callers must have checked the
// length first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
    std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()), N, out.begin());
}

// Walks the bytes from last to first: the bytes 01 02 become "0201".
std::string hex(std::span<const unsigned char> bytes) {
    std::string text;
    // minisign prints the key id as a little-endian number.
    for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
        text += fmt::format("{:02X}", *it);
    }
    return text;
}

// Octal number of a ustar field, NUL- or space-terminated; none for base-256 or other bytes.
std::optional<std::uint64_t> octal_field(std::string_view field) {
    std::uint64_t value = 0;
    std::size_t i = 0;
    // Some writers pad numbers with leading spaces instead of zeros.
    while (i < field.size() && field[i] == ' ') {
        ++i;
    }
    std::size_t start = i;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Above this limit the multiplication by 8 would lose the top bits.
        if (value > (UINT64_MAX >> 3)) {
            return std::nullopt;
        }
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    // No digit at all is an error, not zero. This also catches base-256 fields, whose first byte
    // has its high bit set.
    if (i == start) {
        return std::nullopt;
    }
    // After the digits only padding may follow, so a field like "644x" is refused rather than read
    // as 644.
    for (; i < field.size(); ++i) {
        if (field[i] != '\0' && field[i] != ' ') {
            return std::nullopt;
        }
    }
    return value;
}

// Without a NUL, find gives npos and the whole field is returned, as needed for a name that fills
// all 100 bytes.
std::string_view c_field(std::string_view field) {
    return field.substr(0, field.find('\0'));
}

}  // namespace

// ---- versions ---------------------------------------------------------------------------------

std::strong_ordering Version::operator<=>(const Version& other) const {
    // The three numbers decide first; pre-releases matter only when all three are equal.
    if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) {
        return c;
    }
    // A release ranks above its own pre-releases.
    if (pre_release.empty() != other.pre_release.empty()) {
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    // Compares identifier by identifier; the first difference decides.
    std::size_t common = std::min(pre_release.size(), other.pre_release.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (auto c = compare_identifier(pre_release[i], other.pre_release[i]); c != 0) {
            return c;
        }
    }
    // With equal common parts the longer list ranks higher, so alpha comes before alpha.1. Two
    // releases have empty lists and end up equal here.
    return pre_release.size() <=> other.pre_release.size();
}

// Cuts from the right: "1.2.3-rc.1+build-7" loses "build-7", then "rc.1", leaving "1.2.3" for the
// three numbers.
std::optional<Version> Version::parse(std::string_view text) {
    std::string_view core = text;
    std::string_view pre;
    // The build part has to go first because it may contain a hyphen; otherwise "1.0.0+a-b" would
    // be split at that hyphen as a pre-release. It is checked but not stored, so it cannot affect
    // the order.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(core.substr(plus + 1), false)) {
            return std::nullopt;
        }
        core = core.substr(0, plus);
    }
    // The first hyphen starts the pre-release and later ones belong to it: "1.0.0-x-y" has the
    // single identifier "x-y".
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        if (!valid_identifiers(pre, true)) {
            return std::nullopt;
        }
        core = core.substr(0, dash);
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3) {
        return std::nullopt;
    }
    Version version;
    auto major = numeric(numbers[0]);
    auto minor = numeric(numbers[1]);
    auto patch = numeric(numbers[2]);
    if (!major || !minor || !patch) {
        return std::nullopt;
    }
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (!pre.empty()) {
        for (std::string_view part : split(pre, '.')) {
            version.pre_release.emplace_back(part);
        }
    }
    return version;
}

// ---- manifest ---------------------------------------------------------------------------------

std::expected<std::optional<UpdateInfo>, std::string> read_manifest(std::string_view body,
                                                                    std::string_view current,
                                                                    std::string_view target) {
    // The shape of the whole manifest is checked before versions are compared, so a malformed one
    // is reported even when it offers nothing newer.
    auto parsed = json::parse_strict(body, {.bom = json::Bom::Skip});
    if (!parsed) {
        return std::unexpected(fmt::format("manifest: not JSON ({})", parsed.error().description()));
    }
    const json::Json& manifest = *parsed;
    if (!manifest.is_object()) {
        return std::unexpected("manifest: not a JSON object");
    }
    const json::Json* version_value = json::member(manifest, "version");
    std::optional<Version> offered = version_value && version_value->is_string()
                                         ? Version::parse(version_value->get<std::string>())
                                         : std::nullopt;
    if (!offered) {
        return std::unexpected("manifest: version missing or not a semantic version");
    }
    UpdateInfo info;
    // Keeps the text as announced, build metadata included, because check_trusted_comment later
    // compares it character by character with the signed version.
    info.version = version_value->get<std::string>();
    {
        auto notes = optional_text(manifest, "notes");
        if (!notes) {
            return std::unexpected(notes.error());
        }
        info.notes = std::move(*notes);
        auto date = optional_text(manifest, "pub_date");
        if (!date) {
            return std::unexpected(date.error());
        }
        if (*date && !is_rfc3339(**date)) {
            return std::unexpected("manifest: pub_date is not an RFC 3339 date-time");
        }
        info.pub_date = std::move(*date);
    }
    const json::Json* platforms = json::member(manifest, "platforms");
    if (platforms && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return std::unexpected("manifest: platforms is not an object");
        }
        // Entries for other targets must be well formed too; one bad entry refuses the manifest
        // for everybody.
        for (const auto& [key, value] : platforms->items()) {
            if (!value.is_object() || !entry_of(value)) {
                return std::unexpected(fmt::format("manifest: platform {} lacks url or signature", key));
            }
        }
    } else {
        // JSON null is treated like an absent member. Clearing the pointer makes the later choice
        // of entry use the top level in both cases.
        platforms = nullptr;
        if (!entry_of(manifest)) {
            return std::unexpected("manifest: neither platforms nor url and signature");
        }
    }
    std::optional<Version> running = Version::parse(current);
    if (!running) {
        return std::unexpected(fmt::format("running version {} is not a semantic version", current));
    }
    // Equal precedence is no offer either, so 1.2.3+b is not offered to 1.2.3+a. The result is a
    // success holding nothing, which callers must tell apart from an error.
    if (!(*offered > *running)) {
        return std::nullopt;
    }
    std::optional<Entry> entry;
    // When platforms is present, a top-level url and signature are ignored, even if the target is
    // missing from it.
    if (platforms) {
        const json::Json* found = json::member(*platforms, target);
        entry = found ? entry_of(*found) : std::nullopt;
    } else {
        entry = entry_of(manifest);
    }
    if (!entry) {
        return std::unexpected(fmt::format("manifest: no installer for {}", target));
    }
    // Only the chosen entry's address is checked, and only once the version is known to be newer.
    if (!is_https_with_host(entry->url)) {
        return std::unexpected("manifest: the installer address is not an https address");
    }
    info.target = std::string(target);
    info.url = std::move(entry->url);
    info.signature = std::move(entry->signature);
    return info;
}

// ---- minisign ---------------------------------------------------------------------------------

namespace minisign {

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
    auto lines = lines_of(file);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
        return std::unexpected("public key: not a minisign public-key file");
    }
    auto bytes = base64::decode(lines[1]);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size test must
    // precede the substr and copy_into calls that rely on it.
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
        return std::unexpected("public key: not an Ed25519 minisign key");
    }
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file) {
    auto lines = lines_of(file);
    // Exactly four lines: untrusted comment, signature, trusted comment, global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("signature: not a minisign signature file");
    }
    auto bytes = base64::decode(lines[1]);
    auto global = base64::decode(lines[3]);
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global line
    // holds a bare 64-byte signature.
    if (!bytes || bytes->size() != 74 || !global || global->size() != 64) {
        return std::unexpected("signature: malformed signature lines");
    }
    Signature signature;
    std::string_view algorithm = std::string_view(*bytes).substr(0, 2);
    // Only the case of the second letter tells the two forms apart, so this comparison has to stay
    // case-sensitive.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm == "Ed") {
        signature.prehashed = false;
    } else {
        return std::unexpected("signature: unknown algorithm");
    }
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    // Stored without its prefix, because the global signature covers only the text after it.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(signature.global_signature, *global);
    return signature;
}

std::expected<std::string, std::string> verify(const PublicKey& key, const Signature& signature,
                                               std::string_view data) {
    // sodium_init may be called repeatedly and returns 1 when already initialised, so only a
    // negative result is a failure.
    if (sodium_init() < 0) {
        return std::unexpected("signature: libsodium unavailable");
    }
    // Comparing the ids first gives an error naming both keys instead of a bare verification
    // failure.
    if (key.key_id != signature.key_id) {
        return std::unexpected(fmt::format("signature: made with key {}, the trusted key is {}",
                                           hex(signature.key_id), hex(key.key_id)));
    }
    // Declared outside the branch because message may point into it when the signature is checked
    // below.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t length = data.size();
    if (signature.prehashed) {
        crypto_generichash(digest.data(), digest.size(), message, length, nullptr, 0);
        message = digest.data();
        length = digest.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0) {
        return std::unexpected("signature: the file does not verify");
    }
    // The global signature is made over the 64 raw signature bytes followed directly by the
    // trusted comment. It ties the comment to this signature, so a comment taken from another
    // release fails here.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key.key.data()) != 0) {
        return std::unexpected("signature: the trusted comment does not verify");
    }
    // Returned only after both checks hold, so a caller never receives a comment that was not
    // verified.
    return signature.trusted_comment;
}

}  // namespace minisign

// Two layers of Base64: the setting wraps the whole key file, whose second line is Base64 again
// and is decoded by parse_public_key.
std::expected<minisign::PublicKey, std::string> read_public_key_setting(std::string_view setting) {
    auto file = base64::decode(setting);
    if (!file) {
        return std::unexpected("public key: the setting is not Base64");
    }
    return minisign::parse_public_key(*file);
}

// Fields other than version and target are ignored. For "version:1.2.0 target:linux-x86_64" the
// loop stores "1.2.0" and "linux-x86_64", and both must match exactly.
std::expected<void, std::string> check_trusted_comment(std::string_view comment, std::string_view version,
                                                       std::string_view target) {
    std::optional<std::string_view> named_version;
    std::optional<std::string_view> named_target;
    std::size_t at = 0;
    while (at < comment.size()) {
        std::size_t end = comment.find_first_of(" \t", at);
        std::string_view field =
            comment.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Steps over one separator at a time; two in a row give an empty field, which matches
        // neither key.
        at = end == std::string_view::npos ? comment.size() : end + 1;
        // The pairs hold pointers to the two optionals, so the assignment inside the loop reaches
        // the variables above.
        for (auto [key, slot] : {std::pair{std::string_view("version:"), &named_version},
                                 std::pair{std::string_view("target:"), &named_target}}) {
            if (field.starts_with(key)) {
                // A repeated field is refused even with the same value, so neither the first nor
                // the last can quietly win.
                if (*slot) {
                    return std::unexpected(fmt::format("trusted comment: {} given twice", key));
                }
                *slot = field.substr(key.size());
            }
        }
    }
    // An empty optional differs from any text, so a missing field is refused by the same
    // comparison.
    if (named_version != version) {
        return std::unexpected(fmt::format("trusted comment: signed for version {}, the manifest offers {}",
                                           named_version.value_or("(none)"), version));
    }
    if (named_target != target) {
        return std::unexpected(fmt::format("trusted comment: signed for target {}, this is {}",
                                           named_target.value_or("(none)"), target));
    }
    return {};
}

// The steps depend on each other: the comment compared at the end is the one verify returned, not
// the one parse_signature read. Any failure ends the check with its error text.
std::expected<void, std::string> verify_installer(const minisign::PublicKey& key, const UpdateInfo& update,
                                                  std::string_view installer) {
    auto file = base64::decode(update.signature);
    if (!file) {
        return std::unexpected("signature: not Base64");
    }
    auto signature = minisign::parse_signature(*file);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    auto comment = minisign::verify(key, *signature, installer);
    if (!comment) {
        return std::unexpected(comment.error());
    }
    return check_trusted_comment(*comment, update.version, update.target);
}

// ---- archive ----------------------------------------------------------------------------------

std::expected<std::vector<ArchiveFile>, std::string> read_archive(std::string_view bytes,
                                                                  std::span<const std::string> allowed) {
    // Headers fill one 512-byte block each, and member data is padded up to the next block.
    constexpr std::size_t kBlock = 512;
    std::vector<ArchiveFile> files;
    std::size_t at = 0;
    while (true) {
        // Keeps the header within bytes. It also catches a position moved past the end when the
        // last member's padding is cut short.
        if (at + kBlock > bytes.size()) {
            return std::unexpected("archive: ends without its end-of-archive block");
        }
        std::string_view header = bytes.substr(at, kBlock);
        // The first all-zero block ends the reading and later bytes are not looked at. An archive
        // that starts with one gives an empty list, not an error, so callers must check for the
        // programs they need.
        if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) {
            return files;
        }
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) {
            // The checksum covers the header with its own eight bytes, 148 to 155, counted as
            // spaces. The cast keeps bytes above 127 from being added as negative numbers.
            sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
        }
        // An unreadable checksum field gives an empty optional, which differs from any sum and is
        // refused here as well.
        if (octal_field(header.substr(148, 8)) != sum) {
            return std::unexpected("archive: a header checksum does not add up");
        }
        // Two spellings are accepted: POSIX "ustar", NUL, "00", and GNU "ustar", two spaces, NUL.
        // The explicit length 8 is needed because the literals contain NULs, and the first is
        // split so that "\000" is not read as one escape.
        std::string_view magic = header.substr(257, 8);
        if (magic != std::string_view("ustar\0"
                                      "00",
                                      8) &&
            magic != std::string_view("ustar  \0", 8)) {
            return std::unexpected("archive: not a ustar archive");
        }
        std::string name(c_field(header.substr(0, 100)));
        if (!c_field(header.substr(345, 155)).empty()) {
            return std::unexpected("archive: a member lies in a folder");
        }
        // Removed before the name checks, so "./a" and "a" count as the same member. Only one
        // prefix goes: "././a" becomes "./a" and must then pass the allowed list as it stands.
        if (name.starts_with("./")) {
            name.erase(0, 2);
        }
        char type = header[156];
        // Older archives mark a regular file with NUL instead of '0'. Links, folders and devices
        // are refused, so a member cannot point elsewhere.
        if (type != '0' && type != '\0') {
            return std::unexpected(fmt::format("archive: {} is not a regular file", name));
        }
        // An exact match with the list, so a name containing a slash passes only if the caller
        // listed it that way.
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
            return std::unexpected(fmt::format("archive: unexpected member {}", name));
        }
        if (std::any_of(files.begin(), files.end(), [&](const ArchiveFile& f) { return f.name == name; })) {
            return std::unexpected(fmt::format("archive: {} given twice", name));
        }
        auto size = octal_field(header.substr(124, 12));
        if (!size) {
            return std::unexpected(fmt::format("archive: unreadable size of {}", name));
        }
        std::size_t data_at = at + kBlock;
        // Subtracting from the total avoids the overflow that data_at + *size could have. The
        // subtraction itself cannot wrap, because the check at the top of the loop proved that the
        // header block lies within bytes.
        if (*size > bytes.size() - data_at) {
            return std::unexpected(fmt::format("archive: {} runs past the end", name));
        }
        files.push_back({std::move(name), bytes.substr(data_at, *size)});
        // Rounds the size up to whole blocks: 0 stays 0, 1 and 512 advance by 512, and 513
        // advances by 1024.
        at = data_at + (*size + kBlock - 1) / kBlock * kBlock;
    }
}

}  // namespace tavorin::shell
