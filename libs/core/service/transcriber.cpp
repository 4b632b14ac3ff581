#include "core/service/transcriber.h"

#include <fmt/format.h>

#include "core/base/base64.h"
#include "core/base/text.h"

namespace tavorin::transcriber {
namespace {

api::ApiError other(std::string text) {
    return api::ApiError{api::ApiError::Other{std::move(text)}};
}

constexpr std::string_view kHead = R"({"audioBase64":")";
constexpr std::string_view kMiddle = R"(","spokenPunctuation":)";

std::string_view flag(bool value) {
    return value ? "true" : "false";
}

// Base64 needs no escaping, so the body's length is known before anything is written.
std::size_t body_size(std::size_t wav_size, bool spoken_punctuation) {
    return kHead.size() + base64::encoded_size(wav_size) + kMiddle.size() + flag(spoken_punctuation).size() +
           1;
}

}  // namespace

std::string request_body(std::string_view wav, bool spoken_punctuation) {
    // The compact JSON of {"audioBase64", "spokenPunctuation"} written in one pass: a recording's
    // Base64 is the largest buffer at stop, and the JSON writer would copy and scan it once more.
    std::string body;
    body.reserve(body_size(wav.size(), spoken_punctuation));
    body += kHead;
    base64::append_public(body, wav);
    body += kMiddle;
    body += flag(spoken_punctuation);
    body += '}';
    return body;
}

std::expected<std::string, api::ApiError> transcribe(const api::ApiClient& client, std::string_view wav,
                                                     std::stop_token stop) {
    if (body_size(wav.size(), client.spoken_punctuation) > kMaxBodyBytes) {
        return std::unexpected(other("dictée trop longue pour l'envoi direct (max ≈ 3 min 50)"));
    }
    auto timeout = client.timing.second * api::timeouts::transcription;
    auto reply = api::post_body(client, client.transcription_url, "transcription",
                                request_body(wav, client.spoken_punctuation), timeout, stop);
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    const json::Json* field = reply->is_object() ? json::member(*reply, client.text_field) : nullptr;
    if (!field || !field->is_string()) {
        return std::unexpected(other(fmt::format("champ « {} » absent de la réponse", client.text_field)));
    }
    std::string_view transcript = text::trim(field->get_ref<const std::string&>());
    if (transcript.empty()) {
        return std::unexpected(other("transcription vide"));
    }
    return std::string(transcript);
}

}  // namespace tavorin::transcriber
