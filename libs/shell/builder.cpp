// The application builder: the plug-in services, managed state and hooks, then the start itself
// (single instance, log, the configured windows, the set-up hook).
#include "core/base/best_effort.h"
#include "shell/internal.h"

namespace tavorin::shell {

using internal::GtkApp;
using internal::Plugins;

// Collects what the calls before the start set. build() moves the states, the menu handler and the
// commands out of it, so one builder serves one build.
struct Builder::Impl {
    Plugins plugins;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    MenuEventHandler menu_handler;
    CommandTable commands;
    SetupHook setup;
};

Builder::Builder() : impl_(std::make_unique<Impl>()) {}
Builder::~Builder() = default;

Builder& Builder::single_instance() {
    impl_->plugins.add(&Plugins::single_instance, true, "single-instance");
    return *this;
}
// Only keeps the settings; build() installs the log once it knows that this process stays.
Builder& Builder::log(LogConfig config) {
    impl_->plugins.add(&Plugins::log, std::move(config), "log");
    return *this;
}
Builder& Builder::deep_link() {
    impl_->plugins.add(&Plugins::deep_link, true, "deep-link");
    return *this;
}
Builder& Builder::file_dialogs() {
    impl_->plugins.add(&Plugins::file_dialogs, true, "dialog");
    return *this;
}
Builder& Builder::autostart(AutostartConfig config) {
    impl_->plugins.add(&Plugins::autostart, std::move(config), "autostart");
    return *this;
}
Builder& Builder::updater() {
    impl_->plugins.add(&Plugins::updater, true, "updater");
    return *this;
}
Builder& Builder::global_shortcuts(ShortcutHandler handler) {
    impl_->plugins.add(&Plugins::shortcuts, std::move(handler), "global-shortcut");
    return *this;
}
// States are keyed by type, so there is one per type; emplace keeps the first, and a second one
// ends in a panic instead of replacing it silently.
Builder& Builder::manage_any(std::type_index type, std::shared_ptr<void> state) {
    if (!impl_->states.emplace(type, std::move(state)).second) {
        panic("state managed twice");
    }
    return *this;
}
Builder& Builder::on_menu_event(MenuEventHandler handler) {
    impl_->menu_handler = std::move(handler);
    return *this;
}
Builder& Builder::commands(CommandTable table) {
    impl_->commands = std::move(table);
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    impl_->setup = std::move(hook);
    return *this;
}
const std::vector<std::string>& Builder::plugins() const {
    return impl_->plugins.order;
}

// Ends in one of three ways: Started owns the app, Forwarded carries the exit status of the
// hand-over to a running instance, or an error text. argv starts with the program name; an empty
// one yields no links. The claim comes first, so a forwarded start creates no window and opens no
// log.
std::expected<std::variant<Started, Forwarded>, std::string> Builder::build(Context context,
                                                                            std::vector<std::string> argv) {
    // The desktop integration speaks X11 (XTest, XGrabKey, window properties).
    gdk_set_allowed_backends("x11");
    GtkApplication* application = nullptr;
    GError* error = nullptr;
    // Registering the application also initialises GTK in the first instance, through
    // GtkApplication's start-up. Without an application gtk_init_check has to do it; it returns
    // false where gtk_init would end the process.
    if (!impl_->plugins.single_instance) {
        // No instance to claim: no application object on the session bus either.
        if (!gtk_init_check(nullptr, nullptr)) {
            return std::unexpected("no X display");
        }
    } else if (application =
                   gtk_application_new(context.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
               !g_application_register(G_APPLICATION(application), nullptr, &error)) {
        std::string text = error ? error->message : "registration failed";
        g_clear_error(&error);
        g_object_unref(application);
        return std::unexpected(fmt::format("single instance: {}", text));
    }
    if (application && g_application_get_is_remote(G_APPLICATION(application))) {
        // Another agent runs: hand it the command line and end here.
        std::vector<char*> raw;
        // raw only borrows the buffers of argv, which outlives the call. The closing null is not
        // counted: two arguments make three pointers and a count of 2.
        for (std::string& argument : argv) {
            raw.push_back(argument.data());
        }
        raw.push_back(nullptr);
        int status = g_application_run(G_APPLICATION(application), static_cast<int>(argv.size()), raw.data());
        g_object_unref(application);
        return Forwarded{status};
    }
    if (application) {
        // Keeps the application's use count above zero, so GApplication does not take itself for
        // idle once a forwarded command line is dealt with.
        g_application_hold(G_APPLICATION(application));
    }

    if (impl_->plugins.log) {
        // A log file that cannot be opened leaves the program without its log, never without its work.
        best_effort(install_log_service(*impl_->plugins.log));
    }

    auto core = std::make_shared<AppCore>();
    core->states = std::move(impl_->states);
    core->updater = impl_->plugins.updater;
    auto app = std::make_unique<GtkApp>(core, std::move(context), impl_->plugins, application);
    // The handler and the commands are in place before the first window is created below.
    app->menu_handler_ = std::move(impl_->menu_handler);
    app->commands_ = std::move(impl_->commands);

    if (application)
        g_signal_connect(application, "command-line",
                         G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) {
                             int count = 0;
                             gchar** arguments = g_application_command_line_get_arguments(line, &count);
                             std::vector<std::string> rest;
                             // arguments[0] is the program name, so a count of 2 leaves one
                             // possible link. emplace_back copies, which lets the array be freed
                             // before delivery.
                             for (int i = 1; i < count; ++i) {
                                 rest.emplace_back(arguments[i]);
                             }
                             g_strfreev(arguments);
                             static_cast<GtkApp*>(data)->deliver_links(rest);
                             return 0;
                         }),
                         app.get());

    for (const WindowConfig& window : app->config().windows) {
        if (auto created = app->create_window(window); !created) {
            return std::unexpected(created.error());
        }
    }
    // The program's own command line counts like a forwarded one.
    app->deliver_links(std::vector<std::string>(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end()));
    // The hook runs last, so it finds the configured windows created and this start's own
    // arguments delivered; its error fails the build too.
    if (impl_->setup) {
        if (auto done = impl_->setup(*app); !done) {
            return std::unexpected(done.error());
        }
    }
    // Moving the unique_ptr leaves the GtkApp where it is, so the pointer given to the signal
    // handler above still points to it.
    return Started{std::move(app)};
}

}  // namespace tavorin::shell
