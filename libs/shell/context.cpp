/*
 * Fills in the agent's fixed configuration in code and pairs it with the caller's asset table;
 * fields not named here keep the defaults of their structs.
 */
#include "shell/context.h"

#include "core/build_settings.h"
#include "shell/shell_settings.h"

namespace tavorin::context {

shell::Context generate(assets::Table assets) {
    shell::AppConfig config;
    config.product_name = "Tavorin Agent";
    config.version = std::string(build::version);
    // Builder::build() claims this name when single instance is on, so after a change a new start
    // would miss an agent running under the old name.
    config.identifier = "ch.tavorin.agent";
    config.package_name = "tavorin-agent-app";
    config.package_authors = "";
    config.package_description = "Tavorin Agent: the desktop dictation agent with its widget and shortcuts";
    // Both start hidden, undecorated and on top, by the defaults of WindowConfig.
    config.windows = {
        {.label = "widget", .page = "index.html", .width = 60, .height = 60, .accept_first_mouse = true},
        {.label = "live", .page = "live.html", .width = 420, .height = 90},
    };
    config.capabilities = {{
        .identifier = "default",
        .windows = {"live", "setup", "widget"},
        .local_only = true,
        .permissions = {"core:app:default", "core:event:default", "core:image:default", "core:menu:default",
                        "core:path:default", "core:resources:default", "core:tray:default",
                        "core:webview:default", "core:window:default", "core:window:allow-start-dragging"},
    }};
    // Written without the colon: links_of() adds it before comparing.
    config.deep_link_schemes = {"tavorin-agent"};
    config.updater = {.endpoint = std::string(build::update_endpoint),
                      .pubkey = std::string(build::update_pubkey),
                      .install_mode = "passive"};
    config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico",    "icons/icon.png"};
    config.external_bins = {"binaries/tavorin-web-host"};
    config.frontend_dist = "ui";
    // The table is a span, so its entries must outlive the context.
    return {std::move(config), assets};
}

}  // namespace tavorin::context
