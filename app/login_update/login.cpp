#include "app/login_update/login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "app/agent/agent.h"
#include "app/agent/platform.h"
#include "app/consultation/page_audio.h"
#include "app/consultation/take_store.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/ledger/ledger.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/log.h"
#include "core/base/peer_user.h"
#include "core/base/tasks.h"
#include "core/base/text.h"
#include "core/report/templates.h"
#include "core/service/api.h"
#include "core/service/auth.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/protect.h"

namespace tavorin::login {
namespace {

constexpr std::string_view kExpired =
    "Lien de connexion expiré (ouvert avant un redémarrage de l'agent). Cliquez ici puis « Se connecter… » "
    "pour recommencer.";
constexpr std::string_view kWebAppRefused =
    "Connexion impossible : l'adresse de l'application web doit commencer par https://.";
constexpr std::string_view kOperation = "exchangeDesktopAuthCode";
constexpr std::string_view kNoThread = "Connexion impossible pour le moment : réessayez « Se connecter… ».";

// A socket closed on every path.
class Socket {
  public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

std::string http_page(std::string_view status, std::string_view page) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        status, page.size(), page);
}

std::string titled_page(std::string_view paragraph) {
    return fmt::format(
        "<!doctype html><meta charset=utf-8><title>Tavorin Agent</title><body style=\"font:16px "
        "-apple-system,Segoe UI,sans-serif;text-align:center;padding-top:20vh;color:#1a1a29\"><h2 "
        "style=\"color:#705cee\">Tavorin Agent</h2><p>{}</p>",
        paragraph);
}

void info(std::string_view what) {
    log::info(log_target, "sign-in: {}", what);
}

// The pending sign-in, cleared only while it is still the one with this state: a start that came in
// between keeps its own. True when it was cleared.
bool clear_if_still(Agent& agent, std::string_view state) {
    auto pending = agent.pending_sign_in.lock();
    if (!*pending || (*pending)->state != state) {
        return false;
    }
    pending->reset();
    return true;
}

enum class Outcome { NotPending, Refused, Exchanging };

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string save_error_text(std::error_code error) {
    if (error == std::errc::io_error) {
        return "la session n'a pas pu être enregistrée (trousseau de clés ou disque indisponible)";
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return "config.json ne peut pas être écrit (accès refusé)";
    }
    if (error == std::errc::no_space_on_device) {
        return "config.json ne peut pas être écrit (disque plein)";
    }
    if (error == std::errc::read_only_file_system) {
        return "config.json ne peut pas être écrit (disque en lecture seule)";
    }
    if (error == files::Refusal::open_to_others) {
        return "config.json est modifiable par d'autres utilisateurs : il n'est pas réécrit";
    }
    if (error == files::Refusal::not_a_file) {
        return "config.json n'est pas un fichier : il n'est pas réécrit";
    }
    return fmt::format("config.json ne peut pas être écrit (erreur système {})", error.value());
}

struct Session {
    std::string token;
    std::string email;
    ~Session() { sodium_memzero(token.data(), token.size()); }
};

// The exchange and the saving of the session; the error text E of a failure.
std::expected<std::string, std::string> exchange_and_save(const shell::AppHandle& app,
                                                          const std::string& code,
                                                          const std::string& verifier,
                                                          const Options& options) {
    config::AgentConfig settings = config::load();
    std::string base = config::api_base_url(settings);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    std::string address = fmt::format("{}/{}", base, kOperation);
    // The code and the verifier are worth a session: they go where a token may go, nowhere else.
    if (!api::token_may_go_to(address)) {
        return std::unexpected("adresse du service refusée (https requis)");
    }
    api::HttpRequest request;
    request.url = address;
    request.headers = {"Content-Type: application/json"};
    request.body = json::compact(json::Json{{"code", code}, {"codeVerifier", verifier}});
    request.timeout = options.timing.exchange_limit;
    auto response =
        api::exchange(*api::shared_http_client(), request, api::timeouts::exchange_desktop_auth_code);
    sodium_memzero(request.body.data(), request.body.size());
    if (!response) {
        return std::unexpected(response.error().user_text());
    }
    json::Json reply = json::parse_or_null(response->body);
    sodium_memzero(response->body.data(), response->body.size());
    if (response->status == 401) {
        return std::unexpected("lien de connexion expiré ou déjà utilisé, recommencez");
    }
    if (response->status < 200 || response->status > 299) {
        return std::unexpected(api::ApiError{
            api::ApiError::Http{std::string(kOperation), static_cast<std::uint16_t>(response->status)}}
                                   .user_text());
    }
    const json::Json* token = reply.is_object() ? json::member(reply, "token") : nullptr;
    const json::Json* email = reply.is_object() ? json::member(reply, "email") : nullptr;
    // An empty token is no session.
    if (!token || !token->is_string() || token->get_ref<const std::string&>().empty() || !email ||
        !email->is_string()) {
        return std::unexpected("réponse de connexion incomplète");
    }
    Session session{token->get<std::string>(), email->get<std::string>()};
    reply = nullptr;
    std::optional<std::filesystem::path> path = config::path();
    if (!path) {
        return std::unexpected("dossier de configuration introuvable");
    }
    // Another account signed in over this one: its work ends first, while its own token is stored.
    if (config::AgentConfig leaving = config::load_sealed();
        config::has_sign_in(leaving) && leaving.account != session.email) {
        end_account_work(app, leaving);
    }
    if (auto saved = config::save_sign_in(*path, settings, session.token, session.email); !saved) {
        return std::unexpected(save_error_text(saved.error()));
    }
    return session.email;
}

void exchange_code(const shell::AppHandle& app, const std::string& code, const std::string& verifier,
                   const Options& options) {
    auto signed_in = exchange_and_save(app, code, verifier, options);
    if (!signed_in) {
        info(fmt::format("exchange failed: {}", signed_in.error()));
        std::string message = fmt::format("Connexion échouée : {}", signed_in.error());
        if (!widget::show_if_free(app, AgentPhase::failed(message))) {
            log::warn(log_target, "{}", message);
        }
        return;
    }
    info("signed in");
    if (std::optional<std::string> account = config::account_of(config::load_sealed())) {
        consultation::reopen_account(app, *account);
    }
    // The recordings and texts kept for this account (or made signed out), on its cards again.
    ledger::offer_for_account(app);
    modes::refresh_templates(app);
    AgentPhase done = AgentPhase::done(fmt::format("Connecté · {}", *signed_in));
    if (!widget::show_if_free(app, done)) {
        return;
    }
    std::this_thread::sleep_for(options.timing.done_shown);
    // Only the message this sign-in showed goes back to Idle: a dictation begun meanwhile stays.
    (void)widget::set_phase_if(app, done, AgentPhase::idle());
}

// The callback's three outcomes, for the listener's reply.
Outcome accept_callback(const shell::AppHandle& app, const std::string& url, const Options& options) {
    Agent& agent = app.state<Agent>();
    std::optional<auth::PendingSignIn> pending = agent.pending_sign_in.get();
    if (!pending) {
        info("deep link received, no sign-in in progress");
        return Outcome::NotPending;
    }
    std::optional<std::string> code = auth::SignIn::code_from_callback(*pending, url);
    if (!code) {
        info("deep link received, does not match this sign-in (other state / no code)");
        (void)widget::show_if_free(
            app, AgentPhase::failed(std::string(kExpired)));  // a busy widget keeps what it shows
        clear_if_still(agent, pending->state);
        return Outcome::Refused;
    }
    // Claiming it makes the code usable once, also when the listener and a deep link both bring it.
    if (!clear_if_still(agent, pending->state)) {
        info("deep link received, no sign-in in progress");
        return Outcome::NotPending;
    }
    info("deep link received, exchanging the code");
    auto task = tasks::spawn([app, code = std::move(*code), verifier = std::move(pending->verifier),
                              options] { exchange_code(app, code, verifier, options); });
    if (!task.valid()) {
        (void)widget::show_if_free(
            app, AgentPhase::failed(std::string(kNoThread)));  // a busy widget keeps what it shows
        return Outcome::Refused;
    }
    return Outcome::Exchanging;
}

// One connection at a time, each request within its one deadline; ends at the first callback, when its
// sign-in is no longer the pending one, or at the end of its life.
void listen(shell::AppHandle app, Socket listener, std::string expected_state, Options options) {
    const Timing& timing = options.timing;
    int flags = ::fcntl(listener.get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return;
    }
    Agent& agent = app.state<Agent>();
    // Counted, not logged one by one: another user's flood must not push the log's history out.
    peer::RefusalCount refused(log_target, "sign-in", timing.refusal_log);
    auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < timing.listener_life) {
        {
            auto pending = agent.pending_sign_in.lock();
            if (!*pending || (*pending)->state != expected_state) {
                return;
            }
        }
        Socket connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::this_thread::sleep_for(timing.accept_poll);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        // Another user of the machine may have read the state from the browser's command line: its
        // connection is closed unread and the sign-in goes on waiting for the real callback.
        if (!peer::is_own_user(connection.get())) {
            refused.add();
            continue;
        }
        int connection_flags = ::fcntl(connection.get(), F_GETFL);
        if (connection_flags >= 0) {
            (void)::fcntl(
                connection.get(), F_SETFL,
                connection_flags & ~O_NONBLOCK);  // read_request waits up to its deadline either way
        }
        std::string request = loopback::read_request(
            connection.get(), std::chrono::steady_clock::now() + timing.request_deadline);
        std::optional<std::string> url = auth::callback_url_from_request(request);
        if (!url) {
            write_all(connection.get(), loopback::not_found_reply());
            continue;
        }
        // The page says "received" only once the state matched and the exchange is under way.
        Outcome outcome = accept_callback(app, *url, options);
        write_all(connection.get(),
                  outcome == Outcome::Exchanging ? loopback::success_reply() : loopback::expired_reply());
        return;
    }
}

