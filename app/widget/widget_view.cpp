/*
 * Turns one reading of the agent state into everything the page draws and everything the window
 * needs for its size and place. `build_view` first settles which panel may show, then derives the
 * pill and panel sizes from that choice, and last copies the texts and flags in. The finished view
 * goes two ways: `to_json_text` makes the page's payload, and `window_size` adds strip, panel and
 * margin to the sizes already stored in the view. `window_position` then hangs that size from an
 * anchor, the window's bottom-right corner in logical pixels, and `anchor_from_move` turns a moved
 * window back into such an anchor.
 */
#include "app/widget/widget_view.h"

#include <algorithm>
#include <cmath>

#include "core/base/text.h"

namespace tavorin::widget {
namespace {

using Kind = AgentPhase::Kind;

// Lengths in logical pixels, as the page lays itself out.
constexpr double kChipPerCharacter = 7.8;
constexpr double kChipExtraCharacters = 2;  // the " ▾"
constexpr double kChipBase = 28;
constexpr double kChipMin = 60;
constexpr double kChipMax = 220;
constexpr double kChipGap = 8;
constexpr double kButton = 42;
constexpr double kAfterButtons = 34;
constexpr double kBarInnerMin = 244;
constexpr double kBarMinWidth = 300;  // also the width under a panel
constexpr double kBarHeight = 94;
constexpr double kCardWidth = 400;
constexpr double kCardHeight = 132;
constexpr double kPendingTextCardHeight = 300;
constexpr double kReportsPanel = 440;
constexpr double kPageAudioFound = 142;
constexpr double kPageAudioOther = 94;
constexpr double kConsultationRow = 46;
constexpr double kConsultationGap = 6;
constexpr double kConsultationFixed = 47;
constexpr double kConsultationHeader = 50;  // folded or empty: the header alone
// Rows beyond the fourth do not make the panel taller.
constexpr std::uint64_t kConsultationRowsCounted = 4;
constexpr double kNoteEditor = 114;
constexpr double kMenuMax = 440;
constexpr double kStatusStrip = 42;
constexpr double kPanelGap = 6;
constexpr double kWindowMargin = 8;
constexpr Point kFallbackAnchor{1400, 860};

// A kind that is none of the three named ones is an ordinary row, 12 pixels taller when it has a
// `sub`.
double entry_height(const MenuEntry& entry) {
    if (entry.kind == "header") {
        return 26;
    }
    if (entry.kind == "action") {
        return 30;
    }
    if (entry.kind == "separator") {
        return 13;
    }
    return entry.sub ? 52 : 40;
}

// Counts code points, not bytes: the é of « Dictée » takes two bytes in UTF-8 but one place in the
// chip. `next_code_point` moves `pos` forward, so the loop has no step of its own for it.
std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        text::next_code_point(text, pos);
    }
    return count;
}

// The dictation card that the running recording shows in the panel counts as a row.
std::uint64_t consultation_rows(const ConsultationView& view, bool recording) {
    return view.notes.size() + view.pending.size() + view.pending_audios + (recording ? 1 : 0);
}

// Needs at least one row, since with none the gap term turns negative; `build_view` uses the
// header height instead. Two rows give 6 + (92 + 47) + 11 = 156, and four or more give 18 + (184 +
// 47) + 11 = 260, plus 114 while a note is edited.
double consultation_height(std::uint64_t rows, bool editing) {
    double n = static_cast<double>(std::min(rows, kConsultationRowsCounted));
    double extra = editing ? kNoteEditor : 0;
    return extra + (n - 1) * kConsultationGap + (kConsultationRow * n + kConsultationFixed) + 10 + 1;
}

// Keeps the divisions by the scale below defined: an unknown, zero or negative scale counts as 1.
double scale_or_one(std::optional<double> scale) {
    return scale && *scale > 0 ? *scale : 1.0;
}

// Bottom-right corner kept inside [low + extent, high]; when the window is larger than the area the
// upper bound wins.
double clamp_corner(double corner, double extent, double origin, double length) {
    // The order of min and max matters, and `std::clamp` would be undefined with crossed bounds.
    // With an area from 0 to 1920, a 308-wide window asked to end at 100 ends at 308; a 2000-wide
    // one ends at 1920 and sticks out on the left.
    return std::min(std::max(corner, origin + extent), origin + length);
}

}  // namespace

std::string mode_label(const Mode& mode) {
    if (mode.kind != Mode::Kind::Template) {
        return "Dictée";
    }
    // A template mode without its template gives an empty label, so the chip shows the arrow alone
    // and `chip_width` raises its estimate of 43.6 to 60.
    return mode.report_template ? mode.report_template->name : std::string();
}

