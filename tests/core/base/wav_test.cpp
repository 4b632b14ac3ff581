/*
 * Checks the WAV code down to the byte: float samples clamped and packed as 16-bit PCM behind a
 * 44-byte header, channels averaged, rates changed and files read back. Expected values come from
 * hand-worked tables, from files built with the test::riff helpers, or from reference_resample, a
 * plain computation that wav::resample and wav::encode_resampled have to match. Bits are compared
 * where NaN or the sign of zero matters, since float equality calls two NaNs different and the two
 * zeros equal.
 */
#include "core/base/wav.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include "support/riff.h"

using namespace tavorin;
using test::Chunk;

namespace {

std::string le16(std::initializer_list<std::int16_t> values) {
    return test::pcm16_body(std::vector<std::int16_t>(values));
}

// Sample i holds the value i, so the mean of a window tells which indices it covered: 0.5 comes
// from [0,2), 3 from [2,5).
std::vector<float> ramp(std::size_t n) {
    std::vector<float> out(n);
    std::iota(out.begin(), out.end(), 0.0f);
    return out;
}

// The windows of a lowered rate found by floating-point positions, sample by sample: the bytes every
// faster path must give.
std::vector<float> reference_resample(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
    // Input samples per output sample: 3 from 48000 to 16000, 0.5 from 8000. Above 1 windows are
    // averaged, at 1 or below neighbours are blended.
    const double ratio = static_cast<double>(from) / to;
    const std::size_t n = in.size();
    std::vector<float> out;
    // The length is rounded down, so input that does not fill a last output step is left out: 26
    // samples at 48000 Hz give 8 values. Empty input runs no pass, which keeps n - 1 below from
    // wrapping round.
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::floor(n / ratio)); ++i) {
        double d = i * ratio;
        if (ratio <= 1.0) {
            auto k = std::min(static_cast<std::size_t>(d), n - 1);
            // The last sample is its own neighbour. Three samples at 8000 Hz end at position 2.5,
            // where k and k1 are both 2 and the value is repeated.
            std::size_t k1 = k + 1 < n ? k + 1 : k;
            auto g = static_cast<float>(d - static_cast<double>(k));
            out.push_back(g * in[k1] + (1.0f - g) * in[k]);
            continue;
        }
        auto start = std::min(static_cast<std::size_t>(d), n - 1);
        // The window runs up to the truncated d + ratio but not past n, and holds at least one
        // sample, so the division below is never by zero. At 44100 Hz the ratio is 2.75625: output
        // 1 starts at 2 and ends before 5, a window of three.
        auto end = std::min(std::max(std::min(static_cast<std::size_t>(d + ratio), n), start + 1), n);
        // Adding -0.0 to -0.0 keeps the sign, while a start of +0.0 would turn such a window into
        // +0.0 and change its bytes.
        float sum = -0.0f;
        for (std::size_t j = start; j < end; ++j) {
            sum += in[j];
        }
        out.push_back(sum / static_cast<float>(end - start));
    }
    return out;
}

std::string bytes_of(const std::vector<float>& samples) {
    std::string out(samples.size() * sizeof(float), '\0');
    if (!out.empty()) {  // an empty vector's data may be null
        std::memcpy(out.data(), samples.data(), out.size());
    }
    return out;
}

}  // namespace

TEST(WavEncode, EmptyRecordingIsTheBareHeader) {
    // The length is given because the literal holds zero bytes. 0x24 is 36, the 44 bytes less the
    // first 8; 0x3e80 is 16000 and 0x7d00 the 32000 bytes per second.
    std::string expected(
        "RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\0\0\0", 44);
    EXPECT_EQ(wav::encode({}, 16000), expected);
}

TEST(WavEncode, HeaderCountsTheSamples) {
    std::vector<float> samples{0.5f, -0.5f, 0.0f};
    std::string out = wav::encode(samples, 48000);
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(out.substr(4, 4), std::string("\x2a\0\0\0", 4));                 // 6 + 36
    EXPECT_EQ(out.substr(24, 8), std::string("\x80\xbb\0\0\0\x77\x01\0", 8));  // 48000, 96000
    EXPECT_EQ(out.substr(40, 4), std::string("\x06\0\0\0", 4));
    EXPECT_EQ(out.substr(44), wav::to_pcm16(samples));
}

