// The extension's replies as the bridge operations read them, and the bridge file the host reads.
#include "fuzz/fuzz.h"
#include "web-bridge/bridge_file.h"
#include "web-bridge/operations.h"
#include "web-bridge/records.h"

using namespace tavorin;
using namespace tavorin::bridge;

namespace {

// Reads one value both as a single record and as a list of them. The list's result is dropped:
// that call only has to get through the input without crashing.
template <typename Record>
void read_as(const json::Json& value) {
    auto record = read_record<Record>(value);
    fuzz::check(record.has_value() || !record.error().empty(), "a refused record says why");
    (void)read_records<Record>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view text = fuzz::text_of(data, size);
    json::Json reply = json::parse_or_null(text);
    // The bytes don't say which record they are meant as, so each type tries the same reply, and
    // one shaped for a single type also exercises the refusals of the others.
    read_as<ExamFile>(reply);
    read_as<ExamContext>(reply);
    read_as<BrowserCaret>(reply);
    read_as<WebField>(reply);
    read_as<MenuResult>(reply);
    read_as<BlockResult>(reply);
    read_as<FillResult>(reply);
    (void)server::fields_from_reply(reply);
    (void)menu_result_from_reply(reply);
    (void)block_result_from_reply(reply);
    (void)take_from_reply(reply, false);
    (void)take_from_reply(reply, true);
    // The round trip compares parsed values, not text, so the formatting may differ from the
    // input.
    if (auto file = parse_bridge_file(text)) {
        auto again = parse_bridge_file(format_bridge_file(*file));
        fuzz::check(again.has_value() && *again == *file, "a bridge file reads back as written");
    }
    return 0;
}
