// Input reports of a dictation microphone: a session over a device whose reports are the fuzzer's
// bytes (each one a length byte, then that many bytes) reports the record button only on a change.
#include <algorithm>
#include <cstring>
#include <optional>

#include "fuzz/fuzz.h"
#include "speechmike/session.h"

using namespace tavorin;
using namespace tavorin::speechmike;

namespace {

// Plays the fuzzer's bytes back as a list of reports. It holds a view, not a copy, so those bytes
// must outlive the device.
class ScriptedDevice : public HidIo {
  public:
    explicit ScriptedDevice(std::string_view reports) : reports_(reports) {}
    std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                         std::chrono::milliseconds) override {
        // The script's end is an error, not a timeout, and each later read fails the same way.
        if (reports_.empty()) {
            return std::unexpected("device gone");
        }
        // The length byte gives 0 to 64, cut to the bytes that remain: 70 means 5, or 3 when only
        // 3 follow.
        std::size_t length =
            std::min<std::size_t>(static_cast<unsigned char>(reports_[0]) % 65, reports_.size() - 1);
        std::size_t copied = std::min(length, buffer.size());
        std::memcpy(buffer.data(), reports_.data() + 1, copied);
        // Drops the whole report even when the buffer took less of it, so the next read starts at
        // a length byte. At least one byte goes each time, so the script runs out.
        reports_.remove_prefix(1 + length);
        return copied;
    }
    std::expected<void, std::string> write(std::span<const std::uint8_t>) override { return {}; }

  private:
    std::string_view reports_;
};

class CheckedEvents : public SpeechMikeEvents {
  public:
    void connected(std::optional<std::string_view>) override {}
    void button(bool pressed) override {
        // Starting from false, the first event must be a press.
        fuzz::check(pressed != pressed_, "the button is reported only on a change");
        pressed_ = pressed;
        // Flips on press and release alike.
        recording_ = !recording_;
    }
    bool recording() override { return recording_; }

  private:
    bool pressed_ = false;
    bool recording_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    ScriptedDevice device(fuzz::text_of(data, size));
    CheckedEvents events;
    session::run(device, events, std::chrono::milliseconds(0));
    return 0;
}
