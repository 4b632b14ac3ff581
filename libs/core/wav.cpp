#include "core/wav.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tavorin::wav {
namespace {

void put_u16(char* out, std::uint16_t value) {
    out[0] = static_cast<char>(value & 0xff);
    out[1] = static_cast<char>(value >> 8);
}

void put_u32(char* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

std::uint16_t get_u16(const unsigned char* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

std::uint32_t get_u32(const unsigned char* in) {
    return static_cast<std::uint32_t>(in[0]) | (static_cast<std::uint32_t>(in[1]) << 8) |
           (static_cast<std::uint32_t>(in[2]) << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}

// The mean of samples[start, end), summed in order from -0.0 as every path of the resampler sums it.
float window_mean(std::span<const float> samples, std::size_t start, std::size_t end) {
    float sum = -0.0f;
    for (std::size_t j = start; j < end; ++j) {
        sum += samples[j];
    }
    return sum / static_cast<float>(end - start);
}

void write_pcm16(std::span<const float> samples, char* out) {
    for (float x : samples) {
        float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
        // A NaN survives the comparisons above; converting it to an integer would be undefined.
        auto value = std::isnan(clamped) ? std::int16_t{0} : static_cast<std::int16_t>(clamped * 32767.0f);
        put_u16(out, static_cast<std::uint16_t>(value));
        out += 2;
    }
}

// A string of `size` bytes written by `fill`, without first zero-filling a buffer that is about to be
// overwritten: for a long recording the fill costs as much as the conversion.
template <typename Fill>
std::string written_string(std::size_t size, Fill fill) {
    std::string out;
    // The requested size, not the lambda's argument: GCC 12 passes the grown capacity there.
    out.resize_and_overwrite(size, [&](char* data, std::size_t) {
        fill(data);
        return size;
    });
    return out;
}

// Averages groups of `channels` values read through `at`, into a vector allocated once.
template <typename At>
std::vector<float> average_groups(std::size_t count, std::uint16_t channels, At at) {
    std::vector<float> mono((count + channels - 1) / channels);
    std::size_t index = 0;
    for (float& out : mono) {
        std::size_t end = std::min(index + channels, count);
        float sum = -0.0f;
        for (std::size_t i = index; i < end; ++i) {
            sum += at(i);
        }
        out = sum / static_cast<float>(end - index);
        index = end;
    }
    return mono;
}

}  // namespace

std::string to_pcm16(std::span<const float> samples) {
    return written_string(samples.size() * 2, [&](char* out) { write_pcm16(samples, out); });
}

std::string encode(std::span<const float> samples, std::uint32_t sample_rate) {
    auto data_size =
        static_cast<std::uint32_t>(samples.size() * 2);  // modulo 2^32, as the header field holds
    return written_string(kHeaderSize + samples.size() * 2, [&](char* h) {
        std::memcpy(h, "RIFF", 4);
        put_u32(h + 4, data_size + 36);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put_u32(h + 16, 16);
        put_u16(h + 20, 1);
        put_u16(h + 22, 1);
        put_u32(h + 24, sample_rate);
        put_u32(h + 28, sample_rate * 2);
        put_u16(h + 32, 2);
        put_u16(h + 34, 16);
        std::memcpy(h + 36, "data", 4);
        put_u32(h + 40, data_size);
        write_pcm16(samples, h + kHeaderSize);
    });
}

std::vector<float> downmix(std::span<const float> interleaved, std::uint16_t channels) {
    if (channels <= 1) {
        return {interleaved.begin(), interleaved.end()};
    }
    return average_groups(interleaved.size(), channels, [&](std::size_t i) { return interleaved[i]; });
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
    if (samples.empty() || from_rate == to_rate) {
        return {samples.begin(), samples.end()};
    }
    if (from_rate == 0 || to_rate == 0) {
        return {};
    }
    const double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    const std::size_t n = samples.size();
    const double wanted = std::floor(static_cast<double>(n) / ratio);
    const std::size_t length = wanted >= static_cast<double>(std::numeric_limits<std::size_t>::max())
                                   ? std::numeric_limits<std::size_t>::max()
                                   : static_cast<std::size_t>(wanted);
    // Reserved, not sized: a sized vector would zero-fill every page before it is written.
    std::vector<float> out;
    out.reserve(length);
    if (ratio <= 1.0) {
        for (std::size_t i = 0; i < length; ++i) {
            double d = static_cast<double>(i) * ratio;
            auto k = std::min(static_cast<std::size_t>(d), n - 1);
            std::size_t k1 = k + 1 < n ? k + 1 : k;
            auto g = static_cast<float>(d - static_cast<double>(k));
            out.push_back(g * samples[k1] + (1.0f - g) * samples[k]);
        }
        return out;
    }
    if (from_rate % to_rate == 0) {
        // A whole ratio (48 kHz to 16 kHz): the same windows as below, found without floating point.
        const std::size_t step = from_rate / to_rate;
        const std::size_t whole = std::min(length, n / step);
        const float* in = samples.data();
        if (step == 3) {
            // The recorder's 48 kHz: the window unrolled, summed in the same order.
            for (std::size_t i = 0; i < whole; ++i, in += 3) {
                out.push_back(((-0.0f + in[0]) + in[1] + in[2]) / 3.0f);
            }
        } else {
            for (std::size_t i = 0, start = 0; i < whole; ++i, start += step) {
                out.push_back(window_mean(samples, start, start + step));
            }
        }
        // Whatever the floating-point length counts past the whole windows, as the general path reads it.
        for (std::size_t i = whole, start = whole * step; i < length; ++i, start += step) {
            out.push_back(window_mean(samples, start, std::min(start + step, n)));
        }
        return out;
    }
    for (std::size_t i = 0; i < length; ++i) {
        double d = static_cast<double>(i) * ratio;
        auto start = std::min(static_cast<std::size_t>(d), n - 1);
        auto end = std::min(static_cast<std::size_t>(d + ratio), n);
        end = std::min(std::max(end, start + 1), n);
        out.push_back(window_mean(samples, start, end));
    }
    return out;
}

std::optional<Decoded> decode(std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    if (size < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
        return std::nullopt;
    }
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint32_t rate = 0;
    std::size_t position = 12;
    while (true) {
        if (size - position < 8) {
            return std::nullopt;
        }
        std::string_view id = bytes.substr(position, 4);
        std::uint64_t declared = get_u32(data + position + 4);
        std::size_t body = position + 8;
        std::size_t body_size = static_cast<std::size_t>(std::min<std::uint64_t>(declared, size - body));
        if (id == "data") {
            if (bits != 16 || channels == 0) {
                return std::nullopt;
            }
            const unsigned char* pcm = data + body;
            auto sample = [pcm](std::size_t i) {
                auto value = static_cast<std::int16_t>(get_u16(pcm + 2 * i));
                return static_cast<float>(value) / 32767.0f;
            };
            std::size_t count = body_size / 2;
            Decoded decoded;
            decoded.sample_rate = rate;
            if (channels == 1) {
                decoded.samples.resize(count);
                for (std::size_t i = 0; i < count; ++i) {
                    decoded.samples[i] = sample(i);
                }
            } else {
                decoded.samples = average_groups(count, channels, sample);
            }
            return decoded;
        }
        if (id == "fmt " && body_size >= 16) {
            channels = get_u16(data + body + 2);
            rate = get_u32(data + body + 4);
            bits = get_u16(data + body + 14);
        }
        std::uint64_t next = body + declared + (declared & 1);
        if (next >= size) {
            return std::nullopt;
        }
        position = static_cast<std::size_t>(next);
    }
}

}  // namespace tavorin::wav
