/*
 * Checks how an insertion becomes one JSON line and how such lines are kept in a log file that
 * several threads may append to. The record tests build records at the fixed kTime and compare
 * whole lines byte for byte, so key order, nulls and escaping are all held. The log tests share a
 * fixture with a path in a temporary home, and put append through a deleted folder, a full disk, a
 * torn last line and a size bound. They read the file back mostly through lines_of and count what
 * they find.
 */
#include "core/storage/insertions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/base/json.h"
#include "core/storage/files.h"
#include "support/full_folder.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// 2024-03-05T08:09:10.999Z
const auto kTime = std::chrono::system_clock::time_point(1709626150s + 999ms);

// A last piece with no line feed is returned as a line too, so a torn tail raises the count; a
// final line feed adds no empty line.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

}  // namespace

TEST(InsertionRecord, FailureRecordHasEveryKeyInOrder) {
    InsertJob job;
    job.mode = "dictation";
    job.record_ms = 4200;
    job.transcribe_ms = 900;
    job.report_id = "r1";  // travels with the job, not into the line
    auto record = insertions::job_record(InsertionOutcome::FailedTranscription, job, "pid_only", kTime);
    // A fact the job does not give is written as null rather than left out, except textLength,
    // which is 0. The 999 ms of kTime are cut off, not rounded up to second 11.
    EXPECT_EQ(
        record.line(),
        "{\"ts\":\"2024-03-05T08:09:10Z\",\"targetBundleId\":null,\"targetRole\":null,"
        "\"validationLevel\":\"pid_only\",\"outcome\":\"failed_transcription\",\"clipboardRestored\":null,"
        "\"targetChanged\":null,\"destinationBundleId\":null,\"lengthDelta\":null,\"pasteKey\":null,"
        "\"clipboardReadMs\":null,\"verifyMethod\":null,\"mode\":\"dictation\",\"generateMs\":null,"
        "\"recordMs\":4200,\"transcribeMs\":900,\"insertMs\":null,\"textLength\":0}\n");
}

TEST(InsertionRecord, InsertionFactsAndEscaping) {
    auto record = InsertionRecord::make(InsertionOutcome::PastedUnconfirmed, "pid_only", kTime);
    record.clipboard_restored = true;
    // The hex escape ends at the dot, which is no hex digit. Put a letter from a to f or a digit
    // there and it would become part of the escape.
    record.destination_bundle_id = "é\"\\\x01.exe";
    record.length_delta = -3;
    record.paste_key = "ctrl";
    record.clipboard_read_ms = -1;
    record.verify_method = "";  // an empty method stays an empty string
    record.mode = "radiology_live";
    record.generate_ms = 0;
    record.insert_ms = 120;
    record.count_text("Écho 😀");
    // Zero, minus one and the empty string are values and must not turn into null. record_ms is
    // not set here, yet its key holds 0, while the unset transcribeMs is null. The text counts 7:
    // five units for the word and its space, two for the emoji.
    EXPECT_EQ(
        record.line(),
        "{\"ts\":\"2024-03-05T08:09:10Z\",\"targetBundleId\":null,\"targetRole\":null,"
        "\"validationLevel\":\"pid_only\",\"outcome\":\"pasted_unconfirmed\",\"clipboardRestored\":true,"
        "\"targetChanged\":null,\"destinationBundleId\":\"é\\\"\\\\\\u0001.exe\",\"lengthDelta\":-3,"
        "\"pasteKey\":\"ctrl\",\"clipboardReadMs\":-1,\"verifyMethod\":\"\",\"mode\":\"radiology_live\","
        "\"generateMs\":0,\"recordMs\":0,\"transcribeMs\":null,\"insertMs\":120,\"textLength\":7}\n");
}

// The emoji shows which unit is counted: it is four bytes in UTF-8 and one code point, but a
// surrogate pair in UTF-16, hence 2.
TEST(InsertionRecord, TextLengthCountsUtf16Units) {
    struct Case {
        const char* name;
        std::string_view text;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"accented letter", "é", 1},
        {"emoji", "😀", 2},
        {"line feed", "a\nb", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = InsertionRecord::make(InsertionOutcome::InsertedVerified, "pid_only", kTime);
        record.count_text(c.text);
        EXPECT_EQ(record.text_length, c.length);
    }
}

