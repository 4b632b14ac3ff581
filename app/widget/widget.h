#pragma once
// The widget's phase and its redraw: every change the page must see ends with `refresh`, which has the
// UI thread rebuild the view from the shared state, size and place the window and send the view.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/widget/phase.h"
#include "app/widget/widget_view.h"
#include "desktop/route.h"
#include "shell/app.h"

namespace tavorin {
struct KeptRecording;
}

namespace tavorin::widget {

// Replaces the phase whatever it was. The edit of the old card is dropped and the revision raised in the
// same hold of the phase lock, so an edit cannot reach the new card. Any thread.
void set_phase(const shell::AppHandle& app, AgentPhase phase);
// The recording the card keeps for « Réessayer », taken off the card in the same hold of the phase lock
// that sets the phase `next` gives for it: a card shown by another thread in between is never wiped
// with it. None, and the phase untouched, when the card keeps none.
[[nodiscard]] std::optional<KeptRecording> take_retry(
    const shell::AppHandle& app, const std::function<AgentPhase(const KeptRecording&)>& next);
// set_phase only while the phase is still `expected`; true when it replaced it. Any thread.
[[nodiscard]] bool set_phase_if(const shell::AppHandle& app, const AgentPhase& expected, AgentPhase next);
// Replaces the phase only when the widget is free, no recording waits for a retry and no pop-up menu is
// open. Any thread.
[[nodiscard]] bool show_if_free(const shell::AppHandle& app, AgentPhase phase);
// A notice shown when the widget is free and cleared `shown` later unless another phase took its place;
// false when the widget was not free. Any thread.
[[nodiscard]] bool show_notice(const shell::AppHandle& app, AgentPhase notice,
                               std::chrono::milliseconds shown);
// An address the user asked to open that nothing opened: the widget says so and keeps the address in
// its card, to copy into a browser. Any thread.
// The sign-in's address says too that the doctor is signed out until it is opened.
enum class NotOpened { Address, SignIn };
void show_not_opened(const shell::AppHandle& app, std::string address, NotOpened what = NotOpened::Address);

// Schedules `update` on the UI thread; callable from any thread.
void refresh(const shell::AppHandle& app);
// The redraw, on the UI thread.
void update(shell::App& app);

// Any thread.
WidgetView view(const shell::AppHandle& app);
// The view as the page receives it, the same text for the event and the command. Any thread.
std::string view_json(const shell::AppHandle& app);

// The kept text of a failed card, the user's edit when there is one. Any thread.
[[nodiscard]] std::optional<std::string> pending_text(const shell::AppHandle& app);
// What « Copier » copies: the card's text to copy, else its kept text (in its report forms). Any thread.
[[nodiscard]] std::optional<desktop::InsertPayload> text_to_copy(const shell::AppHandle& app);
// The user's copy of the kept text, accepted only for the card of that revision. Any thread.
void edit_pending(const shell::AppHandle& app, std::uint64_t revision, std::string text);
// UI thread: lets the user type into the kept text.
void begin_pending_edit(shell::App& app);

// The chip width the page measured; a redraw in Idle when it changed. Any thread.
void set_chip_width(const shell::AppHandle& app, std::string label, double width);

// The boxes the page of the window `label` draws, its window cut to them where nothing composites. UI
// thread.
void set_shape(shell::App& app, const std::string& label, std::vector<shell::RoundedRect> boxes);

// Tells the page where the pointer is over the widget, for the life of the process. Any thread.
void watch_pointer(shell::AppHandle app);

}  // namespace tavorin::widget

namespace tavorin::popmenu {

// Any thread.
[[nodiscard]] std::optional<PopMenu> current(const shell::AppHandle& app);
// Takes the open menu out; true when one was open. Never redraws by itself. Any thread.
bool close(const shell::AppHandle& app);

}  // namespace tavorin::popmenu
