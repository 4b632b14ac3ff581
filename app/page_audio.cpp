/*
 * Keeps the page-audio panel in the Agent's state, where panel reads it back, and has the widget
 * redrawn when set_panel replaces it.
 */
#include "app/page_audio.h"

#include "app/agent.h"
#include "app/widget.h"

namespace tavorin::page_audio {

std::optional<PageAudioPanel> panel(const shell::AppHandle& app) {
    return app.state<Agent>().page_audio.get();
}

void set_panel(const shell::AppHandle& app, std::optional<PageAudioPanel> panel) {
    // Stored before the refresh, so a redraw that reads the panel finds the new one.
    app.state<Agent>().page_audio.set(std::move(panel));
    widget::refresh(app);
}

// Not built yet: the page-audio issue gives these their bodies.
void toggle(const shell::AppHandle&) {}
void link_report_later(const shell::AppHandle&, const std::string&) {}
void save_take_later(const shell::AppHandle&, std::string, std::string, bool) {}
std::expected<std::string, std::string> segment(const shell::AppHandle&, const std::string&) {
    return std::unexpected("segment inconnu");
}

}  // namespace tavorin::page_audio
