/*
 * Runs the device watcher on its own thread against a scripted HID context and judges it by the
 * order of entries in a shared journal. A typical test scripts the scans, registers a factory for
 * each path that may be opened, waits until a telling entry appears, then stops the watcher and
 * inspects the journal. Only the model table works without a thread, calling model_of directly.
 */
#include "speechmike/device.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_hid.h"

using namespace tavorin::speechmike;
using namespace tavorin::speechmike::test;
using namespace std::chrono_literals;

namespace {

HidInterface premium(std::string path) {
    return {std::move(path), 0x0911, 0x0C1C, kUsagePage, kUsage};
}
HidInterface powermic(std::string path) {
    return {std::move(path), 0x0554, 0x0064, kUsagePage, kUsage};
}

// Short waits keep the tests quick; the fake device answers at once whatever read timeout it is
// given.
constexpr WatchTiming kFast{.scan_interval = 2ms, .read_timeout = 1ms};

using Scan = std::expected<std::vector<HidInterface>, std::string>;

// With no argument this is a successful scan that found nothing, which differs from a scan that
// failed.
Scan listing(std::vector<HidInterface> interfaces = {}) {
    return Scan(std::move(interfaces));
}

// The watcher on its own thread until the journal satisfies `done`, then stopped.
std::vector<std::string> watch_until(Journal& journal, FakeHid& hid,
                                     const std::function<bool(const std::vector<std::string>&)>& done,
                                     std::vector<bool> recording = {false}) {
    JournalLog log(journal);
    // Declared before the thread, like the log sink, so both outlive the watcher that calls them.
    JournalEvents events(journal, std::move(recording));
    {
        // Leaving the block requests the stop and joins, so the watcher adds nothing more once the
        // entries are copied below.
        std::jthread watcher([&](std::stop_token stop) { device::watch_with(events, hid, kFast, stop); });
        // A time-out fails the test but goes on, so the caller's comparison still shows how far
        // the watcher got.
        EXPECT_TRUE(journal.wait_for(done));
    }
    return journal.entries();
}

// The number of scans depends on timing, so tests that compare exact sequences drop them.
std::vector<std::string> without_scans(std::vector<std::string> entries) {
    std::erase(entries, "scan");
    return entries;
}

// Asks for at least `times` entries, not exactly that many, because the watcher keeps running
// while the test waits. It looks only at the list it is handed, since the journal's lock is held
// during the call.
auto has(std::string entry, std::size_t times = 1) {
    return [entry = std::move(entry), times](const std::vector<std::string>& entries) {
        return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry)) >= times;
    };
}

FakeHid::Factory plugged(Journal& journal, std::string name, std::vector<Read> reads) {
    return [&journal, name = std::move(name),
            reads = std::move(reads)]() -> std::expected<std::unique_ptr<HidIo>, std::string> {
        // The reads are copied for each open, so a device opened again plays its script from the
        // start.
        return std::make_unique<FakeDevice>(name, journal, reads);
    };
}

}  // namespace

