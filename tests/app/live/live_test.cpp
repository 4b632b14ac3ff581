// The live take's pieces that need no running agent: the chunk queue and its limits, what marks a take
// as not wholly heard, the take's text, the caret join, the formatting request, and a recorder whose
// live sink stalls.
#include "app/live/live.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/dictation/recorder.h"
#include "core/base/wav.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// A connection whose outgoing queue the test reads, or closes as a writer that has ended would.
struct Wire {
    // Receiving end of the channel. It stays here when a test moves `connection` into a session,
    // so messages can still be read afterwards, and resetting it makes later sends fail.
    channel::Receiver<std::string> sent;
    live::LiveConnection connection;

    Wire() {
        auto [sender, receiver] = channel::make<std::string>();
        sent = std::move(receiver);
        connection = live::LiveConnection(std::move(sender));
    }
    // Takes without waiting and stops at the first empty read, so it returns just what was already
    // queued, oldest first.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (true) {
            auto next = sent.try_receive();
            if (!next.value) {
                return out;
            }
            out.push_back(std::move(*next.value));
        }
    }
};

// A session in the middle of take 7, with no connection and nothing queued. Tests push with 7 for
// the current take and with another number for a stale one.
std::shared_ptr<live::LiveSession> open_take() {
    auto session = std::make_shared<live::LiveSession>();
    session->take = 7;
    session->take_open = true;
    session->take_active = true;
    return session;
}

// Each chunk is filled with a single byte value, so a test can tell the chunk it pushed, chunk(2),
// from the filler, chunk(1).
std::string chunk(int n) {
    return std::string(8000, static_cast<char>(n));
}

}  // namespace

TEST(LiveChunks, QueueKeepsAtMostTheLimitAndMarksTheTakeWhenAudioIsLost) {
    enum class Link { None, Open, Closed };
    struct Case {
        std::string_view name;
        Link link;
        std::size_t queued_before;
        std::uint64_t take;  // of the chunk
        bool take_open;
        std::size_t queued_after;
        std::size_t messages;  // put on the wire
        bool incomplete;
    };
    // The limit is 240 chunks: with 239 queued the next one fits and makes 240, with 240 queued it
    // is dropped and the count stays. Losing audio marks the take incomplete, and so does a writer
    // that has ended, even when the chunk itself is kept. A chunk that belongs to no open take is
    // ignored without a mark, since the current take loses nothing by it.
    const std::vector<Case> cases = {
        {"no connection: kept", Link::None, 0, 7, true, 1, 0, false},
        {"one below the limit: kept", Link::None, 239, 7, true, 240, 0, false},
        {"at the limit: dropped", Link::None, 240, 7, true, 240, 0, true},
        {"open connection: activity start and audio", Link::Open, 0, 7, true, 0, 2, false},
        {"writer ended: kept for the next connection, take marked", Link::Closed, 0, 7, true, 1, 0, true},
        {"writer ended and at the limit: dropped", Link::Closed, 240, 7, true, 240, 0, true},
        {"chunk of an older take", Link::None, 0, 6, true, 0, 0, false},
        {"chunk after the take was closed", Link::Open, 0, 7, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = open_take();
        session->take_open = c.take_open;
        // Filled directly and not through push_audio, so that the flags checked below come from
        // the one push under test.
        for (std::size_t i = 0; i < c.queued_before; ++i) {
            session->queue.push_back(chunk(1));
        }
        Wire wire;
        if (c.link != Link::None) {
            session->connection = std::move(wire.connection);
            // The connection already sits in the session. Dropping the receiver is what turns it
            // into one whose writer has ended.
            if (c.link == Link::Closed) {
                wire.sent.reset();
            }
        }
        live::push_audio(session, c.take, chunk(2));
        EXPECT_EQ(session->queue.size(), c.queued_after);
        EXPECT_EQ(session->take_incomplete, c.incomplete);
        if (c.link == Link::Open) {
            EXPECT_EQ(wire.drain().size(), c.messages);
            // last_sent is set just when something went on the wire, so a chunk refused for a
            // closed take must leave it empty.
            EXPECT_EQ(session->last_sent.has_value(), c.messages > 0);
        }
        // A kept chunk goes to the back, behind the older audio, so the queue stays in spoken
        // order.
        if (c.queued_after > c.queued_before) {
            EXPECT_EQ(session->queue.back(), chunk(2));
        }
    }
}

// Two chunks give three messages and not four: the start of the activity goes out once, before the
// first audio.
TEST(LiveChunks, ChunksOfOneTakeOpenOneActivity) {
    auto session = open_take();
    Wire wire;
    session->connection = std::move(wire.connection);
    live::push_audio(session, 7, chunk(1));
    live::push_audio(session, 7, chunk(2));
    auto sent = wire.drain();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].find("activityStart"), std::string::npos);
    EXPECT_NE(sent[1].find("\"audio\""), std::string::npos);
    EXPECT_NE(sent[2].find("\"audio\""), std::string::npos);
}

