// The loopback listener's replies byte for byte, and its reading of one request: the blank line, the
// size cap, the peer's end and one deadline however slowly the bytes come.
#include "app/login_update/login.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// Both ends of a connected stream socket, closed with the test.
struct Connection {
    // Holds a descriptor or -1. Only `peer` goes back to -1 early, in hang_up(), so the destructor
    // closes each end once.
    int ours = -1;
    int peer = -1;
    Connection() {
        int ends[2];
        // EXPECT and not ASSERT: the fatal form returns from the function, which a constructor
        // does not allow.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        ours = ends[0];
        peer = ends[1];
    }
    ~Connection() {
        ::close(ours);
        if (peer >= 0) {
            ::close(peer);
        }
    }
    void send(std::string_view bytes) const {
        // One blocking write with nobody reading yet, so the bytes must fit in the socket's
        // buffer. The cases here send well under a hundred bytes.
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void hang_up() {
        ::close(peer);
        peer = -1;
    }
};

}  // namespace

TEST(LoginLoopback, RepliesAreByteExact) {
    const std::string page =
        "<!doctype html><meta charset=utf-8><title>Tavorin Agent</title><body style=\"font:16px "
        "-apple-system,Segoe UI,sans-serif;text-align:center;padding-top:20vh;color:#1a1a29\"><h2 "
        "style=\"color:#705cee\">Tavorin Agent</h2><p>Connexion reçue. Vous pouvez fermer cet onglet.</p>";
    // Bytes, not characters: the "ç" of the page takes two in UTF-8. This size is the
    // Content-Length below, and 99 bytes of head plus 269 make the 368 of the whole reply.
    ASSERT_EQ(page.size(), 269u);
    EXPECT_EQ(login::loopback::success_reply(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 269\r\n"
              "Connection: close\r\n\r\n" +
                  page);
    EXPECT_EQ(login::loopback::success_reply().size(), 368u);
    EXPECT_EQ(login::loopback::not_found_reply(),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(login::loopback::not_found_reply().size(), 64u);

    // The expired-link page is a whole reply of its own, never the success page.
    std::string_view expired = login::loopback::expired_reply();
    EXPECT_TRUE(expired.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    // The body starts after the four bytes of the blank line. The announced length is then
    // compared with what follows, so the page's text can change without a number to update here.
    std::size_t body = expired.find("\r\n\r\n") + 4;
    EXPECT_NE(expired.find("Content-Length: " + std::to_string(expired.size() - body) + "\r\n"),
              std::string_view::npos);
    EXPECT_NE(expired.find("Lien de connexion expiré"), std::string_view::npos);
    EXPECT_EQ(expired.find("Connexion reçue"), std::string_view::npos);
}

TEST(LoginLoopback, ReadsOneRequestUntilItsEnd) {
    struct Case {
        std::string_view name;
        std::string sent;
        bool hang_up;
        std::string read;
    };
    const std::string head = "GET /callback?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The first case shows that bytes which arrive together with the end of the head are returned
    // too, not cut at the blank line. In the third, the lone byte FF becomes the three bytes of
    // U+FFFD.
    const Case cases[] = {
        {"stops at the blank line", head + "GET /second", false, head + "GET /second"},
        {"the peer's end", "GET /callback?code=c", true, "GET /callback?code=c"},
        {"invalid UTF-8 replaced", "GET /callback?code=\xff\r\n\r\n", false,
         "GET /callback?code=\xEF\xBF\xBD\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Connection connection;
        connection.send(c.sent);
        // Bytes already written stay readable after the peer closes; the reader gets them first
        // and the end of the stream after.
        if (c.hang_up) {
            connection.hang_up();
        }
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(login::loopback::read_request(connection.ours, started + 5s), c.read);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "no wait for the deadline";
    }
}

TEST(LoginLoopback, StopsPastTheSizeCapWithoutTheBlankLine) {
    Connection connection;
    // Sent from a thread of its own, because the reader stops before taking all of the 40,000
    // bytes and a blocking send could otherwise hold up the test.
    std::thread writer([&] {
        std::string line = "GET /callback?code=c&state=s HTTP/1.1\r\nX: " + std::string(40000, 'a');
        (void)::send(connection.peer, line.data(), line.size(),
                     MSG_NOSIGNAL);  // the reader's answer is checked
    });
    std::string read = login::loopback::read_request(connection.ours, std::chrono::steady_clock::now() + 5s);
    // The result may exceed the cap because a read is kept whole: the size passes the cap with the
    // last chunk, by at most kChunk bytes.
    EXPECT_GT(read.size(), login::loopback::kMaxRequest);
    EXPECT_LE(read.size(), login::loopback::kMaxRequest + login::loopback::kChunk)
        << "at most one read beyond";
    connection.hang_up();
    writer.join();
}

TEST(LoginLoopback, ATricklingClientIsCutOffAtOneDeadline) {
    Connection connection;
    // Set by the test and read by the trickling thread, hence atomic.
    std::atomic<bool> done{false};
    // The first line at once, then a byte every 20 ms: a per-read time-out of 100 ms would never fire;
    // the request's deadline does.
    connection.send("GET /callback?code=c&state=s HTTP/1.1\r\n");
    std::thread trickle([&] {
        while (!done && ::send(connection.peer, "h", 1, MSG_NOSIGNAL) == 1) {
            std::this_thread::sleep_for(20ms);
        }
    });
    auto started = std::chrono::steady_clock::now();
    std::string read = login::loopback::read_request(connection.ours, started + 300ms);
    auto took = std::chrono::steady_clock::now() - started;
    // Must be set before the join: the socket is still open, so the thread would otherwise go on
    // sending.
    done = true;
    trickle.join();
    // The lower bound shows that no early end was taken for the request's end, with 10 ms of slack
    // below the 300 ms. What had arrived by then is returned, not dropped.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1s);
    EXPECT_TRUE(read.starts_with("GET /callback?code=c")) << read;
}
