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
[[nodiscard]] std::expected<std::string, std::error_code> read_frame(int fd, const ReadOptions& options = {});

// The start of a frame: its length and the payload bytes read so far, valid until the reader's next
// call. The whole payload when it fits the buffer.
struct FrameStart {
    std::uint32_t length = 0;
    std::string_view head;
    [[nodiscard]] bool whole() const { return head.size() == length; }
};

// Reads exactly `size` bytes; a stream that ends first gives end_of_stream.
[[nodiscard]] std::expected<void, std::error_code> read_exact(int fd, char* data, std::size_t size,
                                                              const Deadline& deadline = {});

// Frames from one stream read through a buffer: a small frame costs one read, however its bytes are
// split. Bytes past the frame stay buffered for the next call, so one reader serves the whole stream.
// A read that runs out of time keeps what it has read: the next one goes on with the same frame.
class FrameReader {
  public:
    explicit FrameReader(int fd, std::size_t buffer_size = 64 * 1024);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // The next payload, valid until the next call. Errors as read_frame.
    [[nodiscard]] std::expected<std::string_view, std::error_code> read(const ReadOptions& options = {});

    // Like read, but a payload longer than the buffer is only begun: the rest of it,
    // length - head.size() bytes, is left on the descriptor for the caller to read before anything else.
    [[nodiscard]] std::expected<FrameStart, std::error_code> begin(const ReadOptions& options = {});

  private:
    [[nodiscard]] std::expected<void, std::error_code> fill(std::size_t wanted, const Deadline& deadline);
    void consume(std::size_t count);
    [[nodiscard]] std::expected<std::string_view, std::error_code> read_rest(const FrameStart& start,
                                                                             const Deadline& deadline);
    [[nodiscard]] std::expected<std::string_view, std::error_code> read_large(const Deadline& deadline);

    int fd_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::optional<std::uint32_t> length_;  // the current frame's, once its header is read
    std::string large_;                    // a payload longer than the buffer
    std::size_t large_done_ = 0;           // its bytes read so far, while it is being read
};

// Writes length and payload completely. Nothing is written for a payload above 16 MiB.
[[nodiscard]] std::expected<void, std::error_code> write_frame(int fd, std::string_view payload,
                                                               const WriteOptions& options = {});

// The header for `length` and the payload's first bytes, the rest to follow on the same socket:
// the socket holds back a partial segment for it.
[[nodiscard]] std::expected<void, std::error_code> write_frame_start(int socket, std::uint32_t length,
                                                                     std::string_view head,
                                                                     const WriteOptions& options = {});

// Moves the rest of a frame begun with write_frame_start, `count` bytes held in a pipe, into the
// socket without copying them through this process; options as for write_frame, except that a closed
// peer raises SIGPIPE where it is not ignored.
[[nodiscard]] std::expected<void, std::error_code> splice_frame_rest(int pipe, int socket, std::size_t count,
                                                                     const WriteOptions& options = {});

// The 4 header bytes for a length.
std::string frame_header(std::uint32_t length, ByteOrder order = ByteOrder::Little);

}  // namespace tavorin::bridge

template <>
struct std::is_error_code_enum<tavorin::bridge::FrameErrc> : std::true_type {};
