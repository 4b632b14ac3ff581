/*
 * Sends JSON requests with a bearer token to the service and turns each outcome into a reply or an
 * ApiError. from_config builds an ApiClient from the settings; call joins the base address and an
 * operation name, and post_body checks the address, adds the token, runs the transfer through
 * exchange and sorts the reply by status. kind_of then groups errors into a few kinds, which
 * user_text turns into a sentence for the user. Requests share one HttpClient unless a client
 * brings its own, while each transfer has its own curl handle.
 */
#include "core/service/api.h"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include "core/base/log.h"
#include "core/base/text.h"

namespace tavorin::api {

// One curl share handle for the whole process: DNS answers and TLS sessions are reused across requests
// and threads; libcurl asks for a lock per kind of shared data. Connections are not shared: libcurl
// does not support one connection cache used by concurrent threads, so each request opens its own
// (a resumed TLS session keeps that cheap).
class HttpClient {
  public:
    // The lock functions and their user data are set before any kind of data is shared. libcurl
    // keeps the this pointer, so the object must stay at its address.
    HttpClient() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // The destructor body runs before the members are destroyed, so the mutexes still exist if
    // libcurl locks during the cleanup.
    ~HttpClient() { curl_share_cleanup(share_); }
    // Deleting the copy operations also prevents moves; a moved object would leave libcurl with a
    // pointer to the old one.
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    CURLSH* share() const { return share_; }

