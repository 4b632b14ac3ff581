// What a finished 300 s recording costs at stop, the way the agent runs it: the recorder's 48 kHz mono
// samples resampled to 16 kHz and encoded as WAV (the recorder's last step), then the Base64 text and
// the JSON request body of the transcription. Beside it, a memcpy of the same samples into a buffer
// already faulted in. One run prints both, each stage's share and the ratio.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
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

struct Stages {
    double resample = 0;
    double encode = 0;
    double base64 = 0;
    double body = 0;
    double total() const { return resample + encode + base64 + body; }
};

// One stop: every buffer is fresh, as it is in the agent.
Stages convert(const std::vector<float>& mono) {
    Stages s;
    auto t = Clock::now();
    auto resampled = tavorin::wav::resample(mono, kCaptureRate, tavorin::wav::kRecordingRate);
    s.resample = ms_since(t);
    t = Clock::now();
    auto file = tavorin::wav::encode(resampled, tavorin::wav::kRecordingRate);
    s.encode = ms_since(t);
    t = Clock::now();
    auto audio = tavorin::base64::encode_public(file);
    s.base64 = ms_since(t);
    // The transcriber's body as the service client writes it.
    t = Clock::now();
    tavorin::json::Json body = tavorin::json::Json::object();
    body["audioBase64"] = std::move(audio);
    body["spokenPunctuation"] = false;
    std::string text = tavorin::json::compact(body);
    s.body = ms_since(t);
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
    const std::pair<const char*, double Stages::*> rows[] = {
        {"resample 48 kHz -> 16 kHz", &Stages::resample},
        {"WAV encoding", &Stages::encode},
        {"Base64", &Stages::base64},
        {"JSON request body", &Stages::body},
    };
    for (const auto& [name, field] : rows) {
        double value = stage(field);
        fmt::print("  {:<26} {:8.2f} ms  {:5.1f} %\n", name, value, 100.0 * value / total);
    }
    fmt::print("stop path: {:8.2f} ms\n", total);
    fmt::print("ratio stop path / memcpy: {:.2f}\n", total / copy);
    fmt::print("ratio without the JSON body / memcpy: {:.2f}\n", (total - stage(&Stages::body)) / copy);
}
