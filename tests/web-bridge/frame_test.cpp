/*
 * Exercises the framing of messages on a stream: a four-byte length, then that many bytes. Each
 * test plays the peer on one end of a socket pair and calls the code under test on the other.
 * read_frame is tested first, then FrameReader, which keeps a buffer between calls, then
 * write_frame. Helper threads send or receive wherever a payload may exceed the socket's buffer,
 * and they are joined before the descriptors they use are closed.
 */
#include "web-bridge/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <string>
#include <thread>
#include <vector>

namespace tavorin::bridge {
namespace {

using namespace std::chrono_literals;

// Both ends of a local stream socket; closed on destruction.
struct StreamPair {
    // -1 stands for closed, which lets a test close an end early and the destructor run over it
    // again without harm.
    int ours = -1;
    int theirs = -1;
    StreamPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
    }
    ~StreamPair() {
        close_ours();
        close_theirs();
    }
    void close_ours() {
        if (ours >= 0) {
            ::close(ours);
        }
        ours = -1;
    }
    void close_theirs() {
        if (theirs >= 0) {
            ::close(theirs);
        }
        theirs = -1;
    }
    // Writes raw bytes from a thread so a large payload does not block on a full buffer.
    std::jthread send(std::string bytes) {
        // The thread has its own copy of the descriptor number and the bytes. The returned jthread
        // joins when destroyed, so it must be declared after the pair to finish before the pair
        // closes.
        return std::jthread([fd = theirs, bytes = std::move(bytes)] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                // A stream may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
                // closed peer into an error, where SIGPIPE would end the whole test program.
                ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) {
                    return;
                }
                done += static_cast<std::size_t>(n);
            }
        });
    }
    std::string receive_all() {
        std::string bytes;
        char buffer[65536];
        ssize_t n;
        // Goes on until end of file, so it returns only after our end has been closed.
        while ((n = ::read(theirs, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }
};

// The length header as sent on the wire, lowest byte first whatever the machine's order: 258 gives
// 02 01 00 00.
std::string le(std::uint32_t length) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(length >> (8 * i));
    }
    return bytes;
}

