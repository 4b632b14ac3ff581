#include "web-bridge/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/other_user.h"
#include "support/temp_home.h"
#include "support/write_keys.h"
#include "web-bridge/bridge_file.h"
#include "web-bridge/support/linked_peer.h"

namespace tavorin::bridge {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::closed_without_reply;
using test::connect_peer;
using test::eventually;
using test::hello_for;
using test::link_peer;
using test::Scripted;

// One little-endian frame as a host writes it.
std::string frame(const std::string& payload) {
    return test::PeerChannel::header(static_cast<std::uint32_t>(payload.size()),
                                     test::PeerChannel::Order::Little) +
           payload;
}

// Arrays nested one level deeper than any reader takes.
std::string too_deep() {
    return std::string(json::max_nesting + 1, '[') + std::string(json::max_nesting + 1, ']');
}

class BridgeServerTest : public ::testing::Test {
  protected:
    void SetUp() override { restart(test::fast_timing()); }
    void restart(Timing timing) {
        server.reset();
        auto started = BridgeServer::listen(*server::bridge_file_path(), timing);
        ASSERT_TRUE(started.has_value()) << started.error().display();
        server = std::move(*started);
    }
    Json op(std::string_view name) { return Json{{"op", name}}; }

    test::TempHome home;
    std::shared_ptr<BridgeServer> server;
};

TEST_F(BridgeServerTest, PublishesPortAndFreshTokenInTheBridgeFile) {
    auto file = read_bridge_file(*server::bridge_file_path());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->port, server->port());
    EXPECT_EQ(file->token, server->token());
    EXPECT_EQ(server->token().size(), 64u);
    EXPECT_EQ(server->token().find_first_not_of("0123456789abcdef"), std::string::npos);

    auto second = BridgeServer::listen(home.path() / "second.json", test::fast_timing());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE((*second)->token(), server->token());
}

TEST_F(BridgeServerTest, ValidHelloGetsTheExactReplyAndLinks) {
    EXPECT_FALSE(server->is_connected());
    auto peer = link_peer(*server);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->hello_reply, R"({"ok":true,"op":"hello"})");
    EXPECT_EQ(peer->hello_reply.size(), 24u);
    EXPECT_TRUE(server->is_connected());
}

