#pragma once
// One recorded WAV turned into text by the service's transcription address; a recording longer than one
// request takes is sent in parts, one after the other, and their texts joined.
#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/service/api.h"

namespace tavorin::transcriber {

// The largest request body the service takes (one byte below 10 MiB): about 245 s at 16 kHz.
inline constexpr std::size_t kMaxBodyBytes = 0x9FFFFF;

struct Limits {
    std::size_t max_body = kMaxBodyBytes;
    // A part ends at the quietest twentieth of a second of its last stretch this long, so that a cut
    // falls between words where it can.
    std::chrono::milliseconds quiet_search{5000};
};

// The transcription request's body: the compact JSON of {"audioBase64": Base64 of wav,
// "spokenPunctuation": flag}, keys in that order.
std::string request_body(std::string_view wav, bool spoken_punctuation);

// The recording as WAVs whose bodies each fit the limit, in order, their samples together the
// recording's: the WAV alone when it fits, or when it is not a 16-bit PCM WAV the agent wrote.
std::vector<std::string> parts(std::string_view wav, bool spoken_punctuation, const Limits& limits = {});

// The trimmed transcript, or the service client's error; a recording too long for one request goes in
// parts, and the first failed part fails it. A stop abandons the request.
[[nodiscard]] std::expected<std::string, api::ApiError> transcribe(const api::ApiClient& client,
                                                                   std::string_view wav,
                                                                   std::stop_token stop = {},
                                                                   const Limits& limits = {});

}  // namespace tavorin::transcriber
