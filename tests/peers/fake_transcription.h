#pragma once
// The service's transcription as the agent meets it: the body must carry `spokenPunctuation` and, in
// `audioBase64`, a 16 kHz mono 16-bit WAV; any other body gets 400. The reply is scripted per test.
#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "peers/fake_service.h"

namespace tavorin::test {

struct TranscriptionAnswer {
    std::optional<std::string> text = "Bonjour.";  // none: the reply lacks the field
    std::string field = "transcript";
    int status = 200;  // another status answers {"message": "transcription failed"}
    std::chrono::milliseconds delay{0};
    bool stall = false;
};

void answer_transcription(FakeService& service, TranscriptionAnswer answer = {});

// Why a body is not what the service takes; none when it is.
std::optional<std::string> transcription_body_problem(const json::Json& body);

}  // namespace tavorin::test
