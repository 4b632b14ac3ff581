/*
 * Stands in for the transcription operation in two ways: a scripted answer that first checks the
 * request body, and one held back until the test releases it. Both register a handler under the
 * same operation name, so the later registration replaces the earlier.
 */
#include "peers/fake_transcription.h"

#include "core/base/base64.h"
#include "core/base/wav.h"

namespace tavorin::test {
namespace {

// Reads a little-endian 16-bit value; the caller must make sure offset + 1 is inside the string.
// The unsigned casts stop bytes from 0x80 up being sign-extended: 0x80 0x3E gives 0x3E80, 16000.
std::uint16_t u16_at(const std::string& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                      (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

}  // namespace

std::optional<std::string> transcription_body_problem(const json::Json& body) {
    // The exact size makes any additional member an error, and the lookups below then prove that
    // the two members are the expected ones.
    if (!body.is_object() || body.size() != 2) {
        return "the body must hold exactly audioBase64 and spokenPunctuation";
    }
    const json::Json* flag = json::member(body, "spokenPunctuation");
    if (!flag || !flag->is_boolean()) {
        return "spokenPunctuation must be a boolean";
    }
    const json::Json* audio = json::member(body, "audioBase64");
    if (!audio || !audio->is_string()) {
        return "audioBase64 must be a string";
    }
    auto bytes = base64::decode(audio->get_ref<const std::string&>());
    if (!bytes) {
        return "audioBase64 is not Base64";
    }
    // The size test comes before the header reads, which keeps offsets 22 (channel count) and 34
    // (bits per sample) within the bytes.
    auto decoded = wav::decode(*bytes);
    // The recording's own 44-byte header: one channel, 16 bits, 16 kHz.
    if (!decoded || bytes->size() < wav::kHeaderSize || u16_at(*bytes, 22) != 1 || u16_at(*bytes, 34) != 16 ||
        decoded->sample_rate != wav::kRecordingRate) {
        return "audioBase64 is not a 16 kHz mono 16-bit WAV";
    }
    return std::nullopt;
}

void answer_transcription(FakeService& service, TranscriptionAnswer answer) {
    service.on("transcription", [answer](const RecordedRequest& request) {
        FakeReply reply;
        // The body check goes first, so a bad body gets 400 even when the test scripted another
        // status. Delay and stall apply to all three outcomes.
        if (auto problem = transcription_body_problem(request.json())) {
            reply = FakeReply::json({{"message", *problem}}, 400);
        } else if (answer.status != 200) {
            reply = FakeReply::json({{"message", "transcription failed"}}, answer.status);
        } else {
            json::Json body = json::Json::object();
            if (answer.text) {
                body[answer.field] = *answer.text;
            }
            reply = FakeReply::json(body);
        }
        reply.delay = answer.delay;
        reply.stall = answer.stall;
        return reply;
    });
}

HeldTranscription::HeldTranscription(FakeService& service, std::string text,
                                     std::chrono::milliseconds limit) {
    // The handler runs on the service's own threads: the test's thread is free to release it.
    service.on("transcription", [gate = gate_, text = std::move(text), limit](const RecordedRequest&) {
        std::unique_lock lock(gate->mutex);
        // The result is ignored: when the limit runs out, the same text is sent as after a
        // release.
        gate->released.wait_for(lock, limit, [&] { return gate->open; });
        return FakeReply::json({{"transcript", text}});
    });
}

HeldTranscription::~HeldTranscription() {
    // FakeService::stop() does not open this gate, so without the release here its join could wait
    // for the rest of the limit.
    release();
}

void HeldTranscription::release() {
    std::lock_guard lock(gate_->mutex);
    // The gate stays open, so requests that come after the release are answered without waiting.
    gate_->open = true;
    gate_->released.notify_all();
}

}  // namespace tavorin::test
