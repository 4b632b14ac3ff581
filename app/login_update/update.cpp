#include "app/login_update/update.h"

#include <fmt/format.h>

#include <thread>

#include "app/dictation/flow.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/tasks.h"

namespace tavorin::update {
namespace {

constexpr std::string_view kUpToDate = "Tavorin Agent est à jour";
constexpr std::string_view kCheckFailed = "Mise à jour : vérification impossible";
constexpr std::string_view kInstallFailed = "Mise à jour impossible. Réessayez plus tard.";
constexpr std::string_view kInstalling = "Mise à jour\u2026";
constexpr std::string_view kAfterDictation = "Mise à jour en attente : dictée non terminée";

std::string ready_text(std::string_view version) {
    return fmt::format("Mise à jour {} prête : clic droit", version);
}

std::shared_ptr<const Options> options_of(const shell::AppHandle& app) {
    std::shared_ptr<const Options> options = app.state<Pending>().options.get();
    if (!options) {
        static const auto defaults = std::make_shared<const Options>();
        return defaults;
    }
    return options;
}

bool is_newer(const std::string& candidate, const std::string& than) {
    auto a = shell::Version::parse(candidate);
    auto b = shell::Version::parse(than);
    return a && b && *a > *b;
}

// An update taken out for an install that could not go on goes back, unless a newer one was
// downloaded meanwhile.
void put_back(const shell::AppHandle& app, Kept taken) {
    auto kept = app.state<Pending>().kept.lock();
    if (!*kept || is_newer(taken.update.version, (*kept)->update.version)) {
        *kept = std::move(taken);
    }
}

// The ready notice again once nothing is left unfinished; one such task at a time.
void announce_after_dictations(const shell::AppHandle& app, const std::shared_ptr<const Options>& options) {
    Pending& pending = app.state<Pending>();
    if (pending.announcing.exchange(true)) {
        return;
    }
    auto started = tasks::try_spawn(options, [app](std::shared_ptr<const Options> o) {
        while (!o->stop.stop_requested()) {
            std::this_thread::sleep_for(o->timing.dictation_poll);
            std::optional<std::string> version = pending_version(app);
            if (!version ||
                (flow::unfinished(app).empty() &&
                 widget::show_notice(app, AgentPhase::notice(ready_text(*version)), o->timing.notice))) {
                break;
            }
        }
        app.state<Pending>().announcing = false;
    });
    if (!started) {
        pending.announcing = false;
    }
}

void install_failed(const shell::AppHandle& app, std::string_view error) {
    log::warn(log_target, "update install: {}", error);
    widget::set_phase(app, AgentPhase::failed(std::string(kInstallFailed)));
}

// Off the UI thread: the verified bytes are unpacked beside the programs, then the new program starts.
void run_install(const shell::AppHandle& app, Kept kept, const std::shared_ptr<const Options>& options) {
    auto updater = shell::updater(app, options->updater);
    if (!updater) {
        install_failed(app, updater.error().text);
        return;
    }
    auto installed = updater->install(kept.update, kept.installer);
    kept.installer = {};
    if (!installed) {
        install_failed(app, installed.error().text);
        return;
    }
    const shell::Installation& where = updater->installation();
    std::filesystem::path program = where.dir / where.main_program;
    std::expected<void, std::string> restarted;
    if (options->restart) {
        restarted = options->restart(app, program);
    } else if (auto done = shell::restart(app, program); !done) {
        restarted = std::unexpected(done.error().text);
    }
    if (!restarted) {
        install_failed(app, restarted.error());
    }
}

}  // namespace

void start(const shell::AppHandle& app, Options options) {
    app.state<Pending>().options.set(std::make_shared<const Options>(std::move(options)));
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app] { check_loop(app); });
}

void check_loop(shell::AppHandle app) {
    std::shared_ptr<const Options> options = options_of(app);
    desktop::Clock& clock = options->clock ? *options->clock : desktop::system_clock();
    clock.sleep_for(options->timing.first_check);
    while (!options->stop.stop_requested()) {
        check(app, false);
        // Counted from the end of the check, download included.
        clock.sleep_for(options->timing.between_checks);
    }
}

void check(const shell::AppHandle& app, bool from_menu) {
    std::shared_ptr<const Options> options = options_of(app);
    auto failed = [&](std::string_view error) {
        log::warn(log_target, "update check: {}", error);
        if (from_menu) {
            // A busy widget keeps what it shows.
            (void)widget::show_notice(app, AgentPhase::notice(std::string(kCheckFailed)),
                                      options->timing.notice);
        }
    };
    auto updater = shell::updater(app, options->updater);
    if (!updater) {
        failed(updater.error().text);
        return;
    }
    auto offer = updater->check();
    if (!offer) {
        failed(offer.error().text);
        return;
    }
    if (!*offer) {
        log::info(log_target, "update: up to date");
        if (from_menu) {
            // A busy widget keeps what it shows.
            (void)widget::show_notice(app, AgentPhase::notice(std::string(kUpToDate)),
                                      options->timing.notice);
        }
        return;
    }
    const shell::UpdateInfo& update = **offer;
    if (pending_version(app) == update.version) {
        if (from_menu) {
            // A busy widget keeps what it shows.
            (void)widget::show_notice(app, AgentPhase::notice(ready_text(update.version)),
                                      options->timing.notice);
        }
        return;
    }
    log::info(log_target, "update: {} available, downloading", update.version);
    auto installer = updater->download(update);
    if (!installer) {
        log::warn(log_target, "update download: {}", installer.error().text);
        return;
    }
    app.state<Pending>().kept.set(Kept{update, std::move(*installer)});
    log::info(log_target, "update: {} downloaded", update.version);
    // A busy widget keeps what it shows.
    (void)widget::show_notice(app, AgentPhase::notice(ready_text(update.version)), options->timing.notice);
}

void check_now(const shell::AppHandle& app) {
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app] { check(app, true); });
}

std::optional<std::string> pending_version(const shell::AppHandle& app) {
    auto kept = app.state<Pending>().kept.lock();
    if (!*kept) {
        return std::nullopt;
    }
    return (*kept)->update.version;
}

void install(const shell::AppHandle& app) {
    std::optional<Kept> taken = app.state<Pending>().kept.take();
    if (!taken) {
        return;
    }
    // The restart would end the dictations still under way, and lose the recordings kept for a retry.
    if (!flow::unfinished(app).empty()) {
        log::info(log_target, "update: {} waits for the dictations under way", taken->update.version);
        put_back(app, std::move(*taken));
        // A busy widget keeps what it shows.
        (void)widget::show_notice(app, AgentPhase::notice(std::string(kAfterDictation)),
                                  options_of(app)->timing.notice);
        announce_after_dictations(app, options_of(app));
        return;
    }
    if (!widget::show_if_free(app, AgentPhase::loading(std::string(kInstalling)))) {
        put_back(app, std::move(*taken));
        return;
    }
    log::info(log_target, "update: installing {}", taken->update.version);
    auto started = tasks::try_spawn(std::move(*taken), [app, options = options_of(app)](Kept kept) {
        run_install(app, std::move(kept), options);
    });
    if (!started) {
        put_back(app, std::move(started.error()));
        install_failed(app, "no thread for the install");
    }
}

}  // namespace tavorin::update
