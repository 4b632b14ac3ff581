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

namespace tavorin::platform {

// The route answers with the bridge's own results.
using bridge::BridgeError;
using bridge::BrowserCaret;
using bridge::FocusFill;
using bridge::TakeInsert;

// What the route asks of the browser bridge; the application adapts the bridge server to it.
class BrowserBridge {
  public:
    virtual ~BrowserBridge() = default;
    virtual bool is_connected() = 0;
    virtual std::expected<TakeInsert, BridgeError> insert_take(std::string_view markdown) = 0;
    virtual std::expected<TakeInsert, BridgeError> insert_take_with_context(std::string_view markdown,
                                                                            const BrowserCaret& expected,
                                                                            int before, int after) = 0;
    virtual std::expected<FocusFill, BridgeError> fill_focused(std::string_view text,
                                                               std::optional<std::string_view> html) = 0;
    virtual std::expected<std::optional<BrowserCaret>, BridgeError> caret_context(int before, int after) = 0;
    virtual std::expected<std::optional<std::string>, BridgeError> page_url() = 0;
    virtual std::expected<std::optional<std::string>, BridgeError> selection() = 0;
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

// Everything the route needs; `bridge` is null when the bridge did not start.
struct Desktop {
    desktop::Backend& backend;
    BrowserBridge* bridge = nullptr;
    desktop::Clock& clock = desktop::system_clock();
    paste::InsertOptions options = {};
    paste::Timing timing = {};
};

std::optional<std::string> front_app(desktop::Backend& backend);

paste::InsertReport insert(Desktop& desktop, const InsertPayload& payload);
// Whether a failed take or fill may still have written into the page: only a refusal or a missing link
// says for sure that nothing was, and only then may the text go in another way.
bool may_have_written(const BridgeError& error);

// Nothing means the text is not in the page. `uncertain`, when given, is set when the bridge failed in a
// way that may still have written it: the caller must then not paste the same take.
std::optional<TakeInsert> insert_live_take(Desktop& desktop, std::string_view markdown,
                                           const BrowserCaret& expected, int before, int after,
                                           bool* uncertain = nullptr);
std::optional<BrowserCaret> browser_caret(Desktop& desktop, int before, int after);
PageUrlStatus front_page_url(Desktop& desktop);
std::optional<std::string> browser_selection(Desktop& desktop);

}  // namespace tavorin::platform
