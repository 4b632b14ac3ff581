#pragma once
// The page-audio panel: the recordings linked to the patient page open in the browser.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/payloads.h"
#include "shell/app.h"

namespace tavorin {

struct PageAudioPanel {
    std::string state;  // "loading", "found" or "message"
    std::optional<std::string> message;
    std::vector<PageAudioReport> reports;
    bool operator==(const PageAudioPanel&) const = default;
};

}  // namespace tavorin

namespace tavorin::page_audio {

std::optional<PageAudioPanel> panel(const shell::AppHandle& app);
// None closes the panel; the widget is redrawn.
void set_panel(const shell::AppHandle& app, std::optional<PageAudioPanel> panel);
void toggle(const shell::AppHandle& app);
// Links the report to the page in front, in the background, when a page can be read.
void link_report_later(const shell::AppHandle& app, const std::string& report_id);
// Stores a finished take with the report linked to the page in front, in the background.
void save_take_later(const shell::AppHandle& app, std::string wav, std::string transcript, bool keep_audio);
// The bytes of one segment of the open panel.
std::expected<std::string, std::string> segment(const shell::AppHandle& app, const std::string& url);

}  // namespace tavorin::page_audio
