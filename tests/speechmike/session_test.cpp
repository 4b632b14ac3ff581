/*
 * Plays one device session at a time from a scripted list of reads and mostly compares the whole
 * journal, so an extra write or callback fails a test as surely as a missing one. The session runs
 * on the test's own thread and returns when a read fails, which the end of the script also causes.
 * No waiting or stopping is therefore needed.
 */
#include "speechmike/session.h"

#include <gtest/gtest.h>

#include "fake_hid.h"

using namespace tavorin::speechmike;
using namespace tavorin::speechmike::test;
using namespace std::chrono_literals;

namespace {

// Built from the reports the session itself uses, so these tests check order and number of writes,
// not the bytes.
const std::string kEventMode = "mic:write " + hex(kEventModeReport);
const std::string kLedOn = "mic:write " + hex(kLedOnReport);
const std::string kLedOff = "mic:write " + hex(kLedOffReport);

// The session of one device, with its journal; the log goes into the journal too.
struct SessionRun {
    // A member, so a test can still count entries after the run; a second run on the same object
    // would append to it.
    Journal journal;
    std::vector<std::string> run(std::vector<Read> reads, std::vector<bool> recording = {false},
                                 std::set<int> failing_writes = {}) {
        JournalLog log(journal);
        FakeDevice device("mic", journal, std::move(reads), std::move(failing_writes));
        JournalEvents events(journal, std::move(recording));
        session::run(device, events, 1ms);
        // The copy is made before the device is destroyed, so the returned list has no
        // "mic:closed" entry.
        return journal.entries();
    }
};

}  // namespace

TEST(Session, EventModeFirstThenLedOffAfterTheFirstRead) {
    SessionRun s;
    auto entries = s.run({Read::timeout()});
    // The LED is written even though recording is off, because the first answer is always sent to
    // the device.
    std::vector<std::string> expected = {kEventMode, kLedOff,
                                         "log:INFO:speechmike: read stopped (device unplugged)"};
    EXPECT_EQ(entries, expected);
}

TEST(Session, ButtonReportedOnlyOnAChange) {
    SessionRun s;
    auto entries = s.run({Read::button(true), Read::button(true), Read::timeout(), Read::button(true),
                          Read::button(false), Read::button(false)});
    // The time-out between the presses does not count as a release, so the third press report is
    // no change.
    std::vector<std::string> expected = {kEventMode, "button:pressed", kLedOff, "button:released",
                                         "log:INFO:speechmike: read stopped (device unplugged)"};
    EXPECT_EQ(entries, expected);
}

TEST(Session, ReportsThatCarryNoButtonState) {
    struct Case {
        std::string_view name;
        std::vector<std::uint8_t> report;
    } cases[] = {
        {"eight bytes", {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"another report number", {0x81, 0, 0, 0, 0, 0, 0, 0, 0x01}},
        {"zero report number", {0x00, 0, 0, 0, 0, 0, 0, 0, 0x01}},
        {"other bits of byte 8", {0x80, 0, 0, 0, 0, 0, 0, 0, 0xFE}},
        {"empty read", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionRun s;
        // The eight-byte report ends just before the button byte, and 0xFE sets every bit but the
        // button's.
        auto entries = s.run({Read::report(c.report)});
        EXPECT_EQ(s.journal.count("button:pressed"), 0u);
    }
    // A longer report still counts: 64 bytes with the button bit.
    SessionRun s;
    std::vector<std::uint8_t> long_report(64, 0);
    long_report[0] = 0x80;
    // The button bit plus another one, so the byte must be tested by its bit and not compared with
    // 1.
    long_report[8] = 0x03;
    s.run({Read::report(long_report)});
    EXPECT_EQ(s.journal.count("button:pressed"), 1u);
}

TEST(Session, LedFollowsRecordingOneWritePerChange) {
    SessionRun s;
    // Recording answers per read: off, on, on, off, off.
    auto entries =
        s.run({Read::timeout(), Read::timeout(), Read::timeout(), Read::timeout(), Read::timeout()},
              {false, true, true, false, false});
    // Five answers give three LED writes: the first off, the change to on and the change back. The
    // repeated answers write nothing.
    std::vector<std::string> expected = {kEventMode, kLedOff, kLedOn, kLedOff,
                                         "log:INFO:speechmike: read stopped (device unplugged)"};
    EXPECT_EQ(entries, expected);
}

TEST(Session, FailedWritesAreLoggedAndNotRetried) {
    SessionRun s;
    // Write 0 is the event mode, write 1 the first LED (off), write 2 the LED on.
    auto entries = s.run({Read::timeout(), Read::timeout(), Read::timeout(), Read::timeout()},
                         {false, false, true, true}, {0, 1});
    // The second read still answers off and writes nothing, although the first LED write failed:
    // the session remembers what it tried to set. Only the change to on leads to write 2, which
    // succeeds, and the failed event mode does not end the session.
    std::vector<std::string> expected = {kEventMode, "log:WARN:speechmike: event mode not set (broken pipe)",
                                         kLedOff,    "log:WARN:speechmike: LED not set (broken pipe)",
                                         kLedOn,     "log:INFO:speechmike: read stopped (device unplugged)"};
    EXPECT_EQ(entries, expected);
}

TEST(Session, ReadFailureWhilePressedReportsTheRelease) {
    SessionRun s;
    auto entries = s.run({Read::button(true), Read::fail()});
    // No report can follow a failed read, so the session supplies the release itself, after
    // logging the end of reading.
    std::vector<std::string> expected = {kEventMode, "button:pressed", kLedOff,
                                         "log:INFO:speechmike: read stopped (device unplugged)",
                                         "button:released"};
    EXPECT_EQ(entries, expected);
}