// Samples are scaled by 32767 and cut toward zero, not rounded: 0.99999 gives 32766.67 and so
// 32766. The range is symmetric, hence -1.0000305, which is -32768 / 32767, stops at -32767.
TEST(WavPcm16, ClampsTruncatesAndZeroesNaN) {
    struct Case {
        const char* name;
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {"one", 1.0f, 32767},
        {"minus one", -1.0f, -32767},
        {"just below one truncates", 0.99999f, 32766},
        {"above one clamps", 3.5f, 32767},
        {"below minus one clamps", -1.0000305f, -32767},
        {"negative truncates toward zero", -0.99999f, -32766},
        {"zero", 0.0f, 0},
        {"nan", std::numeric_limits<float>::quiet_NaN(), 0},
        {"infinity", std::numeric_limits<float>::infinity(), 32767},
        {"minus infinity", -std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float in[] = {c.in};
        EXPECT_EQ(wav::to_pcm16(in), le16({c.out}));
    }
    // Long inputs go eight samples at a time: every case in every position of such a block.
    std::vector<float> in;
    std::vector<std::int16_t> out;
    for (std::size_t shift = 0; shift < 8; ++shift) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[(i + shift) % std::size(cases)];
            in.push_back(c.in);
            out.push_back(c.out);
        }
    }
    EXPECT_EQ(wav::to_pcm16(in), test::pcm16_body(out));
}

// Short recordings cross the string's inline buffer; each length must come back exact.
TEST(WavPcm16, EveryShortLengthKeepsItsSize) {
    for (std::size_t n = 0; n < 40; ++n) {
        SCOPED_TRACE(n);
        std::vector<float> samples(n, 0.5f);
        std::string pcm = wav::to_pcm16(samples);
        ASSERT_EQ(pcm.size(), 2 * n);
        std::string file = wav::encode(samples, 16000);
        // A file shorter than its header would make substr throw, so the length check has to stop
        // the test first.
        ASSERT_EQ(file.size(), wav::kHeaderSize + 2 * n);
        EXPECT_EQ(file.substr(wav::kHeaderSize), pcm);
    }
}

// A short last group is divided by the samples it has, not by the channel count: by twos the lone
// 9 stays 9, by threes 7 and 9 give 8. Channel counts 0 and 1 both return the input unchanged.
TEST(WavDownmix, AveragesGroupsAndKeepsAShortTail) {
    std::vector<float> stereo{1, 3, 5, 7, 9};
    EXPECT_EQ(wav::downmix(stereo, 2), (std::vector<float>{2, 6, 9}));
    EXPECT_EQ(wav::downmix(stereo, 3), (std::vector<float>{3, 8}));
    EXPECT_EQ(wav::downmix(stereo, 1), stereo);
    EXPECT_EQ(wav::downmix(stereo, 0), stereo);
    EXPECT_TRUE(wav::downmix({}, 2).empty());
    // Sums start from -0.0, so silence of negative zeros stays negative zero.
    std::vector<float> negative_zeros{-0.0f, -0.0f};
    EXPECT_TRUE(std::signbit(wav::downmix(negative_zeros, 2)[0]));
}

TEST(WavResample, GoldenVectors) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::uint32_t from;
        std::vector<float> out;
    };
    // The lengths follow floor(n / ratio): five samples at 48000 Hz make one window and both 100s
    // are dropped, three at 8000 Hz make six positions, 0 to 2.5 in steps of 0.5.
    const Case cases[] = {
        {"48 kHz averages runs of three", {1, 2, 3, 4, 5, 6}, 48000, {2, 5}},
        {"48 kHz floors the length", {3, 6, 9, 100, 100}, 48000, {6}},
        {"8 kHz interpolates and repeats the last sample", {0, 1, 2}, 8000, {0, 0.5f, 1, 1.5f, 2, 2}},
        {"equal rates copy", {0.25f, -1, 7}, 16000, {0.25f, -1, 7}},
        {"empty input", {}, 48000, {}},
        {"32 kHz pairs", {1, 3, 5, 7}, 32000, {2, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wav::resample(c.in, c.from, 16000), c.out);
    }
}

