#pragma once
// The insertion route: into the browser page through the extension when a Chromium-family browser is in
// front and the extension is connected, otherwise the guarded paste; and the other browser-facing reads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/service/bridge_results.h"
#include "desktop/backend.h"
#include "desktop/paste.h"

namespace tavorin::desktop {

// The route answers with the bridge's own results.
using bridge::BridgeError;
using bridge::BrowserCaret;
using bridge::FocusFill;
using bridge::TakeInsert;

// What the route asks of the browser bridge; the application adapts the bridge server to it. Each write
// carries the page it expects: the page refuses it when it shows another (a take's reason "moved", a
// fill's Rejected "moved"), in the same round trip as the write.
class BrowserBridge {
  public:
    virtual ~BrowserBridge() = default;
    [[nodiscard]] virtual bool is_connected() = 0;
    [[nodiscard]] virtual std::expected<TakeInsert, BridgeError> insert_take(const WriteKey& key,
                                                                             std::string_view markdown,
                                                                             std::string_view page) = 0;
    [[nodiscard]] virtual std::expected<TakeInsert, BridgeError> insert_take_with_context(
        const WriteKey& key, std::string_view markdown, const BrowserCaret& expected, int before, int after,
        std::string_view page) = 0;
    [[nodiscard]] virtual std::expected<FocusFill, BridgeError> fill_focused(
        const WriteKey& key, std::string_view text, std::optional<std::string_view> html,
        std::string_view page) = 0;
    [[nodiscard]] virtual std::expected<std::optional<BrowserCaret>, BridgeError> caret_context(
        int before, int after) = 0;
    [[nodiscard]] virtual std::expected<std::optional<std::string>, BridgeError> page_url() = 0;
    [[nodiscard]] virtual std::expected<std::optional<std::string>, BridgeError> selection() = 0;
};

struct InsertPayload {
    std::string text;
    std::optional<std::string> html;
    std::optional<std::string> browser_html;
    std::optional<std::string> take_markdown;
};

struct PageUrlStatus {
    enum class Kind { Url, NoUrl, NotLinked, OldExtension, Failed };
    Kind kind = Kind::NoUrl;
    std::string text;  // the URL, or the failure's message
};

// Where the doctor said "put it here": the window in front and the focused browser's page (none when no
// browser page was in front). Nothing is written anywhere else.
struct Destination {
    std::optional<FrontProcess> window;
    std::optional<std::string> page_url;
    bool page_read = false;  // the page was asked for once; an unknown one stays unknown
    // A linked browser was in front and did not say which page had the focus (no answer, none
    // confirming it, the window changed during the read): no page, so nothing is written there.
    bool page_unknown = false;
    bool operator==(const Destination&) const = default;
};

// The focused browser's page as a destination fixes it.
struct FrontPage {
    std::optional<std::string> url;
    bool unknown = false;
};

// Everything the route needs; `bridge` is null when the bridge did not start.
struct Desktop {
    Backend& backend;
    BrowserBridge* bridge = nullptr;
    Clock& clock = system_clock();
    paste::InsertOptions options = {};
    paste::Timing timing = {};
};

[[nodiscard]] std::optional<std::string> front_app(Backend& backend);

// The address of the focused browser's page; none when no browser page is in front or it cannot be read.
[[nodiscard]] std::optional<std::string> focused_page(Desktop& desktop);
// The page in front as the page of `window`, read once; blocks for the bridge's answer.
[[nodiscard]] FrontPage front_page(Desktop& desktop, const std::optional<FrontProcess>& window);
// The window and the page in front now; blocks for the bridge's answer.
Destination destination_now(Desktop& desktop);
// Into `destination` only: the extension writes while its window and page are in front, the paste
// while its window is; otherwise nothing is written (WindowMoved, also when the page refused the write).
// A page found changed after an extension write that an older extension let through is MaybeElsewhere.
paste::InsertReport insert(const WriteKey& key, Desktop& desktop, const InsertPayload& payload,
                           const Destination& destination);
// Whether a failed take or fill may still have written into the page: only a refusal or a missing link
// says for sure that nothing was, and only then may the text go in another way.
[[nodiscard]] bool may_have_written(const BridgeError& error);

// Nothing means the text is not in the page. `uncertain`, when given, is set when the bridge failed in a
// way that may still have written it: the caller must then not paste the same take.
[[nodiscard]] std::optional<TakeInsert> insert_live_take(const WriteKey& key, Desktop& desktop,
                                                         std::string_view markdown,
                                                         const BrowserCaret& expected, int before, int after,
                                                         const Destination& destination,
                                                         bool* uncertain = nullptr);
[[nodiscard]] std::optional<BrowserCaret> browser_caret(Desktop& desktop, int before, int after);
PageUrlStatus front_page_url(Desktop& desktop);
[[nodiscard]] std::optional<std::string> browser_selection(Desktop& desktop);

}  // namespace tavorin::desktop
