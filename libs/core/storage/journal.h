#pragma once
// The audio of a recording under way, appended to a file beside its ledger item as it is captured, so
// that a crash, a kill or a power cut lose at most the last second of it. The capture thread only hands
// its chunks over; a writer of the journal's own writes them and syncs the file at most once a period.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace tavorin::ledger {

struct JournalTiming {
    std::chrono::milliseconds sync_every{1000};
};

// How the file of an item's audio under way is named: its id, then this.
inline constexpr std::string_view kJournalSuffix = ".audio";
// The file of the audio of item `id` in the folder `dir`.
std::filesystem::path journal_path(const std::filesystem::path& dir, std::string_view id);

class AudioJournal {
  public:
    // Opens (creates, private, never through a link) the item's journal and starts its writer.
    [[nodiscard]] static std::expected<std::unique_ptr<AudioJournal>, std::error_code> open(
        const std::filesystem::path& dir, std::string_view id, JournalTiming timing = {});
    ~AudioJournal();  // as close()
    AudioJournal(const AudioJournal&) = delete;
    AudioJournal& operator=(const AudioJournal&) = delete;

    // Never waits for the disk: the chunk is queued for the writer.
    void append(std::string_view chunk);
    // What is queued written and synced, the writer stopped. The file stays.
    void close();
    // Bytes on disk and synced so far.
    [[nodiscard]] std::uint64_t synced() const;
    // The first write or sync error, after which the journal takes no more audio.
    [[nodiscard]] std::optional<std::error_code> error() const;
    // Waits until everything appended so far is synced (tests, the end of a recording). Blocking.
    void flush();

  private:
    AudioJournal(int fd, JournalTiming timing);
    void write_loop();

    const int fd_;
    const JournalTiming timing_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable synced_cv_;
    std::string queued_;
    std::uint64_t appended_ = 0;
    std::uint64_t synced_ = 0;
    std::optional<std::error_code> error_;
    bool closing_ = false;
    bool flush_wanted_ = false;
    bool stopped_ = false;  // the writer has returned
    std::thread writer_;
};

// What a journal holds, none when there is no such file, or it is not the user's own regular file
// (files::read_private), or it is larger than `max_bytes` (then nothing of it is read). Blocking.
[[nodiscard]] std::optional<std::string> read_journal(const std::filesystem::path& dir, std::string_view id,
                                                      std::uint64_t max_bytes = std::uint64_t{512} << 20);
// The journal goes; nothing when there is none.
void remove_journal(const std::filesystem::path& dir, std::string_view id);

}  // namespace tavorin::ledger
