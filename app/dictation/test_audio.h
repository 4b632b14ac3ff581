#pragma once
// Dictation from WAV files instead of the microphone, for testers: TAVORIN_AGENT_TEST_AUDIO names a
// folder or a ";" list of files, and each recording takes the next file in turn.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/wav.h"

namespace tavorin::test_audio {

inline constexpr std::string_view kVariable = "TAVORIN_AGENT_TEST_AUDIO";
// With test audio on: once a file has been fed, its stream fails with this text, as a microphone does
// when the sound server goes away.
inline constexpr std::string_view kErrorVariable = "TAVORIN_AGENT_TEST_AUDIO_ERROR";

// With test audio on: the recording's limit in milliseconds, so that testers reach it in a few seconds.
inline constexpr std::string_view kLimitVariable = "TAVORIN_AGENT_TEST_RECORDING_LIMIT_MS";

// Rebuilt from the variable at every call; empty when test audio is off.
std::vector<std::filesystem::path> files();

// Nothing when test audio is off; otherwise the decoded next file or "audio de test illisible : {}".
// Every call advances the process-wide pick, failed ones included.
[[nodiscard]] std::expected<std::optional<wav::Decoded>, std::string> next_file();

// The error a file's stream ends with; none when the variable is unset or empty.
[[nodiscard]] std::optional<std::string> end_error();

// The limit of kLimitVariable; none when test audio is off or the value is no positive number.
[[nodiscard]] std::optional<std::chrono::milliseconds> recording_limit();

// The start-up warning, when test audio is on.
void log_banner();

}  // namespace tavorin::test_audio
