// The patient record: the text of the practice system's page in front, read through the browser
// extension, summarised by the service and added as a note; a short card says why when it cannot be.
#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/owner/gate.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/service/report_lists.h"
#include "core/storage/config.h"
#include "web-bridge/server.h"

namespace tavorin::consultation {
namespace {

constexpr const char* kPatientTitle = "Dossier patient";
constexpr std::string_view kPatientMoved =
    "Une autre consultation a été ouverte pendant la lecture de la page : réessayez";

std::string page_not_read(const bridge::PageText& page) {
    switch (page.kind) {
        case bridge::PageText::Kind::NotInFront:
            return "Cliquez dans la page du dossier patient, puis réessayez";
        case bridge::PageText::Kind::OldExtension:
            return "Rechargez l'extension Tavorin (chrome://extensions, ↻)";
        default:
            return "Ouvrez le dossier du patient dans le navigateur";
    }
}

}  // namespace

PatientRecordSource platform_patient_source() {
    return PatientRecordSource{
        []() -> std::optional<bridge::PageText> {
            std::shared_ptr<bridge::BridgeServer> server = bridge::server::bridge();
            if (!server || !server->is_connected()) {
                return std::nullopt;
            }
            return server->page_text();
        },
        [] { return api::ApiClient::if_configured(config::load(), timing.get().api); },
    };
}

std::expected<std::string, std::string> read_patient_record(const PatientRecordSource& source,
                                                            const std::function<bool()>& still_asked) {
    std::optional<bridge::PageText> page = source.page();
    if (!page) {
        return std::unexpected("Extension Tavorin non reliée");
    }
    if (page->kind != bridge::PageText::Kind::Text) {
        log::warn(kTarget, "dossier patient : page non lue ({})", page->fmt());
        return std::unexpected(page_not_read(*page));
    }
    // A page read once the doctor went to another patient is that patient's record.
    if (still_asked && !still_asked()) {
        log::warn(kTarget,
                  "dossier patient : page lue après un changement de consultation, rien n'est ajouté");
        return std::unexpected(std::string(kPatientMoved));
    }
    std::optional<api::ApiClient> client = source.client();
    if (!client) {
        return std::unexpected("Non connecté à Tavorin");
    }
    std::expected<std::string, api::ApiError> note = api::extract_patient_record(*client, page->text);
    if (!note) {
        log::warn(kTarget, "dossier patient non lu : {}", note.error().text());
        return std::unexpected("Dossier patient indisponible, réessayez");
    }
    if (note->empty()) {
        return std::unexpected("Aucune information patient sur cette page");
    }
    return *note;
}

void add_patient_record(const shell::AppHandle& app) {
    if (!agent_is_free(app)) {
        return;
    }
    std::string card = add_card(app, "patient", kPatientTitle, "Lecture du dossier…", kLoading, !kClosable);
    auto task = tasks::spawn([app, card] { patient_record_thread(app, card, platform_patient_source()); });
    if (!task.valid()) {
        // No card is left that nothing will ever close.
        dismiss_card(app, card);
        notify(app, "Dossier patient non lu pour le moment : réessayez.");
    }
}

void patient_record_thread(const shell::AppHandle& app, const std::string& card_id,
                           const PatientRecordSource& source) {
    // The consultation the capture was asked for, whatever is open once the service has answered; the
    // page itself is read only while that consultation, its exam and its account are still in front.
    std::optional<std::string> owner = card_consultation(app, card_id);
    WorkOwner asked = gate::owner_now(app);
    asked.consultation = owner;
    std::expected<std::string, std::string> note =
        read_patient_record(source, [&] { return gate::moved(app, asked) == Moved::Nothing; });
    if (!note) {
        dismiss_card(app, card_id);
        show_result_card(app, "patient", kPatientTitle, note.error());
        return;
    }
    add_note_text(app, *note, owner);
    dismiss_card(app, card_id);
}

}  // namespace tavorin::consultation