TEST_F(BridgeServerTest, BadHellosAreClosedWithoutReply) {
    struct Case {
        std::string_view name;
        std::string hello;
    };
    std::string wrong_token = server->token();
    wrong_token.back() = wrong_token.back() == '0' ? '1' : '0';
    const Case cases[] = {
        {"wrong token", hello_for(wrong_token)},
        {"shorter token", hello_for(server->token().substr(1))},
        {"op in other case", json::compact(Json{{"op", "Hello"}, {"token", server->token()}})},
        {"token as number", R"({"op":"hello","token":5})"},
        {"no token", R"({"op":"hello"})"},
        {"not JSON", "hello"},
        {"not an object", "[\"hello\"]"},
        {"nested too deep",
         R"({"op":"hello","token":")" + server->token() + R"(","pad":)" + too_deep() + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = connect_peer(server->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->write(c.hello));
        EXPECT_TRUE(closed_without_reply(*peer, 2s));
    }
    EXPECT_FALSE(server->is_connected());
}

TEST_F(BridgeServerTest, HugeHelloAnnouncementIsRefusedWithoutWaitingForIt) {
    Timing timing = test::fast_timing();
    timing.hello_deadline = 3s;
    restart(timing);
    auto peer = connect_peer(server->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write_raw(test::PeerChannel::header(16777216, test::PeerChannel::Order::Little)));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_without_reply(*peer, 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);  // well before the hello deadline
}

TEST_F(BridgeServerTest, SilentAndTricklingPeersDoNotHoldBackASecondHost) {
    Timing timing = test::fast_timing();
    timing.hello_deadline = 1500ms;
    restart(timing);
    auto silent = connect_peer(server->port());
    auto trickling = connect_peer(server->port());
    ASSERT_TRUE(silent && trickling);
    std::string hello =
        test::PeerChannel::header(static_cast<std::uint32_t>(hello_for(server->token()).size()),
                                  test::PeerChannel::Order::Little) +
        hello_for(server->token());
    std::jthread trickle([&](std::stop_token stop) {
        for (char byte : hello) {
            if (stop.stop_requested() || !trickling->write_raw(std::string(1, byte))) {
                return;
            }
            std::this_thread::sleep_for(30ms);  // the whole hello would take about 2.5 s
        }
    });
    auto start = std::chrono::steady_clock::now();
    auto linked = link_peer(*server);
    ASSERT_TRUE(linked);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // not after the others' deadline
    EXPECT_TRUE(closed_without_reply(*silent, 2s));
    EXPECT_TRUE(closed_without_reply(*trickling, 2s));  // the deadline covers the whole hello
    trickle.request_stop();
    EXPECT_EQ(server->connection_count(), 1u);
}

// A first frame not whole by the hello deadline, however little of it came, closes its connection
// then and not before; the others and a host go on meanwhile.
TEST_F(BridgeServerTest, AHelloNotWholeByItsDeadlineIsClosedThen) {
    Timing timing = test::fast_timing();
    timing.hello_deadline = 400ms;
    restart(timing);
    const std::string hello = frame(hello_for(server->token()));
    struct Case {
        std::string_view name;
        std::size_t sent;
    };
    for (const Case& c : {Case{"nothing", 0}, Case{"one byte", 1}, Case{"the header", 4},
                          Case{"all but the last byte", hello.size() - 1}}) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        auto peer = connect_peer(server->port());
        ASSERT_TRUE(peer);
        ASSERT_TRUE(c.sent == 0 || peer->write_raw(hello.substr(0, c.sent)));
        EXPECT_FALSE(peer->readable_within(300ms)) << "closed before its deadline";
        EXPECT_TRUE(closed_without_reply(*peer, 2s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, timing.hello_deadline);
    }
    EXPECT_TRUE(link_peer(*server));
}

// The room for hellos full, a newer connection pushes the oldest out: one that sends its hello at once
// links whatever the others hold, and the younger ones go on waiting.
TEST_F(BridgeServerTest, ANewerConnectionPushesTheOldestWaitingOneOut) {
    Timing timing = test::fast_timing();
    timing.hello_deadline = 5s;
    Limits limits;
    limits.waiting_hellos = 4;
    server.reset();
    server = BridgeServer::listen(*server::bridge_file_path(), timing, limits).value();
    std::vector<std::unique_ptr<test::PeerChannel>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connect_peer(server->port()));
        ASSERT_TRUE(held.back() && held.back()->write_raw(std::string(1, '\x10')));
    }
    auto start = std::chrono::steady_clock::now();
    auto linked = link_peer(*server);
    ASSERT_TRUE(linked);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "not after the others' deadline";
    EXPECT_TRUE(closed_without_reply(*held[0], 1s)) << "the oldest made room";
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_FALSE(held[i]->readable_within(100ms)) << "a younger one still waits: " << i;
    }
}

TEST_F(BridgeServerTest, NoHostIsNotConnectedAtOnce) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->request(test::write_key(), op("pageUrl"), 5s).error(), BridgeError::not_connected());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(BridgeServerTest, IdsCountFromOneAcrossRequestsAndProbes) {
    auto first = link_peer(*server);
    ASSERT_TRUE(first);
    ASSERT_TRUE(server->request(test::write_key(), op("pageUrl"), 1s).has_value());
    ASSERT_TRUE(server->request(test::write_key(), op("selection"), 1s).has_value());
    EXPECT_EQ(first->extension->requests(),
              (std::vector<std::string>{R"({"id":"1","op":"pageUrl"})", R"({"id":"2","op":"selection"})"}));

    auto second = link_peer(*server);
    ASSERT_TRUE(second);
    ASSERT_TRUE(server->request(test::write_key(), op("pageUrl"), 1s).has_value());
    // Both focused: the probe of the first host answers true, so it gets the request.
    auto seen = first->extension->requests();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[2], R"({"id":"3","op":"ping"})");
    EXPECT_EQ(seen[3], R"({"id":"4","op":"pageUrl"})");
    EXPECT_TRUE(second->extension->requests().empty());
}

