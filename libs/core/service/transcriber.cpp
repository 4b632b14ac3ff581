/*
 * Sends a WAV to the transcription address as Base64 inside JSON and returns the trimmed text.
 * transcribe works out the body's size before building it: a recording that fits goes as one
 * request, a longer one is cut by parts into smaller WAVs, each sent in turn and the texts joined
 * with spaces. The size arithmetic must agree exactly with what request_body writes, since it
 * decides both whether to cut and where.
 */
#include "core/service/transcriber.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "core/base/base64.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/base/wav.h"

namespace tavorin::transcriber {
namespace {

api::ApiError other(std::string text) {
    return api::ApiError{api::ApiError::Other{std::move(text)}};
}

constexpr std::string_view kHead = R"({"audioBase64":")";
constexpr std::string_view kMiddle = R"(","spokenPunctuation":)";

// Written bare into the body, as JSON booleans have no quotes.
std::string_view flag(bool value) {
    return value ? "true" : "false";
}

// Base64 needs no escaping, so the body's length is known before anything is written.
std::size_t body_size(std::size_t wav_size, bool spoken_punctuation) {
    // The final 1 is the closing brace. Three WAV bytes with the flag on give 16 + 4 + 22 + 4 + 1
    // = 47. Any change to the text request_body writes must be made here too.
    return kHead.size() + base64::encoded_size(wav_size) + kMiddle.size() + flag(spoken_punctuation).size() +
           1;
}

constexpr std::string_view kTarget = "tavorin_agent::transcriber";
constexpr std::size_t kBytesPerSecond = 2 * wav::kRecordingRate;
constexpr std::size_t kQuietBlock = kBytesPerSecond / 20;  // 50 ms of 16-bit samples

// The largest WAV whose body still fits.
std::size_t largest_wav(std::size_t max_body, bool spoken_punctuation) {
    std::size_t fixed = body_size(0, spoken_punctuation);
    // Base64 turns each 3 bytes into 4, so only whole groups of 4 count. With the default limit
    // and the flag on: 10485759 - 43 = 10485716, / 4 = 2621429, * 3 = 7864287 bytes of WAV. A
    // limit below the fixed text gives 0 instead of wrapping around.
    return max_body < fixed ? 0 : (max_body - fixed) / 4 * 3;
}

// WAV numbers are little-endian, so the byte at `at` is the lowest. The cast to unsigned char
// keeps bytes above 127 from spreading their sign. The caller must make sure four bytes are there.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

void write_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The agent's own WAV: one canonical 44-byte header, then its data to the end.
bool is_plain_wav(std::string_view wav) {
    // The size test comes first because the later ones read at fixed offsets up to 43. The data
    // length must match the bytes that follow exactly, so a file with a further chunk or a cut-off
    // end is not split. Offset 32 holds the frame size in its low half, hence the remainder by
    // 65536.
    return wav.size() >= wav::kHeaderSize && wav.substr(0, 4) == "RIFF" && wav.substr(8, 4) == "WAVE" &&
           wav.substr(36, 4) == "data" && read_u32(wav, 40) == wav.size() - wav::kHeaderSize &&
           read_u32(wav, 32) % 65536 == 2;  // one channel of 16 bits per frame
}

std::uint64_t loudness(std::string_view pcm) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, pcm.data() + i, 2);
        // The sample is widened before it is negated, because -32768 has no positive counterpart
        // in 16 bits.
        sum += static_cast<std::uint64_t>(sample < 0 ? -static_cast<std::int32_t>(sample) : sample);
    }
    return sum;
}

