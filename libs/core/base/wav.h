#pragma once
// The sample arithmetic of a dictation: 16-bit PCM WAV files in and out, float to PCM, channel
// averaging and sample-rate changes. Pure functions; bytes travel in std::string like the other helpers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::wav {

// Every recording leaves the agent at this rate, mono, 16 bits.
inline constexpr std::uint32_t kRecordingRate = 16000;
inline constexpr std::size_t kHeaderSize = 44;

struct Decoded {
    std::vector<float> samples;     // mono
    std::uint32_t sample_rate = 0;  // as read from the file, 0 included
};

// A RIFF/WAVE file with a 16-bit "fmt " of at least one channel before its "data"; none otherwise.
[[nodiscard]] std::optional<Decoded> decode(std::string_view bytes);

// A 44-byte header, then to_pcm16 of the samples.
std::string encode(std::span<const float> samples, std::uint32_t sample_rate);

// The recorder's file at stop: the bytes of encode(resample(samples, from_rate, kRecordingRate),
// kRecordingRate), written from 48 kHz in one pass without the resampled samples in between.
std::string encode_resampled(std::span<const float> samples, std::uint32_t from_rate);

// Lets the allocator keep a dictation's large buffers (the WAV, the request body) once freed instead of
// handing their pages back: a later stop writes into memory already mapped, where faulting in ~20 MB
// afresh costs more than the whole conversion. Once, at start-up; no effect outside glibc.
void keep_conversion_memory();

// A 44-byte header in front of 16-bit mono PCM as the recorder hands it to its live sink; an odd last
// byte (a sample cut by a crash) is left out.
std::string from_pcm16(std::string_view pcm, std::uint32_t sample_rate = kRecordingRate);

// Little-endian signed 16-bit, clamped to [-1, 1] and scaled by 32767 (never -32768); NaN gives 0.
std::string to_pcm16(std::span<const float> samples);

// The mean of each group of `channels` interleaved samples; a short last group is averaged alone.
std::vector<float> downmix(std::span<const float> interleaved, std::uint16_t channels);

// Linear interpolation when raising the rate, a box average when lowering it. Each call starts afresh
// at its first sample. A rate of 0 has no meaningful output and gives nothing.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace tavorin::wav