TEST(InsertionOutcome, Names) {
    const std::pair<InsertionOutcome, std::string_view> names[] = {
        {InsertionOutcome::InsertedVerified, "inserted_verified"},
        {InsertionOutcome::InsertedUnverified, "inserted_unverified"},
        {InsertionOutcome::RefusedTargetChanged, "refused_target_changed"},
        {InsertionOutcome::FailedNoAccessibility, "failed_no_accessibility"},
        {InsertionOutcome::FailedModifiersHeld, "failed_modifiers_held"},
        {InsertionOutcome::FailedNotPasted, "failed_not_pasted"},
        {InsertionOutcome::PastedUnconfirmed, "pasted_unconfirmed"},
        {InsertionOutcome::FailedTranscription, "failed_transcription"},
        {InsertionOutcome::FailedGeneration, "failed_generation"},
        {InsertionOutcome::FailedLastReport, "failed_last_report"},
        {InsertionOutcome::FailedMicrophone, "failed_microphone"},
        {InsertionOutcome::Cancelled, "cancelled"},
    };
    // Row order matters: the outcomes must have the values 0 to 11 in the order of the table. One
    // put in the middle of the enum shifts those after it, and needs its row at the same place.
    int code = 0;
    for (const auto& [outcome, name] : names) {
        EXPECT_EQ(static_cast<int>(outcome), code++);
        EXPECT_EQ(as_str(outcome), name);
    }
}

class InsertionLog : public ::testing::Test {
  protected:
    // Declared before log, whose initializer reads home.path(); members are built in the order
    // they are declared.
    test::TempHome home;
    std::filesystem::path log = home.path() / ".local/state/TavorinAgent/Logs/insertions.jsonl";
    InsertionRecord record = InsertionRecord::make(InsertionOutcome::Cancelled, "pid_only", kTime);
};

TEST_F(InsertionLog, LivesUnderTheStateFolder) {
    EXPECT_EQ(insertions::path(), log);
}

// The first call must leave an empty file rather than none, and the second must find the appended
// record and keep it.
TEST_F(InsertionLog, EnsureFileCreatesButNeverTruncates) {
    ASSERT_TRUE(insertions::ensure_file(log));
    EXPECT_EQ(files::read(log), "");
    ASSERT_TRUE(insertions::append(log, record));
    ASSERT_TRUE(insertions::ensure_file(log));
    EXPECT_EQ(files::read(log), record.line());
}

TEST_F(InsertionLog, AppendsInOrderAndRecreatesADeletedFolder) {
    ASSERT_TRUE(insertions::append(log, record));
    // The first record goes with the folder, so the file read at the end holds only the two
    // appended after this.
    std::filesystem::remove_all(log.parent_path());
    auto second = record;
    second.outcome = InsertionOutcome::FailedMicrophone;
    ASSERT_TRUE(insertions::append(log, second));
    ASSERT_TRUE(insertions::append(log, record));
    EXPECT_EQ(files::read(log), second.line() + record.line());
}

TEST_F(InsertionLog, ParallelAppendsStayWholeLines) {
    constexpr int kThreads = 8;
    constexpr int kEach = 100;
    {
        // The block joins the writers: each jthread joins as the vector is destroyed, so the file
        // is read only after the last append.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it while the threads run.
            // record is shared by reference and only copied from.
            writers.emplace_back([&, t] {
                auto mine = record;
                mine.mode = std::string(2000, static_cast<char>('a' + t));  // long lines make tearing visible
                for (int i = 0; i < kEach; ++i) {
                    // A failed ASSERT in a lambda leaves the lambda only, so that writer stops
                    // early and the count of 800 lines below fails as well.
                    ASSERT_TRUE(insertions::append(log, mine));
                }
            });
        }
    }
    auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& line : lines) {
        auto parsed = json::parse_strict(line);
        ASSERT_TRUE(parsed) << line.substr(0, 80);
        auto mode = (*parsed)["mode"].get<std::string>();
        // Each writer repeats one letter of its own, so a mode that mixes letters or has another
        // length holds bytes of two records.
        EXPECT_EQ(mode, std::string(2000, mode[0]));
    }
}

