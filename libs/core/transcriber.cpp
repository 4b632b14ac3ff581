/*
 * Sends a WAV recording as Base64 inside a JSON body and hands back the trimmed transcript from
 * the reply. The size is checked before anything is sent, and each failure, local or from the
 * request, comes back as an ApiError. No state is kept between calls.
 */
#include "core/transcriber.h"

#include <fmt/format.h>

#include "core/base64.h"
#include "core/text.h"

namespace tavorin::transcriber {
namespace {

api::ApiError other(std::string text) {
    return api::ApiError{api::ApiError::Other{std::move(text)}};
}

// The compact body is {"audioBase64":"…","spokenPunctuation":…}; Base64 needs no escaping, so its
// length is known without writing a second copy of the audio.
std::size_t body_size(std::size_t base64_size, bool spoken_punctuation) {
    constexpr std::string_view head = R"({"audioBase64":")";
    constexpr std::string_view middle = R"(","spokenPunctuation":)";
    // The 4 or 5 is the length of true or false, the 1 the closing brace: 1000 Base64 characters
    // with punctuation on give 16 + 1000 + 22 + 4 + 1 = 1043.
    return head.size() + base64_size + middle.size() + (spoken_punctuation ? 4 : 5) + 1;
}

}  // namespace

std::expected<std::string, api::ApiError> transcribe(const api::ApiClient& client, std::string_view wav,
                                                     std::stop_token stop) {
    std::string audio = base64::encode_public(wav);
    if (body_size(audio.size(), client.spoken_punctuation) > kMaxBodyBytes) {
        return std::unexpected(other("dictée trop longue pour l'envoi direct (max ≈ 3 min 50)"));
    }
    json::Json body = json::Json::object();
    // Moved to spare a copy, so the size has to be measured before this.
    body["audioBase64"] = std::move(audio);
    body["spokenPunctuation"] = client.spoken_punctuation;
    auto timeout = client.timing.second * api::timeouts::transcription;
    auto reply = api::post_json(client, client.transcription_url, "transcription", body, timeout, stop);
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
    // Copied because the view must not outlive the reply.
    return std::string(transcript);
}

}  // namespace tavorin::transcriber
