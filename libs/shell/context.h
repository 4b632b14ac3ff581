#pragma once
// The static application configuration: identity, the windows created at start, what the pages may
// call, the settings of the deep-link and updater services, what ships beside the program, and the
// embedded assets. Built once at start; read-only afterwards.
#include <chrono>
#include <string>
#include <vector>

#include "shell/assets.h"

namespace tavorin::shell {

struct WindowConfig {
    std::string label;
    // A page of the embedded assets ("index.html"), or an absolute address the program chose itself.
    std::string page;
    int width = 0;  // logical pixels
    int height = 0;
    bool accept_first_mouse = false;
    bool visible = false;
    bool focus = false;     // takes the keyboard focus when created
    bool focusable = true;  // can take it at all
    bool transparent = true;
    bool decorations = false;
    bool shadow = false;
    bool always_on_top = true;
    bool skip_taskbar = true;
    bool resizable = false;
    bool center = false;  // centred on its monitor when it is first shown
    std::string title;
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // labels, plain names
    bool local_only = true;
    std::vector<std::string> permissions;  // the shell's own command groups
};

struct UpdaterConfig {
    std::string endpoint;
    std::string pubkey;  // Base64 of a minisign public-key file
    std::string install_mode;
};

// A page whose web process ends is loaded again: at once for the first `at_once` ends in a row, then
// after a pause that doubles with each further end, up to `longest_pause`. A page that lived `calm`
// since its last load starts a new row.
struct PageReload {
    int at_once = 3;
    std::chrono::milliseconds calm{60000};
    std::chrono::milliseconds first_pause{1000};
    std::chrono::milliseconds longest_pause{60000};
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_authors;
    std::string package_description;
    std::vector<WindowConfig> windows;
    std::vector<Capability> capabilities;
    std::vector<std::string> deep_link_schemes;
    UpdaterConfig updater;
    std::vector<std::string> icons;
    std::vector<std::string> external_bins;
    std::string frontend_dist;
    PageReload page_reload;
};

struct Context {
    AppConfig config;
    assets::Table assets;
};

}  // namespace tavorin::shell

namespace tavorin::context {
// The agent's configuration with the given asset table. No failure path.
shell::Context generate(assets::Table assets);
}  // namespace tavorin::context
