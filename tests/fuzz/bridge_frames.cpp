// The frame readers of both links over the fuzzer's bytes as one stream, in both byte orders and
// through a buffer smaller and larger than the frames: each gives exactly the frames the bytes hold, in
// order, and stops at a bad length or the end of the stream.
#include <cstring>
#include <vector>

#include "core/base/json.h"
#include "fuzz/fuzz.h"
#include "web-bridge/frame.h"

using namespace tavorin;

namespace {

constexpr std::uint32_t max_length = 1 << 20;  // the real limit's code path without 16 MiB buffers

// The frames as the format defines them, read without the bridge's code.
std::vector<std::string_view> expected_frames(std::string_view bytes, bridge::ByteOrder order) {
    std::vector<std::string_view> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 4) {
        unsigned char h[4];
        std::memcpy(h, bytes.data() + at, 4);
        std::uint32_t length = order == bridge::ByteOrder::Little
                                   ? std::uint32_t(h[0]) | std::uint32_t(h[1]) << 8 |
                                         std::uint32_t(h[2]) << 16 | std::uint32_t(h[3]) << 24
                                   : [&] {
                                         std::uint32_t native;
                                         std::memcpy(&native, h, 4);
                                         return native;
                                     }();
        if (length == 0 || length > max_length || bytes.size() - at - 4 < length) {
            break;
        }
        frames.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view bytes = fuzz::text_of(data, size);
    for (auto order : {bridge::ByteOrder::Little, bridge::ByteOrder::Native}) {
        auto expected = expected_frames(bytes, order);
        const bridge::ReadOptions options{.order = order, .max_length = max_length};
        for (std::size_t buffer : {std::size_t{4}, std::size_t{64}, std::size_t{64 * 1024}}) {
            fuzz::MemoryFile file(bytes);
            bridge::FrameReader reader(file.fd(), buffer);
            std::size_t count = 0;
            for (auto frame = reader.read(options); frame; frame = reader.read(options), ++count) {
                fuzz::check(count < expected.size() && *frame == expected[count],
                            "the reader gives the frames held");
                (void)json::parse_or_null(*frame);
            }
            fuzz::check(count == expected.size(), "the reader gives every frame held");
        }
        fuzz::MemoryFile file(bytes);
        std::size_t count = 0;
        for (auto frame = bridge::read_frame(file.fd(), options); frame;
             frame = bridge::read_frame(file.fd(), options), ++count) {
            fuzz::check(count < expected.size() && *frame == expected[count],
                        "read_frame gives the frames held");
        }
        fuzz::check(count == expected.size(), "read_frame gives every frame held");
    }
    return 0;
}
