/*
 * Moves length-prefixed frames over descriptors, with an optional deadline for the whole frame.
 * read_some and write_parts retry interrupted calls and wait through poll; read_frame and
 * FrameReader stand on the first, write_frame and write_frame_start on the second. FrameReader
 * keeps its place between calls, so a timed-out read can go on, whereas a failed read_frame or
 * write may leave the stream in the middle of a frame. A large frame can go out in two steps,
 * write_frame_start and then splice_frame_rest on the same socket.
 */
#include "web-bridge/frame.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace tavorin::bridge {
namespace {

constexpr std::size_t max_kept_payload = 1024 * 1024;

class FrameCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "bridge-frame"; }
    std::string message(int code) const override {
        switch (static_cast<FrameErrc>(code)) {
            case FrameErrc::bad_frame_length:
                return "bad frame length";
            case FrameErrc::frame_too_large:
                return "frame too large";
            case FrameErrc::end_of_stream:
                return "unexpected end of stream";
            case FrameErrc::timed_out:
                return "timed out";
        }
        return "frame error";
    }
};

std::error_code last_error() {
    return {errno, std::system_category()};
}

int remaining_ms(const Deadline& deadline) {
    if (!deadline) {
        return -1;
    }
    // Rounded up: with 0.3 ms left, rounding down would give 0 and time out early, where this
    // waits 1 ms. A deadline already past gives 0, so poll looks once without waiting.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until the descriptor is ready or the deadline passes, or the watched one (if any) hangs up.
std::expected<void, std::error_code> wait_ready(int fd, short events, const Deadline& deadline,
                                                int watched = -1) {
    while (true) {
        // Worked out anew on each turn, so that signals interrupting poll do not lengthen the
        // wait.
        int timeout = remaining_ms(deadline);
        pollfd entries[2] = {{fd, events, 0}, {watched, POLLRDHUP, 0}};
        int ready = ::poll(entries, watched >= 0 ? 2 : 1, timeout);
        // The watched descriptor is checked first: its hang-up wins even when fd is ready too.
        // With none watched, poll gets one entry and this revents keeps its initial 0.
        if (ready > 0 && (entries[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
            return std::unexpected(make_error_code(FrameErrc::end_of_stream));
        }
        if (ready > 0) {
            return {};
        }
        if (ready == 0) {
            return std::unexpected(make_error_code(FrameErrc::timed_out));
        }
        if (errno != EINTR) {
            return std::unexpected(last_error());
        }
    }
}

// Waits for input on EAGAIN too, so a descriptor left non-blocking cannot spin.
std::expected<void, std::error_code> read_some(int fd, char* data, std::size_t size, const Deadline& deadline,
                                               std::size_t& done) {
    while (true) {
        // A blocking read would pay no heed to the deadline, so poll comes first; without a
        // deadline that extra call is spared. Bytes already there are still read after the
        // deadline has passed.
        if (deadline) {
            if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) {
                return ready;
            }
        }
        ssize_t got = ::read(fd, data, size);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
            return {};
        }
        if (got == 0) {
            return std::unexpected(make_error_code(FrameErrc::end_of_stream));
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(last_error());
        }
        if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) {
            return ready;
        }
    }
}

std::uint32_t decode_length(const char* bytes, ByteOrder order) {
    std::uint32_t value = 0;
    // Copied, not cast: the header may lie at an unaligned place in the reader's buffer. The
    // little-endian bytes 05 01 00 00 give 261.
    std::memcpy(&value, bytes, 4);
    if (order == ByteOrder::Little && std::endian::native == std::endian::big) {
        value = __builtin_bswap32(value);
    }
    return value;
}

std::expected<std::uint32_t, std::error_code> checked_length(const char* header, const ReadOptions& options) {
    std::uint32_t length = decode_length(header, options.order);
    // Checked before memory is set aside for the payload. A length equal to max_length still
    // passes.
    if (length == 0 || length > options.max_length) {
        return std::unexpected(make_error_code(FrameErrc::bad_frame_length));
    }
    return length;
}

// Fills a string of `length` bytes from the stream without clearing it first.
std::expected<void, std::error_code> read_into(std::string& out, std::uint32_t length, std::string_view head,
                                               int fd, const Deadline& deadline) {
    std::expected<void, std::error_code> got;
    // GCC 12 may hand the operation the capacity instead of the length asked for: only `length` counts.
    out.resize_and_overwrite(length, [&](char* data, std::size_t) {
        if (!head.empty()) {
            std::memcpy(data, head.data(), head.size());
        }
        got = read_exact(fd, data + head.size(), length - head.size(), deadline);
        return got ? std::size_t{length} : std::size_t{0};
    });
    return got;
}