// The recorder's stop step, resample then encode, gives the same bytes at every capture rate, the
// values a WAV cannot hold and a last window cut short included.
TEST(WavResample, StopConversionKeepsItsBytes) {
    // The fixed seed lets a failure be repeated, and levels up to 1.2 go past full scale, so that
    // clamping takes part.
    std::mt19937 random(26);
    std::uniform_real_distribution<float> level(-1.2f, 1.2f);
    std::vector<float> noise(9601);
    for (float& x : noise) {
        x = level(random);
    }
    // Index 5 is inside the lengths from 7 up; the others come in only with 9600 and 9601. At 8000
    // Hz the position 77.5 lies between the two infinities and blends to NaN, which the encoder
    // writes as 0.
    noise[5] = std::numeric_limits<float>::quiet_NaN();
    noise[77] = std::numeric_limits<float>::infinity();
    noise[78] = -std::numeric_limits<float>::infinity();
    noise[300] = -0.0f;
    for (std::uint32_t rate : {48000u, 96000u, 32000u, 44100u, 22050u, 8000u, 11025u}) {
        // Lengths around the blocks that faster paths take at once (4 and 8 windows of three).
        for (std::size_t n :
             std::initializer_list<std::size_t>{0, 1, 2, 7, 11, 12, 13, 23, 24, 26, 27, 9600, 9601}) {
            SCOPED_TRACE(fmt::format("{} Hz, {} samples", rate, n));
            std::vector<float> in(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(n));
            auto expected = reference_resample(in, rate, 16000);
            auto out = wav::resample(in, rate, 16000);
            EXPECT_EQ(bytes_of(out), bytes_of(expected));
            EXPECT_EQ(wav::encode(out, 16000), wav::encode(expected, 16000));
            // The one-step form takes no target rate; it has to give the file of the two steps at
            // 16000 Hz.
            EXPECT_EQ(wav::encode_resampled(in, rate), wav::encode(expected, 16000));
        }
    }
}

TEST(WavResample, From44100UsesWindowsOfTwoOrThree) {
    auto in = ramp(44100);
    auto out = wav::resample(in, 44100, 16000);
    ASSERT_EQ(out.size(), 16000u);
    // Windows [0,2), [2,5), [5,8), [8,11), [11,13), [13,16) of a ramp.
    std::vector<float> first(out.begin(), out.begin() + 6);
    EXPECT_EQ(first, (std::vector<float>{0.5f, 3, 6, 9, 11.5f, 14}));
}

TEST(WavResample, SumsStartFromNegativeZero) {
    std::vector<float> in{-0.0f, -0.0f, -0.0f};
    auto out = wav::resample(in, 48000, 16000);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::signbit(out[0]));
}

// A source rate of 0 would make the ratio 0 and the computed length infinite, so a zero on either
// side has to yield an empty result.
TEST(WavResample, ZeroRateGivesNothingInsteadOfAHugeBuffer) {
    std::vector<float> in{1, 2, 3};
    EXPECT_TRUE(wav::resample(in, 0, 16000).empty());
    EXPECT_TRUE(wav::resample(in, 48000, 0).empty());
}

