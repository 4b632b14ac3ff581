/*
 * Supplies recordings from files named by environment variables, which are read afresh at each
 * call. files turns the variable into a list, and the other functions use an empty list to mean
 * that test audio is off, except end_error, which looks at its own variable alone. The only state
 * kept between calls is an atomic pick counter.
 */
#include "app/dictation/test_audio.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>

#include "core/base/log.h"
#include "core/base/text.h"
#include "core/storage/files.h"

namespace tavorin::test_audio {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::test_audio";

std::atomic<std::uint64_t> pick_counter{0};

// Lists a folder's direct entries, leaving out subfolders, dot files and entries whose type can't
// be read. A folder that can't be opened gives an empty list.
std::vector<std::filesystem::path> folder_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return {};
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) {
            return {};
        }
        std::error_code entry_error;
        bool is_folder = it->is_directory(entry_error);
        if (entry_error || is_folder || it->path().filename().string().starts_with(".")) {
            continue;
        }
        out.push_back(it->path());
    }
    // Directory iteration has no specified order; sorting makes the sequence of picks repeatable.
    std::stable_sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::vector<std::filesystem::path> files() {
    // getenv needs a null-terminated string, which a string_view doesn't promise, hence the copy.
    const char* raw = std::getenv(std::string(kVariable).c_str());
    if (!raw || !text::is_valid_utf8(raw)) {
        return {};
    }
    std::string_view value = text::trim(raw);
    if (value.empty()) {
        return {};
    }
    std::error_code error;
    if (std::filesystem::is_directory(value, error)) {
        return folder_files(value);
    }
    std::vector<std::filesystem::path> out;
    for (auto& piece : text::split_trimmed(value, ';')) {
        if (!piece.empty()) {
            out.emplace_back(piece);
        }
    }
    return out;
}

std::expected<std::optional<wav::Decoded>, std::string> next_file() {
    auto list = files();
    if (list.empty()) {
        return std::nullopt;
    }
    // With three files the picks run 0, 1, 2, 0. The list is rebuilt each time, so a changed
    // folder shifts the sequence.
    const auto& path = list[pick_counter.fetch_add(1) % list.size()];
    log::info(kTarget, "audio de test : {}", path.string());
    auto bytes = files::read(path);
    auto decoded = bytes ? wav::decode(*bytes) : std::nullopt;
    // A rate of 0 cannot be fed at real-time pace nor resampled.
    if (!decoded || decoded->sample_rate == 0) {
        return std::unexpected(fmt::format("audio de test illisible : {}", path.string()));
    }
    return decoded;
}

std::optional<std::string> end_error() {
    const char* raw = std::getenv(std::string(kErrorVariable).c_str());
    if (!raw || !text::is_valid_utf8(raw) || text::trim(raw).empty()) {
        return std::nullopt;
    }
    return std::string(text::trim(raw));
}

std::optional<std::chrono::milliseconds> recording_limit() {
    const char* raw = std::getenv(std::string(kLimitVariable).c_str());
    if (!raw || files().empty()) {
        return std::nullopt;
    }
    std::uint64_t ms = 0;
    std::string_view value = text::trim(raw);
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must be digits: "500" passes, while "500ms" stops early and is refused, as
    // is 0.
    if (error != std::errc() || end != value.data() + value.size() || ms == 0) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

void log_banner() {
    auto list = files();
    if (!list.empty()) {
        log::warn(kTarget, "audio de test : {} fichier(s) à la place du micro ({})", list.size(), kVariable);
    }
}

}  // namespace tavorin::test_audio