// Finals are joined with single spaces and the partial comes last. An empty partial or an empty
// list adds no stray space, as "Normal." alone shows.
TEST(LiveText, DisplayTextJoinsFinalsAndThePartial) {
    struct Case {
        std::string_view name;
        std::vector<std::string> finals;
        std::string partial;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"two finals and a partial", {"Pas de", "lésion."}, "Conclusion", "Pas de lésion. Conclusion"},
        {"one final", {"Normal."}, "", "Normal."},
        {"a partial alone", {}, "en cours", "en cours"},
        {"nothing", {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        live::LiveSession session;
        session.finals = c.finals;
        session.partial = c.partial;
        EXPECT_EQ(live::display_text(session), c.text);
    }
}

// join_chunk returns the text to insert, with its leading space if one is needed, and not the
// whole paragraph: "Le foie" and "est normal" give " est normal".
TEST(LiveText, JoinChunkPutsASpaceOnlyWhereTheWordsWouldStick) {
    struct Case {
        std::string_view name;
        std::string before, selected, chunk, result;
    };
    // The last three rows hold characters of more than one byte in UTF-8. The no-break space is C2
    // A0 and "é" is C3 A9, so a check of the last byte alone could not tell a space from a letter
    // there.
    const std::vector<Case> cases = {
        {"after a letter", "Le foie", "", "est normal", " est normal"},
        {"after a space", "Le foie ", "", "est normal", "est normal"},
        {"after a line feed", "Le foie\n", "", "est normal", "est normal"},
        {"before a comma", "Le foie", "", ", normal", ", normal"},
        {"before a full stop", "Le foie", "", ".", "."},
        {"chunk starting with a space", "Le foie", "", " normal", " normal"},
        {"over a selection", "Le foie", "x", "normal", "normal"},
        {"nothing before", "", "", "Normal", "Normal"},
        {"empty chunk", "Le foie", "", "", ""},
        {"after a no-break space", "Le foie\u00a0", "", "normal", "normal"},
        {"after an accented letter", "Le foie est écrasé", "", "ici", " ici"},
        {"chunk starting with an accent", "Rien", "", "à signaler", " à signaler"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(live::join_chunk(c.before, c.selected, c.chunk), c.result);
    }
}

// Empty `before` and `after` are still sent as "", whereas `kind` and the template keys appear
// only when they apply. Byte order puts templateExample before templateKey and templatePrompt (E,
// K, P).
TEST(LiveFormat, RequestCarriesOnlyTheKeysItHasInByteOrder) {
    live::FormatRequest cursor{"Le foie.", "avant", "après", true};
    EXPECT_EQ(live::wire_text(live::format_request(cursor)),
              R"({"after":"après","before":"avant","kind":"dictation","take":"Le foie."})");

    live::FormatRequest radiology{"Le foie.", "", "", false, "Rédige", "rad_1", std::nullopt};
    EXPECT_EQ(
        live::wire_text(live::format_request(radiology)),
        R"({"after":"","before":"","take":"Le foie.","templateKey":"rad_1","templatePrompt":"Rédige"})");

    radiology.template_example = "Exemple";
    EXPECT_EQ(
        live::wire_text(live::format_request(radiology)),
        R"({"after":"","before":"","take":"Le foie.","templateExample":"Exemple","templateKey":"rad_1",)"
        R"("templatePrompt":"Rédige"})");
}

// A live sink that never returns must not cost the recording: the WAV comes within the finish wait, and
// says that the sink did not have the whole take.
TEST(LiveRecorder, AStalledSinkNeverCostsTheRecording) {
    test::TempHome home;
    auto dir = home.path() / "audio";
    std::filesystem::create_directories(dir);
    std::vector<float> second(16000, 0.25f);
    {
        // The inner block closes the file, so its data is on disk before the recorder reads it.
        std::ofstream file(dir / "take.wav", std::ios::binary);
        file << wav::encode(second, 16000);
    }
    test::ScopedEnv audio("TAVORIN_AGENT_TEST_AUDIO", (dir / "take.wav").string());

    // Shared with the feeder thread, which goes on with the last chunks after the test let it go.
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool release = false;
    };
    auto gate = std::make_shared<Gate>();
    // The sink holds its own reference to the gate, because the feeder thread may still be in it
    // when this test's locals are gone.
    auto sink = [gate](std::string) {
        std::unique_lock lock(gate->mutex);
        // The predicate covers a release that came before the wait as well as a spurious wakeup.
        gate->released.wait(lock, [&] { return gate->release; });
    };
    recorder::Options options;
    // The finish wait is 300 ms while the check below allows 2 s, which leaves room for a loaded
    // machine yet still catches a finish that waits for the sink.
    options.timing = {.tick = 5ms, .start_wait = 2s, .finish_wait = 300ms, .test_feed = 1ms};
    auto handle = recorder::start(sink, options);
    ASSERT_TRUE(handle) << handle.error();
    std::this_thread::sleep_for(100ms);  // the whole file is fed, the sink holds its first chunk

    auto started = std::chrono::steady_clock::now();
    auto finished = recorder::finish_live(std::move(*handle));
    auto took = std::chrono::steady_clock::now() - started;
    {
        // Released only once the finish has been timed, so the sink was stalled throughout, and
        // before the assertions, so a failing one cannot leave the feeder blocked.
        std::lock_guard lock(gate->mutex);
        gate->release = true;
    }
    gate->released.notify_all();

    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->wav, wav::encode(second, 16000));
    EXPECT_FALSE(finished->live_complete);
    EXPECT_LT(took, 2s);
}