TEST(WavDecode, AcceptsAndRefuses) {
    const std::string fmt_mono = test::fmt_body(1, 16000, 16);
    const std::string data = le16({100, -200, 300});
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::vector<std::int16_t>> samples;  // none: refused
        std::uint32_t rate = 16000;
    };
    // A third value in a chunk is the size its header claims: 1000 over six real bytes is cut to
    // what is there, and 7 leaves half a sample, which is ignored. Refused rows lack a usable fmt
    // chunk before the data, the data chunk itself or the RIFF frame.
    std::vector<Case> cases = {
        {"plain", test::riff({{"fmt ", fmt_mono}, {"data", data}}), {{100, -200, 300}}},
        {"LIST chunk between fmt and data",
         test::riff({{"fmt ", fmt_mono}, {"LIST", "INFOISFT\x03\0\0\0abc"}, {"data", data}}),
         {{100, -200, 300}}},
        {"data before fmt", test::riff({{"data", data}, {"fmt ", fmt_mono}}), std::nullopt},
        {"8 bits", test::riff({{"fmt ", test::fmt_body(1, 16000, 8)}, {"data", data}}), std::nullopt},
        {"24 bits", test::riff({{"fmt ", test::fmt_body(1, 16000, 24)}, {"data", data}}), std::nullopt},
        {"zero channels", test::riff({{"fmt ", test::fmt_body(0, 16000, 16)}, {"data", data}}), std::nullopt},
        {"rate zero is read as it stands",
         test::riff({{"fmt ", test::fmt_body(1, 0, 16)}, {"data", data}}),
         {{100, -200, 300}},
         0},
        {"data claims more than the file holds",
         test::riff({{"fmt ", fmt_mono}, {"data", data, 1000}}),
         {{100, -200, 300}}},
        {"trailing odd byte ignored",
         test::riff({{"fmt ", fmt_mono}, {"data", data + "\x7f", 7}}),
         {{100, -200, 300}}},
        {"later fmt replaces earlier",
         test::riff(
             {{"fmt ", test::fmt_body(1, 8000, 8)}, {"fmt ", test::fmt_body(1, 22050, 16)}, {"data", data}}),
         {{100, -200, 300}},
         22050},
        {"short fmt skipped", test::riff({{"fmt ", fmt_mono.substr(0, 14)}, {"data", data}}), std::nullopt},
        {"no data chunk", test::riff({{"fmt ", fmt_mono}}), std::nullopt},
        {"not RIFF", "RIFX" + test::riff({{"fmt ", fmt_mono}, {"data", data}}).substr(4), std::nullopt},
        {"too short", "RIFF\0\0\0\0WAV", std::nullopt},
        {"chunk header cut", test::riff({{"fmt ", fmt_mono}}) + "dat", std::nullopt},
    };
    // An odd-sized chunk is followed by a pad byte before the next header.
    cases.push_back({"odd chunk padded",
                     test::riff({{"fmt ", fmt_mono}, {"junk", "abc"}, {"data", data}}),
                     {{100, -200, 300}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = wav::decode(c.file);
        if (!c.samples) {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->sample_rate, c.rate);
        std::vector<float> expected;
        for (auto s : *c.samples) {
            expected.push_back(static_cast<float>(s) / 32767.0f);
        }
        EXPECT_EQ(decoded->samples, expected);
    }
}

// The pairs average to 0 and 16384; the fifth value has no right sample, so 3000 is divided by one
// and not by two.
TEST(WavDecode, StereoIsAveragedAndAnOddTailKeepsTheLeftSample) {
    auto decoded = wav::decode(test::pcm16_wav(2, 44100, {32767, -32767, 16384, 16384, 3000}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sample_rate, 44100u);
    ASSERT_EQ(decoded->samples.size(), 3u);
    EXPECT_EQ(decoded->samples[0], 0.0f);
    EXPECT_FLOAT_EQ(decoded->samples[1], 16384 / 32767.0f);
    EXPECT_FLOAT_EQ(decoded->samples[2], 3000 / 32767.0f);
}

TEST(WavDecode, RoundTripKeepsValuesButMinus32768) {
    std::vector<std::int16_t> values{0, 1, -1, 12345, -12345, 32767, -32767, -32768};
    auto decoded = wav::decode(test::pcm16_wav(1, 16000, values));
    ASSERT_TRUE(decoded);
    EXPECT_FLOAT_EQ(decoded->samples.back(), -1.0000305f);
    // -32768 decodes to just below -1, and encoding clamps that to -32767, so the file expected
    // back differs in its last sample.
    values.back() = -32767;
    EXPECT_EQ(wav::encode(decoded->samples, 16000), test::pcm16_wav(1, 16000, values));
}
