#pragma once
// One recorded WAV turned into text by the service's transcription address.
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/service/api.h"

namespace tavorin::transcriber {

// The largest request body the service takes (one byte below 10 MiB): about 245 s at 16 kHz.
inline constexpr std::size_t kMaxBodyBytes = 0x9FFFFF;

// The transcription request's body: the compact JSON of {"audioBase64": Base64 of wav,
// "spokenPunctuation": flag}, keys in that order.
std::string request_body(std::string_view wav, bool spoken_punctuation);

// The trimmed transcript, or the service client's error; an oversize recording is refused before
// anything is sent. A stop abandons the request.
std::expected<std::string, api::ApiError> transcribe(const api::ApiClient& client, std::string_view wav,
                                                     std::stop_token stop = {});

}  // namespace tavorin::transcriber
