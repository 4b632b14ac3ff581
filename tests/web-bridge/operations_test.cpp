/*
 * Drives a BridgeServer against a linked peer whose extension side records requests and plays
 * scripted replies. One group of tests compares the JSON that goes out, the others check which
 * value or BridgeError each answer turns into. A test scripts the reply first and then calls the
 * server, because the call waits for its answer. Many cases feed in wrong types or leave keys out,
 * to fix where a reply falls back to a default and where it becomes an error. The tests of the
 * PageText log form, field classification and label normalization need no server.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>

#include "support/temp_home.h"
#include "web-bridge/bridge_file.h"
#include "web-bridge/server.h"
#include "web-bridge/support/linked_peer.h"
#include "support/write_keys.h"

namespace tavorin::bridge {
namespace {

using namespace std::chrono_literals;
using json::Json;
using test::Scripted;

class OperationsTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so the tests can use server and peer
    // without checking them again.
    void SetUp() override {
        auto started = BridgeServer::listen(*server::bridge_file_path(), test::fast_timing());
        ASSERT_TRUE(started.has_value());
        server = std::move(*started);
        peer = test::link_peer(*server);
        ASSERT_TRUE(peer);
    }
    // Must be called before the operation it answers, since the server call blocks until a reply
    // arrives or time runs out. The op is the name used on the wire, such as insertTake, not the
    // name of the C++ method.
    void reply_next(const std::string& op, Json reply) {
        peer->extension->script(op, {Scripted::Kind::Reply, std::move(reply)});
    }

    // Destruction runs from the bottom up: the peer goes first, then the server it is linked to,
    // and the temporary home last. Keep this order when adding members.
    test::TempHome home;
    std::shared_ptr<BridgeServer> server;
    std::unique_ptr<test::LinkedPeer> peer;
};

TEST_F(OperationsTest, RequestsGoOutByteForByte) {
    // The expected text is the entire request, so an added, lost or reordered key fails the case.
    // Keys are in alphabetical order, at the inner levels too. The write key handed to the writing
    // operations does not appear in the request.
    struct Case {
        std::string_view name;
        std::function<void(BridgeServer&)> call;
        std::string_view expected;  // {id} stands for the request id
    };
    // Several cases fix values a caller might not expect. A plain take sends "expected" as null,
    // while the variant with context sends the three texts and both lengths. Absent html and empty
    // html give the same request, with an empty string. An empty field list is still sent. Text
    // keeps its outer spaces, as "  texte " shows.
    const Case cases[] = {
        {"insert take", [](auto& s) { (void)s.insert_take(test::write_key(), "# Titre"); },
         R"({"expected":null,"id":"{id}","markdown":"# Titre","op":"insertTake"})"},
        {"insert take with context",
         [](auto& s) {
             (void)s.insert_take_with_context(test::write_key(), "t", {"a", "b", "c"}, 2000, 600);
         },
         R"({"after":600,"before":2000,"expected":{"after":"c","before":"a","selected":"b"},"id":"{id}","markdown":"t","op":"insertTake"})"},
        {"fill focused without html", [](auto& s) { (void)s.fill_focused(test::write_key(), "texte", std::nullopt); },
         R"({"html":"","id":"{id}","mode":"insert","op":"fillFocused","text":"texte"})"},
        {"fill focused with empty html", [](auto& s) { (void)s.fill_focused(test::write_key(), "texte", ""); },
         R"({"html":"","id":"{id}","mode":"insert","op":"fillFocused","text":"texte"})"},
        {"fill focused with html", [](auto& s) { (void)s.fill_focused(test::write_key(), "a", "<b>a</b>"); },
         R"({"html":"<b>a</b>","id":"{id}","mode":"insert","op":"fillFocused","text":"a"})"},
        {"caret context", [](auto& s) { (void)s.caret_context(2000, 600); },
         R"({"after":600,"before":2000,"id":"{id}","op":"caretContext"})"},
        {"selection", [](auto& s) { (void)s.selection(); }, R"({"id":"{id}","op":"selection"})"},
        {"page url", [](auto& s) { (void)s.page_url(); }, R"({"id":"{id}","op":"pageUrl"})"},
        {"page text", [](auto& s) { (void)s.page_text(); }, R"({"id":"{id}","op":"pageText"})"},
        {"list page fields", [](auto& s) { (void)s.list_page_fields(false); },
         R"({"id":"{id}","includeValues":false,"op":"listFields","scope":"page"})"},
        {"list dialog fields", [](auto& s) { (void)s.list_fields(true, FieldScope::Dialog); },
         R"({"id":"{id}","includeValues":true,"op":"listFields","scope":"dialog"})"},
        {"read fields",
         [](auto& s) {
             (void)s.read_fields({"a", "b"});
         },
         R"({"id":"{id}","ids":["a","b"],"op":"readFields"})"},
        {"fill no fields", [](auto& s) { (void)s.fill_page_fields(test::write_key(), {}); },
         R"({"fields":[],"id":"{id}","op":"fillFields","scope":"page"})"},
        {"fill dialog field",
         [](auto& s) {
             (void)s.fill_fields(test::write_key(), {{"f", "  texte ", FillMode::Search}}, FieldScope::Dialog);
         },
         R"({"fields":[{"id":"f","mode":"search","text":"  texte "}],"id":"{id}","op":"fillFields","scope":"dialog"})"},
        {"exam context", [](auto& s) { (void)s.exam_context(); }, R"({"id":"{id}","op":"examContext"})"},
        {"open menu", [](auto& s) { (void)s.open_menu(test::write_key(), "Plan"); },
         R"({"block":"Plan","id":"{id}","op":"openMenu"})"},
        {"submit dialog", [](auto& s) { (void)s.submit_dialog(test::write_key()); }, R"({"id":"{id}","op":"submitDialog"})"},
        {"add block", [](auto& s) { (void)s.add_block(test::write_key(), "Plan"); },
         R"({"id":"{id}","op":"addBlock","title":"Plan"})"},
        {"has blocks", [](auto& s) { (void)s.has_blocks(); }, R"({"id":"{id}","op":"hasBlocks"})"},
        // A write given the page it expects adds that one key.
        {"insert take into a page", [](auto& s) { (void)s.insert_take(test::write_key(), "# Titre", "https://p.example/7"); },
         R"({"expected":null,"id":"{id}","markdown":"# Titre","op":"insertTake","page":"https://p.example/7"})"},
        {"insert take with context into a page",
         [](auto& s) {
             (void)s.insert_take_with_context(test::write_key(), "t", {"a", "b", "c"}, 2000, 600, "https://p.example/7");
         },
         R"({"after":600,"before":2000,"expected":{"after":"c","before":"a","selected":"b"},"id":"{id}","markdown":"t","op":"insertTake","page":"https://p.example/7"})"},
        {"fill focused into a page",
         [](auto& s) { (void)s.fill_focused(test::write_key(), "a", "<b>a</b>", "https://p.example/7"); },
         R"({"html":"<b>a</b>","id":"{id}","mode":"insert","op":"fillFocused","page":"https://p.example/7","text":"a"})"},
        {"fill fields into a page",
         [](auto& s) { (void)s.fill_fields(test::write_key(), {}, FieldScope::Page, "https://p.example/7"); },
         R"({"fields":[],"id":"{id}","op":"fillFields","page":"https://p.example/7","scope":"page"})"},
        {"add block into a page", [](auto& s) { (void)s.add_block(test::write_key(), "Plan", "https://p.example/7"); },
         R"({"id":"{id}","op":"addBlock","page":"https://p.example/7","title":"Plan"})"},
    };
    // Request ids count up from 1 across all operations, and linking the peer uses none. The first
    // case therefore expects id 1 and the second id 2, whichever operations they are.
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answers are of no interest here; only the request that was recorded matters.
        c.call(*server);
        ++id;
        auto requests = peer->extension->requests();
        // One call must send exactly one request. A retry or an extra query would make the count
        // run ahead of id.
        ASSERT_EQ(requests.size(), static_cast<std::size_t>(id));
        std::string expected(c.expected);
        // The 4 is the length of the placeholder. For the third case, "id":"{id}" turns into
        // "id":"3". Only the first occurrence is replaced, so an expected text must hold just one.
        expected.replace(expected.find("{id}"), 4, std::to_string(id));
        EXPECT_EQ(requests.back(), expected);
    }
}

// A page that shows another address than the write expects refuses it itself; one that shows it takes it,
// and so does an extension too old to know the key.
TEST_F(OperationsTest, APageRefusesAWriteMeantForAnotherPage) {
    // The address a default page shows. The writes below succeed with it and fail with the other
    // one.
    const std::string shown = test::Page{}.url;
    const std::string other = "https://practice.example/patient/8";
    // The same refusal reaches the caller in two shapes: insert_take returns a Failed value
    // carrying the reason, while the other three writes return a rejected error.
    EXPECT_EQ(server->insert_take(test::write_key(), "t", other), (TakeInsert{TakeInsert::Kind::Failed, "moved"}));
    EXPECT_EQ(server->fill_focused(test::write_key(), "t", std::nullopt, other),
              std::unexpected(BridgeError::rejected("moved")));
    EXPECT_EQ(server->fill_fields(test::write_key(), {}, FieldScope::Page, other),
              std::unexpected(BridgeError::rejected("moved")));
    EXPECT_EQ(server->add_block(test::write_key(), "Plan", other), std::unexpected(BridgeError::rejected("moved")));
    // Checked before the accepted writes below, so it proves that none of the four refused ones
    // changed the page.
    EXPECT_TRUE(peer->extension->page().written.empty());

    EXPECT_EQ(server->insert_take(test::write_key(), "t", shown), (TakeInsert{TakeInsert::Kind::Inserted, ""}));
    EXPECT_TRUE(server->fill_focused(test::write_key(), "t", std::nullopt, shown).has_value());
    // With the check turned off, the page ignores the address in the request. The write then goes
    // in although the addresses differ, and the server reports a normal insertion.
    test::Page older;
    older.checks_page = false;
    peer->extension->set_page(older);
    EXPECT_EQ(server->insert_take(test::write_key(), "t", other), (TakeInsert{TakeInsert::Kind::Inserted, ""}));
}

TEST_F(OperationsTest, TakeInsertionReplies) {
    // Each reply is given to both insert calls, because they may read it differently. In this
    // table only the exact reason "moved" separates them: the plain call gives Failed with that
    // reason, the one with context gives Moved with an empty reason.
    struct Case {
        std::string_view name;
        Json reply;
        TakeInsert plain;         // insert_take
        TakeInsert with_context;  // insert_take_with_context
    };
    using K = TakeInsert::Kind;
    // Only a real boolean true counts as inserted; the number 1 does not. A reason that is absent
    // or not text becomes "unknown", but an empty one is kept as it is. Case matters too, so
    // "Moved" is an ordinary failure for both calls.
    const Case cases[] = {
        {"inserted", Json{{"result", {{"ok", true}}}}, {K::Inserted, ""}, {K::Inserted, ""}},
        {"no result", Json::object(), {K::Failed, "unknown"}, {K::Failed, "unknown"}},
        {"ok is 1",
         Json{{"result", {{"ok", 1}, {"reason", "busy"}}}},
         {K::Failed, "busy"},
         {K::Failed, "busy"}},
        {"ok is 1 no reason", Json{{"result", {{"ok", 1}}}}, {K::Failed, "unknown"}, {K::Failed, "unknown"}},
        {"reason a number",
         Json{{"result", {{"ok", false}, {"reason", 4}}}},
         {K::Failed, "unknown"},
         {K::Failed, "unknown"}},
        {"empty reason", Json{{"result", {{"ok", false}, {"reason", ""}}}}, {K::Failed, ""}, {K::Failed, ""}},
        {"moved",
         Json{{"result", {{"ok", false}, {"reason", "moved"}}}},
         {K::Failed, "moved"},
         {K::Moved, ""}},
        {"Moved",
         Json{{"result", {{"ok", false}, {"reason", "Moved"}}}},
         {K::Failed, "Moved"},
         {K::Failed, "Moved"}},
        {"result not an object", Json{{"result", "ok"}}, {K::Failed, "unknown"}, {K::Failed, "unknown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_next("insertTake", c.reply);
        EXPECT_EQ(server->insert_take(test::write_key(), "x").value(), c.plain);
        // The reply is scripted a second time because each of the two calls needs its own answer.
        reply_next("insertTake", c.reply);
        EXPECT_EQ(server->insert_take_with_context(test::write_key(), "x", {}, 2000, 600).value(), c.with_context);
    }
    // The "ok" at the top of the reply is looked at before the result, so a refusal wins over a
    // result that claims success. As the reply has no error text, the reason becomes "rejected".
    reply_next("insertTake", Json{{"ok", false}, {"result", {{"ok", true}}}});
    EXPECT_EQ(server->insert_take(test::write_key(), "x").error(), BridgeError::rejected("rejected"));
}

// 100,000 levels in 200 KB, far under the frame limit: reading the take copied the result, and the
// copy recursed once per level until the stack overflowed.
// The deepest reply the reader takes is read in place; a deeper one (100,000 levels in 200 KB, which
// copying would overflow the stack with) is refused like any unreadable reply, without a crash.
TEST_F(OperationsTest, DeeplyNestedTakeReplies) {
    struct Case {
        std::string_view name;
        std::size_t levels;              // arrays inside the reply's object
        std::optional<TakeInsert> take;  // none: no answer
    };
    // The reply's own object is one level of nesting. With max_nesting - 1 arrays inside it the
    // whole reply sits exactly at the limit and is still read. Its result is an array and not an
    // object, hence Failed with "unknown".
    const Case cases[] = {
        {"as deep as any reader takes", json::max_nesting - 1,
         TakeInsert{TakeInsert::Kind::Failed, "unknown"}},
        {"100,000 levels", 100000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extension must stay silent, because the test writes the raw reply text itself once
        // it knows the request's id.
        peer->extension->script("insertTake", {Scripted::Kind::Silent});
        // Taken before the call starts, so that waiting for one more request is sure to mean this
        // call's own.
        std::size_t sent = peer->extension->requests().size();
        // insert_take blocks until it has an answer, so it runs on another thread while this one
        // writes the reply.
        auto take = std::async(std::launch::async, [this] { return server->insert_take(test::write_key(), "x"); });
        ASSERT_TRUE(peer->extension->wait_for_requests(sent + 1, 5s));
        // A reply is matched to its waiting call by id, so the id has to be copied from the
        // request just recorded.
        std::string id = json::string_or(json::parse_or_null(peer->extension->requests().back()), "id");
        // Doubled braces give one literal brace in the fmt format. With id 1 and two levels the
        // text is {"id":"1","result":[[]]}.
        std::string reply = fmt::format(R"({{"id":"{}","result":{}{}}})", id, std::string(c.levels, '['),
                                        std::string(c.levels, ']'));
        ASSERT_TRUE(peer->channel->write(reply));
        auto result = take.get();
        if (c.take) {
            ASSERT_TRUE(result.has_value()) << result.error().display();
            EXPECT_EQ(*result, *c.take);
        } else {
            // The refused reply is not handed to the waiting call. That call ends as if nothing
            // had arrived, so the error is a timeout and not a protocol error.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), BridgeError::timeout());
        }
    }
    // An unreadable reply costs only the call it was meant for; the link stays up and can be used
    // again.
    EXPECT_TRUE(server->is_connected());
}

TEST_F(OperationsTest, FocusedFillReplies) {
    // Unlike the take replies, a fill needs a known status. Without one there is no fill to
    // report, and the call returns a protocol error.
    struct Case {
        std::string_view name;
        Json reply;
        std::optional<FocusFill> fill;  // none: Protocol "missing status"
    };
    using K = FocusFill::Kind;
    // Only the status is strict, and its case matters. The other members fall back without an
    // error: "verified" is true only for a boolean true, and a length delta that is fractional or
    // too large becomes 0. The value 18446744073709551615 is above the largest signed 64-bit
    // number, 9223372036854775807, so it gives 0, while -3 is kept.
    const Case cases[] = {
        {"only status", Json{{"status", "filled"}}, FocusFill{K::Filled, false, 0}},
        {"verified and negative delta", Json{{"status", "filled"}, {"verified", true}, {"lengthDelta", -3}},
         FocusFill{K::Filled, true, -3}},
        {"fractional delta", Json{{"status", "filled"}, {"lengthDelta", 2.5}},
         FocusFill{K::Filled, false, 0}},
        {"delta above i64", Json::parse(R"({"status":"filled","lengthDelta":18446744073709551615})"),
         FocusFill{K::Filled, false, 0}},
        {"verified as text", Json{{"status", "filled"}, {"verified", "true"}},
         FocusFill{K::Filled, false, 0}},
        {"no field", Json{{"status", "none"}}, FocusFill{K::NoField, false, 0}},
        {"capital letters", Json{{"status", "FILLED"}}, std::nullopt},
        {"no status", Json::object(), std::nullopt},
        {"status a number", Json{{"status", 1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_next("fillFocused", c.reply);
        auto fill = server->fill_focused(test::write_key(), "x", std::nullopt);
        if (c.fill) {
            ASSERT_TRUE(fill.has_value()) << fill.error().display();
            EXPECT_EQ(*fill, *c.fill);
        } else {
            EXPECT_EQ(fill.error(), BridgeError::protocol("missing status"));
        }
    }
}

TEST_F(OperationsTest, CaretSelectionAndAddressReplies) {
    // A null context and an absent one both mean that there is no caret, which is a normal answer
    // and not an error.
    reply_next("caretContext", Json{{"context", nullptr}});
    EXPECT_EQ(server->caret_context(2000, 600).value(), std::nullopt);
    reply_next("caretContext", Json::object());
    EXPECT_EQ(server->caret_context(2000, 600).value(), std::nullopt);
    // The reply has no "selected" key, so the middle text comes back empty.
    reply_next("caretContext", Json{{"context", {{"before", "a"}, {"after", "c"}}}});
    EXPECT_EQ(server->caret_context(2000, 600).value(), (BrowserCaret{"a", "", "c"}));
    // A context that is present but not an object is a protocol error, unlike one that is absent.
    reply_next("caretContext", Json{{"context", "text"}});
    EXPECT_EQ(server->caret_context(2000, 600).error().kind, BridgeError::Kind::Protocol);

    // The same value is sent once as the selection and once as the page address, since the two
    // follow different rules for white space.
    struct Case {
        std::string_view name;
        Json value;
        std::optional<std::string> selection;
        std::optional<std::string> url;
    };
    // A selection of white space only counts as none, yet the same text is returned as an address.
    // Neither is trimmed, so "  mot  " keeps its spaces. An empty text or a number gives none for
    // both, without an error.
    const Case cases[] = {
        {"white space only", " \n\t ", std::nullopt, " \n\t "},
        {"word with spaces", "  mot  ", "  mot  ", "  mot  "},
        {"empty", "", std::nullopt, std::nullopt},
        {"number", 5, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply_next("selection", Json{{"text", c.value}});
        EXPECT_EQ(server->selection().value(), c.selection);
        reply_next("pageUrl", Json{{"url", c.value}});
        EXPECT_EQ(server->page_url().value(), c.url);
    }
}

TEST_F(OperationsTest, PageTextOutcomes) {
    // The script is a whole Scripted value and not just a reply, so that a case can also leave the
    // request unanswered.
    struct Case {
        std::string_view name;
        Scripted script;
        PageText expected;
    };
    using K = PageText::Kind;
    // A reply with "focused" false hides the text even when one was sent, and an absent "focused"
    // counts as in front. The text is trimmed before it is tested for being empty, so spaces alone
    // give Empty. Only the exact error "unknown-op" means an old extension; with a capital letter
    // it is an ordinary failure that keeps the error text. A timeout is also returned as a Failed
    // value, with a readable message.
    const Case cases[] = {
        {"not in front",
         {Scripted::Kind::Reply, Json{{"focused", false}, {"text", "Dossier"}}},
         {K::NotInFront, ""}},
        {"trimmed text",
         {Scripted::Kind::Reply, Json{{"focused", true}, {"text", "  Dossier \n"}}},
         {K::Text, "Dossier"}},
        {"focused absent", {Scripted::Kind::Reply, Json{{"text", "x"}}}, {K::Text, "x"}},
        {"spaces only", {Scripted::Kind::Reply, Json{{"text", "   "}}}, {K::Empty, ""}},
        {"neither key", {Scripted::Kind::Reply, Json::object()}, {K::Empty, ""}},
        {"unknown op",
         {Scripted::Kind::Reply, Json{{"ok", false}, {"error", "unknown-op"}}},
         {K::OldExtension, ""}},
        {"Unknown-op",
         {Scripted::Kind::Reply, Json{{"ok", false}, {"error", "Unknown-op"}}},
         {K::Failed, "Unknown-op"}},
        {"silent", {Scripted::Kind::Silent}, {K::Failed, "the browser extension did not answer in time"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->extension->script("pageText", c.script);
        EXPECT_EQ(server->page_text(), c.expected);
    }
    // Dropping the peer closes the link, but the server learns of it a little later. Without the
    // wait, the next call could still go out on the old link and fail for a different reason.
    peer.reset();
    ASSERT_TRUE(test::eventually([&] { return !server->is_connected(); }));
    EXPECT_EQ(server->page_text(), (PageText{K::Failed, "the browser extension is not connected"}));
}

// The log's form: a text never reaches the log line unquoted, whatever it holds.
TEST(PageTextForm, VariantNamesAndQuotedEscapedTexts) {
    using K = PageText::Kind;
    struct Case {
        PageText page;
        std::string_view form;
    };
    const Case cases[] = {
        {{K::Empty, ""}, "Empty"},
        {{K::NotInFront, ""}, "NotInFront"},
        {{K::OldExtension, ""}, "OldExtension"},
        {{K::Text, "a"}, R"(Text("a"))"},
        {{K::Failed, "lien \"coupé\""}, R"(Failed("lien \"coupé\""))"},
        {{K::Failed, "a\\b\nc\x1b"}, R"(Failed("a\\b\nc\u001b"))"},
        {{K::Failed, "\xff) Empty"}, "Failed(\"\xEF\xBF\xBD) Empty\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(c.page.fmt(), c.form);
    }
}

TEST_F(OperationsTest, FieldListsAndFillResults) {
    // An absent "fields" key gives an empty list, while a key that is present but null is a
    // protocol error.
    reply_next("listFields", Json{{"ok", true}});
    EXPECT_EQ(server->list_page_fields(false).value(), std::vector<WebField>{});
    reply_next("listFields", Json{{"fields", nullptr}});
    EXPECT_EQ(server->list_page_fields(false).error().kind, BridgeError::Kind::Protocol);
    // The second element has a number as its id. One bad element refuses the entire list, so the
    // good first one is not returned either.
    reply_next("readFields", Json{{"fields", {{{"id", "a"}}, {{"id", 1}}}}});
    EXPECT_EQ(server->read_fields({"a"}).error().kind, BridgeError::Kind::Protocol);

    // As with the field lists, absent results give an empty list and no error, although one field
    // was sent.
    reply_next("fillFields", Json::object());
    EXPECT_EQ(server->fill_page_fields(test::write_key(), {{"f", "x", FillMode::Replace}}).value(), std::vector<FillResult>{});
    // Only field "a" was sent, but both results come back, in the order of the reply. Callers must
    // match results by id, not by position.
    reply_next("fillFields", Json{{"results", {{{"id", "b"}, {"ok", false}}, {{"id", "a"}, {"ok", true}}}}});
    auto results = server->fill_page_fields(test::write_key(), {{"a", "x", FillMode::Replace}});
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 2u);
    EXPECT_EQ((*results)[0].id, "b");
    EXPECT_EQ((*results)[1].id, "a");
    // Here "results" is a single object and not a list of objects, which is refused.
    reply_next("fillFields", Json{{"results", {{"id", "a"}}}});
    EXPECT_EQ(server->fill_page_fields(test::write_key(), {}).error().kind, BridgeError::Kind::Protocol);
}

TEST_F(OperationsTest, ExamContextReplies) {
    // A refusal with any error text means that no exam is open, the same as a null or absent exam.
    // Only the two cases at the end are errors: an exam of the wrong shape and a missing answer.
    reply_next("examContext", Json{{"ok", false}, {"error", "anything"}});
    EXPECT_EQ(server->exam_context().value(), std::nullopt);
    reply_next("examContext", Json{{"exam", nullptr}});
    EXPECT_EQ(server->exam_context().value(), std::nullopt);
    reply_next("examContext", Json::object());
    EXPECT_EQ(server->exam_context().value(), std::nullopt);
    reply_next("examContext", Json{{"exam", {{"examKey", "k"}, {"exam", "Scanner"}, {"modality", "CT"}}}});
    auto exam = server->exam_context();
    // There are two layers to open: the outer one says whether the call worked, the inner one
    // whether there is an exam.
    ASSERT_TRUE(exam.has_value() && exam->has_value());
    EXPECT_EQ((*exam)->modality, "CT");
    // The exam lacks its examKey, so it cannot be read as a record.
    reply_next("examContext", Json{{"exam", {{"exam", "Scanner"}}}});
    EXPECT_EQ(server->exam_context().error().kind, BridgeError::Kind::Protocol);
    peer->extension->script("examContext", {Scripted::Kind::Silent});
    EXPECT_EQ(server->exam_context().error(), BridgeError::timeout());
}

TEST_F(OperationsTest, MenuAndBlockResults) {
    // An absent result is not an error for these two calls. They return an unsuccessful result
    // with the reason "no-result".
    reply_next("openMenu", Json::object());
    EXPECT_EQ(server->open_menu(test::write_key(), "Plan").value(), (MenuResult{false, "", "no-result", {}}));
    reply_next("addBlock", Json::object());
    EXPECT_EQ(server->add_block(test::write_key(), "Plan").value(), (BlockResult{false, false, "no-result"}));
    // A null result is present but unreadable, so it is a protocol error and not "no-result".
    reply_next("addBlock", Json{{"result", nullptr}});
    EXPECT_EQ(server->add_block(test::write_key(), "Plan").error().kind, BridgeError::Kind::Protocol);
    // The dialog was refused with a list of names. The names are passed on, and since a result was
    // there, no "no-result" is put in.
    reply_next("submitDialog", Json{{"result", {{"ok", false}, {"missing", {"Date", "Motif"}}}}});
    EXPECT_EQ(server->submit_dialog(test::write_key()).value(), (MenuResult{false, "", std::nullopt, {"Date", "Motif"}}));
}

TEST_F(OperationsTest, HasBlocksFoldsEverythingButAFoundPageIntoNone) {
    // The return value has no room for an error, so a refusal and a timeout look the same to the
    // caller as a page without blocks.
    struct Case {
        std::string_view name;
        Scripted script;
        std::optional<std::string> expected;
    };
    // Only a boolean true in "found" counts; the text "true" does not. When blocks are found
    // without a usable context, the value is an empty string. Callers must therefore test whether
    // there is a value, not whether the text is empty.
    const Case cases[] = {
        {"found with context",
         {Scripted::Kind::Reply, Json{{"result", {{"found", true}, {"context", "p-1"}}}}},
         "p-1"},
        {"found only", {Scripted::Kind::Reply, Json{{"result", {{"found", true}}}}}, ""},
        {"context a number",
         {Scripted::Kind::Reply, Json{{"result", {{"found", true}, {"context", 3}}}}},
         ""},
        {"found as text", {Scripted::Kind::Reply, Json{{"result", {{"found", "true"}}}}}, std::nullopt},
        {"not found", {Scripted::Kind::Reply, Json{{"result", {{"found", false}}}}}, std::nullopt},
        {"no result", {Scripted::Kind::Reply, Json::object()}, std::nullopt},
        {"refused", {Scripted::Kind::Reply, Json{{"ok", false}}}, std::nullopt},
        {"silent", {Scripted::Kind::Silent}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->extension->script("hasBlocks", c.script);
        EXPECT_EQ(server->has_blocks(), c.expected);
    }
}

TEST(ClassifyField, ModeFromKindAndLabel) {
    struct Case {
        std::string_view kind;
        std::string_view label;
        std::optional<FillMode> mode;
    };
    // Some labels overrule the kind: "click" gives First for "Ouvrir" but no mode for "TERMINER la
    // consultation", and "Annuler" and "à facturer" block a select and a radio in the same way. An
    // input whose label speaks of a search becomes Search instead of Replace. Labels match in any
    // case shown here, but kinds are compared exactly, so "Input" has no mode. A kind outside the
    // known set, such as "date", has none either.
    const Case cases[] = {
        {"input", "Nom", FillMode::Replace},
        {"input", "RECHERCHE patient", FillMode::Search},
        {"textarea", "Motif", FillMode::Replace},
        {"contenteditable", "", FillMode::Replace},
        {"radio", "Sexe", FillMode::Choose},
        {"checkbox", "Urgent", FillMode::Choose},
        {"click", "Ouvrir", FillMode::First},
        {"click", "TERMINER la consultation", std::nullopt},
        {"select", "Annuler", std::nullopt},
        {"radio", "à facturer", std::nullopt},
        {"buttons", "Oui/Non", FillMode::First},
        {"select", "Liste", FillMode::First},
        {"autocomplete", "Médecin", FillMode::Search},
        {"Input", "Nom", std::nullopt},
        {"date", "Jour", std::nullopt},
        {"input", "ÉTAPE RECHERCHÉE", FillMode::Search},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " / " + std::string(c.label));
        EXPECT_EQ(classify_field(c.kind, c.label), c.mode);
    }
}

// Two labels are the same when their keys are equal, so what this function folds decides which
// labels are told apart.
TEST(NormalizeLabel, WhiteSpaceAndCaseFoldButAccentsStay) {
    struct Case {
        std::string_view text;
        std::string_view key;
    };
    // A run of white space becomes one space, and none is left at the ends. This includes
    // newlines, the no-break space U+00A0 and the em space U+2003. Lower case reaches beyond
    // ASCII, turning É into é and Ä into ä. Accents are kept, so "Évolution" and "Evolution" have
    // different keys. A label of white space only has an empty key.
    const Case cases[] = {
        {"  Motif de\nConsultation ", "motif de consultation"},
        {"MOTIF\u00a0\u2003DE   consultation", "motif de consultation"},
        {"Évolution", "évolution"},
        {"Evolution", "evolution"},
        {" \t\n", ""},
        {"ÄRZTLICHER BERICHT", "ärztlicher bericht"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_label(c.text), c.key);
    }
}

}  // namespace
}  // namespace tavorin::bridge
