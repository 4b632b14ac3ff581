// WAV files as the test audio reads them: a file that decodes is written again at its rate and decodes
// to as many samples; the sample arithmetic takes what decoding gives.
#include "core/base/wav.h"

#include "fuzz/fuzz.h"

using namespace tavorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    auto decoded = wav::decode(fuzz::text_of(data, size));
    if (!decoded) {
        return 0;
    }
    const auto& samples = decoded->samples;
    auto again = wav::decode(wav::encode(samples, decoded->sample_rate));
    fuzz::check(again.has_value(), "an encoded file decodes");
    fuzz::check(again->samples.size() == samples.size() && again->sample_rate == decoded->sample_rate,
                "an encoded file keeps its samples and rate");
    (void)wav::to_pcm16(samples);
    (void)wav::downmix(samples, 2);
    // Only rates the recorder could meet: a 1 Hz header would ask for gigabytes, as any big file would.
    std::uint32_t rate = decoded->sample_rate;
    if (rate >= 8000 && rate <= 192000) {
        (void)wav::resample(samples, rate, wav::kRecordingRate);
    }
    return 0;
}
