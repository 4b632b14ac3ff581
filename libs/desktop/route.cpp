#include "desktop/route.h"

#include "core/base/log.h"
#include "desktop/tables.h"

namespace tavorin::desktop {
namespace {

constexpr std::string_view kLog = "tavorin_agent::platform";

paste::InsertReport extension_report(std::string exe, bool verified, std::int64_t delta) {
    paste::InsertReport report;
    report.length_check = paste::LengthCheck::Measured;
    report.length_delta = delta;
    report.verify_method = "web_extension";
    report.verified = verified;
    report.target_exe = std::move(exe);
    report.kind = paste::InsertKind::Inserted;
    return report;
}

// The connected bridge when a Chromium-family browser is in front; `app` receives its id.
BrowserBridge* browser_in_front(Desktop& desktop, std::string* app = nullptr) {
    auto front = front_app(desktop.backend);
    if (!front || !is_chromium_browser(*front, desktop.backend.tables())) {
        return nullptr;
    }
    if (desktop.bridge == nullptr || !desktop.bridge->is_connected()) {
        return nullptr;
    }
    if (app != nullptr) {
        *app = *front;
    }
    return desktop.bridge;
}

// Whether the destination's window is in front and, when it named a page, that page is the focused
// browser's; a destination without a window, or whose page is unknown, has been fixed nowhere and takes
// nothing.
bool destination_in_front(Desktop& desktop, const Destination& destination) {
    if (!destination.window || !paste::same_window(*destination.window, desktop.backend.front_process())) {
        return false;
    }
    if (destination.page_unknown) {
        return false;
    }
    return !destination.page_url || focused_page(desktop) == destination.page_url;
}

paste::InsertReport moved_report(Desktop& desktop) {
    paste::InsertReport report;
    report.kind = paste::InsertKind::WindowMoved;
    report.target_exe = front_app(desktop.backend);
    return report;
}

// Whether the page refused a write because it shows another than the one the write expected.
bool page_refused(const BridgeError& error) {
    return error.kind == BridgeError::Kind::Rejected && error.text == "moved";
}

// An extension write went out: verified and linkable only when the destination's page is still the
// focused one. An extension too old to refuse another page writes there: the text may be in it.
paste::InsertReport written_report(Desktop& desktop, const Destination& destination, std::string exe,
                                   bool verified, std::int64_t delta) {
    paste::InsertReport report = extension_report(std::move(exe), verified, delta);
    std::optional<std::string> after = focused_page(desktop);
    if (!after || after != destination.page_url) {
        log::warn(kLog, "insert: the page changed during the extension's write");
        report.verified = false;
        report.kind = paste::InsertKind::MaybeElsewhere;
        return report;
    }
    if (verified) {
        report.written_page = std::move(after);
    }
    return report;
}

// The extension's answer, or none when the text must be pasted.
std::optional<paste::InsertReport> through_extension(const WriteKey& key, Desktop& desktop,
                                                     const InsertPayload& payload,
                                                     const Destination& destination) {
    std::string app;
    BrowserBridge* bridge = browser_in_front(desktop, &app);
    if (bridge == nullptr) {
        return std::nullopt;
    }
    if (!destination.page_url) {
        // No page was fixed for the text: a page write could land in any tab.
        return std::nullopt;
    }
    // The page was compared just before; the write carries it, so that a change since is refused by the
    // page itself rather than written into the other one.
    const std::string& page = *destination.page_url;
    if (payload.take_markdown) {
        auto take = bridge->insert_take(key, *payload.take_markdown, page);
        if (take && take->kind == TakeInsert::Kind::Inserted) {
            return written_report(desktop, destination, app, true, 0);
        }
        if (take && take->kind == TakeInsert::Kind::Failed && take->reason == "moved") {
            log::info(kLog, "insert: the page refused the take, it shows another");
            return moved_report(desktop);
        }
        if (take && take->kind == TakeInsert::Kind::Failed && take->reason == "mismatch") {
            return extension_report(app, false, 0);
        }
        if (!take && may_have_written(take.error())) {
            // A fill or a paste could write it twice.
            log::warn(kLog, "insert: extension take failed ({})", take.error().display());
            return extension_report(app, false, 0);
        }
    }
    std::optional<std::string_view> html;
    if (payload.browser_html) {
        html = *payload.browser_html;
    }
    auto fill = bridge->fill_focused(key, payload.text, html, page);
    if (!fill && page_refused(fill.error())) {
        // Nothing written, and the field in front now is another page's: no paste either.
        log::info(kLog, "insert: the page refused the fill, it shows another");
        return moved_report(desktop);
    }
    if (fill) {
        if (fill->kind == FocusFill::Kind::NoField) {
            return std::nullopt;
        }
        return written_report(desktop, destination, app, fill->verified, fill->length_delta);
    }
    if (may_have_written(fill.error())) {
        // A paste could write it twice.
        log::warn(kLog, "insert: extension fill failed ({})", fill.error().display());
        return extension_report(app, false, 0);
    }
    if (fill.error().kind == BridgeError::Kind::Rejected) {
        log::info(kLog, "insert: extension refused the fill ({}), pasting", fill.error().display());
    }
    return std::nullopt;
}

}  // namespace

bool may_have_written(const BridgeError& error) {
    return error.kind != BridgeError::Kind::NotConnected && error.kind != BridgeError::Kind::Rejected;
}

std::optional<std::string> front_app(Backend& backend) {
    auto front = backend.front_process();
    if (!front) {
        return std::nullopt;
    }
    return front->exe;
}

std::optional<std::string> focused_page(Desktop& desktop) {
    PageUrlStatus status = front_page_url(desktop);
    if (status.kind != PageUrlStatus::Kind::Url) {
        return std::nullopt;
    }
    return status.text;
}

FrontPage front_page(Desktop& desktop, const std::optional<FrontProcess>& window) {
    PageUrlStatus status = front_page_url(desktop);
    bool asked = true;  // the extension was asked for the page
    FrontPage page;
    switch (status.kind) {
        case PageUrlStatus::Kind::Url:
            page.url = std::move(status.text);
            break;
        case PageUrlStatus::Kind::Failed:
            page.unknown = true;
            break;
        case PageUrlStatus::Kind::NoUrl:
            // From a linked browser in front: no window of it confirmed the focus.
            asked = page.unknown = browser_in_front(desktop) != nullptr;
            break;
        case PageUrlStatus::Kind::OldExtension:
            // It cannot tell pages apart: the paste into its window is all it ever had.
            break;
        case PageUrlStatus::Kind::NotLinked:
            asked = false;
            break;
    }
    // Compared after the answer too: a switch while the bridge answered makes the page another window's.
    if (asked && (!window || !paste::same_window(*window, desktop.backend.front_process()))) {
        page = {std::nullopt, true};
    }
    return page;
}

Destination destination_now(Desktop& desktop) {
    std::optional<FrontProcess> window = desktop.backend.front_process();
    FrontPage page = front_page(desktop, window);
    return Destination{std::move(window), std::move(page.url), true, page.unknown};
}

paste::InsertReport insert(const WriteKey& key, Desktop& desktop, const InsertPayload& payload,
                           const Destination& destination) {
    if (!destination_in_front(desktop, destination)) {
        return moved_report(desktop);
    }
    if (!payload.text.empty()) {
        if (auto report = through_extension(key, desktop, payload, destination)) {
            return *report;
        }
    }
    auto app = front_app(desktop.backend);
    const auto& html =
        app && is_browser_html_target(*app, desktop.backend.tables()) ? payload.browser_html : payload.html;
    std::optional<std::string_view> offered;
    if (html) {
        offered = *html;
    }
    return paste::paste(key, desktop.backend, desktop.clock, payload.text, offered, desktop.options,
                        desktop.timing, destination.window);
}

std::optional<TakeInsert> insert_live_take(const WriteKey& key, Desktop& desktop, std::string_view markdown,
                                           const BrowserCaret& expected, int before, int after,
                                           const Destination& destination, bool* uncertain) {
    if (uncertain != nullptr) {
        *uncertain = false;
    }
    if (desktop.bridge == nullptr || !desktop.bridge->is_connected()) {
        return std::nullopt;
    }
    // A caret context alone can match another patient's page (empty reports, the same boilerplate).
    if (!destination.page_url || !destination_in_front(desktop, destination)) {
        return std::nullopt;
    }
    auto take = desktop.bridge->insert_take_with_context(key, markdown, expected, before, after,
                                                         *destination.page_url);
    if (!take) {
        if (uncertain != nullptr) {
            *uncertain = may_have_written(take.error());
        }
        log::warn(kLog, "radiologie en direct : extension injoignable ({}), collage", take.error().display());
        return std::nullopt;
    }
    if (take->kind == TakeInsert::Kind::Failed) {
        log::info(kLog, "radiologie en direct : écriture par l'éditeur impossible ({}), collage",
                  take->reason);
        return std::nullopt;
    }
    if (take->kind == TakeInsert::Kind::Inserted && focused_page(desktop) != destination.page_url) {
        // Written while the page changed: it may be in the other page; never pasted again.
        log::warn(kLog, "radiologie en direct : la page a changé pendant l'écriture");
        if (uncertain != nullptr) {
            *uncertain = true;
        }
        return std::nullopt;
    }
    return *take;
}

std::optional<BrowserCaret> browser_caret(Desktop& desktop, int before, int after) {
    BrowserBridge* bridge = browser_in_front(desktop);
    if (bridge == nullptr) {
        return std::nullopt;
    }
    auto caret = bridge->caret_context(before, after);
    if (!caret) {
        return std::nullopt;
    }
    return *caret;
}

PageUrlStatus front_page_url(Desktop& desktop) {
    auto app = front_app(desktop.backend);
    if (!app || !is_chromium_browser(*app, desktop.backend.tables())) {
        return {PageUrlStatus::Kind::NoUrl, {}};
    }
    if (desktop.bridge == nullptr || !desktop.bridge->is_connected()) {
        return {PageUrlStatus::Kind::NotLinked, {}};
    }
    auto url = desktop.bridge->page_url();
    if (url) {
        if (*url) {
            return {PageUrlStatus::Kind::Url, **url};
        }
        return {PageUrlStatus::Kind::NoUrl, {}};
    }
    const BridgeError& error = url.error();
    switch (error.kind) {
        case BridgeError::Kind::NotConnected:
        case BridgeError::Kind::Disconnected:
            return {PageUrlStatus::Kind::NotLinked, {}};
        case BridgeError::Kind::Rejected:
            if (error.text == "unknown-op") {
                return {PageUrlStatus::Kind::OldExtension, {}};
            }
            break;
        default:
            break;
    }
    return {PageUrlStatus::Kind::Failed, error.display()};
}

std::optional<std::string> browser_selection(Desktop& desktop) {
    BrowserBridge* bridge = browser_in_front(desktop);
    if (bridge == nullptr) {
        return std::nullopt;
    }
    auto text = bridge->selection();
    if (!text) {
        return std::nullopt;
    }
    return *text;
}

}  // namespace tavorin::desktop
