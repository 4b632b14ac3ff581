/*
 * Opens and closes the panel of recordings for the patient page in the browser, and downloads one
 * recording on request. An opening shows a loading panel, then a background task asks the
 * extension for the page address, sends it to the service and turns either answer into a found or
 * message panel. The panel slot in the app state is all that the caller and the task share, so a
 * result enters it only through publish, which checks the opening's number. Downloads accept only
 * addresses that the panel lists.
 */
#include "app/consultation/page_audio.h"

#include <atomic>
#include <mutex>

#include "app/agent/platform.h"
#include "app/consultation/consultation.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/service/page_records.h"
#include "core/storage/config.h"

namespace tavorin::page_audio {

namespace {

constexpr std::string_view kSignIn = "Connectez-vous d'abord (clic droit › Se connecter…)";
constexpr std::string_view kNoPage =
    "Ouvrez le dossier du patient dans le navigateur, puis cliquez sur « Audio ».";
constexpr std::string_view kNotLinked =
    "Extension Tavorin non connectée : vérifiez qu'elle est installée dans le navigateur.";
constexpr std::string_view kOldExtension = "Mettez à jour l'extension Tavorin du navigateur.";
constexpr std::string_view kNoAnswer = "L'extension Tavorin n'a pas répondu. Réessayez.";
constexpr std::string_view kExpired = "Session expirée : reconnectez-vous (clic droit)";
constexpr std::string_view kUnreachable =
    "Tavorin est injoignable pour le moment. Réessayez dans un instant.";
constexpr std::string_view kNotNow = "Audio indisponible pour le moment : réessayez.";
constexpr std::string_view kNothing = "Aucun audio disponible pour cette page";
// Goes back to the caller as an error, while the texts above fill the panel itself.
constexpr std::string_view kUnknownSegment = "segment inconnu";

// Openings are numbered for the whole process, so a panel never shares its number with an earlier one.
std::atomic<std::uint64_t> openings{0};

// The default 0 belongs to no opening, since toggle numbers them from 1; publish puts the real
// number in.
PageAudioPanel message_panel(std::string_view text, std::uint64_t generation = 0) {
    return PageAudioPanel{"message", std::string(text), {}, generation};
}

// The match is on the exact string, so an address that differs by one character counts as
// unlisted.
bool lists(const PageAudioPanel& panel, const std::string& url) {
    for (const PageAudioReport& report : panel.reports) {
        for (const PageAudio& audio : report.audios) {
            if (audio.url == url) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<api::ApiClient> client_now() {
    // One clock for the service's calls.
    return api::ApiClient::if_configured(config::load(), consultation::timing.get().api);
}

desktop::PageUrlStatus page_url_status() {
    // Without a desktop the user gets the same message as with no patient page in front.
    std::optional<desktop::Desktop> desktop = platform::desktop();
    if (!desktop) {
        return {desktop::PageUrlStatus::Kind::NoUrl, {}};
    }
    return desktop::front_page_url(*desktop);
}

std::optional<PageAudioPanel> panel(const shell::AppHandle& app) {
    return app.state<PageAudioState>().panel.get();
}

void set_panel(const shell::AppHandle& app, std::optional<PageAudioPanel> panel) {
    app.state<PageAudioState>().panel.set(std::move(panel));
    widget::refresh(app);
}

// Any open panel is closed, whether loading, found or message. Closing does not stop a fetch under
// way; publish drops its result later.
void toggle(const shell::AppHandle& app) {
    if (panel(app)) {
        set_panel(app, std::nullopt);
        return;
    }
    // If opening 1 is closed and opening 2 follows, a late result of 1 meets number 2 in the slot
    // and is dropped.
    std::uint64_t generation = ++openings;
    // The token is unsealed in the fetch: the Secret Service may keep the caller waiting.
    if (!config::has_sign_in(config::load_sealed())) {
        set_panel(app, message_panel(kSignIn, generation));
        return;
    }
    // Must be in the slot before the task starts, because publish fills only a loading panel.
    set_panel(app, PageAudioPanel{"loading", std::nullopt, {}, generation});
    auto task = tasks::spawn([app, generation] {
        std::optional<api::ApiClient> client = client_now();
        if (!client) {
            // Goes through publish, not set_panel: the user may have closed or reopened the panel
            // while the settings were read.
            if (publish(app.state<PageAudioState>().panel, generation, message_panel(kSignIn))) {
                widget::refresh(app);
            }
            return;
        }
        fetch(app, std::move(*client), generation);
    });
    if (!task.valid()) {
        set_panel(app, message_panel(kNotNow, generation));  // never left loading
    }
}

void fetch(const shell::AppHandle& app, api::ApiClient client, std::uint64_t generation) {
    PageAudioPanel outcome = fetch_outcome(client, [] {
        // The bridge call blocks; it runs on a task of its own, never on the UI thread.
        auto read = tasks::spawn([] { return page_url_status(); });
        auto status = read.wait_for(timing.get().page_address);
        if (!status) {
            return desktop::PageUrlStatus{desktop::PageUrlStatus::Kind::Failed,
                                          "lecture de l'adresse trop longue"};
        }
        return *status;
    });
    if (publish(app.state<PageAudioState>().panel, generation, std::move(outcome))) {
        widget::refresh(app);
    }
}

// None means success here: the caller goes on with the address in the status text. For Failed the
// same field holds the reason, which goes to the log and not to the user.
std::optional<PageAudioPanel> url_outcome(const desktop::PageUrlStatus& status) {
    using Kind = desktop::PageUrlStatus::Kind;
    switch (status.kind) {
        case Kind::Url:
            return std::nullopt;
        case Kind::NoUrl:
            return message_panel(kNoPage);
        case Kind::NotLinked:
            return message_panel(kNotLinked);
        case Kind::OldExtension:
            return message_panel(kOldExtension);
        case Kind::Failed:
            break;
    }
    log::warn(log_target, "page url: {}", status.text);
    return message_panel(kNoAnswer);
}

PageAudioPanel reply_outcome(const api::Result& reply) {
    // Starts as the reply's error; for a good reply the empty placeholder is replaced just below
    // by the list or its parse error.
    std::expected<std::vector<PageAudioReport>, api::ApiError> reports =
        std::unexpected(reply ? api::ApiError{api::ApiError::Other{}} : reply.error());
    if (reply) {
        auto list = page_records::reply_list<PageAudioReport>(*reply);
        reports = list ? decltype(reports)(std::move(*list))
                       : std::unexpected(api::ApiError{api::ApiError::Other{list.error()}});
    }
    // A failed call and an unreadable list both end here, and only an unauthorized reply asks for
    // a new sign-in.
    if (!reports) {
        if (reports.error().is<api::ApiError::Unauthorized>()) {
            return message_panel(kExpired);
        }
        log::warn(log_target, "page audios: {}", reports.error());
        return message_panel(kUnreachable);
    }
    for (const PageAudioReport& report : *reports) {
        if (!report.audios.empty()) {
            // One report with audio is enough, and all are kept: reports with 0, 2 and 0 audios
            // give a found panel of three. The move empties the list being looped over, so the
            // return must follow at once.
            return PageAudioPanel{"found", std::nullopt, std::move(*reports)};
        }
    }
    return message_panel(kNothing);
}

PageAudioPanel fetch_outcome(const api::ApiClient& client,
                             const std::function<desktop::PageUrlStatus()>& page_url) {
    desktop::PageUrlStatus status = page_url();
    if (auto refused = url_outcome(status)) {
        return std::move(*refused);
    }
    return reply_outcome(
        api::call(client, "findPageAudios", {{"url", status.text}}, api::timeouts::find_page_audios));
}

bool publish(Locked<std::optional<PageAudioPanel>>& slot, std::uint64_t generation, PageAudioPanel outcome) {
    auto held = slot.lock();
    // Test and write share one hold of the lock; otherwise a panel closed between them would
    // reappear.
    if (!*held || (*held)->state != "loading" || (*held)->generation != generation) {
        return false;
    }
    outcome.generation = generation;
    **held = std::move(outcome);
    return true;
}

std::expected<std::string, std::string> download(const std::optional<api::ApiClient>& client,
                                                 const std::optional<PageAudioPanel>& panel,
                                                 const std::string& url, std::size_t max_bytes) {
    // Listing, sign-in and address are checked in this order before any request leaves.
    if (!panel || !lists(*panel, url)) {
        return std::unexpected(std::string(kUnknownSegment));
    }
    if (!client) {
        return std::unexpected(api::ApiError{api::ApiError::NotConfigured{}}.text());
    }
    auto fail = [](const api::ApiError& error) {
        log::warn(log_target, "page audio download: {}", error);
        return std::unexpected(error.text());
    };
    // The service lists signed links: only where the session could go, never in the clear elsewhere.
    if (!api::token_may_go_to(url)) {
        return fail(api::ApiError{api::ApiError::Network{"adresse de segment refusée (https requis)"}});
    }
    api::HttpRequest request;
    request.method = "GET";
    request.url = url;  // no Authorization header: the link carries its own signature
    // Follows the client's clock: a second of 10 ms gives 600 ms in all, and a zero or negative
    // one falls back to 60 real seconds.
    auto unit = client->timing.second.count() > 0 ? client->timing.second : std::chrono::milliseconds(1000);
    request.timeout = unit * kSegmentTimeoutSeconds;
    request.max_body = max_bytes;
    std::shared_ptr<api::HttpClient> http = client->http ? client->http : api::shared_http_client();
    auto response = api::exchange(*http, request, kSegmentTimeoutSeconds);
    if (!response) {
        return fail(response.error());
    }
    // Only 2xx passes, so an error page's body is never returned as a recording.
    if (response->status < 200 || response->status > 299) {
        return fail(api::ApiError{
            api::ApiError::Http{"download", static_cast<std::uint16_t>(response->status), std::nullopt}});
    }
    return std::move(response->body);
}

std::expected<std::string, std::string> segment(const shell::AppHandle& app, const std::string& url) {
    std::optional<PageAudioPanel> open = panel(app);
    // Checked before client_now, so an unlisted address costs no wait on the settings. The
    // download then uses this same copy of the panel, and closing the panel meanwhile does not
    // interrupt it.
    if (!open || !lists(*open, url)) {
        return std::unexpected(std::string(kUnknownSegment));
    }
    return download(client_now(), open, url);
}

}  // namespace tavorin::page_audio
