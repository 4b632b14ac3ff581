#pragma once
// The guarded paste: text on the clipboard, Ctrl+V, wait for the target's read, restore of the user's
// clipboard, then a check of the focused control. The result is an InsertReport.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backend.h"

namespace tavorin {
struct InsertionRecord;
}

namespace tavorin::paste {

using namespace std::chrono_literals;

struct InsertOptions {
    desktop::Duration modifier_wait = 1s;
    desktop::Duration read_wait_local = 500ms;
    desktop::Duration read_wait_remote = 5s;
    desktop::Duration restore_delay_local = 250ms;
    desktop::Duration restore_delay_remote = 1500ms;
    desktop::Duration verify_timeout = 1s;
    // The keys of the agent's own shortcuts. While one of them is down its grab may be active, and X then
    // gives every key to the agent, the paste's Ctrl+V too: they are waited for with the modifiers.
    std::vector<desktop::KeyName> shortcut_keys;
};

// The fixed steps of a paste.
struct Timing {
    desktop::Duration key_gap = 20ms;
    desktop::Duration modifier_poll = 10ms;
    desktop::Duration verify_poll = 50ms;
};

enum class InsertKind : std::uint8_t {
    NoAccessibility = 0,
    ModifiersHeld = 1,
    NotPasted = 2,
    ClipboardUnavailable = 3,
    // The window in front is not the one the text was meant for: nothing was pasted.
    WindowMoved = 4,
    // The text went out but may have landed in another window or page than the one meant (another
    // process read the clipboard, the page changed during the extension's write): never written again by
    // itself.
    MaybeElsewhere = 5,
    Inserted = 255,
};

enum class LengthCheck { NotMeasured = 0, Measured = 1, NotVerifiable = 2 };

struct InsertReport {
    std::optional<std::int64_t> clipboard_read_ms;
    LengthCheck length_check = LengthCheck::NotVerifiable;
    std::int64_t length_delta = 0;
    std::string verify_method;
    bool verified = false;
    std::optional<std::string> target_exe;
    std::optional<std::string> paste_key;
    std::optional<bool> clipboard_restored;
    InsertKind kind = InsertKind::NotPasted;
    // The page the extension wrote into, when it was the focused browser's page both before and after
    // the write; the only page a report may be linked to.
    std::optional<std::string> written_page;

    // The insertion-log values that depend on the report alone.
    [[nodiscard]] std::optional<std::int64_t> record_length_delta() const;  // only when measured
    std::string_view record_verify_method() const;                          // "none" when not verifiable
    // Writes those values and the paste's own into the insertion log's record.
    void fill_record(InsertionRecord& record) const;
    // "inserted_verified", "inserted_unverified", "pasted_unconfirmed" (MaybeElsewhere too),
    // "failed_modifiers_held", "failed_not_pasted" or "failed_no_accessibility".
    std::string_view outcome_name() const;
};

struct VerifyOutcome {
    bool measured = false;
    std::int64_t length_delta = 0;
    std::string method;
    bool verified = false;
};

// True as soon as no modifier and none of `keys` is down; false once `timeout` passed (at once for a zero
// time-out).
[[nodiscard]] bool wait_modifiers_released(desktop::Backend& backend, desktop::Clock& clock,
                                           desktop::Duration timeout,
                                           desktop::Duration poll = Timing{}.modifier_poll,
                                           std::span<const desktop::KeyName> keys = {});

// Polls the target until the text shows before the caret or the length grew enough, or the time-out.
// With `around`, what stood around the caret before the paste, the text standing between the two also
// shows it: a word processor may leave the caret elsewhere in the paragraph.
VerifyOutcome verify_insertion(desktop::FocusedTarget& target, std::string_view text,
                               desktop::Duration timeout, desktop::LengthUnit unit, desktop::Clock& clock,
                               desktop::Duration poll = Timing{}.verify_poll,
                               const std::optional<desktop::CaretText>& around = std::nullopt);

// Whether `front` is the window `expected` names: the same process and, where both say, the same
// top-level window (a second window of one browser is another patient's page as often as not).
[[nodiscard]] bool same_window(const desktop::FrontProcess& expected,
                               const std::optional<desktop::FrontProcess>& front);

// With `expected`, Ctrl+V is sent only while that window is in front, compared after the modifier wait,
// right before the keys: a window switched to meanwhile receives nothing (WindowMoved). A read by another
// process than the window's in front at the keys is MaybeElsewhere.
InsertReport paste(const WriteKey& key, desktop::Backend& backend, desktop::Clock& clock,
                   std::string_view text, std::optional<std::string_view> html,
                   const InsertOptions& options = {}, const Timing& timing = {},
                   const std::optional<desktop::FrontProcess>& expected = std::nullopt);

}  // namespace tavorin::paste