double chip_width(std::string_view mode_label_with_arrow, std::string_view label,
                  const std::optional<std::pair<std::string, double>>& measured) {
    double chip = 0;
    // A measurement counts only for the exact text it was made on, arrow included. After a mode
    // change the old one no longer matches and the estimate serves until the page measures again.
    if (measured && measured->first == mode_label_with_arrow) {
        chip = measured->second;
    } else {
        chip =
            (static_cast<double>(scalar_count(label)) + kChipExtraCharacters) * kChipPerCharacter + kChipBase;
    }
    return std::min(std::max(chip, kChipMin), kChipMax);
}

double menu_height(const PopMenu& menu) {
    double rows = 0;
    for (const MenuEntry& entry : menu.entries) {
        rows += entry_height(entry);
    }
    // The check for no entries comes first because `size() - 1` is unsigned and would wrap to a
    // huge number. A header and two actions give 47 + 86 + 12 + 11 = 156.
    double gaps = menu.entries.empty() ? 0 : 6 * static_cast<double>(menu.entries.size() - 1);
    return std::min(47 + rows + gaps + 11, kMenuMax);
}

// The order of the steps is the rule for which panel wins: a menu removes the page audio and keeps
// history out, and the consultation shows only when none of the three is left. The sizes read
// `view`, not `state`, so they must follow these choices.
WidgetView build_view(const ViewState& state) {
    const AgentPhase& phase = state.phase;
    const bool recording = phase.kind == Kind::Recording;
    const bool failed = phase.kind == Kind::Failed;
    // The pause follows the recording's own mode, which an exam or a template refresh cannot change.
    const bool pausable =
        recording && state.recording_mode && state.recording_mode->kind == Mode::Kind::Template;

    WidgetView view;
    const std::string label = mode_label(state.mode);
    view.mode_label = label + " ▾";
    view.revision = state.revision;

    // A failed card takes the pill's place and shows no page audio, history or consultation.
    view.page_audio = failed ? std::nullopt : state.page_audio;
    // The stored menu stays open in the agent; in Idle the mode menu is shown as it is now.
    if (state.open_menu && phase.kind == Kind::Idle) {
        view.menu = state.mode_menu ? state.mode_menu() : *state.open_menu;
    }
    if (view.menu) {
        view.page_audio.reset();
    }
    const bool history_phase =
        phase.kind == Kind::Idle || phase.kind == Kind::Done || phase.kind == Kind::Notice;
    if (state.history && !view.menu && history_phase) {
        view.history = state.history;
    }
    // An open consultation always says whose it is: folded or still empty, its header stays.
    if (state.consultation && !failed && !view.page_audio && !view.history && !view.menu) {
        view.consultation = state.consultation;
    }

    // The cards have a fixed width; only the bar grows with its chip and buttons. A failed card is
    // taller when it has a text to show, whether kept or to copy.
    if (failed) {
        view.pill_width = kCardWidth;
        view.pill_height = phase.pending_text || phase.copy_text ? kPendingTextCardHeight : kCardHeight;
    } else if (phase.kind == Kind::Exam) {
        view.pill_width = kCardWidth;
        view.pill_height = kCardHeight;
    } else {
        // One button is always counted; the others depend on the state. With « Dictée » estimated
        // at 90.4 and one button, the inner width is 174.4, raised to 244, and the bar is 300
        // wide. With all four it is 300.4 + 22 = 322.4.
        int buttons = 1 + (state.consultation ? 1 : 0) + (state.exam_button ? 1 : 0) + (pausable ? 1 : 0);
        double chip = chip_width(view.mode_label, label, state.measured_chip);
        double inner = std::max(chip + kChipGap + kButton * buttons + kAfterButtons, kBarInnerMin);
        view.pill_width = std::max(inner + 11 + 10 + 1, kBarMinWidth);
        view.pill_height = kBarHeight;
    }
    // Only one panel's height is counted, even when history and page audio are both in the view;
    // history then decides.
    if (view.menu) {
        view.panel_height = menu_height(*view.menu);
    } else if (view.history) {
        view.panel_height = kReportsPanel;
    } else if (view.page_audio) {
        view.panel_height = view.page_audio->state == "found" ? kPageAudioFound : kPageAudioOther;
    } else if (view.consultation) {
        std::uint64_t rows = consultation_rows(*view.consultation, recording);
        view.panel_height = view.consultation->expanded && rows > 0
                                ? consultation_height(rows, view.consultation->editing.has_value())
                                : kConsultationHeader;
    }

    PhaseFields fields = page_fields(phase);
    view.phase = std::move(fields.phase);
    view.title = std::move(fields.title);
    view.message = std::move(fields.message);
    view.text = std::move(fields.text);
    view.copy_only = fields.copy_only;

    // Taken from the state, not from `view.consultation`, so the dossier button keeps its summary
    // while another panel or a failed card hides the consultation.
    if (state.consultation) {
        view.dossier = DossierView{state.consultation->label, state.consultation->notes.size(),
                                   state.consultation->expanded};
    }
    if (recording) {
        view.live_text = state.live_text;
    }
    view.insert_waiting = state.report_chosen;
    if (recording) {
        auto recorded = state.pause.elapsed_since(phase.since, state.now);
        // The cast drops the fraction: 59.9 seconds show as 59.
        view.recording_seconds =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(recorded).count());
        view.paused = state.pause.paused();
        view.pausable = pausable;
    }
    // Retry is offered only on a failed card that has no text of its own, and only while a
    // recording waits.
    view.retry = failed && !phase.pending_text && !phase.copy_text && state.retry_waiting;
    view.exam_button = state.exam_button;
    return view;
}

