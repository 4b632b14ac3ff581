// What a finished 300 s recording costs at stop, the way the agent runs it: the recorder's 48 kHz mono
// samples resampled to 16 kHz and encoded as WAV (the recorder's last step), then the transcription's
// request body with the Base64 of the WAV written into it. Beside it, a memcpy of the same samples into a
// buffer already faulted in. One run prints both, each stage's share and the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/transcriber.h"
#include "core/wav.h"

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
    double resample = 0;
    double encode = 0;
    double body = 0;
    double resample_faults = 0;
    double encode_faults = 0;
    double body_faults = 0;
    double total() const { return resample + encode + body; }
};

// One stop: every buffer is fresh, as it is in the agent.
Stages convert(const std::vector<float>& mono) {
    Stages s;
    double faults = page_faults();
    auto t = Clock::now();
    auto resampled = tavorin::wav::resample(mono, kCaptureRate, tavorin::wav::kRecordingRate);
    s.resample = ms_since(t);
    s.resample_faults = page_faults() - faults;
    faults = page_faults();
    t = Clock::now();
    auto file = tavorin::wav::encode(resampled, tavorin::wav::kRecordingRate);
    s.encode = ms_since(t);
    s.encode_faults = page_faults() - faults;
    // The transcriber's body as the service client sends it.
    faults = page_faults();
    t = Clock::now();
    std::string text = tavorin::transcriber::request_body(file, false);
    s.body = ms_since(t);
    s.body_faults = page_faults() - faults;
    benchmark::DoNotOptimize(text.data());
    return s;
}

}  // namespace

int main() {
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
    };
    const Row rows[] = {
        {"resample 48 kHz -> 16 kHz", &Stages::resample, &Stages::resample_faults},
        {"WAV encoding", &Stages::encode, &Stages::encode_faults},
        {"request body with Base64", &Stages::body, &Stages::body_faults},
    };
    for (const auto& row : rows) {
        double value = stage(row.ms);
        fmt::print("  {:<26} {:8.2f} ms  {:5.1f} %  {:6.0f} page faults\n", row.name, value,
                   100.0 * value / total, stage(row.faults));
    }
    fmt::print("stop path: {:8.2f} ms\n", total);
    fmt::print("ratio stop path / memcpy: {:.2f}\n", total / copy);
}
