#include "core/base/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

void write_header(char* h, std::size_t sample_count, std::uint32_t sample_rate) {
    auto data_size = static_cast<std::uint32_t>(sample_count * 2);  // modulo 2^32, as the header field holds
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
}

// How many samples resample gives for n at that ratio of rates: the floating-point quotient, floored.
std::size_t resampled_length(std::size_t n, double ratio) {
    const double wanted = std::floor(static_cast<double>(n) / ratio);
    return wanted >= static_cast<double>(std::numeric_limits<std::size_t>::max())
               ? std::numeric_limits<std::size_t>::max()
               : static_cast<std::size_t>(wanted);
}

// The mean of samples[start, end), summed in order from -0.0 as every path of the resampler sums it.
float window_mean(std::span<const float> samples, std::size_t start, std::size_t end) {
    float sum = -0.0f;
    for (std::size_t j = start; j < end; ++j) {
        sum += samples[j];
    }
    return sum / static_cast<float>(end - start);
}

void put_pcm16(float x, char* out) {
    float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    // A NaN survives the comparisons above; converting it to an integer would be undefined.
    auto value = std::isnan(clamped) ? std::int16_t{0} : static_cast<std::int16_t>(clamped * 32767.0f);
    put_u16(out, static_cast<std::uint16_t>(value));
}

#if defined(__SSE2__)
// Four samples as put_pcm16 converts them, as 32-bit lanes: the same clamp, product and truncation,
// without a branch. minps and maxps return their second operand when one is NaN, so a NaN stays one
// until the mask turns its lane to 0.
__m128i pcm_lanes(__m128 x) {
    __m128 clamped = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_set1_ps(-1.0f), x));
    __m128i value = _mm_cvttps_epi32(_mm_mul_ps(clamped, _mm_set1_ps(32767.0f)));
    return _mm_and_si128(value, _mm_castps_si128(_mm_cmpord_ps(x, x)));
}

// Eight samples as 16 bytes of little-endian PCM; every lane is within [-32767, 32767], so the
// saturating pack changes none.
void put_pcm16x8(__m128 low, __m128 high, char* out) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(pcm_lanes(low), pcm_lanes(high)));
}

// The means of four windows of three from in[0, 12), each lane summed as the scalar path sums its
// window: ((-0 + a) + b) + c, then divided by 3.
__m128 means_of_three(const float* in) {
    __m128 v0 = _mm_loadu_ps(in);
    __m128 v1 = _mm_loadu_ps(in + 4);
    __m128 v2 = _mm_loadu_ps(in + 8);
    __m128 p = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 2, 1));  // 1 2 4 5
    __m128 q = _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 1, 3, 2));  // 6 7 9 10
    __m128 a = _mm_shuffle_ps(v0, q, _MM_SHUFFLE(2, 0, 3, 0));   // 0 3 6 9
    __m128 b = _mm_shuffle_ps(p, q, _MM_SHUFFLE(3, 1, 2, 0));    // 1 4 7 10
    __m128 c = _mm_shuffle_ps(p, v2, _MM_SHUFFLE(3, 0, 3, 1));   // 2 5 8 11
    __m128 sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_set1_ps(-0.0f), a), b), c);
    return _mm_div_ps(sum, _mm_set1_ps(3.0f));
}
#endif

float mean_of_three(const float* in) {
    return ((-0.0f + in[0]) + in[1] + in[2]) / 3.0f;
}

void write_pcm16(std::span<const float> samples, char* out) {
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= samples.size(); i += 8, out += 16) {
        put_pcm16x8(_mm_loadu_ps(&samples[i]), _mm_loadu_ps(&samples[i + 4]), out);
    }
#endif
    for (; i < samples.size(); ++i, out += 2) {
        put_pcm16(samples[i], out);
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

void keep_conversion_memory() {
#if defined(__GLIBC__)
    // glibc's own ceiling for the thresholds it raises by itself after large frees; fixed from the start,
    // so buffers up to 32 MiB come from the heap and up to 64 MiB of free heap stays mapped.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
#endif
}

std::string to_pcm16(std::span<const float> samples) {
    return written_string(samples.size() * 2, [&](char* out) { write_pcm16(samples, out); });
}

std::string encode(std::span<const float> samples, std::uint32_t sample_rate) {
    return written_string(kHeaderSize + samples.size() * 2, [&](char* h) {
        write_header(h, samples.size(), sample_rate);
        write_pcm16(samples, h + kHeaderSize);
    });
}

std::string from_pcm16(std::string_view pcm, std::uint32_t sample_rate) {
    std::size_t samples = pcm.size() / 2;
    std::string bytes(kHeaderSize + samples * 2, '\0');
    write_header(bytes.data(), samples, sample_rate);
    std::copy_n(pcm.data(), samples * 2, bytes.data() + kHeaderSize);
    return bytes;
}

std::string encode_resampled(std::span<const float> samples, std::uint32_t from_rate) {
    const std::size_t n = samples.size();
    const std::size_t length = n / 3;
    // Only the recorder's 48 kHz is written in one pass; there the windows are whole and as many as
    // resample finds by floating point.
    if (from_rate != 3 * kRecordingRate || length != resampled_length(n, 3.0)) {
        return encode(resample(samples, from_rate, kRecordingRate), kRecordingRate);
    }
    return written_string(kHeaderSize + length * 2, [&](char* h) {
        write_header(h, length, kRecordingRate);
        const float* in = samples.data();
        char* out = h + kHeaderSize;
        std::size_t i = 0;
#if defined(__SSE2__)
        for (; i + 8 <= length; i += 8, in += 24, out += 16) {
            put_pcm16x8(means_of_three(in), means_of_three(in + 12), out);
        }
#endif
        for (; i < length; ++i, in += 3, out += 2) {
            put_pcm16(mean_of_three(in), out);
        }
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
    const std::size_t length = resampled_length(n, ratio);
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
            std::size_t i = 0;
#if defined(__SSE2__)
            for (float lanes[4]; i + 4 <= whole; i += 4, in += 12) {
                _mm_storeu_ps(lanes, means_of_three(in));
                out.insert(out.end(), lanes, lanes + 4);
            }
#endif
            for (; i < whole; ++i, in += 3) {
                out.push_back(mean_of_three(in));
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