// A peer that sends a 100-byte frame one byte every 5 ms, until stopped.
// A whole frame takes 4 s this way, far beyond the reads' 100 ms deadline and the 2 s they are allowed
// on a loaded machine.
std::jthread trickle_frame(int fd) {
    return std::jthread([fd](std::stop_token stop) {
        std::string bytes = le(100) + std::string(100, 'x');
        for (char byte : bytes) {
            if (stop.stop_requested() || ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            // The header and payload make 104 bytes, so these pauses spread the frame over about
            // 2.08 s and a 100 ms deadline passes after the first few bytes.
            std::this_thread::sleep_for(20ms);
        }
    });
}

TEST(ReadFrame, AcceptsLengthsFromOneToSixteenMebibytes) {
    struct Case {
        std::string_view name;
        std::uint32_t length;
        bool accepted;
    };
    const Case cases[] = {
        {"zero", 0, false},
        {"one", 1, true},
        {"exactly 16 MiB", 16777216, true},
        {"one byte more", 16777217, false},
        {"largest u32", 0xffffffff, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair pair;
        // Refused lengths go out as a bare header. The refusal has to come from the length alone,
        // and nobody would read a payload that the sender is still trying to deliver.
        std::string payload(c.accepted ? c.length : 0, 'x');
        auto writer = pair.send(le(c.length) + payload);
        auto frame = read_frame(pair.ours);
        if (c.accepted) {
            ASSERT_TRUE(frame.has_value()) << frame.error().message();
            EXPECT_EQ(frame->size(), c.length);
        } else {
            ASSERT_FALSE(frame.has_value());
            EXPECT_EQ(frame.error(), FrameErrc::bad_frame_length);
            EXPECT_EQ(frame.error().message(), "bad frame length");
        }
    }
}

TEST(ReadFrame, StreamEndingInsideAFrameIsEndOfStreamNotBadLength) {
    struct Case {
        std::string_view name;
        std::string bytes;
    };
    // The explicit count of 2 is needed because the string holds a zero byte, at which a plain
    // literal would end.
    const Case cases[] = {
        {"nothing", ""},
        {"two header bytes", std::string("\x05\x00", 2)},
        {"inside the payload", le(5) + "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair pair;
        { auto writer = pair.send(c.bytes); }
        // The sender has been joined by now, so its bytes are all in the socket and the reader
        // meets end of file right after them.
        pair.close_theirs();
        auto frame = read_frame(pair.ours);
        ASSERT_FALSE(frame.has_value());
        EXPECT_EQ(frame.error(), FrameErrc::end_of_stream);
    }
}

TEST(ReadFrame, FramesFollowEachOtherWithNothingBetween) {
    StreamPair pair;
    // Both frames may already be waiting at the first call. read_frame has nowhere to keep surplus
    // bytes, so taking one byte too many would spoil the second frame.
    auto writer = pair.send(le(5) + "hello" + le(2) + "{}");
    EXPECT_EQ(read_frame(pair.ours).value(), "hello");
    EXPECT_EQ(read_frame(pair.ours).value(), "{}");
}

TEST(ReadFrame, NativeOrderIsTheMachinesOwn) {
    StreamPair pair;
    std::uint32_t length = 3;
    // Copies the integer as it lies in memory, which is what Native has to read back on a machine
    // of either byte order.
    std::string header(reinterpret_cast<const char*>(&length), 4);
    auto writer = pair.send(header + "abc");
    EXPECT_EQ(read_frame(pair.ours, {.order = ByteOrder::Native}).value(), "abc");
}

TEST(ReadFrame, LimitRefusesALargerAnnouncementBeforeReadingIt) {
    StreamPair pair;
    // 16 MiB is within the general bound, so only max_length can refuse it. No payload follows, so
    // the answer must rest on the header.
    auto writer = pair.send(le(16777216));
    auto frame = read_frame(pair.ours, {.max_length = 4096});
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), FrameErrc::bad_frame_length);
}

TEST(ReadFrame, DeadlineCoversTheWholeFrameOfATricklingPeer) {
    StreamPair pair;
    auto trickle = trickle_frame(pair.theirs);
    auto start = std::chrono::steady_clock::now();
    // The deadline is one point in time for the whole frame. A timeout renewed with each byte
    // would never run out here, as a byte comes about every 20 ms.
    auto frame = read_frame(pair.ours, {.deadline = start + 100ms});
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), FrameErrc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    trickle.request_stop();
}

