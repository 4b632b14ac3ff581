// What the live transcription server sends: WebSocket items, the JSON messages they hold, and the
// token reply that names the server's address.
#include "core/live/live.h"
#include "core/live/live_address.h"
#include "fuzz/fuzz.h"

using namespace tavorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view text = fuzz::text_of(data, size);
    for (auto kind : {live::WsItem::Kind::Text, live::WsItem::Kind::Binary, live::WsItem::Kind::Close}) {
        (void)live::message_text({kind, std::string(text), kind == live::WsItem::Kind::Close});
    }
    json::Json message = json::parse_or_null(text);
    fuzz::check(live::parse_server_message(message).size() <= 2, "a message gives at most two events");
    (void)live::normalize_text(text);
    if (auto token = live::token_from_reply(message)) {
        (void)live::parse_address(token->ws_url);
    }
    return 0;
}
