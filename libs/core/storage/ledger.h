#pragma once
// The folder of the doctor's unfinished work: every item the agent still owes (a kept recording, a kept
// text, a change the service has not confirmed) is one file there, written whole and synced before the
// agent relies on it, and removed once its last write is confirmed. A crash, a kill or a power cut leave
// it to the next start. The folder is bounded; what does not fit is refused, never dropped in its place.
// Only the user's own regular files are taken for items (files::refusal_of), each read within its
// bounds: anything else in the folder is left where it is, and said (Listing::ignored).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/base/json.h"

namespace tavorin::ledger {

struct Limits {
    std::size_t items = 200;
    std::uint64_t bytes = std::uint64_t{2} << 30;  // some two hundred recordings of five minutes
    // One item's file: a recording of five minutes is 10 MB, a page's audio segment 64 MiB at most, a
    // consultation's file 50 MB. A larger file is no item the agent wrote, and is not read.
    std::uint64_t item_bytes = std::uint64_t{512} << 20;
    // The agent's side (app/ledger): the audio of the recordings offered again on cards that it holds in
    // memory at once; the others wait on disk, offered as those are done with.
    std::uint64_t offered_audio = std::uint64_t{64} << 20;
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

// Why a file of the folder, opened, is no item.
enum class Damage {
    no_record = 1,       // its first line is no item's record, or it has none within kRecordLimit
    cut,                 // shorter than its record says: cut short
    longer_than_record,  // longer than its record says
    past_limits,         // past the folder's limits, counted oldest first: not read
    not_a_name,          // its name is no item's id
};
const std::error_category& damage_category();
inline std::error_code make_error_code(Damage damage) {
    return {static_cast<int>(damage), damage_category()};
}

// A file of the folder that is not taken for an item, left where it is: why (files::Refusal, Damage or
// the system's error code); files::Refusal::other_owner for another user's file.
struct Ignored {
    std::filesystem::path path;
    std::error_code why;
    bool operator==(const Ignored&) const = default;
};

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
        std::vector<Listed> items;     // oldest first
        std::vector<Ignored> ignored;  // left where they are; the folder itself when it is refused
    };
    // The folder's items by their records: each file is looked at first (lstat), and only a file of the
    // user's own within the folder's limits is opened; only its first line is read, its audio's size
    // checked against the file's. A file seen as it was at the last listing (the same inode, size and
    // times) is not opened again. Blocking: a file opened waits, as any open does, for a lease another
    // program holds on it.
    [[nodiscard]] Listing list();
    // One item whole, its audio read now; none when it has left the folder or is no item any more.
    [[nodiscard]] std::optional<Item> read(const std::string& id);
    struct Loaded {
        std::vector<Item> items;       // oldest first
        std::vector<Ignored> ignored;  // left where they are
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
    const Limits& limits() const { return limits_; }

    // A file as lstat saw it: while these are the same, so are its bytes (a write renames a new file in).
    struct Stamp {
        std::uint64_t device = 0, inode = 0, size = 0, mode = 0, owner = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const Stamp&) const = default;
    };

  private:
    void scan_locked();

    // What a listing found of a file: its record, or why it is none.
    struct Seen {
        Stamp stamp;
        std::optional<Listed> listed;
        std::error_code why;
    };

    const std::filesystem::path dir_;
    const Limits limits_;
    std::mutex mutex_;
    bool scanned_ = false;
    bool refused_ = false;
    std::map<std::string, std::uint64_t> sizes_;  // id → bytes on disk
    std::mutex listing_;                          // one listing at a time; holds seen_
    std::map<std::string, Seen> seen_;            // file name → what the last listing found
};

// The folder in the agent's state ($XDG_STATE_HOME/TavorinAgent/Unfinished, files::unfinished_dir); none
// when that is unknown, or was refused at the start.
[[nodiscard]] std::optional<std::filesystem::path> default_dir();
// An id for a new item: its time first, so that the folder lists items in the order they were made.
std::string new_item_id();

// The file of an item's bytes: a line of the record's JSON, then the audio.
std::string encode(const Item& item);
[[nodiscard]] std::optional<Item> decode(std::string id, std::string_view bytes);

}  // namespace tavorin::ledger

template <>
struct std::is_error_code_enum<tavorin::ledger::Damage> : std::true_type {};