TEST_F(BridgeServerTest, FocusedHostIsChosenElseTheMostRecentOne) {
    struct Case {
        std::string_view name;
        bool first_focused;
        bool second_focused;
        int chosen;  // 1 or 2
    };
    const Case cases[] = {
        {"second focused", false, true, 2},
        {"first focused", true, false, 1},
        {"neither", false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Page first_page;
        first_page.focused = c.first_focused;
        test::Page second_page;
        second_page.focused = c.second_focused;
        auto first = link_peer(*server, first_page);
        auto second = link_peer(*server, second_page);
        ASSERT_TRUE(first && second);
        // A request no focus decides: with no focus confirmed it still goes to the most recent host.
        ASSERT_TRUE(server->request(test::write_key(), op("submitDialog"), 1s).has_value());
        auto& chosen = c.chosen == 1 ? *first : *second;
        auto& other = c.chosen == 1 ? *second : *first;
        EXPECT_EQ(chosen.extension->requests_without_pings().size(), 1u);
        EXPECT_TRUE(other.extension->requests_without_pings().empty());
        first.reset();
        second.reset();
        ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
    }
}

// A write must not land in a browser that may sit behind the window in front, and a read that decides
// whose record a text belongs to must not describe that browser's page: with several hosts and none
// confirming the focus in time, neither is sent (the caller pastes, or takes the page as unknown); the
// other readers still go to the most recent host.
TEST_F(BridgeServerTest, WritesAreNotSentWhenNoLinkedHostConfirmsTheFocus) {
    struct Case {
        std::string_view name;
        Json message;
        bool focused_only;  // sent only to the browser that confirms the focus
    };
    const Case cases[] = {
        {"fillFocused", Json{{"op", "fillFocused"}, {"text", "Status"}, {"mode", "insert"}, {"html", ""}},
         true},
        {"insertTake", Json{{"op", "insertTake"}, {"markdown", "Prise"}, {"expected", nullptr}}, true},
        {"fillFields", Json{{"op", "fillFields"}, {"fields", Json::array()}, {"scope", "page"}}, true},
        {"addBlock", Json{{"op", "addBlock"}, {"title", "Diagnostic"}}, true},
        {"pageUrl", Json{{"op", "pageUrl"}}, true},
        {"caretContext", Json{{"op", "caretContext"}, {"before", 10}, {"after", 10}}, true},
        {"examContext", Json{{"op", "examContext"}}, true},
        {"selection", Json{{"op", "selection"}}, true},
        {"hasBlocks", Json{{"op", "hasBlocks"}}, true},
        {"pageText", Json{{"op", "pageText"}}, true},
        // The page form's reads: a write is built on them.
        {"listFields", Json{{"op", "listFields"}, {"includeValues", false}, {"scope", "page"}}, true},
        {"readFields", Json{{"op", "readFields"}, {"ids", Json::array({"a"})}}, true},
        {"submitDialog", Json{{"op", "submitDialog"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The focused host answers its probe only after the probe's time: no host confirms the focus.
        auto focused = link_peer(*server);
        auto later = link_peer(*server, test::Page{.focused = false});
        ASSERT_TRUE(focused && later);
        focused->extension->script("ping",
                                   {Scripted::Kind::Late, Json{{"ok", true}, {"focused", true}}, 800ms});
        auto result = server->request(test::write_key(), c.message, 1s);
        if (c.focused_only) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), BridgeError::not_connected());
            EXPECT_TRUE(later->extension->requests_without_pings().empty());
            EXPECT_TRUE(focused->extension->requests_without_pings().empty());
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(later->extension->requests_without_pings().size(), 1u);
        }
        focused.reset();
        later.reset();
        ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
    }

    // One host alone gets the write, as before.
    auto alone = link_peer(*server, test::Page{.focused = false});
    ASSERT_TRUE(alone);
    EXPECT_TRUE(server->fill_focused(test::write_key(), "Status", std::nullopt).has_value());
}

// A section's field is found in one browser's list: when the focus goes to another browser before the
// fill, that id means nothing there, so the fill goes nowhere; the page form's reads go to the browser
// confirming the focus, not to the last one linked.
TEST_F(BridgeServerTest, TheListAndTheFillOfASectionGoToOneBrowser) {
    test::Page form;
    form.blocks = {"Plan"};
    form.fields = {{"f1", "Plan"}};
    test::Page first_page = form;
    test::Page second_page = form;
    second_page.focused = false;
    auto first = link_peer(*server, first_page);
    auto second = link_peer(*server, second_page);
    ASSERT_TRUE(first && second);

    auto listed = server->list_page_fields(false);
    ASSERT_TRUE(listed.has_value()) << listed.error().display();
    EXPECT_EQ(first->extension->requests_without_pings().size(), 1u) << "the focused browser's list";
    EXPECT_TRUE(second->extension->requests_without_pings().empty());

    // The list is answered late; meanwhile the doctor goes to the other browser.
    Json field{{"id", "f1"},        {"label", "Plan"}, {"kind", "textarea"}, {"disabled", false},
               {"readOnly", false}, {"key", ""},       {"section", ""},      {"placeholder", ""}};
    first->extension->script("listFields",
                             {Scripted::Kind::Late, Json{{"fields", Json::array({field})}}, 300ms});
    const std::size_t asked = first->extension->requests().size() + 2;  // its probe and the list
    std::jthread switcher([&] {
        if (first->extension->wait_for_requests(asked, 2s)) {
            test::Page away = first->extension->page();
            away.focused = false;
            first->extension->set_page(away);
            test::Page here = second->extension->page();
            here.focused = true;
            second->extension->set_page(here);
        }
    });
    auto filled = server->write_block_text(test::write_key(), "Plan", "Contrôle", FillMode::Replace);
    switcher.join();
    ASSERT_FALSE(filled.has_value());
    EXPECT_EQ(filled.error(), BridgeError::not_connected());
    EXPECT_EQ(first->extension->page().fields[0].value, "");
    EXPECT_EQ(second->extension->page().fields[0].value, "") << "never filled with the other browser's id";
    for (const auto& request : second->extension->requests_without_pings()) {
        EXPECT_EQ(json::parse_or_null(request).value("op", ""), "listFields") << request;
    }
}

TEST_F(BridgeServerTest, RepliesAreReadByTheirOk) {
    struct Case {
        std::string_view name;
        Json reply;
        std::optional<BridgeError> error;
    };
    const Case cases[] = {
        {"no ok", Json{{"url", "x"}}, std::nullopt},
        {"ok true", Json{{"ok", true}}, std::nullopt},
        {"ok as text", Json{{"ok", "false"}}, std::nullopt},
        {"ok false with error", Json{{"ok", false}, {"error", "unknown-op"}},
         BridgeError::rejected("unknown-op")},
        {"ok false without error", Json{{"ok", false}}, BridgeError::rejected("rejected")},
        {"ok false, error a number", Json{{"ok", false}, {"error", 5}}, BridgeError::rejected("rejected")},
    };
    auto peer = link_peer(*server);
    ASSERT_TRUE(peer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->extension->script("pageUrl", {Scripted::Kind::Reply, c.reply});
        auto reply = server->request(test::write_key(), op("pageUrl"), 1s);
        if (c.error) {
            ASSERT_FALSE(reply.has_value());
            EXPECT_EQ(reply.error(), *c.error);
        } else {
            ASSERT_TRUE(reply.has_value()) << reply.error().display();
            Json expected = c.reply;
            expected["id"] = (*reply)["id"];
            EXPECT_EQ(*reply, expected);  // the whole reply, id included
        }
    }
}

TEST_F(BridgeServerTest, LateWrongIdAndUnreadableRepliesTimeOutWithoutDisturbingTheNext) {
    struct Case {
        std::string_view name;
        Scripted script;
    };
    const Case cases[] = {
        {"late", {Scripted::Kind::Late, Json{{"url", "late"}}, 400ms}},
        {"wrong id", {Scripted::Kind::WrongId, Json{{"url", "wrong"}}}},
        {"not JSON", {Scripted::Kind::NotJson}},
        {"nested too deep", {Scripted::Kind::Reply, Json{{"result", Json::parse(too_deep())}}}},
        {"silent", {Scripted::Kind::Silent}},
    };
    auto peer = link_peer(*server);
    ASSERT_TRUE(peer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->extension->script("pageUrl", c.script);
        EXPECT_EQ(server->request(test::write_key(), op("pageUrl"), 150ms).error(), BridgeError::timeout());
        auto next = server->request(test::write_key(), op("pageUrl"), 1s);
        ASSERT_TRUE(next.has_value()) << next.error().display();
        EXPECT_EQ((*next)["url"], "https://practice.example/patient/7");
    }
    EXPECT_TRUE(server->is_connected());
}

TEST_F(BridgeServerTest, ClosingMidRequestGivesDisconnectedAtOnce) {
    auto peer = link_peer(*server);
    ASSERT_TRUE(peer);
    peer->extension->script("pageText", {Scripted::Kind::Close});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->request(test::write_key(), op("pageText"), 5s).error(), BridgeError::disconnected());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(eventually([&] { return !server->is_connected(); }));
    EXPECT_EQ(server->request(test::write_key(), op("pageText"), 5s).error(), BridgeError::not_connected());
}

