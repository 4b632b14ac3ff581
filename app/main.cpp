// tavorin-agent: builds the application on the desktop shell and runs its loop until the agent quits.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/ledger/ledger.h"
#include "app/main/autostart.h"
#include "app/main/diagnostics.h"
#include "app/main/ending.h"
#include "app/main/shortcuts.h"
#include "app/main/start.h"
#include "core/base/best_effort.h"
#include "core/base/wav.h"
#include "core/storage/files.h"
#include "core/storage/insertions.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/context.h"

namespace tavorin::main {
namespace {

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

int run(int argc, char** argv) {
    // GTK's accessibility bridge would share libatspi's bus connection with the desktop reader, whose
    // worker then races the UI thread over it; the agent reads other programs, never itself.
    setenv("NO_AT_BRIDGE", "1", 1);
    wav::keep_conversion_memory();
    // The agent's folders are the user's own and 0700 before anything is read or written there; one that
    // cannot be is not used, and the start says so (files::refused_folders).
    best_effort(files::make_own_folders());
    // The log folder and insertions.jsonl exist before anything is logged; a failure is not fatal.
    std::optional<std::filesystem::path> log_path = insertions::path();
    if (log_path) {
        best_effort(insertions::ensure_file(*log_path));
    }
    shell::Builder builder;
    builder.single_instance()
        .log(diagnostics::log_plugin())
        .deep_link()
        .file_dialogs()
        .autostart(autostart::plugin())
        .updater()
        .global_shortcuts(on_shortcut);
    manage_states(builder, std::move(log_path));
    install_handlers(builder);

    shell::Context context = build_context();
    auto built = builder.build(std::move(context), std::vector<std::string>(argv, argv + argc));
    if (!built) {
        fatal("error while running the Tavorin agent: " + built.error());
    }
    if (auto* forwarded = std::get_if<shell::Forwarded>(&*built)) {
        return forwarded->exit_code;
    }
    shell::App& app = *std::get<shell::Started>(*built).app;
    ending::watch_session_end(app.handle());
    ending::watch_display(app.handle());
    int code = app.run();
    // The state goes with the application: what the ledger still holds stays for the next start.
    ledger::keep_all();
    return code;
}

}  // namespace
}  // namespace tavorin::main

int main(int argc, char** argv) {
    return tavorin::main::run(argc, argv);
}