json::OrderedJson to_json(const DossierView& dossier) {
    json::OrderedJson out;
    out["label"] = dossier.label;
    out["items"] = dossier.items;
    out["expanded"] = dossier.expanded;
    return out;
}

// The keys are the names the page reads, so renaming one here needs the same change there.
json::OrderedJson to_json(const WidgetView& view) {
    json::OrderedJson out;
    out["phase"] = view.phase;
    out["title"] = view.title;
    out["message"] = value_or_null(view.message);
    out["text"] = value_or_null(view.text);
    out["trusted"] = view.trusted;
    out["recordingSeconds"] = value_or_null(view.recording_seconds);
    out["paused"] = view.paused;
    out["pausable"] = view.pausable;
    out["dossier"] = to_json_or_null(view.dossier);
    out["history"] = to_json_or_null(view.history);
    out["insertWaiting"] = view.insert_waiting;
    out["modeLabel"] = view.mode_label;
    out["revision"] = view.revision;
    out["retry"] = view.retry;
    out["copyOnly"] = view.copy_only;
    out["consultation"] = to_json_or_null(view.consultation);
    out["pageAudio"] = to_json_or_null(view.page_audio);
    out["liveText"] = value_or_null(view.live_text);
    out["menu"] = to_json_or_null(view.menu);
    out["examButton"] = view.exam_button;
    out["pillWidth"] = view.pill_width;
    out["pillHeight"] = view.pill_height;
    out["panelHeight"] = view.panel_height;
    return out;
}

std::string to_json_text(const WidgetView& view) {
    return payload_text(to_json(view));
}

// The strip's test must match when the page shows its status line. A plain 300 by 94 bar gives a
// 308 by 102 window; in "done" with a folded consultation the height is 94 + 42 + 50 + 6 + 8 =
// 200.
Size window_size(const WidgetView& view) {
    double height = view.pill_height;
    if (view.phase == "busy" || view.phase == "done" || view.phase == "notice" || view.live_text) {
        height += kStatusStrip;
    }
    double width = view.pill_width;
    if (view.consultation || view.page_audio || view.history || view.menu) {
        width = std::max(width, kBarMinWidth);
        height = height + view.panel_height + kPanelGap;
    }
    return {width + kWindowMargin, height + kWindowMargin};
}

Rect to_logical(const Rect& physical, std::optional<double> scale) {
    double s = scale_or_one(scale);
    return {physical.x / s, physical.y / s, physical.width / s, physical.height / s};
}

Point default_anchor(const std::optional<Rect>& work_area, std::optional<double> scale) {
    if (!work_area) {
        return kFallbackAnchor;
    }
    double s = scale_or_one(scale);
    // The 4 added back is the window's own margin, so the drawn bar, not the window, ends 24
    // pixels from the edges. A 1920-wide area at scale 1 gives x = 1900.
    return {(work_area->x + work_area->width) / s - 24 + 4, (work_area->y + work_area->height) / s - 24 + 4};
}

// Anchor, size and area must all be in logical pixels. The clamped anchor is a local copy, so the
// caller's stored one keeps its value.
Point window_position(Point anchor, Size size, const std::optional<Rect>& work_area_logical) {
    if (work_area_logical) {
        const Rect& area = *work_area_logical;
        anchor.x = clamp_corner(anchor.x, size.width, area.x, area.width);
        anchor.y = clamp_corner(anchor.y, size.height, area.y, area.height);
    }
    return {anchor.x - size.width, anchor.y - size.height};
}

Point anchor_pixel(Point anchor, std::optional<double> scale) {
    double s = scale_or_one(scale);
    // The 1 is taken off after scaling, so it is one physical pixel at any scale: 1280 at 1.5
    // gives 1919.
    return {anchor.x * s - 1, anchor.y * s - 1};
}

Point anchor_from_move(Point outer_position, std::optional<Size> outer_size, std::optional<double> scale) {
    double s = scale_or_one(scale);
    Size size = outer_size.value_or(Size{});
    // Position and size are both physical, so they are added before the division: (3184 + 616) / 2
    // = 1900.
    return {(outer_position.x + size.width) / s, (outer_position.y + size.height) / s};
}

}  // namespace tavorin::widget
