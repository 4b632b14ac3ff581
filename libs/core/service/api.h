#pragma once
// The service client: one JSON operation posted with the user's bearer token, a time-out per call and a
// fixed user agent; the outcome is the reply value or an ApiError whose text users see.
#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/base/json.h"
#include "core/base/write_key.h"
#include "core/build_settings.h"
#include "core/storage/config.h"

namespace tavorin::api {

inline constexpr std::string_view log_target = "tavorin_agent_core::api";
inline constexpr std::string_view user_agent = "TavorinAgent/0.1.0 (desktop)";

struct ApiError {
    struct NotConfigured {};
    struct Unauthorized {};
    struct Http {
        std::string operation;
        std::uint16_t status = 0;
        std::optional<std::string> message;
    };
    struct Timeout {
        std::uint64_t seconds = 0;
    };
    struct Network {
        std::string text;
    };
    struct Other {
        std::string text;
    };
    struct Io {
        std::error_code error;
    };
    using Value = std::variant<NotConfigured, Unauthorized, Http, Timeout, Network, Other, Io>;
    Value value;

    template <typename T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    // HTTP status of an Http error, 0 otherwise.
    std::uint16_t status() const;

    // The French display text, with the operation and its status: for the log.
    std::string text() const;

    // What the doctor is told: the failure by its kind and what to do, never a status or an
    // operation; an operation's own message (Other) and a file's error keep their words.
    std::string user_text() const;
};

// What a failure of the service is to the doctor.
enum class FailureKind {
    NotSignedIn,  // no session: sign in
    Unreachable,  // no connection, or the service's gateway without the service behind it
    Refused,      // the session or the request refused: signing in again or another request
    TooLong,      // no answer within the time the call allows
    Busy,         // the service asks for a moment (overloaded, in maintenance)
    Failed,       // the service failed on its side
    Local,        // nothing went out: a file of this computer, or the operation's own refusal
};

[[nodiscard]] FailureKind kind_of(const ApiError& error);
// The words of a kind, what happened and what to do; none for Local, whose error speaks for itself.
[[nodiscard]] std::optional<std::string_view> kind_text(FailureKind kind);

using Result = std::expected<json::Json, ApiError>;

// The shared HTTPS client: a connection, DNS and TLS session cache shared by every request.
class HttpClient;

// How long the client counts as one second; tests shrink it so that a 30 s rule runs in milliseconds.
struct Timing {
    std::chrono::milliseconds second{1000};
};

struct ApiClient {
    std::string base_url;           // every trailing '/' removed
    std::string transcription_url;  // the setting apiUrl
    std::string token;
    // The account the token signs in (config::account_of); none for a client made by hand.
    std::optional<std::string> account;
    std::string text_field = "transcript";
    bool spoken_punctuation = true;
    Timing timing;
    std::shared_ptr<HttpClient> http;

    // ApiClient::new of the design.
    static ApiClient create(std::string_view base, std::string transcription_url, std::string token);
    // NotConfigured unless signed in to the service with a base address the token may travel to; the
    // client counts the second of `timing`, the calling module's.
    [[nodiscard]] static std::expected<ApiClient, ApiError> from_config(const config::AgentConfig& settings,
                                                                        Timing timing = {});
    [[nodiscard]] static std::optional<ApiClient> if_configured(const config::AgentConfig& settings,
                                                                Timing timing = {});
};

// True for an absolute https address with a host, or, where loopback_http (builds for the tests), http
// to a loopback host: the only places the bearer token may be sent.
[[nodiscard]] bool token_may_go_to(std::string_view address, bool loopback_http = build::loopback_http);

// One POST of body (compact, keys in byte order) to address; operation only labels errors and logs.
// A request stop abandons the transfer.
[[nodiscard]] Result post_json(const ApiClient& client, std::string_view address, std::string_view operation,
                               const json::Json& body, std::chrono::milliseconds timeout,
                               std::stop_token stop = {});

// post_json with a body already written as compact JSON, sent as it is.
[[nodiscard]] Result post_body(const ApiClient& client, std::string_view address, std::string_view operation,
                               std::string body, std::chrono::milliseconds timeout,
                               std::stop_token stop = {});

// A service operation named where it is called. The writes of the doctor's work into a report (its
// text, notes, files, audio, generation and page link) go only through a ReportWrite, which the gate
// alone makes: named here, the call does not build.
class Operation {
  public:
    template <std::size_t N>
    consteval Operation(const char (&name)[N]) : name_(name, N - 1) {  // NOLINT: named by its literal
        for (std::string_view write : {"setReport", "setReportAudio", "processReport", "processAttachment",
                                       "getUploadUrl", "linkReportPage"}) {
            if (name_ == write) {
                throw "a write into a report is sent through the gate";
            }
        }
    }
    [[nodiscard]] constexpr std::string_view name() const { return name_; }