// A listener on 127.0.0.1 at a free port; none when it cannot be bound.
Socket bind_loopback() {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return socket;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 16) != 0) {
        return Socket();
    }
    return socket;
}

std::optional<std::uint16_t> bound_port(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::nullopt;
    }
    return ntohs(address.sin_port);
}

}  // namespace

namespace loopback {

std::string_view success_reply() {
    static const std::string reply =
        http_page("200 OK", titled_page("Connexion reçue. Vous pouvez fermer cet onglet."));
    return reply;
}

std::string_view expired_reply() {
    static const std::string reply = http_page(
        "400 Bad Request",
        titled_page("Lien de connexion expiré. Revenez à Tavorin Agent et choisissez « Se connecter… » pour "
                    "recommencer."));
    return reply;
}

std::string_view not_found_reply() {
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

std::string read_request(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string bytes;
    char chunk[kChunk];
    while (bytes.find("\r\n\r\n") == std::string::npos && bytes.size() <= kMaxRequest) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd ready{fd, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    std::string text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        text::append_utf8(text, text::next_code_point(bytes, at));
    }
    return text;
}

}  // namespace loopback

namespace {

// The settings as stored, their token unsealed: blocking, on a task.
std::optional<api::ApiClient> client_of(config::AgentConfig settings) {
    if (settings.api_token) {
        settings.api_token = protect::unprotect_or_plain(*settings.api_token);
    }
    return api::ApiClient::if_configured(settings, consultation::timing.get().api);
}

void keep_for_later(const LedgerHold& hold) {
    if (hold) {
        hold->keep_for_later();
    }
}

}  // namespace

void end_account_work(const shell::AppHandle& app, const config::AgentConfig& leaving) {
    std::optional<std::string> account = config::account_of(leaving);
    consultation::close_account(app, account, [leaving] { return client_of(leaving); });
    Agent& agent = app.state<Agent>();
    {
        // The queue before the phase, as everywhere: the card and what it keeps go in one hold. What
        // they keep is let go for now, not done with: its files stay, offered again at the account's
        // next sign-in.
        auto held = agent.held_failures.lock();
        for (const HeldFailure& failure : held->waiting) {
            keep_for_later(failure.kept ? failure.kept->ledger : nullptr);
            keep_for_later(failure.text_ledger);
        }
        held->waiting.clear();
        auto phase = agent.phase.lock();
        if (phase->shows_pending_text() || agent.retry.lock()->has_value() ||
            phase->kind == AgentPhase::Kind::Failed) {
            *phase = AgentPhase::idle();
        }
        if (std::optional<KeptRecording> retry = agent.retry.get()) {
            keep_for_later(retry->ledger);
        }
        keep_for_later(agent.card_text_ledger.get());
        agent.retry.set(std::nullopt);
        agent.pending_payload.set(std::nullopt);
        agent.card_owner.set(std::nullopt);
        agent.card_text_ledger.set(nullptr);
        agent.card_report_id.set(std::nullopt);
        agent.edited_text.set(std::nullopt);
        agent.revision.fetch_add(1);
    }
    agent.chosen_report.set(std::nullopt);
    agent.reports_written.set({});
    page_audio::take_reports().forget_all();
    page_audio::set_panel(app, std::nullopt);
    widget::refresh(app);
}

void start(const shell::AppHandle& app, const Options& options) {
    auth::PendingSignIn pending = auth::PendingSignIn::create();
    // The sealed settings give the address without waiting on the token's key: this may be the UI
    // thread.
    std::string web_app = config::web_app_url(config::load_sealed());
    // The page receives the challenge and state and sends the code back: https only, as the token.
    if (!api::token_may_go_to(web_app)) {
        info("web app address refused (https required)");
        (void)widget::show_if_free(
            app, AgentPhase::failed(std::string(kWebAppRefused)));  // a busy widget keeps what it shows
        return;
    }
    Socket listener = bind_loopback();
    if (listener) {
        pending.port = bound_port(listener);
    }
    std::string url = auth::SignIn::login_url(pending, web_app);
    std::string state = pending.state;
    app.state<Agent>().pending_sign_in.set(std::move(pending));
    if (listener) {
        // Detached: it ends by itself within one poll once its sign-in is no longer pending, and at
        // the end of its life.
        std::move_only_function<void()> listening = [app, listener = std::move(listener),
                                                     state = std::move(state), options]() mutable {
            listen(app, std::move(listener), std::move(state), options);
        };
        if (!tasks::try_detach(listening)) {
            info("no thread for the sign-in listener: the deep link still brings the code");
        }
    }
    // Without a browser the bar would say for good that one is signing in: the widget gives the address
    // to copy instead, and the sign-in it leads to still arrives here.
    bool opened = options.open_url ? options.open_url(url) : platform::open_url(url);
    if (!opened) {
        info("no browser opened");
        widget::show_not_opened(app, url, widget::NotOpened::SignIn);
        return;
    }
    (void)widget::show_if_free(app, AgentPhase::signing_in());  // a busy widget keeps what it shows
}

void handle_callback(const shell::AppHandle& app, const std::string& url, const Options& options) {
    accept_callback(app, url, options);
}

void sign_out(const shell::AppHandle& app) {
    // The leaving account's settings, read before they go: its unsaved work is sent with its own token.
    config::AgentConfig leaving = config::load_sealed();
    std::optional<std::string> failure;
    if (std::optional<std::filesystem::path> path = config::path()) {
        // On failure the session is forgotten in memory all the same: the agent stays signed out, and
        // the doctor is told that the next start would find it again.
        if (auto cleared = config::clear_sign_in(*path); !cleared) {
            failure = fmt::format("Déconnexion échouée : {}", save_error_text(cleared.error()));
        }
    }
    // The account is gone before its work ends: a send that finds its consultation closed never finds
    // its doctor still signed in, and keeps the work for the doctor's return.
    end_account_work(app, leaving);
    if (std::optional<std::filesystem::path> cache = templates::cache_path()) {
        std::error_code ignored;
        std::filesystem::remove(*cache, ignored);
    }
    app.state<Agent>().templates.set(TemplateList{});
    exam::forget_all(app);
    modes::refresh_templates(app);
    if (failure) {
        log::warn(log_target, "sign-out not stored: {}", *failure);
        (void)widget::show_if_free(app, AgentPhase::failed(*failure));  // a busy widget keeps what it shows
        return;
    }
    (void)widget::show_if_free(app, AgentPhase::idle());  // a busy widget keeps what it shows
}

}  // namespace tavorin::login
