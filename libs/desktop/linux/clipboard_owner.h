#pragma once
// The agent's side of the X11 clipboard: one thread with its own connection that owns CLIPBOARD for
// as long as the process lives (X11 clipboard data dies with its owner). It serves the guarded text,
// notices the target's read, snapshots the previous owner's targets and serves them back on restore.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/backend.h"

namespace tavorin::x11 {

using namespace std::chrono_literals;

struct ClipboardTiming {
    desktop::Duration start = 2s;                   // the thread's connection and window
    std::chrono::milliseconds conversion = 1000ms;  // each answer (and each INCR piece) of another owner
    desktop::Duration snapshot = 3s;                // the whole snapshot of the previous owner, INCR included
    desktop::Duration command = 6s;                 // any request to the thread
    desktop::Duration late_copy = 500ms;            // a copy after the time-out is still undone
    std::size_t incr_threshold = 256 * 1024;        // larger values are sent in pieces
};

// The read of one guarded paste, shared between the paste and the clipboard thread.
struct ReadWatch {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<desktop::Instant> armed_at;
    std::optional<std::uint32_t> reader_pid;
    std::optional<desktop::Instant> read_at;
    std::optional<desktop::Instant> other_read_at;  // first read by another process than reader_pid
};

class ClipboardOwner {
  public:
    // The process's owner thread, started at the first call; null when it cannot start in time.
    [[nodiscard]] static std::shared_ptr<ClipboardOwner> instance(const ClipboardTiming& timing = {});
    ~ClipboardOwner();

    // Takes CLIPBOARD with the text (and HTML) after a snapshot of the current content.
    [[nodiscard]] std::shared_ptr<ReadWatch> set_guarded(std::string_view text,
                                                         std::optional<std::string_view> html);
    // Serves another text and HTML for the same guarded paste; false when the clipboard is not ours.
    [[nodiscard]] bool replace(const std::shared_ptr<ReadWatch>& watch, std::string_view text,
                               std::optional<std::string_view> html);
    // Serves the snapshot again if nobody took the clipboard since; true when done.
    [[nodiscard]] bool restore(const std::shared_ptr<ReadWatch>& watch);
    void close(const std::shared_ptr<ReadWatch>& watch);
    [[nodiscard]] bool set_text(std::string_view text, std::optional<std::string_view> html);
    // PRIMARY of the front process when it is the selection shown now (a terminal's, or one taken after
    // `asked`); else Ctrl+C and the CLIPBOARD text. The clipboard is restored whenever it changed.
    [[nodiscard]] std::optional<std::string> copy_selection(desktop::Duration timeout,
                                                            std::optional<std::uint32_t> front_pid,
                                                            bool terminal, desktop::Instant asked);

    struct State;
    struct Ticket;

  private:
    explicit ClipboardOwner(const ClipboardTiming& timing);
    // Whether a job still runs when its caller has stopped waiting before it started: one that changes
    // the clipboard or presses keys does not; one that puts the user's content back does.
    enum class WhenAbandoned { Skip, Run };
    template <typename R>
    std::optional<R> call(std::function<R(State&, Ticket&)> job, WhenAbandoned when_abandoned);

    ClipboardTiming timing_;
    std::shared_ptr<State> state_;
};

}  // namespace tavorin::x11