// The refused rows differ from a listed device in the product, the vendor, the usage, or the usage
// page together with the usage. The numbers are written out here, so a change to the constants in
// the code would show.
TEST(DeviceModels, SupportedInterfaces) {
    struct Case {
        std::string_view name;
        HidInterface interface;
        std::string_view model;  // empty: not supported
    } cases[] = {
        {"premium", {"a", 0x0911, 0x0C1C, 0xFFA0, 1}, "SpeechMike Premium"},
        {"premium touch", {"a", 0x0911, 0x0C1D, 0xFFA0, 1}, "SpeechMike Premium Touch"},
        {"premium air", {"a", 0x0911, 0x0C1E, 0xFFA0, 1}, "SpeechMike Premium Air"},
        {"ambient", {"a", 0x0911, 0x0FA0, 0xFFA0, 1}, "SpeechMike Ambient"},
        {"powermic", {"a", 0x0554, 0x0064, 0xFFA0, 1}, "PowerMic 4"},
        {"unlisted product of a known vendor", {"a", 0x0911, 0x0C1F, 0xFFA0, 1}, ""},
        {"keyboard interface of a listed device", {"a", 0x0911, 0x0C1C, 0x0001, 6}, ""},
        {"other usage on the page", {"a", 0x0911, 0x0C1C, 0xFFA0, 2}, ""},
        {"product id of another vendor", {"a", 0x0554, 0x0C1C, 0xFFA0, 1}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceModel* model = model_of(c.interface);
        // A null model becomes an empty name, so one comparison covers supported and refused
        // interfaces.
        EXPECT_EQ(model == nullptr ? std::string_view() : model->name, c.model);
    }
}

TEST(DeviceWatch, UnplugWhilePressedReportsTheReleaseBeforeTheDisconnection) {
    Journal journal;
    // The second, empty listing repeats from then on, so the device is not opened again after the
    // failure.
    FakeHid hid(journal, {listing({premium("/dev/hidraw3")}), listing()});
    hid.on_open("/dev/hidraw3", plugged(journal, "mic", {Read::button(true), Read::timeout(), Read::fail()}));
    auto entries = without_scans(watch_until(journal, hid, has("connected:none")));
    std::vector<std::string> expected = {
        "open /dev/hidraw3",
        "log:INFO:speechmike: SpeechMike Premium connected",
        "connected:SpeechMike Premium",
        "mic:write 00 0D 00 00 00 00 00 00 00 00",
        "button:pressed",
        "mic:write 00 02 00 00 00 00 00 00 00 00",
        "log:INFO:speechmike: read stopped (device unplugged)",
        "button:released",
        "log:INFO:speechmike: SpeechMike Premium disconnected",
        "connected:none",
    };
    // Guards the iterator arithmetic below. Only the head is compared, because closing the device
    // adds an entry after these.
    ASSERT_GE(entries.size(), expected.size());
    EXPECT_EQ(std::vector(entries.begin(), entries.begin() + expected.size()), expected);
}

TEST(DeviceWatch, OnlyTheFirstSupportedInterfaceIsUsed) {
    Journal journal;
    // The first session ends at once; the next scan lists only the second device.
    FakeHid hid(journal, {listing({HidInterface{"/dev/hidraw0", 0x0911, 0x0C1C, 0x0001, 6},
                                   premium("/dev/hidraw1"), powermic("/dev/hidraw2")}),
                          listing({powermic("/dev/hidraw2")})});
    // One time-out and then the end of the script, which reads as an unplug and ends the session.
    hid.on_open("/dev/hidraw1", plugged(journal, "first", {Read::timeout()}));
    hid.on_open("/dev/hidraw2", plugged(journal, "second", {Read::timeout(), Read::timeout()}));
    auto entries = without_scans(watch_until(journal, hid, has("connected:PowerMic 4")));
    // The fake writes this entry in its destructor, so it marks the moment the first device was
    // let go.
    auto first_closed = std::find(entries.begin(), entries.end(), "first:closed");
    // The last listing repeats and this path may be opened several times; find returns the first.
    auto second_open = std::find(entries.begin(), entries.end(), "open /dev/hidraw2");
    ASSERT_NE(first_closed, entries.end());
    EXPECT_LT(first_closed, second_open) << "the second device waits for the first session to end";
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "open /dev/hidraw0"), 0);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "open /dev/hidraw1"), 1);
}

TEST(DeviceWatch, AnUnopenableDeviceIsWarnedAboutOncePerChange) {
    // Twelve scans in all: five with the device, one empty, one failed, five with the device
    // again.
    Journal journal;
    // Without the access rule the same device fails at every scan; then it goes, and comes back.
    std::vector<Scan> scans(5, listing({premium("/dev/hidraw4")}));
    scans.push_back(listing());
    scans.push_back(std::unexpected(std::string("enumeration failed")));
    scans.insert(scans.end(), 5, listing({premium("/dev/hidraw4")}));
    FakeHid hid(journal, scans);
    // The open itself is journaled before this factory refuses it, so attempts can be counted.
    hid.on_open("/dev/hidraw4", [] { return std::unexpected(std::string("Permission denied")); });
    const std::string warning =
        "log:WARN:speechmike: SpeechMike Premium found but not opened (Permission denied)";
    // Ten opens are the five of each run, and by then the second run's warning is long written.
    // Later scans repeat the last listing and must add no warning.
    auto entries = watch_until(journal, hid, has("open /dev/hidraw4", 10));
    EXPECT_EQ(std::count(entries.begin(), entries.end(), warning), 2);
    // No session ever began, so no disconnection may be reported.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "connected:none"), 0);
}

TEST(DeviceWatch, AFailedRefreshSkipsTheScan) {
    Journal journal;
    FakeHid hid(journal,
                {std::unexpected(std::string("enumeration failed")), listing({premium("/dev/hidraw5")})});
    hid.on_open("/dev/hidraw5", plugged(journal, "mic", {Read::timeout()}));
    auto entries = watch_until(journal, hid, has("connected:none"));
    // Scans are kept in this comparison: two in a row show that the failed one opened nothing and
    // logged nothing before the next.
    std::vector<std::string> head = {"scan", "scan", "open /dev/hidraw5"};
    ASSERT_GE(entries.size(), head.size());
    EXPECT_EQ(std::vector(entries.begin(), entries.begin() + 3), head);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.find("enumeration failed"), std::string::npos);
    }
}

TEST(DeviceWatch, ScansWaitTheirIntervalAndStopPromptly) {
    Journal journal;
    FakeHid hid(journal, {listing()});
    JournalEvents events(journal);
    WatchTiming timing{.scan_interval = 50ms, .read_timeout = 1ms};
    auto started = std::chrono::steady_clock::now();
    {
        // No JournalLog is installed here, as only the scan entries count.
        std::jthread watcher([&](std::stop_token stop) { device::watch_with(events, hid, timing, stop); });
        ASSERT_TRUE(journal.wait_for(has("scan", 3)));
    }
    // Taken after the join, so the upper bound covers stopping too. Three scans span two
    // intervals, 2 x 50ms = 100ms.
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 100ms);  // the first scan at once, then one per interval
    EXPECT_LT(elapsed, 2s);
}