TEST(LiveRecorder, ASinkThatKeepsUpHasEveryChunkBeforeTheRecording) {
    test::TempHome home;
    auto dir = home.path() / "audio";
    std::filesystem::create_directories(dir);
    std::vector<float> half(8000, -0.5f);
    {
        std::ofstream file(dir / "take.wav", std::ios::binary);
        file << wav::encode(half, 16000);
    }
    test::ScopedEnv audio("TAVORIN_AGENT_TEST_AUDIO", (dir / "take.wav").string());
    // Captured by reference, so the feeder must be done with the sink before these go out of
    // scope. The sink here always returns, and the finish wait of 2 s gives it time to take the
    // remaining chunks.
    std::mutex mutex;
    std::string heard;
    recorder::Options options;
    options.timing = {.tick = 5ms, .start_wait = 2s, .finish_wait = 2s, .test_feed = 1ms};
    auto handle = recorder::start(
        [&](std::string chunk) {
            std::this_thread::sleep_for(2ms);
            std::lock_guard lock(mutex);
            heard += chunk;
        },
        options);
    ASSERT_TRUE(handle) << handle.error();
    std::this_thread::sleep_for(50ms);
    auto finished = recorder::finish_live(std::move(*handle));
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_TRUE(finished->live_complete);
    std::lock_guard lock(mutex);
    // Skips the 44-byte WAV header. Comparing the joined chunks with the samples after it catches
    // a lost, repeated or reordered chunk.
    EXPECT_EQ(heard, finished->wav.substr(44));
}
