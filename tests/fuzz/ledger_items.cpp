// An item's file of the ledger of unfinished work as the next start reads it: listed by its first line,
// then read whole, in a folder of its own. The folder's reader and `decode` take the same bytes alike,
// and an item they read is written back as it was read.
#include <filesystem>
#include <fstream>

#include "core/storage/ledger.h"
#include "fuzz/fuzz.h"

using namespace tavorin;

namespace {
std::filesystem::path folder;
constexpr const char* kId = "fuzz-item";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    folder = fuzz::private_folder("ledger");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view bytes = fuzz::text_of(data, size);
    {
        std::ofstream out(folder / (std::string(kId) + ".item"), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ledger::Store store(folder, {});
    ledger::Store::Listing listing = store.list();
    std::optional<ledger::Item> read = store.read(kId);
    std::optional<ledger::Item> decoded = ledger::decode(kId, bytes);
    // The folder reads no first line past its limit; decode, which is handed the bytes, has no such one.
    if (bytes.substr(0, bytes.find('\n')).size() > ledger::kRecordLimit) {
        fuzz::check(!read && listing.items.empty(), "a first line past the limit is no item");
        return 0;
    }
    fuzz::check(read == decoded, "the folder reads an item as decode does");
    fuzz::check(listing.items.size() == (decoded ? 1u : 0u) && listing.ignored.size() == (decoded ? 0u : 1u),
                "the item is listed when it reads, else left as unreadable");
    if (!decoded) {
        return 0;
    }
    const ledger::Listed& listed = listing.items.front();
    fuzz::check(
        listed.id == kId && listed.record == decoded->record && listed.audio_bytes == decoded->audio.size(),
        "the listing says what the whole read gives");
    fuzz::check(ledger::decode(kId, ledger::encode(*decoded)) == decoded,
                "an item read is written back as it was");
    return 0;
}