TEST_F(BridgeServerTest, EventsReachTheCallbackRepliesNever) {
    std::mutex mutex;
    std::vector<Json> events;
    auto peer = link_peer(*server);
    ASSERT_TRUE(peer);
    peer->extension->send_event(Json{{"event", "examChanged"}, {"examKey", "before-handler"}});
    ASSERT_TRUE(server->request(test::write_key(), op("pageUrl"), 1s)
                    .has_value());  // the early event has been read by now

    server->set_event_handler([&](Json event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    });
    peer->extension->send_event(Json{{"event", "examChanged"}, {"id", 7}});
    peer->extension->send_event(Json{{"event", "examChanged"}, {"id", "99"}});
    peer->extension->send_event(Json{{"event", nullptr}});
    peer->extension->send_event(Json{{"other", 1}});
    ASSERT_TRUE(server->request(test::write_key(), op("pageUrl"), 1s).has_value());
    std::lock_guard lock(mutex);
    EXPECT_EQ(events,
              (std::vector<Json>{Json{{"event", "examChanged"}, {"id", 7}}, Json{{"event", nullptr}}}));
}

TEST_F(BridgeServerTest, FramesInTheHellosSegmentAreNotLost) {
    std::mutex mutex;
    std::vector<Json> events;
    server->set_event_handler([&](Json event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    });
    auto peer = connect_peer(server->port());
    ASSERT_TRUE(peer);
    std::string big(200000, 'x');
    ASSERT_TRUE(peer->write_raw(frame(hello_for(server->token())) + frame(R"({"event":"first"})") +
                                frame(json::compact(Json{{"event", "second"}, {"text", big}}))));
    EXPECT_EQ(peer->read(), R"({"ok":true,"op":"hello"})");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return events.size() == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events,
              (std::vector<Json>{Json{{"event", "first"}}, Json{{"event", "second"}, {"text", big}}}));
}

