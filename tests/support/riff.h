#pragma once
// Builds RIFF/WAVE files chunk by chunk, so tests can write the odd files that no encoder makes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavorin::test {

struct Chunk {
    std::string id;                            // four characters
    std::string body;                          // padded with one byte when odd
    std::uint32_t declared_size = UINT32_MAX;  // UINT32_MAX: the body's own size
};

std::string riff(const std::vector<Chunk>& chunks);
std::string fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits);
std::string pcm16_body(const std::vector<std::int16_t>& samples);
// A plain 16-bit PCM file: fmt then data.
std::string pcm16_wav(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples);

}  // namespace tavorin::test
