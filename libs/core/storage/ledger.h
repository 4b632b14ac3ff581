#pragma once
// The folder of the doctor's unfinished work: every item the agent still owes (a kept recording, a kept
// text, a change the service has not confirmed) is one file there, written whole and synced before the
// agent relies on it, and removed once its last write is confirmed. A crash, a kill or a power cut leave
// it to the next start. The folder is bounded; what does not fit is refused, never dropped in its place.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace tavorin::ledger {

struct Limits {
    std::size_t items = 200;
    std::uint64_t bytes = std::uint64_t{2} << 30;  // some two hundred recordings of five minutes
};

// One item: what it is, as its owner writes it, and the audio it keeps (WAV bytes), if any.
struct Item {
    std::string id;  // file-name safe; ids in the order they were made sort in that order
    json::Json record;
    std::string audio;
    bool operator==(const Item&) const = default;
};

// An item as the folder lists it: its record alone, the audio it keeps left on disk until it is read.
struct Listed {
    std::string id;
    json::Json record;
    std::uint64_t audio_bytes = 0;
    bool operator==(const Listed&) const = default;
};

// A first line longer than this is no item's record: the file is refused without reading it further.
inline constexpr std::size_t kRecordLimit = std::size_t{1} << 20;

struct Refused {
    enum class Why { Full, Failed };
    Why why = Why::Failed;
    std::string text;
};

class Store {
  public:
    Store(std::filesystem::path dir, Limits limits);

    // On disk before it returns (a temporary file synced, renamed, the folder synced), replacing the
    // item of that id. Refused when it would take the folder past its limits or the write failed.
    [[nodiscard]] std::expected<void, Refused> put(const Item& item);
    // Its last write confirmed: the item leaves the folder.
    void remove(const std::string& id);

    struct Listing {
        std::vector<Listed> items;                      // oldest first
        std::vector<std::filesystem::path> unreadable;  // left where they are
    };
    // The folder's items by their records: only each file's first line is read, its audio's size
    // checked against the file's. Blocking: every item's file is opened (an open waits, as any does, for
    // a lease another program holds on it).
    [[nodiscard]] Listing list();
    // One item whole, its audio read now; none when it has left the folder or is no item any more.
    [[nodiscard]] std::optional<Item> read(const std::string& id);
    struct Loaded {
        std::vector<Item> items;                        // oldest first
        std::vector<std::filesystem::path> unreadable;  // left where they are
    };
    // Everything the folder holds, every item's audio read: for a look at the whole folder. The agent
    // lists it instead and reads an item's audio when it shows or sends it.
    [[nodiscard]] Loaded load();
    // At the start: the temporary files of writes cut short go. A write of this run holds the folder's
    // lock from its temporary file to its rename, so its own is never taken for one.
    void remove_torn();
    // What the folder holds now.
    std::size_t count();
    // An item was refused for the limits since the folder last gave one up.
    [[nodiscard]] bool full();
    const std::filesystem::path& dir() const { return dir_; }

  private:
    void scan_locked();

    const std::filesystem::path dir_;
    const Limits limits_;
    std::mutex mutex_;
    bool scanned_ = false;
    bool refused_ = false;
    std::map<std::string, std::uint64_t> sizes_;  // id → bytes on disk
};

// The folder in the agent's state ($XDG_STATE_HOME/TavorinAgent/Unfinished); none when that is unknown.
[[nodiscard]] std::optional<std::filesystem::path> default_dir();
// An id for a new item: its time first, so that the folder lists items in the order they were made.
std::string new_item_id();

// The file of an item's bytes: a line of the record's JSON, then the audio.
std::string encode(const Item& item);
[[nodiscard]] std::optional<Item> decode(std::string id, std::string_view bytes);

}  // namespace tavorin::ledger
