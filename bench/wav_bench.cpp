// What a finished 300 s recording costs at stop, the way the agent runs it: the recorder's 48 kHz mono
// samples resampled to 16 kHz and encoded as WAV in one pass (the recorder's last step), then the
// transcription's request body with the Base64 of the WAV written into it. Beside it, a memcpy of the same
// samples into a buffer already faulted in, and the resample and the encoding each alone (the live feed's
// steps). One run prints them, each stage's share, its cost per sample and the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/base/wav.h"
#include "core/service/transcriber.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCaptureRate = 48000;
constexpr int kRuns = 15;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Page faults of this process so far: touching fresh pages is most of what the stop path costs.
double page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

struct Stages {
    double convert = 0;  // resample and WAV encoding in one pass
    double body = 0;
    double resample = 0;  // alone, outside the stop path
    double encode = 0;    // alone, outside the stop path
    double convert_faults = 0;
    double body_faults = 0;
    double resample_faults = 0;
    double encode_faults = 0;
    double total() const { return convert + body; }
};

// Runs `step`, timing it and counting its page faults.
template <typename Step>
auto timed(double& ms, double& faults, Step step) {
    double before = page_faults();
    auto t = Clock::now();
    auto result = step();
    ms = ms_since(t);
    faults = page_faults() - before;
    benchmark::DoNotOptimize(result.data());
    return result;
}

// One stop: every buffer is fresh, as it is in the agent.
Stages convert(const std::vector<float>& mono) {
    using namespace tavorin;
    Stages s;
    auto file = timed(s.convert, s.convert_faults, [&] { return wav::encode_resampled(mono, kCaptureRate); });
    // The transcriber's body as the service client sends it.
    timed(s.body, s.body_faults, [&] { return transcriber::request_body(file, false); });
    auto resampled = timed(s.resample, s.resample_faults,
                           [&] { return wav::resample(mono, kCaptureRate, wav::kRecordingRate); });
    timed(s.encode, s.encode_faults, [&] { return wav::encode(resampled, wav::kRecordingRate); });
    return s;
}

}  // namespace

int main() {
    tavorin::wav::keep_conversion_memory();  // as the agent does at start-up
    std::vector<float> mono(300u * kCaptureRate);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        mono[i] = 0.5f * std::sin(static_cast<float>(i % 4800) * 0.0013f);
    }
    std::vector<float> warm(mono.size());
    std::memcpy(warm.data(), mono.data(), mono.size() * sizeof(float));

    std::vector<double> copies;
    std::vector<Stages> stops;
    convert(mono);  // the first run pays the allocator's first mappings; the product's later stops do not
    for (int run = 0; run < kRuns; ++run) {
        auto t = Clock::now();
        std::memcpy(warm.data(), mono.data(), mono.size() * sizeof(float));
        benchmark::ClobberMemory();
        copies.push_back(ms_since(t));
        stops.push_back(convert(mono));
    }
    auto stage = [&](double Stages::*field) {
        std::vector<double> values;
        for (const auto& s : stops) {
            values.push_back(s.*field);
        }
        return median(values);
    };
    std::vector<double> totals;
    for (const auto& s : stops) {
        totals.push_back(s.total());
    }
    double copy = median(copies);
    double total = median(totals);
    fmt::print("input: {} mono samples at {} Hz ({:.1f} MB), median of {} runs\n", mono.size(), kCaptureRate,
               static_cast<double>(mono.size() * sizeof(float)) / 1e6, kRuns);
    fmt::print("memcpy into a warm buffer: {:8.2f} ms\n", copy);
    struct Row {
        const char* name;
        double Stages::*ms;
        double Stages::*faults;
        double per;  // what one unit of the stage is: the samples or bytes it reads
        const char* unit;
        bool in_stop;
    };
    const double input = static_cast<double>(mono.size());
    const double wav_bytes = input / 3 * 2 + 44;
    const Row rows[] = {
        {"resample + WAV (one pass)", &Stages::convert, &Stages::convert_faults, input, "input sample", true},
        {"request body with Base64", &Stages::body, &Stages::body_faults, wav_bytes, "WAV byte", true},
        {"resample alone", &Stages::resample, &Stages::resample_faults, input / 3, "output sample", false},
        {"WAV encoding alone", &Stages::encode, &Stages::encode_faults, input / 3, "sample", false},
    };
    for (const auto& row : rows) {
        double value = stage(row.ms);
        fmt::print("  {:<26} {:8.2f} ms  {:5.1f} %  {:6.0f} page faults  {:6.3f} ns per {}{}\n", row.name,
                   value, row.in_stop ? 100.0 * value / total : 0.0, stage(row.faults), value * 1e6 / row.per,
                   row.unit, row.in_stop ? "" : " (not in the stop path)");
    }
    fmt::print("memcpy: {:6.3f} ns per input sample\n", copy * 1e6 / input);
    fmt::print("stop path: {:8.2f} ms\n", total);
    fmt::print("ratio stop path / memcpy: {:.2f}\n", total / copy);
}