  private:
    // The access mode is ignored, so readers exclude each other as well. Each kind of data has its
    // own mutex, which lets DNS and TLS session lookups run side by side.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<HttpClient*>(self)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<HttpClient*>(self)->mutexes_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data) {
        auto i = static_cast<std::size_t>(data);
        // A value outside the array falls back to the first mutex; lock and unlock both go through
        // here, so they agree on which one is meant.
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

namespace {

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// over records that the size limit ended the transfer, which curl's own write error does not say.
struct BodySink {
    std::string* body;
    std::size_t max = 0;
    bool over = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    auto* sink = static_cast<BodySink*>(out);
    std::size_t bytes = size * count;
    // The test comes before the append, so body never grows past max, and a reply of exactly max
    // bytes still passes. With a limit of 10 and 8 bytes held, a piece of 3 is refused whole.
    if (sink->body->size() + bytes > sink->max) {
        sink->over = true;
        return 0;  // curl ends the transfer with a write error
    }
    sink->body->append(data, bytes);
    return bytes;
}

// libcurl calls this regularly during a transfer, and a result other than zero ends it with
// CURLE_ABORTED_BY_CALLBACK.
int abandon_when_stopped(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

std::string_view strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') {
        text.remove_suffix(1);
    }
    return text;
}

// The message may be a string or a list. For a list the strings are joined and other items are
// skipped: ["a", 3, "b"] gives "a, b". A body that is not an object, such as the null left by a
// failed parse, gives none.
std::optional<std::string> message_of(const json::Json& body) {
    const json::Json* message = body.is_object() ? json::member(body, "message") : nullptr;
    if (!message) {
        return std::nullopt;
    }
    if (message->is_string()) {
        return message->get<std::string>();
    }
    if (!message->is_array()) {
        return std::nullopt;
    }
    std::string joined;
    bool first = true;
    for (const auto& item : *message) {
        if (item.is_string()) {
            joined += first ? "" : ", ";
            joined += item.get<std::string>();
            first = false;
        }
    }
    return joined;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") {
        return true;
    }
    // 127.0.0.0/8 in dotted form; curl has normalised the host already.
    return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

// Only Http carries a status. A 401 is reported as Unauthorized, so it gives 0 here, the same as a
// timeout or a network failure.
std::uint16_t ApiError::status() const {
    const Http* http = get<Http>();
    return http ? http->status : 0;
}

std::string ApiError::text() const {
    struct Visitor {
        std::string operator()(const NotConfigured&) const { return "API Tavorin non configurée"; }
        std::string operator()(const Unauthorized&) const { return "jeton refusé (HTTP 401)"; }
        std::string operator()(const Http& e) const {
            std::string text = fmt::format("{} : HTTP {}", e.operation, e.status);
            if (e.message) {
                text += fmt::format(" \u2014 {}", *e.message);
            }
            return text;
        }
        std::string operator()(const Timeout& e) const {
            return fmt::format("pas de réponse après {} s", e.seconds);
        }
        std::string operator()(const Network& e) const { return fmt::format("réseau : {}", e.text); }
        std::string operator()(const Other& e) const { return e.text; }
        std::string operator()(const Io& e) const { return e.error.message(); }
    };
    return std::visit(Visitor{}, value);
}

// Local failures have no general sentence, so their own text is shown; for the others the detail
// of text() is left out.
std::string ApiError::user_text() const {
    std::optional<std::string_view> said = kind_text(kind_of(*this));
    return said ? std::string(*said) : text();
}

// Some statuses are named because the default would misplace them: 504 and 524 mean a wait that
// was too long, not a failed service, and 408 and 429 are not refusals although they are below
// 500.
FailureKind kind_of(const ApiError& error) {
    struct Visitor {
        FailureKind operator()(const ApiError::NotConfigured&) const { return FailureKind::NotSignedIn; }
        FailureKind operator()(const ApiError::Unauthorized&) const { return FailureKind::Refused; }
        FailureKind operator()(const ApiError::Http& e) const {
            switch (e.status) {
                case 408:
                case 504:
                case 524:
                    return FailureKind::TooLong;
                case 429:
                case 503:
                    return FailureKind::Busy;
                case 502:
                case 521:
                case 522:
                case 523:
                    return FailureKind::Unreachable;
                default:
                    // 500 gives Failed and 404 gives Refused. Redirects are not followed, so a 302
                    // arrives here as well and counts as Refused.
                    return e.status >= 500 ? FailureKind::Failed : FailureKind::Refused;
            }
        }
        FailureKind operator()(const ApiError::Timeout&) const { return FailureKind::TooLong; }
        FailureKind operator()(const ApiError::Network&) const { return FailureKind::Unreachable; }
        FailureKind operator()(const ApiError::Other&) const { return FailureKind::Local; }
        FailureKind operator()(const ApiError::Io&) const { return FailureKind::Local; }
    };
    return std::visit(Visitor{}, error.value);
}

std::optional<std::string_view> kind_text(FailureKind kind) {
    switch (kind) {
        case FailureKind::NotSignedIn:
            return "vous n'êtes pas connecté à Tavorin, connectez-vous puis réessayez";
        case FailureKind::Unreachable:
            return "le service Tavorin est injoignable, vérifiez la connexion à Internet puis réessayez";
        case FailureKind::Refused:
            return "le service Tavorin a refusé la demande, reconnectez-vous puis réessayez";
        case FailureKind::TooLong:
            return "le service Tavorin a mis trop longtemps à répondre, réessayez dans un moment";
        case FailureKind::Busy:
            return "le service Tavorin est surchargé, réessayez dans quelques minutes";
        case FailureKind::Failed:
            return "le service Tavorin a rencontré une erreur, réessayez dans un moment";
        case FailureKind::Local:
            return std::nullopt;
    }
    return std::nullopt;
}

// The choice rests on the exact name "transcription"; a request sent under any other name gets the
// general limit.
std::size_t reply_limit(std::string_view operation) {
    return operation == "transcription" ? reply_limits::transcription : reply_limits::operation;
}

// The static is created on first use, by one thread only, so curl_global_init in the constructor
// runs once for this client.
std::shared_ptr<HttpClient> shared_http_client() {
    static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
    return client;
}

bool token_may_go_to(std::string_view address, bool loopback_http) {
    // Only the two-slash form: curl would read "https:/getReport" as the host "getReport".
    std::string scheme = text::ascii_lower(address.substr(0, std::min<std::size_t>(address.size(), 8)));
    bool https = scheme.starts_with("https://");
    if (!https && !scheme.starts_with("http://")) {
        return false;
    }
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    std::string copy(address);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) {
        return false;
    }
    std::string host_text = text::ascii_lower(host);
    curl_free(host);
    if (host_text.empty()) {
        return false;
    }
    return https || (loopback_http && is_loopback_host(host_text));
}

// Only stores the values and checks none of them. Trailing slashes are cut from the base because
// call_operation adds its own before the operation name.
ApiClient ApiClient::create(std::string_view base, std::string transcription_url, std::string token) {
    ApiClient client;
    client.base_url = std::string(strip_trailing_slashes(base));
    client.transcription_url = std::move(transcription_url);
    client.token = std::move(token);
    client.http = shared_http_client();
    return client;
}

// Incomplete settings and a refused base address both come back as NotConfigured; only the log
// line tells them apart. The transcription address is not checked here, but post_body tests every
// address it is given before sending.
std::expected<ApiClient, ApiError> ApiClient::from_config(const config::AgentConfig& settings,
                                                          Timing timing) {
    if (settings.transcriber != "tavorin" || !settings.api_token || settings.api_token->empty() ||
        !settings.api_url) {
        return std::unexpected(ApiError{ApiError::NotConfigured{}});
    }
    std::string base = config::api_base_url(settings);
    if (!token_may_go_to(base)) {
        log::warn(log_target, "api: base address refused (not an https address with a host)");
        return std::unexpected(ApiError{ApiError::NotConfigured{}});
    }
    ApiClient client = create(base, *settings.api_url, *settings.api_token);
    client.account = config::account_of(settings);
    client.text_field = settings.text_field;
    client.spoken_punctuation = settings.spoken_punctuation;
    client.timing = timing;
    return client;
}

// For callers that only need to know whether the service can be used: the reason for a failure is
// dropped.
std::optional<ApiClient> ApiClient::if_configured(const config::AgentConfig& settings, Timing timing) {
    auto client = from_config(settings, timing);
    if (!client) {
        return std::nullopt;
    }
    return std::move(*client);
}

// Runs one blocking transfer. Any HTTP status, even 500, is a normal response here; errors are
// only those where no complete reply came. timeout_seconds serves the error text alone, the actual
// limit being request.timeout. error_text, sink, stop and the headers are locals that curl uses by
// address, so they have to live until curl_easy_perform returns.
std::expected<HttpResponse, ApiError> exchange(HttpClient& http, const HttpRequest& request,
                                               std::uint64_t timeout_seconds, std::stop_token stop) {
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        return std::unexpected(ApiError{ApiError::Network{"client HTTP indisponible"}});
    }
    curl_slist* raw_headers = nullptr;
    for (const auto& header : request.headers) {
        raw_headers = curl_slist_append(raw_headers, header.c_str());
    }
    // No "Expect: 100-continue" pause before larger bodies.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);
    HttpResponse response;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SHARE, http.share());
    // Keeps libcurl from using signals for timeouts, which would not work in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A redirect is returned as a 3xx response, so the Authorization header goes to no address
    // that the caller did not check.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, std::string(user_agent).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // libcurl reads 0 as no limit at all.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
    BodySink sink{&response.body, request.max_body};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abandon_when_stopped);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
    // Progress reports are off by default, and without this line the stop token would never be
    // looked at.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method != "GET") {
        // curl does not copy this data, so request.body must stay unchanged during the transfer.
        // The size is given separately, since the text could hold a zero byte. For methods other
        // than POST the custom name set above replaces the one curl would send.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    CURLcode code = curl_easy_perform(c);
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return std::unexpected(ApiError{ApiError::Timeout{timeout_seconds}});
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        return std::unexpected(ApiError{ApiError::Other{"requête abandonnée"}});
    }
    // This has to be tested before the general case: exceeding the limit also makes code a write
    // error, whose own text would not mention the size.
    if (sink.over) {
        return std::unexpected(
            ApiError{ApiError::Network{fmt::format("réponse de plus de {} octets", request.max_body)}});
    }
    if (code != CURLE_OK) {
        // curl does not fill the buffer for every error, so its general text for the code is the
        // fallback.
        std::string text = error_text[0] ? std::string(error_text.data()) : curl_easy_strerror(code);
        return std::unexpected(ApiError{ApiError::Network{std::move(text)}});
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Result post_json(const ApiClient& client, std::string_view address, std::string_view operation,
                 const json::Json& body, std::chrono::milliseconds timeout, std::stop_token stop) {
    return post_body(client, address, operation, json::compact(body), timeout, std::move(stop));
}

// The address is checked on each call, because a client can be filled in without from_config. A
// 2xx reply is returned as JSON, a 401 becomes Unauthorized, and any other status becomes Http
// with the message from the body if it has one.
Result post_body(const ApiClient& client, std::string_view address, std::string_view operation,
                 std::string body, std::chrono::milliseconds timeout, std::stop_token stop) {
    if (client.token.empty() || !token_may_go_to(address)) {
        return std::unexpected(ApiError{ApiError::NotConfigured{}});
    }
    HttpRequest request;
    request.url = std::string(address);
    request.headers = {fmt::format("Authorization: Bearer {}", client.token),
                       "Content-Type: application/json"};
    request.body = std::move(body);
    request.timeout = timeout;
    request.max_body = reply_limit(operation);
    // timing.second is the length of one second for this client. With 10 ms, a call of 30 seconds
    // has a timeout of 300 ms, and 300 / 10 gives back 30 for the error text. A zero or negative
    // length is replaced by 1000 ms to keep the division valid.
    auto unit = client.timing.second.count() > 0 ? client.timing.second : std::chrono::milliseconds(1000);
    auto seconds = static_cast<std::uint64_t>(timeout / unit);
    // The local shared_ptr keeps the HttpClient alive during the transfer; a client made without
    // create may have none and then uses the shared one.
    std::shared_ptr<HttpClient> http = client.http ? client.http : shared_http_client();
    auto response = exchange(*http, request, seconds, std::move(stop));
    if (!response) {
        return std::unexpected(std::move(response).error());
    }
    // Parsed before the status is looked at, because an error reply may hold a message too. Text
    // that is not JSON becomes null.
    json::Json reply = json::parse_or_null(response->body);
    long status = response->status;
    if (status >= 200 && status <= 299) {
        if (reply.is_null() && response->body != "null") {
            // Callers only see null; a read-modify-write step must treat it as a failed read.
            log::warn(log_target, "api: {} reply is not json (HTTP {}, {} bytes)", operation, status,
                      response->body.size());
        }
        return reply;
    }
    // The doctor is told the failure's kind only: the status stays here.
    log::warn(log_target, "api: {} answered HTTP {}", operation, status);
    if (status == 401) {
        return std::unexpected(ApiError{ApiError::Unauthorized{}});
    }
    return std::unexpected(ApiError{
        ApiError::Http{std::string(operation), static_cast<std::uint16_t>(status), message_of(reply)}});
}

namespace {

// seconds is counted in units of timing.second, so the same figure gives a shorter wait when that
// unit is shorter. The operation name serves as the last part of the address, as the key for the
// reply limit and as the label in logs and errors.
Result call_operation(const ApiClient& client, std::string_view operation, const json::Json& body,
                      std::uint64_t seconds, std::stop_token stop) {
    // Checked alone: a broken base such as "https:/" joined with the operation would name a host.
    if (!token_may_go_to(client.base_url)) {
        return std::unexpected(ApiError{ApiError::NotConfigured{}});
    }
    return post_json(client, fmt::format("{}/{}", client.base_url, operation), operation, body,
                     seconds * client.timing.second, std::move(stop));
}

}  // namespace

Result call(const ApiClient& client, Operation operation, const json::Json& body, std::uint64_t seconds,
            std::stop_token stop) {
    return call_operation(client, operation.name(), body, seconds, std::move(stop));
}

// Takes the operation as free text, where the overload above needs an Operation. The WriteKey is
// never read; as a required argument it limits this overload, at compile time, to code that holds
// one.
Result call(const WriteKey&, const ApiClient& client, std::string_view operation, const json::Json& body,
            std::uint64_t seconds, std::stop_token stop) {
    return call_operation(client, operation, body, seconds, std::move(stop));
}

}  // namespace tavorin::api
