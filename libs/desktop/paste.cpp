#include "desktop/paste.h"

#include <algorithm>
#include <limits>

#include "core/storage/insertions.h"
#include "desktop/insert_text.h"
#include "desktop/tables.h"

namespace tavorin::paste {

using desktop::FocusedTarget;

namespace {

// Enough of the text around the caret for the joining rules.
constexpr std::int32_t kAround = 8;

// The HTML form of the joined text: a line break is a <br>, which every importer keeps. A space in front
// is not: HTML imports drop the white space a fragment starts with (LibreOffice, Chromium), so a text
// that continues a line goes as plain text, and takes the look of the words it joins.
std::optional<std::string> joined_html(const text::Joining& join, std::string_view joined,
                                       std::optional<std::string_view> html) {
    if (!html || joined.starts_with(' ')) {
        return std::nullopt;
    }
    auto piece = [](const std::string& p) { return p == "\n" ? std::string("<br>") : p; };
    return piece(join.lead) + std::string(*html) + piece(join.trail);
}

// What stands around the caret of `target`; none when the control cannot say.
std::optional<desktop::CaretText> around_of(FocusedTarget& target) {
    if (target.kind != FocusedTarget::Kind::Text || !target.text) {
        return std::nullopt;
    }
    return target.text->around_caret(kAround, kAround);
}

// Whether `text` now stands between what stood before and after the caret, wherever the caret is.
bool stands_between(desktop::TextTarget& control, const desktop::CaretText& prior, std::string_view text,
                    std::int32_t reach) {
    auto now = control.around_caret(reach, reach);
    return now && text::strip_invisible(now->before + now->after)
                          .find(text::strip_invisible(prior.before + std::string(text) + prior.after)) !=
                      std::string::npos;
}

}  // namespace

std::optional<std::int64_t> InsertReport::record_length_delta() const {
    if (length_check != LengthCheck::Measured) {
        return std::nullopt;
    }
    return length_delta;
}

std::string_view InsertReport::record_verify_method() const {
    return length_check == LengthCheck::NotVerifiable ? std::string_view("none")
                                                      : std::string_view(verify_method);
}

void InsertReport::fill_record(InsertionRecord& record) const {
    record.clipboard_restored = clipboard_restored;
    record.clipboard_read_ms = clipboard_read_ms;
    record.paste_key = paste_key;
    record.destination_bundle_id = target_exe;
    record.verify_method = std::string(record_verify_method());
    record.length_delta = record_length_delta();
}

std::string_view InsertReport::outcome_name() const {
    switch (kind) {
        case InsertKind::ModifiersHeld:
            return "failed_modifiers_held";
        case InsertKind::NotPasted:
        case InsertKind::ClipboardUnavailable:
        case InsertKind::WindowMoved:
            return "failed_not_pasted";
        case InsertKind::NoAccessibility:
            return "failed_no_accessibility";
        case InsertKind::MaybeElsewhere:
            return "pasted_unconfirmed";
        case InsertKind::Inserted:
            break;
    }
    if (length_check == LengthCheck::NotVerifiable) {
        return "inserted_unverified";
    }
    return verified ? "inserted_verified" : "pasted_unconfirmed";
}

bool wait_modifiers_released(desktop::Backend& backend, desktop::Clock& clock, desktop::Duration timeout,
                             desktop::Duration poll, std::span<const desktop::KeyName> keys) {
    desktop::Instant deadline = clock.now() + timeout;
    while (true) {
        if (clock.now() >= deadline) {
            return false;
        }
        if (!backend.modifiers_held() && (keys.empty() || !backend.keys_held(keys))) {
            return true;
        }
        clock.sleep_for(poll);
    }
}

VerifyOutcome verify_insertion(FocusedTarget& target, std::string_view text, desktop::Duration timeout,
                               desktop::LengthUnit unit, desktop::Clock& clock, desktop::Duration poll,
                               const std::optional<desktop::CaretText>& around) {
    VerifyOutcome outcome;
    desktop::TextTarget* control = target.text.get();
    bool caret = control != nullptr && control->has_caret_text();
    std::string normalized = text::normalize_newlines(text);
    std::int64_t n = text::length_in(normalized, unit);
    // A little more than the text, so that a control which stores a break as two characters still fits.
    std::int64_t back = std::min<std::int64_t>(n + n / 10 + 2, std::numeric_limits<std::int32_t>::max());
    outcome.method = caret ? "caret_text" : "length";
    desktop::Instant deadline = clock.now() + timeout;
    while (true) {
        std::optional<std::int64_t> now_length = control != nullptr ? control->length() : std::nullopt;
        if (now_length && target.length_before) {
            outcome.length_delta = *now_length - *target.length_before;
            outcome.measured = true;
        }
        if (caret) {
            auto before = control->text_before_selection_end(static_cast<std::int32_t>(back));
            if ((before && text::ends_with_normalized(*before, normalized)) ||
                (around &&
                 stands_between(*control, *around, normalized, static_cast<std::int32_t>(back * 2)))) {
                outcome.verified = true;
                outcome.method = "caret_text";
                return outcome;
            }
        }
        if (outcome.measured && text::length_delta_matches(outcome.length_delta, normalized, unit)) {
            outcome.verified = true;
            outcome.method = "length";
            return outcome;
        }
        if (clock.now() >= deadline) {
            outcome.verified = false;
            outcome.method = caret ? "caret_text" : "length";
            return outcome;
        }
        clock.sleep_for(poll);
    }
}

bool same_window(const desktop::FrontProcess& expected, const std::optional<desktop::FrontProcess>& front) {
    return front && front->pid == expected.pid && (expected.window == 0 || front->window == expected.window);
}

InsertReport paste(const WriteKey& key, desktop::Backend& backend, desktop::Clock& clock,
                   std::string_view text, std::optional<std::string_view> html, const InsertOptions& options,
                   const Timing& timing, const std::optional<desktop::FrontProcess>& expected) {
    InsertReport report;
    report.length_check = LengthCheck::NotVerifiable;
    auto guard = backend.set_guarded(text, html);
    if (!guard) {
        report.kind = InsertKind::ClipboardUnavailable;
        return report;
    }
    if (!wait_modifiers_released(backend, clock, options.modifier_wait, timing.modifier_poll,
                                 options.shortcut_keys)) {
        report.clipboard_restored = guard->restore();
        guard->close();
        report.kind = InsertKind::ModifiersHeld;
        return report;
    }

    // Nothing pasted: another window is in front than the one meant.
    auto moved = [&](const std::optional<desktop::FrontProcess>& now) {
        report.clipboard_restored = guard->restore();
        guard->close();
        if (now) {
            report.target_exe = now->exe;
        }
        report.kind = InsertKind::WindowMoved;
        return report;
    };
    auto front = backend.front_process();
    if (expected && !same_window(*expected, front)) {
        return moved(front);
    }
    bool remote = front && desktop::is_remote_viewer(front->exe, backend.tables());
    FocusedTarget target;
    // Joined where it is written, to what stands around the caret now, and verified as joined.
    std::string joined(text);
    std::optional<desktop::CaretText> around;
    if (front && !remote) {
        target = backend.focused_target(front->pid);
        around = around_of(target);
        if (around) {
            text::Joining join = text::joining(around->before, around->after, text::normalize_newlines(text));
            std::string with = join.lead + joined + join.trail;
            // A text that brings its own space in front loses it in HTML too.
            bool own_space = html && with.starts_with(' ');
            if ((!join.empty() || own_space) && guard->replace(with, joined_html(join, with, html))) {
                joined = std::move(with);
            }
        }
        // The field's reads can take a second and more: the window meant, and the one whose field was
        // read, must still be in front at Ctrl+V.
        if (auto now = backend.front_process(); !same_window(expected ? *expected : *front, now)) {
            return moved(now);
        }
    }
    if (front) {
        report.target_exe = front->exe;
    }

    desktop::Instant t0 = clock.now();
    guard->arm(t0, front ? std::optional<std::uint32_t>(front->pid) : std::nullopt);
    backend.send_chord(key, desktop::Chord::CtrlV, timing.key_gap);
    report.paste_key = "ctrl";

    auto read = guard->wait_read(remote ? options.read_wait_remote : options.read_wait_local);
    if (read) {
        clock.sleep_for(remote ? options.restore_delay_remote : options.restore_delay_local);
    }
    report.clipboard_restored = guard->restore();
    guard->close();

    if (!read) {
        report.kind = InsertKind::NotPasted;
        return report;
    }
    report.clipboard_read_ms = text::elapsed_ms_signed(t0, read->at);
    if (read->elsewhere) {
        // The focus moved at the last instant: the text is in another window, not in the field read.
        report.kind = InsertKind::MaybeElsewhere;
        return report;
    }
    report.kind = InsertKind::Inserted;
    switch (target.kind) {
        case FocusedTarget::Kind::Unavailable:
            report.length_check = LengthCheck::NotVerifiable;
            break;
        case FocusedTarget::Kind::NotTextField:
            report.length_check = LengthCheck::NotMeasured;
            report.verify_method = "not_text_field";
            report.verified = false;
            break;
        case FocusedTarget::Kind::Text: {
            VerifyOutcome outcome =
                verify_insertion(target, joined, options.verify_timeout, backend.length_unit(), clock,
                                 timing.verify_poll, around);
            report.length_check = outcome.measured ? LengthCheck::Measured : LengthCheck::NotMeasured;
            report.length_delta = outcome.length_delta;
            report.verify_method = outcome.method;
            report.verified = outcome.verified;
            break;
        }
    }
    return report;
}

}  // namespace tavorin::paste