TEST(BridgeListen, HandlerGivenAtListenGetsAnEventRightBehindTheHello) {
    // Installed before the first accept: nothing can arrive while no handler is in place.
    test::TempHome home;
    std::mutex mutex;
    std::vector<Json> events;
    auto started =
        BridgeServer::listen(*server::bridge_file_path(), test::fast_timing(), {}, [&](Json event) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        });
    ASSERT_TRUE(started.has_value());
    auto server = std::move(*started);
    auto peer = connect_peer(server->port());
    ASSERT_TRUE(peer);
    std::string hello = hello_for(server->token());
    std::string event = R"({"event":"examChanged","examKey":"k"})";
    ASSERT_TRUE(peer->write_raw(frame(hello) + frame(event)));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return events.size() == 1;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events[0], Json::parse(event));
}

TEST_F(BridgeServerTest, RequestAboveOneMebibyteIsRefusedBeforeWriting) {
    Timing timing = test::fast_timing();
    timing.write_timeout = 5s;
    restart(timing);
    test::LogCapture logs;
    log::set_filter([](log::Level, std::string_view) { return true; });
    auto peer = link_peer(*server);
    ASSERT_TRUE(peer);
    Json big{{"op", "fillFocused"}, {"text", std::string(1024 * 1024, 'a')}};
    auto refused = server->request(test::write_key(), big, 1s);
    log::set_filter(nullptr);
    ASSERT_FALSE(refused.has_value());
    // Nothing of it went out: not sent, so the insertion pastes instead.
    EXPECT_EQ(refused.error(), BridgeError::not_connected());
    EXPECT_TRUE(logs.contains("web bridge write: request too large"));
    ASSERT_TRUE(server->request(test::write_key(), op("pageUrl"), 1s).has_value());
    EXPECT_EQ(peer->extension->requests().size(), 1u);  // nothing of the big one arrived

    Json fits{{"op", "fillFocused"}, {"text", std::string(1024 * 1024 - 64, 'a')}};
    EXPECT_TRUE(server->request(test::write_key(), fits, 5s).has_value());
}

