#pragma once
// The frame of both links: a 32-bit length (1 to 16 MiB) followed by that many bytes of JSON. The
// loopback link is little-endian; the browser's native-messaging channel uses the machine's own order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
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
    int watched = -1;    // with a deadline: a hang-up there while the write waits ends it (end_of_stream)
};

// The payload of the next frame. A stream that ends before the frame is whole gives end_of_stream.
// It reads no byte past the frame.
std::expected<std::string, std::error_code> read_frame(int fd, const ReadOptions& options = {});

// Frames from one stream read through a buffer: a small frame costs one read, however its bytes are
// split. Bytes past the frame stay buffered for the next call, so one reader serves the whole stream.
class FrameReader {
  public:
    explicit FrameReader(int fd, std::size_t buffer_size = 64 * 1024);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next payload, valid until the next call. Errors as read_frame.
    std::expected<std::string_view, std::error_code> read(const ReadOptions& options = {});

  private:
    std::expected<void, std::error_code> fill(std::size_t wanted, const Deadline& deadline);
    void consume(std::size_t count);

    int fd_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::string large_;  // a payload longer than the buffer
};

// Writes length and payload completely. Nothing is written for a payload above 16 MiB.
std::expected<void, std::error_code> write_frame(int fd, std::string_view payload,
                                                 const WriteOptions& options = {});

// The 4 header bytes for a length.
std::string frame_header(std::uint32_t length, ByteOrder order = ByteOrder::Little);

}  // namespace tavorin::bridge

template <>
struct std::is_error_code_enum<tavorin::bridge::FrameErrc> : std::true_type {};