// The buffered reader against the same rules, its buffer small enough that payloads cross it.
TEST(FrameReader, FramesComeOutWholeAndInOrderHoweverTheBytesArrive) {
    // The sizes sit around the reader's 16-byte buffer: well below, exactly full, one over, and
    // far beyond it. The short frame at the end shows that the long one left the stream in step.
    const std::vector<std::string> payloads = {
        "a", "{}", std::string(16, 'b'), std::string(17, 'c'), std::string(100000, 'd'), "e"};
    std::string stream;
    for (const auto& payload : payloads) {
        stream += le(static_cast<std::uint32_t>(payload.size())) + payload;
    }
    struct Case {
        std::string_view name;
        std::size_t chunk;  // bytes per send
    };
    const Case cases[] = {{"all at once", stream.size()}, {"byte by byte", 1}, {"three at a time", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair pair;
        std::jthread writer([fd = pair.theirs, &stream, chunk = c.chunk] {
            // The stream is 100061 bytes, so sending three at a time ends with a piece of two, to
            // which substr cuts the last step.
            for (std::size_t at = 0; at < stream.size(); at += chunk) {
                std::string_view part = std::string_view(stream).substr(at, chunk);
                if (::send(fd, part.data(), part.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(part.size())) {
                    return;
                }
            }
        });
        FrameReader reader(pair.ours, 16);
        for (const auto& payload : payloads) {
            auto frame = reader.read();
            ASSERT_TRUE(frame.has_value()) << frame.error().message();
            EXPECT_EQ(*frame, payload);
        }
        // Joined before the close, so that the descriptor is not taken away under the sender and
        // end of file comes only after the last frame.
        writer.join();
        pair.close_theirs();
        auto end = reader.read();
        ASSERT_FALSE(end.has_value());
        EXPECT_EQ(end.error(), FrameErrc::end_of_stream);
    }
}

TEST(FrameReader, RefusesWhatReadFrameRefuses) {
    struct Case {
        std::string_view name;
        std::string bytes;
        ReadOptions options;
        FrameErrc error;
    };
    // The same refusals as for read_frame, plus one that only a buffer brings: 50 of 100 bytes
    // overrun the 16-byte buffer, so the stream ends while the payload is past it. The length 4097
    // is refused only because of its own limit of 4096.
    const Case cases[] = {
        {"length zero", le(0) + "x", {}, FrameErrc::bad_frame_length},
        {"above 16 MiB", le(16777217), {}, FrameErrc::bad_frame_length},
        {"above the limit", le(4097), {.max_length = 4096}, FrameErrc::bad_frame_length},
        {"ends inside the header", std::string("\x05\x00", 2), {}, FrameErrc::end_of_stream},
        {"ends inside the payload", le(5) + "abc", {}, FrameErrc::end_of_stream},
        {"ends inside a payload longer than the buffer",
         le(100) + std::string(50, 'x'),
         {},
         FrameErrc::end_of_stream},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair pair;
        { auto writer = pair.send(c.bytes); }
        pair.close_theirs();
        FrameReader reader(pair.ours, 16);
        auto frame = reader.read(c.options);
        ASSERT_FALSE(frame.has_value());
        EXPECT_EQ(frame.error(), c.error);
    }
}

TEST(FrameReader, DeadlineCoversTheWholeFrameOfATricklingPeer) {
    StreamPair pair;
    auto trickle = trickle_frame(pair.theirs);
    FrameReader reader(pair.ours);
    auto start = std::chrono::steady_clock::now();
    auto frame = reader.read({.deadline = start + 100ms});
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error(), FrameErrc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    trickle.request_stop();
}

// A read that runs out of time keeps its place: once the rest comes, the same frame comes out whole
// and the stream stays in step, wherever the cut fell.
TEST(FrameReader, ReadThatTimesOutGoesOnWithTheSameFrame) {
    struct Case {
        std::string_view name;
        std::size_t size;  // the payload's; the reader's buffer holds 16 bytes
        std::size_t cut;   // bytes of the frame sent before the first read
    };
    // The cut counts the four header bytes. A cut of 9 leaves 5 of 10 payload bytes, 10 leaves 6
    // of 100, still within the buffer, and 60 leaves 56, well past it.
    const Case cases[] = {
        {"inside the header", 10, 2},
        {"inside a payload that fits the buffer", 10, 9},
        {"inside a payload longer than the buffer, in its buffered head", 100, 10},
        {"inside a payload longer than the buffer, past its head", 100, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload(c.size, '\0');
        // Running letters make a lost, repeated or shifted byte visible, which a payload of one
        // repeated letter would hide.
        for (std::size_t i = 0; i < c.size; ++i) {
            payload[i] = static_cast<char>('a' + i % 26);
        }
        std::string stream = le(static_cast<std::uint32_t>(c.size)) + payload + le(1) + "z";
        StreamPair pair;
        { auto first = pair.send(stream.substr(0, c.cut)); }
        FrameReader reader(pair.ours, 16);
        // The second attempt finds nothing new on the socket, so it shows that timing out again
        // does not lose the place either.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto early = reader.read({.deadline = std::chrono::steady_clock::now() + 20ms});
            ASSERT_FALSE(early.has_value());
            EXPECT_EQ(early.error(), FrameErrc::timed_out);
        }
        { auto rest = pair.send(stream.substr(c.cut)); }
        auto frame = reader.read({.deadline = std::chrono::steady_clock::now() + 5s});
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        EXPECT_EQ(*frame, payload);
        // The small frame sent behind the first comes out right only if the resumed read took
        // exactly its own bytes.
        EXPECT_EQ(reader.read(), "z");
    }
}

// Begun only, a payload longer than the buffer leaves its rest on the stream for the caller.
TEST(FrameReader, BeginLeavesTheRestOfALongPayload) {
    StreamPair pair;
    std::string payload(100, 'p');
    // A different last byte shows that the rest was read to its very end and in order.
    payload.back() = 'q';
    { auto writer = pair.send(le(100) + payload + le(2) + "ok"); }
    FrameReader reader(pair.ours, 16);
    auto start = reader.begin();
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->length, 100u);
    EXPECT_FALSE(start->whole());
    // Checked first because the subtraction below is unsigned and would wrap to a huge size if the
    // head were longer than the payload.
    ASSERT_LE(start->head.size(), 100u);
    std::string rest(100 - start->head.size(), '\0');
    // Reads the socket directly, past the reader. This works only if the reader holds nothing
    // beyond the head, and the caller must take exactly the rest before the next begin().
    ASSERT_TRUE(read_exact(pair.ours, rest.data(), rest.size()).has_value());
    EXPECT_EQ(std::string(start->head) + rest, payload);
    auto next = reader.begin();
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->whole());
    EXPECT_EQ(next->head, "ok");
}

