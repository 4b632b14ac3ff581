/*
 * Puts together RIFF/WAVE bytes from a list of chunks, writing the numbers in little-endian order
 * on any machine. The sample and format helpers make chunk bodies, and riff() adds ids, sizes and
 * padding. A chunk may declare a false size, while the outer RIFF size stays that of the bytes
 * really written.
 */
#include "support/riff.h"

namespace tavorin::test {
namespace {

void put(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        // Lowest byte first: 44100 is 0xAC44, so four bytes come out as 44 AC 00 00.
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

}  // namespace

std::string riff(const std::vector<Chunk>& chunks) {
    std::string body = "WAVE";
    for (const auto& chunk : chunks) {
        body += chunk.id;
        put(body,
            chunk.declared_size == UINT32_MAX ? static_cast<std::uint32_t>(chunk.body.size())
                                              : chunk.declared_size,
            4);
        body += chunk.body;
        // The pad byte is left out of the chunk's own size but counted in the RIFF size: a 3-byte
        // body declares 3 and takes 12 bytes with its header. A chunk with a size of its own gets
        // no padding.
        if (chunk.body.size() % 2 == 1 && chunk.declared_size == UINT32_MAX) {
            body.push_back('\0');
        }
    }
    std::string out = "RIFF";
    put(out, static_cast<std::uint32_t>(body.size()), 4);
    return out + body;
}

std::string fmt_body(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    std::string out;
    put(out, 1, 2);
    put(out, channels, 2);
    put(out, rate, 4);
    // Bytes per second, then bytes per sample frame: 2 channels at 16000 Hz and 16 bits give 64000
    // and 4.
    put(out, rate * channels * (bits / 8), 4);
    put(out, channels * (bits / 8), 2);
    put(out, bits, 2);
    return out;
}

std::string pcm16_body(const std::vector<std::int16_t>& samples) {
    std::string out;
    for (auto s : samples) {
        put(out, static_cast<std::uint16_t>(s), 2);
    }
    return out;
}

std::string pcm16_wav(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
    return riff({{"fmt ", fmt_body(channels, rate, 16)}, {"data", pcm16_body(samples)}});
}

}  // namespace tavorin::test
