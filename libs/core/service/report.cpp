#include "core/service/report.h"

#include <thread>

#include "core/base/ids.h"
#include "core/base/text.h"
#include "core/report/markdown.h"
#include "core/service/report_ops.h"

namespace tavorin::report {
namespace {

constexpr std::string_view kNothingWritten = "Tavorin n'a rien rédigé à partir de cette dictée";
constexpr std::string_view kFailed = "génération échouée côté serveur";
constexpr std::string_view kTooLong = "génération trop longue (> 5 min)";

api::ApiError other(std::string_view text) {
    return api::ApiError{api::ApiError::Other{std::string(text)}};
}

std::uint64_t whole_seconds(std::chrono::nanoseconds duration) {
    auto seconds = std::chrono::ceil<std::chrono::seconds>(duration).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

json::Json prompts(const ReportTemplate& t) {
    return json::Json::array({t.prompt});
}

std::expected<void, api::ApiError> send(const api::ReportWrite& to, std::string_view operation,
                                        const json::Json& body, std::uint64_t seconds) {
    auto reply = to.send(operation, body, seconds);
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    return {};
}

std::expected<json::Json, api::ApiError> fetch_report(const api::ApiClient& client,
                                                      std::string_view report_id) {
    auto reply = api::call(client, "getReport", {{"reportId", report_id}}, api::timeouts::get_report);
    if (!reply) {
        return std::unexpected(std::move(reply).error());
    }
    const auto* report = json::member(*reply, "report");
    return report ? *report : json::Json(nullptr);
}

std::optional<std::string> status_of(const json::Json& report) {
    if (const auto* value = json::member(report, "status"); value && value->is_string()) {
        return value->get<std::string>();
    }
    return std::nullopt;
}

// What the report held before this generation. While the outcome of processReport is unknown (no
// answer, a gateway error) the service may not have taken the request up yet, and a report written
// again shows what the earlier run left: only what differs from that, or what follows "processing",
// is this run's outcome.
struct Baseline {
    std::optional<std::string> content;
    std::optional<std::string> status;
};

using Instant = std::chrono::steady_clock::time_point;

// `before` is none when the old report could not be read: the generation runs all the same, and what
// the report shows after it is taken as its outcome.
Result run(const api::ReportWrite& to, const GenerationJob& job, const ReportTemplate& t,
           const std::optional<Baseline>& before, Instant start) {
    json::Json body = {{"reportId", to.report_id()},
                       {"reportPrompts", prompts(t)},
                       {"templateName", t.name},
                       {"templateKey", t.id},
                       {"templateKind", t.is_default == false ? "custom" : "default"}};
    if (job.normal_exam) {
        body["normalExam"] = true;
    }
    auto started = to.send("processReport", body, whole_seconds(job.process_timeout));
    if (!started && !polls_after(started.error())) {
        return std::unexpected(std::move(started).error());
    }
    // Answered: the service has the request, so the report it shows from now on is this run's, even
    // when the text written again is the same as the old one.
    bool current = started.has_value() || !before;
    const Baseline old = before.value_or(Baseline{});

    while (true) {
        auto report = fetch_report(to.client(), to.report_id());
        if (!report) {
            return std::unexpected(std::move(report).error());
        }
        std::optional<std::string> status = status_of(*report);
        bool failed = status == "failed" || status == "error";
        bool moved_on = current || status != old.status;
        if (status == "processing") {
            current = true;
        } else if (auto content = api::report_content(*report)) {
            if (current || content != old.content) {
                return std::move(*content);
            }
            if (failed && moved_on) {
                return std::unexpected(other(kFailed));
            }
        } else if (moved_on || old.content) {
            if (status == "completed") {
                return std::unexpected(other(kNothingWritten));
            }
            if (failed) {
                return std::unexpected(other(kFailed));
            }
        }
        if (std::chrono::steady_clock::now() - start > job.time_limit) {
            return std::unexpected(other(kTooLong));
        }
        std::this_thread::sleep_for(job.poll_interval);
    }
}

}  // namespace

bool polls_after(const api::ApiError& error) {
    return error.is<api::ApiError::Timeout>() || error.is<api::ApiError::Network>() ||
           (error.is<api::ApiError::Http>() && (error.status() == 502 || error.status() == 524));
}

std::expected<void, api::ApiError> save_inserted_text(const api::ReportWrite& to, const std::string& text,
                                                      const std::optional<std::string>& drafted) {
    auto current = api::read_report_content(to.client(), to.report_id());
    if (!current && current.error().status() == 404) {
        return api::set_report_content(to, text);  // none there to write over
    }
    if (!current) {
        return std::unexpected(std::move(current).error());
    }
    bool replaces =
        current->kind != api::ReportText::Kind::Text || current->text == text ||
        (drafted && (current->text == *drafted || markdown::to_plain_text(current->text) == *drafted));
    if (replaces) {
        return api::set_report_content(to, text);
    }
    return api::update_report_attachments(to, {api::Note::create(text)}, {});
}

Result generate(const api::ReportWrite& to, const GenerationJob& job, const ReportTemplate& report_template) {
    // The limit counts from before the first request, the read of the old text included.
    const Instant start = std::chrono::steady_clock::now();
    // The old text only serves to tell a stale report from the new one; a failed read of it does not
    // keep the report from being written.
    std::optional<Baseline> before;
    if (auto report = fetch_report(to.client(), to.report_id())) {
        before = Baseline{api::report_content(*report), status_of(*report)};
    }
    return run(to, job, report_template, before, start);
}

Result create_and_generate(const api::ReportWrite& to, std::string_view text, std::string_view language,
                           const std::optional<Recording>& audio, const GenerationJob& job,
                           const ReportTemplate& report_template) {
    bool note_text = !audio && !job.normal_exam && !text::trim(text).empty();

    if (!job.report_exists) {
        std::string created_at = now_rfc3339();
        json::Json body = {{"reportId", to.report_id()},
                           {"title", "Agent desktop · " + report_template.name},
                           {"createdAt", created_at},
                           {"reportPrompts", prompts(report_template)}};
        auto extra = note_text ? std::optional<std::string>(text) : std::nullopt;
        if (auto attachments = api::notes_attachments_json(job.notes, extra, created_at)) {
            body["attachments"] = std::move(*attachments);
        }
        if (auto sent = send(to, "setReport", body, api::timeouts::set_report); !sent) {
            return std::unexpected(std::move(sent).error());
        }
    } else {
        if (note_text) {
            auto added = api::update_report_attachments(to, {api::Note::create(std::string(text))}, {});
            if (!added) {
                return std::unexpected(std::move(added).error());
            }
        }
        json::Json body = {{"reportId", to.report_id()}, {"reportPrompts", prompts(report_template)}};
        if (auto sent = send(to, "setReport", body, api::timeouts::set_report); !sent) {
            return std::unexpected(std::move(sent).error());
        }
    }

    if (audio) {
        if (auto sent = api::set_report_audio(to, audio->take, audio->storage_path, text, language); !sent) {
            return std::unexpected(std::move(sent).error());
        }
    }
    if (!job.report_exists) {
        // A report made just now holds no text of its own yet.
        return run(to, job, report_template, Baseline{}, std::chrono::steady_clock::now());
    }
    return generate(to, job, report_template);
}

}  // namespace tavorin::report
