// 300 s of 48 kHz stereo float: the whole conversion of a finished recording (downmix, resample to
// 16 kHz, WAV encoding, Base64 for the request body) beside a plain copy of the same input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "core/base64.h"
#include "core/wav.h"

namespace {

std::atomic<long> allocations{0};

const std::vector<float>& input() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(300u * 48000u * 2u);
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = 0.5f * std::sin(static_cast<float>(i % 4800) * 0.0013f);
        }
        return out;
    }();
    return samples;
}

void BM_Copy(benchmark::State& state) {
    const auto& in = input();
    for (auto _ : state) {
        long before = allocations.load();
        std::vector<float> copy(in);
        benchmark::DoNotOptimize(copy.data());
        state.counters["allocations"] = static_cast<double>(allocations.load() - before);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(input().size() * sizeof(float)));
}

void BM_Conversion(benchmark::State& state) {
    const auto& in = input();
    for (auto _ : state) {
        long before = allocations.load();
        auto mono = tavorin::wav::downmix(in, 2);
        auto resampled = tavorin::wav::resample(mono, 48000, tavorin::wav::kRecordingRate);
        auto file = tavorin::wav::encode(resampled, tavorin::wav::kRecordingRate);
        auto body = tavorin::base64::encode(file);
        benchmark::DoNotOptimize(body.data());
        state.counters["allocations"] = static_cast<double>(allocations.load() - before);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long>(input().size() * sizeof(float)));
}

}  // namespace

BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Conversion)->Unit(benchmark::kMillisecond);

// Counts every allocation of the program, so the counters show how many buffers a conversion needs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
