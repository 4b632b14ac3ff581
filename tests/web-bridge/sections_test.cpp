/*
 * Exercises write_sections on a real BridgeServer, with a scripted browser peer linked to it in
 * the same process. A test links a page of blocks and fields, passes title and text pairs to the
 * server, and then compares three views of the outcome: the returned SectionWrite values, the
 * requests the peer recorded, and the text left in the page's fields. A section that goes through
 * takes three requests in order: addBlock, listFields, fillFields. Replies can be scripted per op
 * to force failures.
 */
#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "web-bridge/bridge_file.h"
#include "web-bridge/server.h"
#include "web-bridge/support/linked_peer.h"
#include "support/write_keys.h"

namespace tavorin::bridge {
namespace {

using json::Json;
using test::PageField;
using test::Scripted;

class SectionWritingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The name before :: is looked up among namespaces and types only, so the member called
        // server does not hide the namespace server here.
        auto started = BridgeServer::listen(*server::bridge_file_path(), test::fast_timing());
        ASSERT_TRUE(started.has_value());
        server = std::move(*started);
    }
    // A page whose blocks already exist, with these fields.
    void link(std::vector<std::string> blocks, std::vector<PageField> fields) {
        // The previous case's host must be unlisted first, or the next request probes both with a ping.
        peer.reset();
        // The server notices a dropped peer in its own time, so the count is polled; on a test's
        // first link it is already 0.
        ASSERT_TRUE(test::eventually([&] { return server->connection_count() == 0; }));
        test::Page page;
        page.blocks = std::move(blocks);
        page.fields = std::move(fields);
        peer = test::link_peer(*server, std::move(page));
        ASSERT_TRUE(peer);
    }
    // Pings are not filtered out. The exact lists and counts compared below hold because a single
    // linked host is sent no probe.
    std::vector<std::string> ops() const {
        std::vector<std::string> names;
        for (const auto& request : peer->extension->requests()) {
            names.push_back(json::parse_or_null(request).value("op", ""));
        }
        return names;
    }

    // Declared first, so it exists before SetUp asks for the bridge file path and is destroyed
    // after the peer and the server.
    test::TempHome home;
    std::shared_ptr<BridgeServer> server;
    std::unique_ptr<test::LinkedPeer> peer;
};

TEST_F(SectionWritingTest, EmptyListSendsNothing) {
    // A host is linked on purpose: without one, an empty result would not show that the empty list
    // itself sends nothing.
    link({}, {});
    EXPECT_TRUE(server->write_sections(test::write_key(), {}).empty());
    EXPECT_TRUE(peer->extension->requests().empty());
}

TEST_F(SectionWritingTest, NewBlockIsAddedListedAndFilledWithTheTextUnchanged) {
    link({}, {});
    auto writes = server->write_sections(test::write_key(), {{"Plan", "  Contrôle dans 6 semaines.\n"}});
    // The values of a SectionWrite are title, error, added, verified, in that order.
    EXPECT_EQ(writes, (std::vector<SectionWrite>{{"Plan", std::nullopt, true, true}}));
    EXPECT_EQ(ops(), (std::vector<std::string>{"addBlock", "listFields", "fillFields"}));
    auto fill = json::parse_or_null(peer->extension->requests()[2]);
    // The page starts without fields, so the id block-1 can only be learnt from the list requested
    // after the block was added. The \n in the raw string is a JSON escape that parsing turns into
    // a real line break.
    EXPECT_EQ(fill["fields"],
              Json::parse(R"([{"id":"block-1","mode":"replace","text":"  Contrôle dans 6 semaines.\n"}])"));
    EXPECT_EQ(peer->extension->page().fields[0].value, "  Contrôle dans 6 semaines.\n");
}

TEST_F(SectionWritingTest, FieldsAreMatchedByLabelKey) {
    struct Case {
        std::string_view name;
        std::vector<PageField> fields;
        std::string title;
        std::optional<std::string> error;
        std::string filled;  // id of the field that received the text, empty when none
    };
    // A PageField holds id, label, kind, disabled, read-only. Case and white space do not matter
    // in a match, accents do. Fields that cannot be written are left out before counting, so a
    // read-only "Plan" beside a writable one is not ambiguous; if only such fields match, the
    // error is not-writable. A title of one space matches nothing, not even an empty label.
    const Case cases[] = {
        {"case and white space",
         {{"a", " MOTIF de\nconsultation "}},
         "Motif de consultation",
         std::nullopt,
         "a"},
        {"accent differs", {{"a", "Evolution"}}, "Évolution", "not-found", ""},
        {"two writable", {{"a", "Plan"}, {"b", "plan"}}, "Plan", "ambiguous", ""},
        {"read-only beside writable",
         {{"a", "Plan", "textarea", false, true}, {"b", "Plan"}},
         "Plan",
         std::nullopt,
         "b"},
        {"all disabled or read-only",
         {{"a", "Plan", "textarea", true, false}, {"b", "Plan", "input", false, true}},
         "Plan",
         "not-writable",
         ""},
        {"no such label", {{"a", "Objektiv"}}, "Plan", "not-found", ""},
        {"empty title", {{"a", ""}}, " ", "not-found", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The title is already among the page's blocks, which is why added stays false in every
        // case.
        link({c.title}, c.fields);
        auto writes = server->write_sections(test::write_key(), {{c.title, "texte"}});
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].title, c.title);
        EXPECT_EQ(writes[0].error, c.error);
        EXPECT_EQ(writes[0].verified, !c.error.has_value());
        EXPECT_FALSE(writes[0].added);
        for (const auto& field : peer->extension->page().fields) {
            EXPECT_EQ(field.value, field.id == c.filled ? "texte" : "") << field.id;
        }
        // addBlock is sent even for a block that exists, so a section without a fill still costs
        // two requests: addBlock and listFields.
        auto sent = ops();
        EXPECT_EQ(sent.size(), c.filled.empty() ? 2u : 3u);  // no fill unless exactly one field fits
        peer.reset();
    }
}

