// Consultations prepared from a picture of the appointment list: the picture read by the service, then
// one report per appointment the doctor confirmed.
#include <fmt/format.h>

#include <ctime>
#include <future>

#include "app/consultation/consultation.h"
#include "core/base/base64.h"
#include "core/base/ids.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/service/report_admin.h"

namespace tavorin::consultation {
namespace {

// Turns a picture of an appointment list into prepared consultation reports, in steps the caller
// chains. A file is chosen and loaded into memory, its bytes go to the service in base64 with
// today's local date, and the appointments come back as JSON. Creation is a separate call that
// takes its own list, so nothing is written on the service by the reading steps. No state is kept
// here between the steps, and failures come back as text rather than as exceptions.
std::string not_configured() {
    return api::ApiError{api::ApiError::NotConfigured{}}.text();
}

}  // namespace

// Three outcomes: no path gives an empty optional, which is not an error, an unreadable or
// oversized file gives a message, and anything else gives the image.
std::expected<std::optional<AgendaImage>, std::string> read_agenda_file(
    const std::optional<std::filesystem::path>& path, std::uint64_t limit) {
    if (!path) {
        return std::nullopt;
    }
    auto bytes = consultation::read_file_bounded(*path, limit);
    if (!bytes) {
        return std::unexpected(bytes.error().too_big ? std::string(kAgendaTooBig) : bytes.error().system);
    }
    // The type comes from the file name alone, the content is not inspected; an unknown extension
    // still goes through as generic bytes.
    std::string mime_type =
        api::mime_type_for(path->filename().string()).value_or("application/octet-stream");
    return AgendaImage{std::move(*bytes), std::move(mime_type)};
}

std::expected<std::optional<AgendaImage>, std::string> pick_agenda_image(const shell::AppHandle& app,
                                                                         std::string_view source) {
    if (source == "capture") {
        return std::unexpected(std::string(kCaptureRefused));
    }
    shell::FileDialog dialog{"Votre agenda",
                             "Capture d'écran, photo ou PDF",
                             {"pdf", "jpg", "jpeg", "png", "webp", "heic", "heif"},
                             false,
                             "widget"};
    // Shared because the posted task and the dialog's callback both hold the promise, and either
    // may outlive this frame if the function returns early.
    auto chosen = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
    std::future<std::optional<std::filesystem::path>> answer = chosen->get_future();
    auto posted = app.post([dialog, chosen](shell::App& ui) {
        ui.open_files(dialog, [chosen](std::vector<std::filesystem::path> files) {
            std::optional<std::filesystem::path> file;
            if (!files.empty()) {
                file = files.front();
            }
            chosen->set_value(std::move(file));
        });
    });
    // Without this return a refused post would leave the wait below with no dialog to answer it.
    // That wait blocks, so this must not run on the thread that serves posted tasks.
    if (!posted) {
        return std::unexpected(posted.error());
    }
    // The doctor takes the time it takes; the dialog answers once, also when the application ends.
    return read_agenda_file(answer.get());
}

std::string local_date(std::chrono::system_clock::time_point now) {
    std::time_t time = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&time, &local);
    char buffer[16];
    // strftime returns the length without the terminator: 7 March 2025 gives "2025-03-07", 10
    // characters, which fits the 16.
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local));
}

std::expected<json::Json, std::string> read_agenda(const consultation::Sync& sync,
                                                   const std::optional<AgendaImage>& image,
                                                   std::chrono::system_clock::time_point now) {
    if (!image) {
        // JSON null tells the caller that no picture was given, as opposed to an answer from the
        // service.
        return json::Json(nullptr);
    }
    std::optional<api::ApiClient> client = consultation::client_of(sync);
    if (!client) {
        return std::unexpected(not_configured());
    }
    auto appointments = api::parse_agenda_screenshot(*client, base64::encode(image->bytes), image->mime_type,
                                                     local_date(now));
    if (!appointments) {
        return std::unexpected(appointments.error().text());
    }
    return *appointments;
}

std::expected<std::size_t, std::string> create_prepared(const consultation::Sync& sync,
                                                        const std::vector<Prepared>& appointments) {
    std::optional<api::ApiClient> client = consultation::client_of(sync);
    if (!client) {
        return std::unexpected(not_configured());
    }
    std::size_t created = 0;
    std::optional<api::ApiError> failed;
    for (const Prepared& appointment : appointments) {
        std::optional<api::Note> note;
        // A note made only of blanks counts as no note; otherwise the text is passed on untrimmed,
        // unlike the name.
        if (appointment.note && !text::trim(*appointment.note).empty()) {
            note = api::Note::create(*appointment.note);
        }
        auto done = api::create_prepared_report(*client, new_id(), text::trim(appointment.name),
                                                appointment.iso, note);
        if (!done) {
            failed = done.error();
            // Stops at the first failure, so the reports made are exactly the first `created`
            // entries of the list.
            break;
        }
        ++created;
    }
    // Also after a failure: the panel must show the ones made, so that a retry leaves them out.
    if (consultation::fetch_reports(sync, consultation::ListFetch::History)) {
        sync.refresh();
    }
    if (failed) {
        // With five appointments and the third refused, this reads "2 consultations préparées sur
        // 5 ; " and the error; 0 and 1 take the singular.
        return std::unexpected(fmt::format("{} consultation{} préparée{} sur {} ; {}", created,
                                           created > 1 ? "s" : "", created > 1 ? "s" : "",
                                           appointments.size(), failed->text()));
    }
    return created;
}

}  // namespace tavorin::consultation
