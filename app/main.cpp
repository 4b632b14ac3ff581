// tavorin-agent: builds the application on the desktop shell and runs its loop until the agent quits.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/autostart.h"
#include "app/diagnostics.h"
#include "core/config.h"
#include "core/insertions.h"
#include "core/json.h"
#include "core/log.h"
#include "core/state_file.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/context.h"

namespace tavorin::main {
namespace {

constexpr std::string_view kTarget = "tavorin_agent";
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// The context is built on a thread with an 8 MiB stack, as the application's start-up asks.
shell::Context build_context() {
    struct Job {
        shell::Context context;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            static_cast<Job*>(data)->context = context::generate(assets::embedded());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        fatal("unable to create thread with 8MiB stack");
    }
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

autostart::ChoiceStore autostart_choice() {
    return {.get = [] { return state_file::get("autostart"); },
            .set = [](const json::Json& value) { state_file::set("autostart", value); }};
}

std::expected<void, std::string> setup(shell::App& app) {
    diagnostics::panic_hook();
    config::AgentConfig config = config::load();
    diagnostics::log_start({.environment = config.environment,
                            .transcriber = config.transcriber,
                            .api_token = config.api_token,
                            .keep_audio = config.keep_audio});
    autostart::apply_at_start(app.autostart(), autostart_choice());
    for (const char* label : {"widget", "live"}) {
        if (shell::Window* window = app.window(label)) {
            window->set_overlay();
        }
    }
    if (auto registered = app.register_deep_link_schemes(); !registered) {
        log::warn(kTarget, "deep link scheme not registered: {}", registered.error());
    }
    app.listen_deep_links([](shell::App&, const std::vector<std::string>& urls) {
        for (const std::string& url : urls) {
            // The query of a sign-in link carries a code: only the kind of link is logged.
            bool setup_link = url.starts_with("tavorin-agent://setup");
            log::info(kTarget, "deep link: {}", setup_link ? "setup" : "other");
        }
    });
    if (shell::Window* widget = app.window("widget")) {
        widget->show_no_activate();
    }
    return {};
}

int run(int argc, char** argv) {
    // The log folder and insertions.jsonl exist before anything is logged; a failure is not fatal.
    if (auto path = insertions::path()) {
        (void)insertions::ensure_file(*path);
    }
    shell::Builder builder;
    builder.single_instance()
        .log(diagnostics::log_plugin())
        .deep_link()
        .file_dialogs()
        .autostart(autostart::plugin())
        .updater()
        .global_shortcuts([](shell::App&, const shell::Shortcut&, shell::ShortcutState) {});
    builder.on_menu_event([](shell::App& app, const std::string& id) {
        if (id == "quit") {
            app.exit(0);
        }
    });
    builder.commands([](shell::App&, const shell::Call&, const shell::Reply&) { return false; });
    builder.setup(setup);

    shell::Context context = build_context();
    auto built = builder.build(std::move(context), std::vector<std::string>(argv, argv + argc));
    if (!built) {
        fatal("error while running the Tavorin agent: " + built.error());
    }
    if (auto* forwarded = std::get_if<shell::Forwarded>(&*built)) {
        return forwarded->exit_code;
    }
    return std::get<shell::Started>(*built).app->run();
}

}  // namespace
}  // namespace tavorin::main

int main(int argc, char** argv) {
    return tavorin::main::run(argc, argv);
}
