#pragma once
// The frame of both links: a 32-bit length (1 to 16 MiB) followed by that many bytes of JSON. The
// loopback link is little-endian; the browser's native-messaging channel uses the machine's own order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tavorin::bridge {

inline constexpr std::uint32_t max_frame_length = 16 * 1024 * 1024;

enum class ByteOrder { Little, Native };

enum class FrameErrc { bad_frame_length = 1, frame_too_large, end_of_stream, timed_out };
const std::error_category& frame_category();
std::error_code make_error_code(FrameErrc code);

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

struct ReadOptions {
    ByteOrder order = ByteOrder::Little;
    std::uint32_t max_length = max_frame_length;  // a longer announced frame is "bad frame length"
    Deadline deadline;                            // for the whole frame; none: wait without limit
};

struct WriteOptions {
    ByteOrder order = ByteOrder::Little;
    Deadline deadline;   // for the whole frame; none: block
    bool socket = true;  // sockets are written without raising SIGPIPE
};

// The payload of the next frame. A stream that ends before the frame is whole gives end_of_stream.
std::expected<std::string, std::error_code> read_frame(int fd, const ReadOptions& options = {});

// Writes length and payload completely. Nothing is written for a payload above 16 MiB.
std::expected<void, std::error_code> write_frame(int fd, std::string_view payload,
                                                 const WriteOptions& options = {});

// The 4 header bytes for a length.
std::string frame_header(std::uint32_t length, ByteOrder order = ByteOrder::Little);

}  // namespace tavorin::bridge

template <>
struct std::is_error_code_enum<tavorin::bridge::FrameErrc> : std::true_type {};
