// The exam request document joined to a consultation. Sending files to the service belongs to the
// consultation's file feature: until it takes the document over, the document is kept as not sent, so
// that the next preparation of the exam offers it again.
#include <algorithm>

#include "app/agent.h"
#include "app/exam_indication.h"
#include "app/widget.h"
#include "core/log.h"

namespace tavorin::consultation {

bool has_indication(const shell::AppHandle& app, const std::string& consultation_id) {
    auto state = app.state<Agent>().consultation.lock();
    const Consultation* consultation = state->find(consultation_id);
    return consultation && std::ranges::any_of(consultation->attachments, [](const api::Attachment& item) {
               return item.role == "indication" && item.status != "failed" && item.status != "not_sent";
           });
}

void attach_indication(const shell::AppHandle& app, const std::string& consultation_id,
                       const std::string& file_name, const std::string& mime_type, std::string bytes) {
    api::Attachment record = api::Attachment::create(file_name, mime_type);
    record.role = "indication";
    record.status = "not_sent";
    {
        auto state = app.state<Agent>().consultation.lock();
        if (Consultation* consultation = state->find(consultation_id)) {
            dossier::drop_unsent_indications(consultation->attachments);
            consultation->attachments.push_back(std::move(record));
        }
    }
    log::info(kTarget, "consultation : {} de {} octets",
              mime_type.starts_with("image/") ? "image" : "fichier", bytes.size());
    widget::refresh(app);
}

}  // namespace tavorin::consultation
