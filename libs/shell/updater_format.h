#pragma once
// The formats of a signed update, without any network or file: semantic versions, the update manifest,
// minisign public keys and signatures (Ed25519, BLAKE2b-512 pre-hash), the trusted comment of a Linux
// release and the release archive (POSIX ustar holding the programs, nothing else).
//
// A Linux release is one ustar archive of the programs that sit beside each other in the installed
// folder (tavorin-agent, tavorin-web-host), regular files only, at the top level. It is signed with
// minisign; the trusted comment carries "version:V" and "target:linux-x86_64" among its space- or
// tab-separated "key:value" fields, so a signature made for one release cannot vouch for another.
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::shell {

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

// ---- versions ---------------------------------------------------------------------------------

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release

    // Semantic-version precedence; build metadata never counts.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }

    // "MAJOR.MINOR.PATCH[-pre][+build]" exactly as semver.org writes it; none for anything else.
    [[nodiscard]] static std::optional<Version> parse(std::string_view text);
};

// ---- manifest ---------------------------------------------------------------------------------

// What a check offers: the announced version and what the download and install need.
struct UpdateInfo {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string target;     // the platforms key it came from; "" for a top-level entry
    std::string url;        // https only
    std::string signature;  // Base64 of the minisign signature file

    bool operator==(const UpdateInfo&) const = default;
};

// The manifest's offer for this target when its version is higher than `current`; none when it is not.
// An error text for a manifest that is not such an object, an unreadable current version, a newer
// version without an entry for the target, or an installer address that is not https.
[[nodiscard]] std::expected<std::optional<UpdateInfo>, std::string> read_manifest(
    std::string_view body, std::string_view current, std::string_view target = kUpdateTarget);

// ---- minisign ---------------------------------------------------------------------------------

namespace minisign {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED": the signature covers BLAKE2b-512 of the file; "Ed": the file
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment: " line, then the Base64 key line.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view file);
// The four lines of a signature file.
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view file);
// As `minisign -V`: the key ids agree, the signature covers the data and the global signature covers
// the signature with the trusted comment. The trusted comment once all of it holds.
[[nodiscard]] std::expected<std::string, std::string> verify(const PublicKey& key, const Signature& signature,
                                                             std::string_view data);

}  // namespace minisign

// The public-key setting (Base64 of a public-key file) as a key.
[[nodiscard]] std::expected<minisign::PublicKey, std::string> read_public_key_setting(
    std::string_view setting);

// The trusted comment names exactly this version and target.
[[nodiscard]] std::expected<void, std::string> check_trusted_comment(std::string_view comment,
                                                                     std::string_view version,
                                                                     std::string_view target);

// The signature of the offer verifies the installer with the key and its trusted comment names the
// offer's version and target.
[[nodiscard]] std::expected<void, std::string> verify_installer(const minisign::PublicKey& key,
                                                                const UpdateInfo& update,
                                                                std::string_view installer);

// ---- archive ----------------------------------------------------------------------------------

struct ArchiveFile {
    std::string name;
    std::string_view data;  // points into the archive's bytes
};

// The regular files of a ustar archive, in archive order. Refused: a checksum that does not add up, a
// member that is not a regular file, a name outside `allowed` (a folder part or "./" prefix other than
// a single leading "./" counts as outside), a name given twice, a member running past the end.
[[nodiscard]] std::expected<std::vector<ArchiveFile>, std::string> read_archive(
    std::string_view bytes, std::span<const std::string> allowed);

}  // namespace tavorin::shell