TEST(WriteFrame, WritesUpToSixteenMebibytesAndRefusesMoreUntouched) {
    struct Case {
        std::string_view name;
        std::size_t size;
        bool written;
    };
    const Case cases[] = {
        {"one byte", 1, true},
        {"exactly 16 MiB", 16777216, true},
        {"one byte more", 16777217, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair pair;
        std::string received;
        // 16 MiB does not fit in the socket's buffer, so without someone reading at the same time
        // write_frame would wait.
        std::jthread reader([&] { received = pair.receive_all(); });
        std::string payload(c.size, 'y');
        auto written = write_frame(pair.ours, payload);
        // Closing gives the receiving thread its end of file. Only after the join may received be
        // read here, as the thread writes to it until then.
        pair.close_ours();
        reader.join();
        if (c.written) {
            ASSERT_TRUE(written.has_value()) << written.error().message();
            EXPECT_EQ(received.size(), c.size + 4);
            EXPECT_EQ(received.substr(0, 4), le(static_cast<std::uint32_t>(c.size)));
        } else {
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().message(), "frame too large");
            // Not even the header may go out: a peer that had read a length would wait for a
            // payload that never comes.
            EXPECT_EQ(received, "");
        }
    }
}

TEST(WriteFrame, HeaderBytesInEachOrder) {
    EXPECT_EQ(frame_header(5), std::string("\x05\x00\x00\x00", 4));
    // Four different bytes show the order plainly, and the explicit count keeps the zero bytes of
    // the other header in the string.
    EXPECT_EQ(frame_header(0x01020304), std::string("\x04\x03\x02\x01", 4));
    std::uint32_t length = 0x01020304;
    EXPECT_EQ(frame_header(length, ByteOrder::Native),
              std::string(reinterpret_cast<const char*>(&length), 4));
}

TEST(WriteFrame, PeerThatStopsReadingTimesOutInsteadOfBlocking) {
    StreamPair pair;
    // Far more than a socket normally buffers, so the write must stall on a peer that is open but
    // reads nothing.
    std::string big(8 * 1024 * 1024, 'z');
    auto start = std::chrono::steady_clock::now();
    auto written = write_frame(pair.ours, big, {.deadline = start + 100ms});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), FrameErrc::timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A write that waits on a peer taking nothing ends as soon as the watched end hangs up, long before
// its deadline.
TEST(WriteFrame, WatchedHangUpEndsTheWaitBeforeTheDeadline) {
    StreamPair pair;
    StreamPair browser;
    // With its other end closed, browser.ours reports a hang-up from the start, while pair itself
    // stays open and merely takes nothing.
    browser.close_theirs();
    std::string big(8 * 1024 * 1024, 'z');
    auto start = std::chrono::steady_clock::now();
    auto written = write_frame(pair.ours, big, {.deadline = start + 60s, .watched = browser.ours});
    ASSERT_FALSE(written.has_value());
    // end_of_stream, not timed_out, tells that the hang-up ended the wait. The 30 s bound lies
    // well under the 60 s deadline, yet leaves room for a slow machine.
    EXPECT_EQ(written.error(), FrameErrc::end_of_stream);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(WriteFrame, ClosedPeerIsAnErrorNotASignal) {
    StreamPair pair;
    pair.close_theirs();
    auto written = write_frame(pair.ours, "{}");
    ASSERT_FALSE(written.has_value());
    // Reaching this line is half the test, since an unhandled SIGPIPE from the write would have
    // ended the program.
    EXPECT_EQ(written.error(), std::errc::broken_pipe);
}

}  // namespace
}  // namespace tavorin::bridge