// Every line of the file is one record: nothing torn, nothing glued.
void expect_whole_records(const std::filesystem::path& file) {
    // The last byte is checked apart because getline drops the line feed: a whole record missing
    // only that would still parse. A file that cannot be read counts as empty and passes.
    std::string bytes = files::read(file).value_or("");
    EXPECT_TRUE(bytes.empty() || bytes.ends_with('\n'));
    for (const auto& line : lines_of(file)) {
        EXPECT_TRUE(json::parse_strict(line)) << line.substr(0, 80);
    }
}

TEST_F(InsertionLog, AFullDiskLeavesOnlyWholeRecords) {
    auto disk = test::FullFolder::mount(log.parent_path());
    if (!disk) {
        GTEST_SKIP() << disk.error();
    }
    ASSERT_TRUE(insertions::append(log, record));
    disk->fill();
    auto longer = record;
    longer.mode = std::string(700, 'm');  // several records to a page: one of them meets the page's end
    std::size_t appended = 0;
    std::expected<void, std::error_code> last;
    // The assignment keeps the result that ended the loop. The bound of 100 stops it if the disk
    // never fills, and last then still holds a success, which the next assertion reports.
    while ((last = insertions::append(log, longer)) && appended < 100) {
        ++appended;
    }
    ASSERT_FALSE(last) << "the disk never filled";
    EXPECT_EQ(last.error(), std::errc::no_space_on_device);
    // The one more is the record written before the disk was filled. Part of the refused record
    // left behind would count as a further line.
    EXPECT_EQ(lines_of(log).size(), appended + 1);
    expect_whole_records(log);

    disk->free();
    ASSERT_TRUE(insertions::append(log, record));
    EXPECT_EQ(lines_of(log).size(), appended + 2);
    expect_whole_records(log);
}

TEST_F(InsertionLog, ALineLeftWithoutItsLineFeedStaysApart) {
    std::filesystem::create_directories(log.parent_path());
    // The temporary stream closes at the end of this statement, so the whole record and the torn
    // one are in the file before append looks at it.
    std::ofstream(log, std::ios::binary) << record.line() << R"({"ts":"2024-03-05T08)";
    ASSERT_TRUE(insertions::append(log, record));
    auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2] + "\n", record.line()) << "the new record is a line of its own";
}

TEST_F(InsertionLog, PastItsSizeTheFileBeginsAgainAndKeepsThePreviousOne) {
    // Each number below is a single digit, as is the 0 of an unset record_ms, so each line has the
    // size of record.line() and three fill the bound exactly. A number of two digits would move
    // the cut.
    const std::uint64_t bound = record.line().size() * 3;
    auto previous = log;
    // += extends the file name itself, giving insertions.jsonl.1, where /= would name a file
    // inside a folder.
    previous += ".1";
    for (int i = 0; i < 7; ++i) {
        auto numbered = record;
        numbered.record_ms = static_cast<std::uint64_t>(i);
        ASSERT_TRUE(insertions::append(log, numbered, bound));
    }
    // 0 1 2 | 3 4 5 | 6: the file holds the last, the previous file the three before.
    auto current = lines_of(log);
    auto kept = lines_of(previous);
    ASSERT_EQ(current.size(), 1u);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(json::Json::parse(current[0])["recordMs"], 6);
    EXPECT_EQ(json::Json::parse(kept[0])["recordMs"], 3);
    EXPECT_LE(std::filesystem::file_size(log), bound);
}

TEST_F(InsertionLog, AFolderInTheWayIsAnError) {
    std::filesystem::create_directories(log.parent_path().parent_path());
    // A plain file now has the name of the log's folder, so the folder can be neither used nor
    // created.
    std::ofstream(log.parent_path()) << "not a folder";
    EXPECT_FALSE(insertions::append(log, record));
    EXPECT_FALSE(insertions::ensure_file(log));
}