// Where the part that may hold at most `most` bytes of `pcm` ends: after its quietest block near the end.
std::size_t cut_at(std::string_view pcm, std::size_t most, std::size_t search) {
    std::size_t best = most;
    std::uint64_t quietest = std::numeric_limits<std::uint64_t>::max();
    std::size_t from = most > search ? most - search : 0;
    // Walks back from the limit in steps of one block. At 16 kHz a block is 1600 bytes and the 5 s
    // stretch 160000, so 100 blocks are compared. If the stretch is shorter than a block nothing
    // is compared and the cut stays at the limit.
    for (std::size_t end = most; end >= from + kQuietBlock && end >= kQuietBlock; end -= kQuietBlock) {
        std::uint64_t level = loudness(pcm.substr(end - kQuietBlock, kQuietBlock));
        // Strictly less, so among equally quiet blocks the last one wins and the part stays as
        // long as possible.
        if (level < quietest) {
            quietest = level;
            // Cuts in the middle of the quiet block, leaving about 25 ms of it on each side.
            best = end - kQuietBlock / 2;
        }
    }
    // Rounded down to an even byte, so that no 16-bit sample is split between two parts.
    return best - best % 2;
}

std::expected<std::string, api::ApiError> transcribe_one(const api::ApiClient& client, std::string_view wav,
                                                         std::stop_token stop) {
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
    // A reply of nothing but white space becomes an empty string here, which is not an error yet;
    // transcribe judges emptiness over the whole recording.
    return std::string(text::trim(field->get_ref<const std::string&>()));
}

}  // namespace

std::vector<std::string> parts(std::string_view wav, bool spoken_punctuation, const Limits& limits) {
    std::size_t largest = largest_wav(limits.max_body, spoken_punctuation);
    // The last condition leaves room for at least two quiet blocks of samples per part, without
    // which the loop below could not be sure to advance. A WAV that cannot be divided comes back
    // whole even if it is too long, and transcribe takes that single piece as a failure.
    if (wav.size() <= largest || !is_plain_wav(wav) || largest < wav::kHeaderSize + 2 * kQuietBlock) {
        return {std::string(wav)};
    }
    const std::string_view header = wav.substr(0, wav::kHeaderSize);
    std::string_view pcm = wav.substr(wav::kHeaderSize);
    // The header is repeated in every part, so it is taken off the room for samples, and the rest
    // is made even: 7864287 - 44 = 7864243 gives 7864242.
    const std::size_t most = (largest - wav::kHeaderSize) / 2 * 2;
    const auto search = static_cast<std::size_t>(limits.quiet_search.count()) * kBytesPerSecond / 1000;
    std::vector<std::string> out;
    while (!pcm.empty()) {
        // The search covers at most the second half of a part, so each cut takes a good share of
        // the samples and the loop ends. What is left is taken whole once it fits.
        std::size_t size = pcm.size() <= most ? pcm.size() : cut_at(pcm, most, std::min(search, most / 2));
        std::string part(header);
        part.append(pcm.substr(0, size));
        // The copied header still holds the full recording's lengths. The RIFF length at 4
        // excludes its own first 8 bytes, and the one at 40 counts the samples alone.
        write_u32(part, 4, static_cast<std::uint32_t>(part.size() - 8));
        write_u32(part, 40, static_cast<std::uint32_t>(size));
        out.push_back(std::move(part));
        pcm.remove_prefix(size);
    }
    return out;
}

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
                                                     std::stop_token stop, const Limits& limits) {
    std::string transcript;
    if (body_size(wav.size(), client.spoken_punctuation) <= limits.max_body) {
        auto one = transcribe_one(client, wav, stop);
        if (!one) {
            return one;
        }
        transcript = std::move(*one);
    } else {
        std::vector<std::string> pieces = parts(wav, client.spoken_punctuation, limits);
        if (pieces.size() < 2) {
            return std::unexpected(other("dictée trop longue pour l'envoi direct (max ≈ 3 min 50)"));
        }
        log::info(kTarget, "transcription in {} parts of at most {} bytes", pieces.size(), limits.max_body);
        for (const auto& piece : pieces) {
            auto one = transcribe_one(client, piece, stop);
            if (!one) {
                // The texts of earlier parts are dropped with it, so a caller never gets half a
                // dictation as if it were whole.
                return one;
            }
            // A part with nothing said adds nothing; the whole is empty only when every part is.
            if (!one->empty()) {
                transcript += transcript.empty() ? "" : " ";
                transcript += *one;
            }
        }
    }
    if (transcript.empty()) {
        return std::unexpected(other("transcription vide"));
    }
    return transcript;
}

}  // namespace tavorin::transcriber