// Header and payload go out in one call where the descriptor takes them. After an error part of
// the frame may already be written, so the stream cannot carry another one.
std::expected<void, std::error_code> write_parts(int fd, std::string_view header, std::string_view payload,
                                                 const WriteOptions& options, int more = 0) {
    iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                      {const_cast<char*>(payload.data()), payload.size()}};
    iovec* next = parts;
    int count = 2;
    // With a deadline sendmsg must return EAGAIN instead of blocking, so that wait_ready can keep
    // the time.
    int flags = MSG_NOSIGNAL | more | (options.deadline ? MSG_DONTWAIT : 0);
    while (count > 0) {
        ssize_t sent;
        if (options.socket) {
            msghdr message{};
            message.msg_iov = next;
            message.msg_iovlen = static_cast<std::size_t>(count);
            sent = ::sendmsg(fd, &message, flags);
        } else {
            sent = ::writev(fd, next, count);
        }
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto ready = wait_ready(fd, POLLOUT, options.deadline, options.watched); !ready) {
                    return ready;
                }
                continue;
            }
            return std::unexpected(last_error());
        }
        if (sent == 0) {
            return std::unexpected(std::make_error_code(std::errc::io_error));
        }
        auto left = static_cast<std::size_t>(sent);
        // Skips the parts sent whole and shortens the one cut short: of 4 header and 10 payload
        // bytes with 6 sent, the payload goes on at offset 2 with 8 bytes. The >= also skips an
        // empty part, which would otherwise lead to a zero-length write.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return {};
}

}  // namespace

std::expected<void, std::error_code> read_exact(int fd, char* data, std::size_t size,
                                                const Deadline& deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (auto got = read_some(fd, data + done, size - done, deadline, done); !got) {
            return got;
        }
    }
    return {};
}

// Error codes compare their categories by address, so all of these must share this one object.
const std::error_category& frame_category() {
    static const FrameCategory category;
    return category;
}

std::error_code make_error_code(FrameErrc code) {
    return {static_cast<int>(code), frame_category()};
}

std::string frame_header(std::uint32_t length, ByteOrder order) {
    if (order == ByteOrder::Little && std::endian::native == std::endian::big) {
        length = __builtin_bswap32(length);
    }
    std::string header(4, '\0');
    std::memcpy(header.data(), &length, 4);
    return header;
}

std::expected<std::string, std::error_code> read_frame(int fd, const ReadOptions& options) {
    char header[4];
    if (auto got = read_exact(fd, header, 4, options.deadline); !got) {
        return std::unexpected(got.error());
    }
    auto length = checked_length(header, options);
    if (!length) {
        return std::unexpected(length.error());
    }
    std::string payload;
    if (auto got = read_into(payload, *length, {}, fd, options.deadline); !got) {
        return std::unexpected(got.error());
    }
    return payload;
}

// Room for at least 4 bytes, since fill must be able to hold a header. The descriptor is not
// owned: the destructor leaves it open.
FrameReader::FrameReader(int fd, std::size_t buffer_size)
    : fd_(fd),
      capacity_(std::max<std::size_t>(buffer_size, 4)),
      buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

FrameReader::~FrameReader() = default;

// Only moves the indices, so views of the consumed bytes stay good. Going back to 0 when empty
// gives the next fill the whole buffer without a memmove.
void FrameReader::consume(std::size_t count) {
    start_ += std::min(count, end_ - start_);
    if (start_ == end_) {
        start_ = end_ = 0;
    }
}