  private:
    std::string_view name_;
};

// POST to base address + '/' + operation with a time-out of the given seconds (in client.timing units).
[[nodiscard]] Result call(const ApiClient& client, Operation operation, const json::Json& body,
                          std::uint64_t seconds, std::stop_token stop = {});
// The same for any operation: the writers' own.
[[nodiscard]] Result call(const WriteKey& key, const ApiClient& client, std::string_view operation,
                          const json::Json& body, std::uint64_t seconds, std::stop_token stop = {});

// Time-outs of the service operations, in seconds.
namespace timeouts {
inline constexpr std::uint64_t get_report = 30;
inline constexpr std::uint64_t set_report = 30;
inline constexpr std::uint64_t get_reports_list = 20;
inline constexpr std::uint64_t get_reports_last = 60;
inline constexpr std::uint64_t get_upload_url = 30;
inline constexpr std::uint64_t set_report_audio = 60;
inline constexpr std::uint64_t link_report_page = 30;
inline constexpr std::uint64_t axenita_report_sections = 90;
inline constexpr std::uint64_t extract_patient_record = 60;
inline constexpr std::uint64_t transcription = 60;
inline constexpr std::uint64_t get_user_settings = 30;
inline constexpr std::uint64_t get_report_prompts = 60;
inline constexpr std::uint64_t process_report = 95;
inline constexpr std::uint64_t process_attachment = 95;
inline constexpr std::uint64_t parse_agenda_screenshot = 90;
inline constexpr std::uint64_t select_template_for_exam = 60;
inline constexpr std::uint64_t format_radiology_take = 60;
inline constexpr std::uint64_t search_reports = 30;
inline constexpr std::uint64_t delete_report = 30;
inline constexpr std::uint64_t find_page_audios = 30;
inline constexpr std::uint64_t find_page_reports = 30;
inline constexpr std::uint64_t get_realtime_token = 30;
inline constexpr std::uint64_t exchange_desktop_auth_code = 30;
inline constexpr std::uint64_t upload_put = 120;
}  // namespace timeouts

// The most a reply may hold, in bytes: a reply growing past it ends the call as a network failure, so
// neither the agent's memory nor the time of the parse grows with what a service sends.
namespace reply_limits {
// A transcript: a few kilobytes for the longest recording.
inline constexpr std::size_t transcription = 1u << 20;
// Any other operation: a report and its attachments' records, a list of reports or of templates.
inline constexpr std::size_t operation = 16u << 20;
}  // namespace reply_limits
// The bound of one operation's reply.
std::size_t reply_limit(std::string_view operation);

// Low-level exchange for requests that are not JSON operations (the upload PUT, the sign-in exchange):
// no token unless headers carry one; the caller checks the address.
struct HttpRequest {
    std::string method = "POST";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::chrono::milliseconds timeout{30000};
    // A body growing past this many bytes ends the transfer as a network failure.
    std::size_t max_body = reply_limits::operation;
};
struct HttpResponse {
    long status = 0;
    std::string body;
};
// Failures map as ApiError::from_http_error does: a time-out gives Timeout with timeout_seconds, any other
// failure Network with the client's text.
[[nodiscard]] std::expected<HttpResponse, ApiError> exchange(HttpClient& http, const HttpRequest& request,
                                                             std::uint64_t timeout_seconds,
                                                             std::stop_token stop = {});
[[nodiscard]] std::shared_ptr<HttpClient> shared_http_client();

}  // namespace tavorin::api

template <>
struct fmt::formatter<tavorin::api::ApiError> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const tavorin::api::ApiError& error, Context& context) const {
        return fmt::formatter<std::string_view>::format(error.text(), context);
    }
};