// A host that stops reading must not block every caller behind the write.
TEST_F(BridgeServerTest, HostThatStopsReadingEndsWithTheWriteTimeout) {
    auto peer = connect_peer(server->port());
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->write(hello_for(server->token())));
    ASSERT_TRUE(peer->read().has_value());
    ASSERT_TRUE(eventually([&] { return server->is_connected(); }));
    Json big{{"op", "fillFocused"}, {"text", std::string(1000 * 1000, 'a')}};
    std::optional<BridgeError> last;
    // The longest single call: the one stuck behind the full socket waits for the write time-out
    // (500 ms here), not for the 5 s default and not for ever.
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 200 && last != BridgeError::not_connected(); ++i) {
        auto start = std::chrono::steady_clock::now();
        last = server->request(test::write_key(), big, 10ms).error();
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    EXPECT_EQ(last, BridgeError::not_connected());
    EXPECT_LT(longest, 4s);
    EXPECT_TRUE(eventually([&] { return !server->is_connected(); }));
}

TEST_F(BridgeServerTest, StopDisconnectsWaitingRequests) {
    auto peer = link_peer(*server);
    ASSERT_TRUE(peer);
    peer->extension->script("pageText", {Scripted::Kind::Silent});
    std::optional<BridgeError> error;
    std::jthread waiter([&] { error = server->request(test::write_key(), op("pageText"), 5s).error(); });
    ASSERT_TRUE(peer->extension->wait_for_requests(1, 1s));
    server->stop();
    waiter.join();
    EXPECT_EQ(error, BridgeError::disconnected());
    EXPECT_FALSE(server->is_connected());
}

// The server's own listening socket, found among this process's descriptors.
int listener_of(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

// A listener whose accept fails at once every time (as when out of descriptors): the loop must pause
// between failures, not spin on the error.
TEST_F(BridgeServerTest, AcceptFailuresBackOffInsteadOfSpinning) {
    Timing timing = test::fast_timing();
    timing.accept_backoff = 100ms;
    restart(timing);
    test::LogCapture logs;
    log::set_filter(
        [](log::Level, std::string_view target) { return target == "tavorin_agent_web_bridge::server"; });
    int listener = listener_of(server->port());
    ASSERT_GE(listener, 0);
    ::shutdown(listener, SHUT_RD);  // from now on accept fails with "Invalid argument"
    std::this_thread::sleep_for(350ms);
    log::set_filter(nullptr);
    auto failures = std::ranges::count_if(logs.lines(), [](const std::string& line) {
        return line.find("web bridge accept: ") != std::string::npos;
    });
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, 5);
}

// A connection that the kernel gives to another account of the machine: one hello frame with the right
// token, then the answer it got. Built before the fork; the child only writes and reads.
struct OtherUsersHello {
    std::uint16_t port;
    std::string frame;
    // 0 closed without a reply, 1 answered, 2 nothing within the limit, 3 no connection.
    int operator()() const {
        int fd = test::connect_loopback(port);
        if (fd < 0) {
            return 3;
        }
        (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 3000) != 1) {
            return 2;
        }
        char byte = 0;
        return ::recv(fd, &byte, 1, 0) > 0 ? 1 : 0;
    }
};

TEST_F(BridgeServerTest, AnotherUsersConnectionIsRefusedWhateverItSays) {
    Timing timing = test::fast_timing();
    timing.hello_deadline = 5s;
    restart(timing);
    OtherUsersHello hello{server->port(), frame(hello_for(server->token()))};
    auto child = test::ChildProcess::run(true, hello);
    if (!child) {
        GTEST_SKIP() << "no switch to uid " << test::other_uid << " here (the tests need root for it)";
    }
    EXPECT_EQ(child->wait(10s), 0) << "closed at once, without the hello reply";
    EXPECT_FALSE(server->is_connected());
    EXPECT_EQ(server->connection_count(), 0u);

    auto mine = link_peer(*server);
    ASSERT_TRUE(mine) << "this user's host still links";
}

