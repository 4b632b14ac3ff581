// A live take written through the extension: which failures leave the take possibly written, so that
// the caller must not paste it a second time.
#include <gtest/gtest.h>

#include "desktop/route.h"
#include "desktop/support/fake_backend.h"
#include "desktop/support/fake_bridge.h"
#include "support/write_keys.h"

using namespace tavorin;
using desktop::BridgeError;
using desktop::TakeInsert;

// A take that did not come back falls in one of two groups. A refusal, a missing link or an editor
// that failed says that nothing was written, so a paste is allowed. A timeout, a lost connection
// or an unreadable reply may come after the write, and a paste could then put the text in twice.
TEST(LiveTakeRoute, OnlyAFailureThatSaysNothingWasWrittenLetsTheTakeBePasted) {
    struct Case {
        std::string_view name;
        bool connected;
        std::expected<TakeInsert, BridgeError> reply;
        bool written;    // Inserted or Moved came back
        bool uncertain;  // the caller must not paste
    };
    const std::vector<Case> cases = {
        {"inserted", true, TakeInsert{TakeInsert::Kind::Inserted, ""}, true, false},
        {"moved", true, TakeInsert{TakeInsert::Kind::Moved, ""}, true, false},
        {"editor refused", true, TakeInsert{TakeInsert::Kind::Failed, "readonly"}, false, false},
        {"not linked", false, TakeInsert{TakeInsert::Kind::Inserted, ""}, false, false},
        {"refused request", true, std::unexpected(BridgeError::rejected("unknown-op")), false, false},
        {"link missing", true, std::unexpected(BridgeError::not_connected()), false, false},
        {"timed out", true, std::unexpected(BridgeError::timeout()), false, true},
        {"disconnected", true, std::unexpected(BridgeError::disconnected()), false, true},
        {"bad reply", true, std::unexpected(BridgeError::protocol("not json")), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        test::FakeBackend backend{clock};
        test::FakeBridge bridge;
        bridge.connected = c.connected;
        bridge.live_reply = c.reply;
        // The same page as the destination below, so the page check passes and the reply of each
        // case decides the result.
        bridge.url_reply = std::optional<std::string>("https://ris.example/a");
        backend.front = desktop::FrontProcess{9, "chrome", 900};
        desktop::Desktop desktop{backend, &bridge, clock};
        const desktop::Destination here{backend.front, "https://ris.example/a", true};
        // Starts as true so that a false afterwards proves the call set it. The "not linked" case
        // shows this too: its reply says Inserted, yet the missing link alone must give no take
        // and no uncertainty.
        bool uncertain = true;
        auto take = desktop::insert_live_take(test::write_key(), desktop, "Le foie.", {"avant", "", "après"}, 2000, 600, here,
                                              &uncertain);
        EXPECT_EQ(take.has_value(), c.written);
        EXPECT_EQ(uncertain, c.uncertain);
    }
}