TEST_F(SectionWritingTest, BlockAndFillRepliesBecomeTheSectionsOutcome) {
    struct Case {
        std::string_view name;
        std::optional<Json> block;  // none: the page's own answer
        std::optional<Json> fill;
        SectionWrite expected;
    };
    // A refusal inside result gives its own error text, or not-added when it has none; a top-level
    // ok of false fails the request itself and passes its text on. The spellings differ by step:
    // "no-result" comes from the block, "no result" from the fill. Verified needs both ok and
    // verified in the last result, and an error there is reported even beside a verified text.
    const Case cases[] = {
        {"block without result", Json::object(), std::nullopt, {"Plan", "no-result", false, false}},
        {"block refused",
         Json{{"result", {{"ok", false}}}},
         std::nullopt,
         {"Plan", "not-added", false, false}},
        {"block refused with text",
         Json{{"result", {{"ok", false}, {"error", "locked"}}}},
         std::nullopt,
         {"Plan", "locked", false, false}},
        {"block refused outright",
         Json{{"ok", false}, {"error", "busy"}},
         std::nullopt,
         {"Plan", "busy", false, false}},
        {"no fill result",
         std::nullopt,
         Json{{"results", Json::array()}},
         {"Plan", "no result", false, false}},
        {"results missing", std::nullopt, Json::object(), {"Plan", "no result", false, false}},
        {"filled, not verified",
         std::nullopt,
         Json{{"results", {{{"id", "p"}, {"ok", true}}}}},
         {"Plan", "not-verified", false, false}},
        {"not filled, no error",
         std::nullopt,
         Json{{"results", {{{"id", "p"}, {"ok", false}, {"verified", true}}}}},
         {"Plan", "not-verified", false, false}},
        {"verified with an error",
         std::nullopt,
         Json{{"results", {{{"id", "p"}, {"ok", true}, {"verified", true}, {"error", "trimmed"}}}}},
         {"Plan", "trimmed", false, true}},
        {"last result decides",
         std::nullopt,
         Json{{"results",
               {{{"id", "p"}, {"ok", false}, {"error", "x"}},
                {{"id", "p"}, {"ok", true}, {"verified", true}}}}},
         {"Plan", std::nullopt, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case links a new peer, so a scripted reply cannot leak into the next one.
        link({"Plan"}, {{"p", "Plan"}});
        if (c.block) {
            peer->extension->script("addBlock", {Scripted::Kind::Reply, *c.block});
        }
        if (c.fill) {
            peer->extension->script("fillFields", {Scripted::Kind::Reply, *c.fill});
        }
        EXPECT_EQ(server->write_sections(test::write_key(), {{"Plan", "texte"}}), std::vector<SectionWrite>{c.expected});
        peer.reset();
    }
}

TEST_F(SectionWritingTest, EveryFailureStaysWithItsSection) {
    link({"Subjektiv"}, {{"s", "Subjektiv"}});
    // A script serves one request: only the first addBlock stays unanswered, and the later
    // sections get the page's own replies.
    peer->extension->script("addBlock", {Scripted::Kind::Silent});
    auto writes = server->write_sections(test::write_key(), {{"Subjektiv", "a"}, {"Objektiv", "b"}, {"Plan", "c"}});
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0],
              (SectionWrite{"Subjektiv", "the browser extension did not answer in time", false, false}));
    EXPECT_EQ(writes[1], (SectionWrite{"Objektiv", std::nullopt, true, true}));
    EXPECT_EQ(writes[2], (SectionWrite{"Plan", std::nullopt, true, true}));
}

TEST_F(SectionWritingTest, NoHostGivesNotConnectedForEverySection) {
    // No link() here, so peer is null and only the returned values can be checked.
    auto writes = server->write_sections(test::write_key(), {{"Plan", "a"}, {"Objektiv", "b"}});
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& write : writes) {
        EXPECT_EQ(write.error, "the browser extension is not connected");
        EXPECT_FALSE(write.verified);
    }
}

}  // namespace
}  // namespace tavorin::bridge