// Silent connections, as many as a flood from another account or a stuck program makes, must neither
// use up the agent's descriptors nor keep the real host from linking within its hello.
TEST_F(BridgeServerTest, AFloodOfSilentConnectionsDoesNotKeepTheHostFromLinking) {
    Timing timing = test::fast_timing();
    timing.hello_deadline = 5s;
    restart(timing);
    struct Case {
        std::string_view name;
        bool other_user;
        int connections;
    };
    for (const Case& c : {Case{"this user's", false, 200}, Case{"another user's", true, 2500}}) {
        SCOPED_TRACE(c.name);
        // The agent with few descriptors left, as at "ulimit -n 1024" with most of them in use.
        int open_now = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            ++open_now;
        }
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
        test::Signal flooded;
        test::Signal done;
        std::uint16_t port = server->port();
        // Holds its connections; another user's flood then goes on opening new ones until the test is
        // done (this user's new ones would only push the host's own connection out before its hello).
        bool churn = c.other_user;
        auto flood = [&]() {
            for (int i = 0; i < c.connections; ++i) {
                if (test::connect_loopback(port) < 0) {
                    return 1;
                }
            }
            flooded.post();
            if (!churn) {
                (void)done.wait(std::chrono::seconds(60));
                return 0;
            }
            while (!done.wait(std::chrono::milliseconds(0))) {
                int fd = test::connect_loopback(port);
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            return 0;
        };
        // The host is another process; this test's stands in this one and would share the server's few
        // descriptors: its socket is made before they run short.
        int host_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(open_now + 64);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        auto child = test::ChildProcess::run(c.other_user, flood);
        if (!child) {
            ::close(host_socket);
            ::setrlimit(RLIMIT_NOFILE, &before);
            GTEST_SKIP() << "no switch to uid " << test::other_uid << " here (the tests need root for it)";
        }
        bool ready = flooded.wait(20s);
        auto start = std::chrono::steady_clock::now();
        auto linked = ready ? link_peer(*server, {}, host_socket) : nullptr;
        if (!ready) {
            ::close(host_socket);
        }
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        bool answered = linked && server->request(test::write_key(), op("pageUrl"), 2s).has_value();
        done.post();
        linked.reset();
        child.reset();
        ::setrlimit(RLIMIT_NOFILE, &before);
        ASSERT_TRUE(ready) << "the flood did not connect";
        ASSERT_TRUE(answered) << "the host did not link during the flood";
        EXPECT_LT(took, timing.hello_deadline) << "within the hello's deadline";
        RecordProperty(std::string(c.name) + " flood, host linked in ms", static_cast<int>(took.count()));
        std::printf("%s flood of %d connections: host linked in %lld ms\n", std::string(c.name).c_str(),
                    c.connections, static_cast<long long>(took.count()));
        ASSERT_TRUE(eventually([&] { return server->connection_count() == 0; }));
    }
}

// An agent whose descriptors are all in use but the one its accept takes: the check of who is at the
// far end needs none of its own, else the host is refused as another user's.
TEST_F(BridgeServerTest, TheHostLinksWhenTheAcceptTookTheLastDescriptor) {
    // A waiting accept holds the number it will give: one link first, so the loop waits in it again.
    ASSERT_TRUE(link_peer(*server));
    int host_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(host_socket, 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    }
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(highest + 2);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> taken;
    for (int fd = ::dup(host_socket); fd >= 0; fd = ::dup(host_socket)) {
        taken.push_back(fd);
    }
    auto linked = link_peer(*server, {}, host_socket);
    bool answered = linked && server->request(test::write_key(), op("pageUrl"), 2s).has_value();
    linked.reset();
    for (int fd : taken) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(answered) << "the host linked with the last descriptor";
}

TEST(BridgeStart, WithoutConfigFolderIsProtocol) {
    test::ScopedEnv no_home("HOME", std::nullopt);
    test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(server::start().error(), BridgeError::protocol("no config directory"));
    EXPECT_EQ(server::bridge(), nullptr);
}

TEST(BridgeStart, BridgeFileFolderThatCannotBeMadeIsProtocol) {
    test::TempHome home;
    // A plain file where the folder should be.
    std::filesystem::create_directories(home.path() / ".config");
    { std::ofstream(home.path() / ".config/TavorinAgent") << "x"; }
    auto started = BridgeServer::listen(*server::bridge_file_path());
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind, BridgeError::Kind::Protocol);
}

}  // namespace
}  // namespace tavorin::bridge
