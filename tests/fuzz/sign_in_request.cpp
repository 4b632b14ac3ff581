// The sign-in loopback listener's reading of one request from its connection: the browser's bytes on a
// connected socket that then ends, read up to the blank line or the size cap, then rewritten as the
// callback address.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/login_update/login.h"
#include "core/base/text.h"
#include "core/service/auth.h"
#include "fuzz/fuzz.h"

using namespace tavorin;

namespace {

// Both ends of a local stream connection, closed when done.
struct Connection {
    int ends[2] = {-1, -1};
    Connection() {
        fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair works");
    }
    ~Connection() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

// The bytes as read_request gives them: invalid sequences replaced.
std::string as_utf8(std::string_view bytes) {
    std::string text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        text::append_utf8(text, text::next_code_point(bytes, at));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view bytes = fuzz::text_of(data, size);
    Connection connection;
    // The fuzzer's longest input fits the socket's buffer: all of it is there before the read.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(connection.ends[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        fuzz::check(n > 0, "the connection takes the input");
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(connection.ends[1], SHUT_WR);

    std::string request = login::loopback::read_request(
        connection.ends[0], std::chrono::steady_clock::now() + std::chrono::seconds(5));
    int left = 0;
    fuzz::check(::ioctl(connection.ends[0], FIONREAD, &left) == 0, "FIONREAD works");
    std::size_t read = bytes.size() - static_cast<std::size_t>(left);
    std::string_view taken = bytes.substr(0, read);

    fuzz::check(read <= login::loopback::kMaxRequest + login::loopback::kChunk,
                "at most one read past the cap");
    fuzz::check(read == bytes.size() || taken.find("\r\n\r\n") != std::string_view::npos ||
                    read > login::loopback::kMaxRequest,
                "reading stops only at the end, the blank line or the cap");
    fuzz::check(text::is_valid_utf8(request), "the request is UTF-8");
    fuzz::check(request == as_utf8(taken), "the request is every byte read, invalid sequences replaced");

    if (auto url = auth::callback_url_from_request(request)) {
        fuzz::check(url->starts_with(auth::callback_prefix), "a rewritten request is a callback address");
    }
    return 0;
}
