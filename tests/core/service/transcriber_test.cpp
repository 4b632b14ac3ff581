/*
 * Runs recordings through the transcriber against a fake service and checks the request bodies,
 * the number of requests and the text or error that comes back. A recording whose JSON body fits
 * the size limit goes out in one request; a longer one is cut into parts that are WAV files of
 * their own, sent in order, with their texts joined by spaces. The helpers build a client with
 * shortened time limits, silent audio and a readable form of errors. Base64 and body building are
 * also checked alone, since the limit is counted in bytes of the finished body.
 */
#include "core/service/transcriber.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/base/base64.h"
#include "core/base/wav.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "support/riff.h"

using namespace tavorin;
using namespace std::chrono_literals;
using api::ApiError;
using test::FakeReply;
using test::FakeService;

namespace {

// Uses the fake's standard token, so a FakeService built with another token refuses this client.
// The service must outlive the client's calls, as both addresses point to it.
api::ApiClient client_of(const FakeService& service, bool spoken_punctuation = true) {
    auto client = api::ApiClient::create(service.base_url(), service.transcription_url(),
                                         std::string(FakeService::token));
    client.spoken_punctuation = spoken_punctuation;
    client.timing.second = 30ms;  // the 60 s limit becomes 1.8 s
    return client;
}

// At 16 kHz with one 16-bit channel a second takes 32,000 bytes, and the WAV header adds 44: one
// second gives 32,044 bytes.
std::string seconds_of_audio(std::size_t seconds) {
    return wav::encode(std::vector<float>(seconds * 16000, 0.0f), 16000);
}

// get gives null for an error of another kind. Its text is then returned behind a prefix, so a
// failing comparison shows what really came back.
std::string other_text(const ApiError& error) {
    auto* other = error.get<ApiError::Other>();
    return other ? other->text : "not Other: " + error.text();
}

TEST(Transcriber, SendsTheWavAndThePunctuationFlag) {
    FakeService service;
    // The white space on both sides must be gone from the result, while the spaces between the
    // words stay.
    test::answer_transcription(service, {.text = "  \n Le patient va bien.\n "});
    std::string recording = wav::encode(std::vector<float>{0.25f, -0.5f}, 16000);
    auto text = transcriber::transcribe(client_of(service, false), recording);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "Le patient va bien.");
    auto request = service.last("transcription");
    ASSERT_EQ(request.operation, "transcription") << "no such call";
    EXPECT_EQ(request.path, FakeService::transcription_path);
    // The body is compared as text, so key order and the absence of spaces count as well as the
    // values.
    EXPECT_EQ(request.body,
              R"({"audioBase64":")" + base64::encode(recording) + R"(","spokenPunctuation":false})");
}

