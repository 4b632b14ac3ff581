#pragma once
// The service's transcription as the agent meets it: the body must carry `spokenPunctuation` and, in
// `audioBase64`, a 16 kHz mono 16-bit WAV; any other body gets 400. The reply is scripted per test.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/json.h"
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

// The transcription held until the test releases it (at most `limit`), then answered with `text`. The
// handler keeps its own share of the gate, so a reply still held when this goes is let go safely.
class HeldTranscription {
  public:
    explicit HeldTranscription(FakeService& service, std::string text = "Le patient va bien.",
                               std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~HeldTranscription();  // releases it
    HeldTranscription(const HeldTranscription&) = delete;
    HeldTranscription& operator=(const HeldTranscription&) = delete;
    void release();

  private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Why a body is not what the service takes; none when it is.
std::optional<std::string> transcription_body_problem(const json::Json& body);

}  // namespace tavorin::test
