/*
 * Answers bridge calls from replies the test sets beforehand, and keeps what was asked for the
 * test to check afterwards. The three writes log a call and the page they expected at the same
 * time, so the nth entry of `expected_pages` belongs to the nth write, not to the nth entry of
 * `calls`, where caret and selection reads also appear. Replies do not depend on `connected`: a
 * call made while it is false still gets its scripted answer.
 */
#pragma once
// Stands in for the browser extension behind the bridge: scripted replies, every call recorded.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/route.h"
#include "support/write_keys.h"

namespace tavorin::test {

class FakeBridge final : public desktop::BrowserBridge {
  public:
    bool connected = true;
    std::expected<desktop::TakeInsert, desktop::BridgeError> take_reply =
        desktop::TakeInsert{desktop::TakeInsert::Kind::Inserted, ""};
    std::expected<desktop::TakeInsert, desktop::BridgeError> live_reply = desktop::TakeInsert{};
    std::expected<desktop::FocusFill, desktop::BridgeError> fill_reply =
        desktop::FocusFill{desktop::FocusFill::Kind::Filled, true, 0};
    // Empty by default, which is a successful answer with nothing in it and not a BridgeError.
    std::expected<std::optional<desktop::BrowserCaret>, desktop::BridgeError> caret_reply = std::nullopt;
    std::expected<std::optional<std::string>, desktop::BridgeError> url_reply = std::nullopt;
    std::expected<std::optional<std::string>, desktop::BridgeError> selection_reply = std::nullopt;

    std::vector<std::string> calls;           // every call but the page reads, counted apart
    std::vector<std::string> expected_pages;  // the page each write expected
    int page_reads = 0;
    // Runs at each page read, after its answer is taken: the doctor switching pages meanwhile.
    std::function<void()> on_page_read;
    std::optional<std::string> filled_text;
    std::optional<std::string> filled_html;

    bool is_connected() override { return connected; }
    std::expected<desktop::TakeInsert, desktop::BridgeError> insert_take(const WriteKey&,
                                                                         std::string_view markdown,
                                                                         std::string_view page) override {
        calls.push_back("insertTake " + std::string(markdown));
        expected_pages.emplace_back(page);
        return take_reply;
    }
    std::expected<desktop::TakeInsert, desktop::BridgeError> insert_take_with_context(
        const WriteKey&, std::string_view markdown, const desktop::BrowserCaret& expected, int before,
        int after, std::string_view page) override {
        // Shares the "insertTake" prefix with the plain insert; the context and the two sizes set
        // it apart. Markdown "x" between "a" and "b" with nothing selected and sizes 10 and 20
        // logs "insertTake x a||b 10 20".
        calls.push_back("insertTake " + std::string(markdown) + " " + expected.before + "|" +
                        expected.selected + "|" + expected.after + " " + std::to_string(before) + " " +
                        std::to_string(after));
        expected_pages.emplace_back(page);
        return live_reply;
    }
    std::expected<desktop::FocusFill, desktop::BridgeError> fill_focused(const WriteKey&,
                                                                         std::string_view text,
                                                                         std::optional<std::string_view> html,
                                                                         std::string_view page) override {
        calls.push_back("fillFocused");
        expected_pages.emplace_back(page);
        // Copied, since the views may not outlive the call. The text stays out of the `calls`
        // entry.
        filled_text = std::string(text);
        // Assigned on every fill, so HTML from an earlier one does not linger. None and an empty
        // string stay distinct.
        filled_html = html ? std::optional<std::string>(std::string(*html)) : std::nullopt;
        return fill_reply;
    }
    std::expected<std::optional<desktop::BrowserCaret>, desktop::BridgeError> caret_context(
        int before, int after) override {
        calls.push_back("caretContext " + std::to_string(before) + " " + std::to_string(after));
        return caret_reply;
    }
    std::expected<std::optional<std::string>, desktop::BridgeError> page_url() override {
        ++page_reads;
        // Copied before the hook runs: if the hook changes `url_reply` from A to B, this read
        // still returns A and the next one returns B.
        auto reply = url_reply;
        if (on_page_read) {
            on_page_read();
        }
        return reply;
    }
    std::expected<std::optional<std::string>, desktop::BridgeError> selection() override {
        calls.push_back("selection");
        return selection_reply;
    }
};

}  // namespace tavorin::test