// The audio's fast Base64 writes the text of the constant-time one, at every tail length and byte value.
TEST(Transcriber, AudioBase64IsTheStandardText) {
    // Holds the byte values from 255 down to 0, each of them once.
    std::string every_byte;
    for (int i = 0; i < 256; ++i) {
        every_byte.push_back(static_cast<char>(255 - i));
    }
    for (std::size_t size = 0; size <= every_byte.size(); ++size) {
        SCOPED_TRACE(size);
        // Takes the last size bytes: size 0 is empty, size 3 is the bytes 2, 1, 0. Growing by one
        // each time passes through the three possible tails and moves each value through the
        // positions within a group.
        auto bytes = std::string_view(every_byte).substr(every_byte.size() - size);
        ASSERT_EQ(base64::encode_public(bytes), base64::encode(bytes));
    }
    EXPECT_EQ(base64::encode_public("hello"), "aGVsbG8=");
    // The bits 11111111 11111110 split into 63, 63 and 56, giving "//4" and one padding sign. This
    // shows the standard alphabet, where 63 is a slash and not an underscore.
    EXPECT_EQ(base64::encode_public(std::string("\xff\xfe", 2)), "//4=");
    // A recording's bytes, long enough for any block the encoder takes at once.
    std::mt19937 random(7);
    // 4099 is 3 × 1366 + 1, so the long run also ends in a group with a single byte. The fixed
    // seed above gives the same noise on each run.
    std::string noise(4099, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    EXPECT_EQ(base64::encode_public(noise), base64::encode(noise));
}

// The body written by hand is the JSON writer's text byte for byte, keys in the same order.
TEST(Transcriber, RequestBodyIsTheCompactJsonOfTheRequest) {
    struct Case {
        const char* name;
        std::string wav;
    };
    // The explicit lengths matter: without one, the string that begins with \x00 would end at that
    // byte and be empty. The tails are 1 byte for the four-byte case and 2 for the WAVs, of 50 and
    // 44 bytes.
    const Case cases[] = {
        {"small take", wav::encode(std::vector<float>{0.25f, -0.5f, 1.0f}, 16000)},
        {"empty take", wav::encode(std::vector<float>{}, 16000)},
        {"no bytes at all", ""},
        {"one byte after the last group", std::string("\x00\xff\x80\x7f", 4)},
        {"two bytes after the last group", std::string("\xff\xfe", 2)},
    };
    for (const auto& c : cases) {
        for (bool spoken_punctuation : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, spokenPunctuation {}", c.name, spoken_punctuation));
            // The reference goes through the JSON library, so any difference in quoting, spacing
            // or key order in the handwritten body shows up here.
            json::Json request = json::Json::object();
            request["audioBase64"] = base64::encode(c.wav);
            request["spokenPunctuation"] = spoken_punctuation;
            EXPECT_EQ(transcriber::request_body(c.wav, spoken_punctuation), json::compact(request));
        }
    }
}

// The limit is on the compact body: 245 s of 16 kHz audio goes in one request, 246 s in two.
TEST(Transcriber, BodySizeLimitByTheByte) {
    struct Case {
        const char* name;
        std::string wav;
        bool spoken_punctuation;
        std::optional<std::size_t> body_size;  // none: sent in parts
    };
    // 7,864,286 bytes, Base64 of 10,485,716 characters: a body of exactly 0x9FFFFF.
    std::string largest = wav::encode(std::vector<float>(3'932'121, 0.0f), 16000);
    // Around the Base64 text the body has 43 characters with true and 44 with false. For 245 s,
    // 7,840,044 bytes become 10,453,392 characters and a body of 10,453,435. The largest recording
    // gives 10,485,716 + 43 = 10,485,759 with true, and one more with false, which already forces
    // two parts.
    const Case cases[] = {
        {"245 s", seconds_of_audio(245), true, 10'453'435},
        {"246 s", seconds_of_audio(246), true, std::nullopt},
        {"exactly at the limit", largest, true, 10'485'759},
        {"one byte over (false is one letter longer)", largest, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        test::answer_transcription(service);
        auto client = client_of(service, c.spoken_punctuation);
        client.timing = {};  // ten megabytes need more than the shrunken limit
        auto text = transcriber::transcribe(client, c.wav);
        ASSERT_TRUE(text) << text.error().text();
        if (c.body_size) {
            ASSERT_EQ(service.count("transcription"), 1u);
            EXPECT_EQ(service.last("transcription").body.size(), *c.body_size);
            EXPECT_EQ(*text, "Bonjour.");
        } else {
            ASSERT_EQ(service.count("transcription"), 2u);
            for (const auto& request : service.requests_for("transcription")) {
                EXPECT_LE(request.body.size(), transcriber::kMaxBodyBytes);
            }
            // The fake gives the same sentence for both parts, so the result shows the joining
            // with one space.
            EXPECT_EQ(*text, "Bonjour. Bonjour.");
        }
    }
}

// With a small limit: the parts fit it, hold the recording's samples in order, and each but the last
// ends in the quiet stretch before its limit; the texts are joined, a silent part adding nothing.
TEST(Transcriber, ALongRecordingGoesInPartsCutWhereItIsQuiet) {
    // A body of 40,000 leaves room for 14,961 samples, about 0.94 s, so 3 s need at least four
    // parts. The search of 400 ms spans one full turn of tone and silence, so there is always
    // quiet to be found before the limit.
    const transcriber::Limits limits{.max_body = 40'000, .quiet_search = 400ms};
    // 3 s of a loud tone and silence, 200 ms each in turn.
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // 6400 samples are 400 ms: the first 3200 are loud, the rest silent. The tone itself is a
        // square wave that changes sign every 20 samples.
        bool quiet = i % 6400 >= 3200;
        samples[i] = quiet ? 0.0f : (i % 40 < 20 ? 0.5f : -0.5f);
    }
    std::string recording = wav::encode(samples, 16000);
    auto pieces = transcriber::parts(recording, true, limits);
    ASSERT_GE(pieces.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& piece = pieces[i];
        EXPECT_LE(transcriber::request_body(piece, true).size(), limits.max_body);
        auto decoded = wav::decode(piece);
        ASSERT_TRUE(decoded) << "each part is a WAV of its own";
        EXPECT_EQ(decoded->sample_rate, 16000u);
        // Skips the 44 bytes of the part's own header, leaving samples that can be compared and
        // joined.
        std::string pcm = piece.substr(44);
        // The last part ends where the recording does, and that is inside a loud stretch, so it is
        // left out of this check.
        if (i + 1 < pieces.size()) {
            std::int16_t last;
            // Copied instead of read through a cast pointer, which would break the alignment and
            // aliasing rules.
            std::memcpy(&last, pcm.data() + pcm.size() - 2, 2);
            EXPECT_EQ(last, 0) << "cut in the silence";
        }
        joined += pcm;
    }
    // Equality with the original samples means that no cut loses, repeats or reorders any of them.
    EXPECT_EQ(joined, recording.substr(44));

    FakeService service;
    int answered = 0;
    service.on("transcription", [&](const test::RecordedRequest&) {
        // The second part is answered with a blank. For a whole recording that is an error, but
        // among several parts it is skipped without leaving a double space.
        return FakeReply::json({{"transcript", ++answered == 2 ? " " : "Un."}});
    });
    auto text = transcriber::transcribe(client_of(service), recording, {}, limits);
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(service.count("transcription"), pieces.size());
    std::string expected = "Un.";
    // Starts at 2 because the first text is already there and the blank one adds nothing: four
    // parts give "Un. Un. Un.".
    for (std::size_t i = 2; i < pieces.size(); ++i) {
        expected += " Un.";
    }
    EXPECT_EQ(*text, expected);

    // The first part refused: the whole fails, and no later part is sent.
    FakeService refusing;
    test::answer_transcription(refusing, {.status = 500});
    auto failed = transcriber::transcribe(client_of(refusing), recording, {}, limits);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status(), 500);
    EXPECT_EQ(refusing.count("transcription"), 1u);

    // What is no WAV of the agent's cannot be cut: it is refused as before, unsent.
    FakeService unsent;
    // 60,000 bytes become 80,000 Base64 characters, twice the limit, so sending it whole is ruled
    // out too.
    auto garbage = transcriber::transcribe(client_of(unsent), std::string(60'000, 'x'), {}, limits);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(other_text(garbage.error()), "dictée trop longue pour l'envoi direct (max ≈ 3 min 50)");
    EXPECT_EQ(unsent.count("transcription"), 0u);
}

TEST(Transcriber, RepliesWithoutAUsableText) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string error;
    };
    // Two failures are told apart: a string that is blank after trimming, where a no-break space
    // counts as white space, and a member that is missing or not a string. The number 3 is not
    // turned into text, and a reply that is no JSON object is treated like a missing member.
    const Case cases[] = {
        {"empty text", FakeReply::json({{"transcript", ""}}), "transcription vide"},
        {"only white space", FakeReply::json({{"transcript", " \n\u00a0 "}}), "transcription vide"},
        {"field named otherwise", FakeReply::json({{"text", "Bonjour"}}),
         "champ « transcript » absent de la réponse"},
        {"null", FakeReply::json({{"transcript", nullptr}}), "champ « transcript » absent de la réponse"},
        {"number", FakeReply::json({{"transcript", 3}}), "champ « transcript » absent de la réponse"},
        {"not an object", FakeReply::json(json::Json::array({"transcript"})),
         "champ « transcript » absent de la réponse"},
        {"not JSON", FakeReply::malformed(), "champ « transcript » absent de la réponse"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        service.script("transcription", c.reply);
        auto text = transcriber::transcribe(client_of(service), seconds_of_audio(1));
        ASSERT_FALSE(text);
        EXPECT_EQ(other_text(text.error()), c.error);
    }
}

TEST(Transcriber, TheClientsTextFieldNamesTheMember) {
    FakeService service;
    test::answer_transcription(service, {.text = "Bonjour", .field = "text"});
    auto client = client_of(service);
    client.text_field = "text";
    EXPECT_EQ(transcriber::transcribe(client, seconds_of_audio(1)), "Bonjour");
    // The service still answers with "text", so the same reply that was just accepted must now
    // fail.
    client.text_field = "transcript";
    auto missing = transcriber::transcribe(client, seconds_of_audio(1));
    ASSERT_FALSE(missing);
    EXPECT_EQ(other_text(missing.error()), "champ « transcript » absent de la réponse");
}

TEST(Transcriber, ServiceErrorsPassUnchanged) {
    FakeService service;
    test::answer_transcription(service, {.status = 500});
    auto failed = transcriber::transcribe(client_of(service), seconds_of_audio(1));
    ASSERT_FALSE(failed);
    ASSERT_TRUE(failed.error().is<ApiError::Http>());
    // The error keeps the operation and status it was given by the call, so callers can tell a
    // failing service from an unusable reply.
    EXPECT_EQ(failed.error().get<ApiError::Http>()->operation, "transcription");
    EXPECT_EQ(failed.error().status(), 500);

    // The client sends the standard token, which this service does not accept. The refusal has a
    // kind of its own and does not arrive as a plain Http error.
    FakeService other_token("another-token");
    auto refused = transcriber::transcribe(client_of(other_token), seconds_of_audio(1));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<ApiError::Unauthorized>());
}

TEST(Transcriber, AStallingServiceTimesOut) {
    FakeService service;
    test::answer_transcription(service, {.stall = true});
    auto began = std::chrono::steady_clock::now();
    auto text = transcriber::transcribe(client_of(service), seconds_of_audio(1));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is<ApiError::Timeout>());
    // The shortened limit is 1.8 s. The bound leaves room for a slow machine but would still catch
    // the full 60 s being waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// Checks the fake itself: because it answers 400 to a wrong format, a success in the tests that
// use answer_transcription also shows that a 16 kHz mono WAV arrived.
TEST(FakeTranscription, RefusesWhatIsNotA16kHzMonoWav) {
    struct Case {
        const char* name;
        std::string wav;
    };
    // These inputs are small enough for one request, so they are sent as they are, even "hello";
    // the transcriber looks into a WAV when it has to cut it.
    const Case cases[] = {
        {"48 kHz", wav::encode(std::vector<float>{0.1f}, 48000)},
        {"stereo", test::pcm16_wav(2, 16000, {1, 2})},
        {"not a WAV", "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService service;
        test::answer_transcription(service);
        auto text = transcriber::transcribe(client_of(service), c.wav);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().status(), 400);
    }
}

}  // namespace
