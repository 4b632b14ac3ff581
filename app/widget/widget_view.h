#pragma once
// The widget's view model, built from a reading of the agent state, with the sizes the page lays
// itself out in and the window's size and place on the screen. Pure functions of their inputs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/agent/payloads.h"
#include "app/dictation/pause_record.h"
#include "app/widget/phase.h"
#include "core/base/json.h"
#include "core/report/templates.h"

namespace tavorin::widget {

// The open consultation's summary for the bar's dossier button.
struct DossierView {
    std::string label;
    std::uint64_t items = 0;  // its notes; cards and pending audios are not counted
    bool expanded = false;

    bool operator==(const DossierView&) const = default;
};

struct WidgetView {
    std::string phase;
    std::string title;
    std::optional<std::string> message;
    std::optional<std::string> text;
    bool trusted = true;
    std::optional<std::uint64_t> recording_seconds;
    bool paused = false;
    bool pausable = false;
    std::optional<DossierView> dossier;
    std::optional<HistoryView> history;
    bool insert_waiting = false;
    std::string mode_label;  // with " ▾"
    std::uint64_t revision = 0;
    bool retry = false;
    bool copy_only = false;  // the card's text is offered with « Copier » alone (an address)
    std::optional<ConsultationView> consultation;
    std::optional<PageAudioView> page_audio;
    std::optional<std::string> live_text;
    std::optional<PopMenu> menu;
    bool exam_button = false;
    double pill_width = 0;
    double pill_height = 0;
    double panel_height = 0;

    bool operator==(const WidgetView&) const = default;
};

// What widget::view reads from the shared state, one field at a time, before building.
struct ViewState {
    AgentPhase phase;
    Mode mode;
    std::optional<Mode> recording_mode;  // the mode the running recording started in
    std::uint64_t revision = 0;
    bool retry_waiting = false;                    // a recording waits for a retry
    std::optional<PageAudioView> page_audio;       // the panel when open
    std::optional<ConsultationView> consultation;  // present iff a consultation is open
    std::optional<PopMenu> open_menu;              // the stored pop-up menu
    std::function<PopMenu()> mode_menu;  // the mode menu built afresh; called only for an open menu in Idle
    std::optional<HistoryView> history;  // the reports panel when present
    std::optional<std::string> live_text;
    bool report_chosen = false;
    PauseRecord pause;
    std::chrono::steady_clock::time_point now{};  // the clock reading for the recording time
    bool exam_button = false;
    std::optional<std::pair<std::string, double>> measured_chip;  // label with " ▾", width
};

WidgetView build_view(const ViewState& state);

json::OrderedJson to_json(const DossierView& dossier);
json::OrderedJson to_json(const WidgetView& view);
// The payload of the event "view" and the reply of current_view.
std::string to_json_text(const WidgetView& view);

// "Dictée" for both cursor modes, else the template's name.
std::string mode_label(const Mode& mode);

// The measured width when it was measured for this chip text, else the estimate from the label's
// characters; clamped to 60..220.
double chip_width(std::string_view mode_label_with_arrow, std::string_view label,
                  const std::optional<std::pair<std::string, double>>& measured);

// Height of the menu panel, at most 440 (the rows scroll inside it).
double menu_height(const PopMenu& menu);

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// The window's size for a view: bar or card, status strip, panel, and the 4-pixel margin around.
Size window_size(const WidgetView& view);

// A work area in physical pixels as logical pixels; scale 1 when unknown or not positive.
Rect to_logical(const Rect& physical, std::optional<double> scale);

// The default anchor from the primary work area (physical pixels) and its scale; (1400, 860) without one.
Point default_anchor(const std::optional<Rect>& work_area, std::optional<double> scale);

// Outer position for the window so its bottom-right corner sits on the anchor, with the anchor first
// clamped so the whole window lies inside the work area (logical pixels) when one is known. A window
// larger than the work area keeps its bottom-right corner inside, where the bar is.
Point window_position(Point anchor, Size size, const std::optional<Rect>& work_area_logical);

// The physical pixel just inside the window's bottom-right corner on a stored anchor: the monitor that
// holds it holds the bar, and its work area is the one the window is kept in. A window flush with a
// monitor's right edge has its anchor on the first pixel of the next one.
Point anchor_pixel(Point anchor, std::optional<double> scale);

// The anchor stored from a move: ((x + width) / scale, (y + height) / scale); scale 1 when unknown or
// not positive, size 0x0 when unknown.
Point anchor_from_move(Point outer_position, std::optional<Size> outer_size, std::optional<double> scale);

}  // namespace tavorin::widget