// wanted must not exceed capacity_, which begin sees to. Bytes read before a failure are counted
// in end_, and the next call goes on from there.
std::expected<void, std::error_code> FrameReader::fill(std::size_t wanted, const Deadline& deadline) {
    if (end_ - start_ >= wanted) {
        return {};
    }
    // Moves the held bytes to the front when the tail is too short: with capacity_ 65536, start_
    // 65500 and wanted 100, only 36 bytes remain. This overwrites what earlier views point at.
    if (capacity_ - start_ < wanted) {
        std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (end_ - start_ < wanted) {
        if (auto got = read_some(fd_, buffer_.get() + end_, capacity_ - end_, deadline, end_); !got) {
            return got;
        }
    }
    return {};
}

std::expected<FrameStart, std::error_code> FrameReader::begin(const ReadOptions& options) {
    // A read_rest cut off by its deadline left part of the payload in large_: finish that frame
    // and return it whole. If no payload byte had come, large_done_ is 0 and the code below begins
    // the frame again from length_.
    if (length_ && large_done_ > 0) {
        auto payload = read_large(options.deadline);
        if (!payload) {
            return std::unexpected(payload.error());
        }
        return FrameStart{static_cast<std::uint32_t>(payload->size()), *payload};
    }
    if (!length_) {
        // A rare giant frame's memory is not kept for the life of the stream.
        if (large_.capacity() > max_kept_payload) {
            large_ = std::string();
        }
        if (auto got = fill(4, options.deadline); !got) {
            return std::unexpected(got.error());
        }
        auto length = checked_length(buffer_.get() + start_, options);
        consume(4);
        if (!length) {
            return std::unexpected(length.error());
        }
        // From here a timeout keeps the length, and the next call skips the header.
        length_ = *length;
    }
    std::uint32_t length = *length_;
    if (length <= capacity_) {
        if (auto got = fill(length, options.deadline); !got) {
            return std::unexpected(got.error());
        }
        FrameStart start{length, std::string_view(buffer_.get() + start_, length)};
        consume(length);  // the bytes stay in place until the next fill
        length_.reset();
        return start;
    }
    // The frame exceeds the buffer, so head is only a part: with a buffer of 65536 and a frame of
    // 100000, a full first read gives 65532 payload bytes and leaves 34468 on the descriptor. The
    // buffer is then empty, which lets the caller read the descriptor directly.
    FrameStart start{length,
                     std::string_view(buffer_.get() + start_, std::min<std::size_t>(length, end_ - start_))};
    consume(start.head.size());
    length_.reset();
    return start;
}

std::expected<std::string_view, std::error_code> FrameReader::read_rest(const FrameStart& start,
                                                                        const Deadline& deadline) {
    // GCC 12 may hand the operation the capacity instead of the length asked for: only the length counts.
    large_.resize_and_overwrite(start.length, [&start](char* data, std::size_t) {
        std::memcpy(data, start.head.data(), start.head.size());
        return std::size_t{start.length};
    });
    length_ = start.length;
    large_done_ = start.head.size();
    return read_large(deadline);
}

// The rest of a payload longer than the buffer, read straight into place.
std::expected<std::string_view, std::error_code> FrameReader::read_large(const Deadline& deadline) {
    // Asks for no byte past the payload: the buffer is bypassed, so bytes of the next frame would
    // have no place to wait.
    while (large_done_ < *length_) {
        if (auto got =
                read_some(fd_, large_.data() + large_done_, *length_ - large_done_, deadline, large_done_);
            !got) {
            return std::unexpected(got.error());
        }
    }
    length_.reset();
    large_done_ = 0;
    return std::string_view(large_);
}

std::expected<std::string_view, std::error_code> FrameReader::read(const ReadOptions& options) {
    auto start = begin(options);
    if (!start) {
        return std::unexpected(start.error());
    }
    if (start->whole()) {
        return start->head;
    }
    return read_rest(*start, options.deadline);
}

std::expected<void, std::error_code> write_frame(int fd, std::string_view payload,
                                                 const WriteOptions& options) {
    if (payload.size() > max_frame_length) {
        return std::unexpected(make_error_code(FrameErrc::frame_too_large));
    }
    std::string header = frame_header(static_cast<std::uint32_t>(payload.size()), options.order);
    return write_parts(fd, header, payload, options);
}

std::expected<void, std::error_code> write_frame_start(int socket, std::uint32_t length,
                                                       std::string_view head, const WriteOptions& options) {
    std::string header = frame_header(length, options.order);
    // The flag takes effect only through sendmsg, so options.socket must stay true here.
    return write_parts(socket, header, head, options, MSG_MORE);
}

std::expected<void, std::error_code> splice_frame_rest(int pipe, int socket, std::size_t count,
                                                       const WriteOptions& options) {
    // A splice waits on a socket unless the socket itself is non-blocking: so it is, meanwhile.
    int mode = ::fcntl(socket, F_GETFL);
    // The flag belongs to the open socket, not to this call: a thread reading it meanwhile may get
    // EAGAIN, which read_some waits out.
    if (mode < 0 || ::fcntl(socket, F_SETFL, mode | O_NONBLOCK) != 0) {
        return std::unexpected(last_error());
    }
    std::expected<void, std::error_code> result;
    // The pipe must already hold count bytes: EAGAIN is taken to mean a full socket, and only the
    // socket is waited for. Errors break out instead of returning, so that the socket's mode is
    // put back below.
    while (count > 0) {
        ssize_t moved = ::splice(pipe, nullptr, socket, nullptr, count, SPLICE_F_MOVE);
        if (moved > 0) {
            count -= static_cast<std::size_t>(moved);
            continue;
        }
        if (moved == 0) {
            result = std::unexpected(std::make_error_code(std::errc::io_error));
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            result = std::unexpected(last_error());
            break;
        }
        if (auto ready = wait_ready(socket, POLLOUT, options.deadline, options.watched); !ready) {
            result = ready;
            break;
        }
    }
    ::fcntl(socket, F_SETFL, mode);
    return result;
}

}  // namespace tavorin::bridge
