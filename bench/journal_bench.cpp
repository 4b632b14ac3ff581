// The audio of a recording under way goes to its journal on disk: the capture's side only queues each
// chunk, so that a disk busy with syncs never delays the next buffer. Measured: the longest time one
// chunk's hand-over took, with the journal syncing once a second and another writer filling the same
// disk with synced writes, against the same loop with no journal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/storage/journal.h"

using namespace tavorin;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// 250 ms of 16 kHz mono 16-bit audio, the recorder's live chunk.
const std::string kChunk(8000, '\x11');

std::filesystem::path bench_dir() {
    auto dir = std::filesystem::temp_directory_path() / ("journal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Synced writes of 1 MiB to the same disk, for as long as the measure runs.
class DiskLoad {
  public:
    explicit DiskLoad(const std::filesystem::path& dir)
        : thread_([this, path = dir / "load.bin"] {
              int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
              const std::string block(1 << 20, '\x22');
              while (!stop_.load() && fd >= 0) {
                  (void)!::write(fd, block.data(), block.size());
                  (void)::fsync(fd);
                  if (::lseek(fd, 0, SEEK_CUR) > (64 << 20)) {
                      (void)::lseek(fd, 0, SEEK_SET);
                  }
              }
              if (fd >= 0) {
                  ::close(fd);
              }
          }) {}
    ~DiskLoad() {
        stop_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Chunks handed over as fast as a 4 ms capture tick gives them, 5 s of them per iteration.
void hand_over(benchmark::State& state, bool journal_on) {
    const std::filesystem::path dir = bench_dir();
    DiskLoad load(dir);
    double longest_ms = 0;
    std::size_t chunks = 0;
    for (auto _ : state) {
        std::unique_ptr<ledger::AudioJournal> journal;
        if (journal_on) {
            auto opened = ledger::AudioJournal::open(dir, "take", {.sync_every = 1000ms});
            if (!opened) {
                state.SkipWithError("no journal");
                return;
            }
            journal = std::move(*opened);
        }
        std::string sink;  // where a chunk goes without a journal: the live session's queue
        const auto end = Clock::now() + 5s;
        while (Clock::now() < end) {
            auto before = Clock::now();
            if (journal) {
                journal->append(kChunk);
            } else {
                sink.append(kChunk);
            }
            auto took = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
            longest_ms = std::max(longest_ms, took);
            ++chunks;
            std::this_thread::sleep_for(4ms);
            if (sink.size() > (16 << 20)) {
                sink.clear();
            }
        }
        if (journal) {
            journal->close();
        }
    }
    state.counters["longest_hand_over_ms"] = longest_ms;
    state.counters["chunks"] = static_cast<double>(chunks);
    std::filesystem::remove_all(dir);
}

void BM_ChunkHandOverWithTheJournal(benchmark::State& state) {
    hand_over(state, true);
}

void BM_ChunkHandOverWithoutAJournal(benchmark::State& state) {
    hand_over(state, false);
}

}  // namespace

BENCHMARK(BM_ChunkHandOverWithTheJournal)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_ChunkHandOverWithoutAJournal)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
