#include "web-bridge/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace tavorin::bridge {
namespace {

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
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until the descriptor is ready or the deadline passes.
std::expected<void, std::error_code> wait_ready(int fd, short events, const Deadline& deadline) {
    while (true) {
        int timeout = remaining_ms(deadline);
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, timeout);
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

std::expected<void, std::error_code> read_exact(int fd, char* data, std::size_t size,
                                                const Deadline& deadline) {
    std::size_t done = 0;
    while (done < size) {
        if (deadline) {
            if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) {
                return ready;
            }
        }
        ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (got == 0) {
            return std::unexpected(make_error_code(FrameErrc::end_of_stream));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

std::uint32_t decode_length(const char* bytes, ByteOrder order) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, 4);
    if (order == ByteOrder::Little && std::endian::native == std::endian::big) {
        value = __builtin_bswap32(value);
    }
    return value;
}

}  // namespace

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
    std::uint32_t length = decode_length(header, options.order);
    if (length == 0 || length > options.max_length) {
        return std::unexpected(make_error_code(FrameErrc::bad_frame_length));
    }
    std::string payload(length, '\0');
    if (auto got = read_exact(fd, payload.data(), length, options.deadline); !got) {
        return std::unexpected(got.error());
    }
    return payload;
}

std::expected<void, std::error_code> write_frame(int fd, std::string_view payload,
                                                 const WriteOptions& options) {
    if (payload.size() > max_frame_length) {
        return std::unexpected(make_error_code(FrameErrc::frame_too_large));
    }
    std::string header = frame_header(static_cast<std::uint32_t>(payload.size()), options.order);
    iovec parts[2] = {{header.data(), header.size()}, {const_cast<char*>(payload.data()), payload.size()}};
    iovec* next = parts;
    int count = 2;
    int flags = MSG_NOSIGNAL | (options.deadline ? MSG_DONTWAIT : 0);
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
                if (auto ready = wait_ready(fd, POLLOUT, options.deadline); !ready) {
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

}  // namespace tavorin::bridge
