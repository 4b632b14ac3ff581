// Files of a consultation: chosen in the file dialog or dropped on the widget, read and checked by
// name and size, joined to the consultation as "uploading" and sent: uploaded and listed in the report
// under the save lock, then read by the service and the consultation reloaded.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app/agent/agent.h"
#include "app/consultation/consultation.h"
#include "app/dictation/flow.h"
#include "app/ledger/ledger.h"
#include "app/owner/gate.h"
#include "app/widget/widget.h"
#include "core/base/best_effort.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/base/text.h"
#include "core/service/report_ops.h"

namespace tavorin::consultation {
namespace {

constexpr std::string_view kBatchNotAdded = "Fichiers non ajoutés : la consultation a été supprimée.";

// What a send finds of its consultation: missing, not on the service yet, or its save lock.
std::shared_ptr<tasks::FifoLock> attachment_lock(const Sync& sync, const std::string& id) {
    auto state = sync.state->lock();
    const Consultation* consultation = state->find(id);
    return consultation && consultation->created ? consultation->save_lock : nullptr;
}

// Still in the consultation and not removed: a file the user removed does not come back.
bool still_attached(const Sync& sync, const std::string& id, const std::string& attachment_id) {
    auto state = sync.state->lock();
    const Consultation* consultation = state->find(id);
    return consultation &&
           std::ranges::find(consultation->attachments, attachment_id, &api::Attachment::id) !=
               consultation->attachments.end() &&
           std::ranges::find(consultation->removed_ids, attachment_id) == consultation->removed_ids.end();
}

// The service still reads the file when the call timed out or its gateway gave up.
bool still_reading(const api::ApiError& error) {
    return error.is<api::ApiError::Timeout>() || error.status() == 502 || error.status() == 524;
}

std::string system_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

constexpr std::string_view kBatchMoved =
    "Fichiers non ajoutés : une consultation a été ouverte pendant leur lecture. Ajoutez-les à nouveau.";

// One read file joined to the batch's consultation: the owner's, or, when none was open at the drop,
// one started by the first accepted file while none is open yet. False when the consultation is gone,
// or when one was opened meanwhile (`moved`): another patient's never receives the batch.
bool attach_file(const shell::AppHandle& app, const WorkOwner& owner, std::optional<std::string>& target,
                 bool& moved, const std::string& name, const std::string& mime_type, std::string bytes) {
    if (!target) {
        target = own_or_start(app, owner, "");
        moved = !target;
        if (moved) {
            return false;
        }
    }
    return add_attachment(app, *target, api::Attachment::create(name, mime_type), std::move(bytes));
}

// The file's bytes uploaded, then the file listed in its report.
api::Done upload_and_list(const api::ReportWrite& to, const api::Attachment& sent, const std::string& path,
                          const std::string& bytes) {
    api::Done done = api::upload_file(to, bytes, path, sent.filename, sent.mime_type);
    if (done) {
        done = api::append_report_attachment(to, sent.to_json());
    }
    return done;
}

// The service asked to read an uploaded file; false (said in agent.log) when it refused.
bool ask_reading(const api::ReportWrite& to, const api::Attachment& sent, const std::string& path) {
    api::Result read = to.send("processAttachment",
                               {{"attachmentId", sent.id},
                                {"mimeType", sent.mime_type},
                                {"reportId", to.report_id()},
                                {"storagePath", path}},
                               api::timeouts::process_attachment);
    if (!read && !still_reading(read.error())) {
        log::warn(kTarget, "pièce jointe non lue par Tavorin : {}", read.error().text());
        return false;
    }
    return true;
}

constexpr std::string_view kFileKind = "file";

json::Json file_record(const std::string& account, const std::string& id, const api::Attachment& record) {
    return {
        {"kind", kFileKind}, {"account", account}, {"consultation", id}, {"attachment", record.to_json()}};
}

// A kept file whose consultation is not loaded: straight to its report, unless the report was deleted.
bool send_to_report(const Sync& sync, const std::string& id, const api::Attachment& record,
                    const std::string& bytes) {
    std::optional<api::ApiClient> client = client_of(sync);
    if (!client) {
        return false;
    }
    api::Result report = api::call(*client, "getReport", {{"reportId", id}}, api::timeouts::get_report);
    if (!report) {
        return false;
    }
    const json::Json* found = json::member(*report, "report");
    if (!found || !found->is_object()) {
        return false;
    }
    if (const json::Json* deleted = json::member(*found, "deletedAt"); deleted && !deleted->is_null()) {
        log::warn(kTarget, "pièce jointe gardée non envoyée : sa consultation a été supprimée");
        return true;
    }
    api::Attachment sent_copy = record;
    sent_copy.status = "processing";
    const std::string path = api::attachment_storage_path(sent_copy, id);
    auto to = write_to(sync, *client, id);
    api::Done sent = to ? upload_and_list(*to, sent_copy, path, bytes) : std::unexpected(to.error());
    if (!sent) {
        log::warn(kTarget, "pièce jointe gardée non envoyée à Tavorin : {}", sent.error().text());
        return false;
    }
    ask_reading(*to, sent_copy, path);
    return true;
}

// A file whose consultation left the state before it was sent: deleted, or closed by its account's end
// (a sign-out, another account signed in). While its account is not the one signed in it stays on disk
// for it; else it goes straight to its report, unless that was deleted.
bool send_without_consultation(const Sync& sync, const std::string& id, const api::Attachment& record,
                               const std::string& bytes) {
    if (kept_account(sync) != ledger::account_now()) {
        log::info(kTarget, "pièce jointe gardée pour son compte : la consultation a quitté la session");
        return false;
    }
    return send_to_report(sync, id, record, bytes);
}

// A kept file sent again: joined again to its consultation while that is loaded (unless the user
// removed it), else straight to its report.
bool send_kept_file(const Sync& sync, const std::string& id, api::Attachment record, std::string bytes) {
    bool loaded = false;
    {
        auto state = sync.state->lock();
        if (Consultation* consultation = state->find(id)) {
            loaded = true;
            if (std::ranges::find(consultation->removed_ids, record.id) != consultation->removed_ids.end()) {
                return true;
            }
            if (std::ranges::find(consultation->attachments, record.id, &api::Attachment::id) ==
                consultation->attachments.end()) {
                record.status = "uploading";
                consultation->attachments.push_back(record);
            }
        }
    }
    if (!loaded) {
        return send_to_report(sync, id, record, bytes);
    }
    sync.refresh();
    return send_attachment(sync, id, std::move(record), std::move(bytes));
}

void capture_thread(const shell::AppHandle& app) {
    notify(app, "Capture d'écran : bientôt sur Windows. Ajoutez une image avec le bouton fichier.");
}

}  // namespace

void pick_files(const shell::AppHandle& app) {
    if (!agent_is_free(app)) {
        return;
    }
    shell::FileDialog dialog{"Ajouter à la consultation",
                             "Documents et images",
                             {"pdf", "docx", "odt", "jpg", "jpeg", "png", "webp", "heic", "heif", "gif"},
                             true,
                             "widget"};
    (void)app.post([app, dialog](shell::App& ui) {  // an ended loop has no dialog
        ui.open_files(dialog,
                      [app](std::vector<std::filesystem::path> files) { add_files(app, std::move(files)); });
    });
}

void add_files(const shell::AppHandle& app, std::vector<std::filesystem::path> paths) {
    if (paths.empty() || !agent_is_free(app)) {
        return;
    }
    // The drop fixes the batch's consultation: the one open now, or none, which one opened meanwhile is
    // not.
    auto task = tasks::spawn(
        [app, owner = gate::owner_now(app), paths = std::move(paths)] { add_files_for(app, owner, paths); });
    if (!task.valid()) {
        notify(app, "Fichiers non ajoutés pour le moment : réessayez.");
    }
}

void add_files_for(const shell::AppHandle& app, const WorkOwner& owner,
                   const std::vector<std::filesystem::path>& paths) {
    std::optional<std::string> target = owner.consultation;
    bool moved = false;
    std::string message =
        read_batch(paths, [&](const std::string& name, const std::string& mime_type, std::string bytes) {
            return attach_file(app, owner, target, moved, name, mime_type, std::move(bytes));
        });
    notify(app, moved ? std::string(kBatchMoved) : message);
}

std::string attached_name(const std::filesystem::path& path) {
    std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        return "fichier";
    }
    std::string raw = name.string();
    // A name that is not UTF-8 is shown with replacement characters.
    std::string valid;
    for (std::size_t pos = 0; pos < raw.size();) {
        text::append_utf8(valid, text::next_code_point(raw, pos));
    }
    return valid;
}

std::expected<std::string, FileRefusal> read_file_bounded(const std::filesystem::path& path,
                                                          std::uint64_t limit) {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error) {
        return std::unexpected(FileRefusal{.system = error.message()});
    }
    if (size > limit) {
        return std::unexpected(FileRefusal{.too_big = true});
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected(FileRefusal{.system = system_text(errno)});
    }
    // One byte past the limit is enough to know a file grew too big since its size was read.
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        return std::unexpected(FileRefusal{.system = system_text(errno)});
    }
    char more[65536];
    while (in && bytes.size() <= limit) {
        in.read(more,
                static_cast<std::streamsize>(std::min<std::uint64_t>(sizeof more, limit + 1 - bytes.size())));
        bytes.append(more, static_cast<std::size_t>(in.gcount()));
    }
    if (bytes.size() > limit) {
        return std::unexpected(FileRefusal{.too_big = true});
    }
    return bytes;
}

std::string read_batch(const std::vector<std::filesystem::path>& paths, const AttachRead& attach,
                       std::uint64_t limit) {
    std::vector<std::string> added;
    std::optional<std::string> first_error;
    for (const std::filesystem::path& path : paths) {
        std::string name = attached_name(path);
        std::optional<std::string> mime_type = api::mime_type_for(name);
        if (!mime_type) {
            first_error =
                first_error.value_or(fmt::format("« {} » : type non lu (PDF, Word, ODT, images)", name));
            continue;
        }
        std::expected<std::string, FileRefusal> bytes = read_file_bounded(path, limit);
        if (!bytes) {
            first_error = first_error.value_or(bytes.error().too_big
                                                   ? fmt::format("« {} » : plus de 50 Mo", name)
                                                   : fmt::format("« {} » : {}", name, bytes.error().system));
            continue;
        }
        if (!attach(name, *mime_type, std::move(*bytes))) {
            // The consultation was deleted meanwhile: what was read before went with it.
            return std::string(kBatchNotAdded);
        }
        added.push_back(name);
    }
    if (first_error) {
        return *first_error;
    }
    if (added.size() == 1) {
        return fmt::format("« {} » ajouté · lecture…", short_file_name(added.front()));
    }
    return fmt::format("{} fichiers ajoutés · lecture…", added.size());
}

bool add_attachment(const shell::AppHandle& app, const std::string& id, api::Attachment record,
                    std::string bytes) {
    // The file is kept for the account signed in as it joins: read before the consultation is found,
    // whose state an account's end empties before its settings go.
    std::optional<std::string> account = ledger::account_now();
    record.status = "uploading";
    {
        auto state = app.state<Agent>().consultation.lock();
        Consultation* consultation = state->find(id);
        if (!consultation) {
            return false;
        }
        consultation->attachments.push_back(record);
    }
    widget::refresh(app);
    log::info(kTarget, "consultation : {} de {} octets", record.is_image ? "image" : "fichier", bytes.size());
    Sync sync = sync_of(app);
    sync.account = std::move(account);
    std::string attachment_id = record.id;
    // A job of the consultation's report while it is sent, so that the agent's end waits for it.
    auto job = std::make_shared<flow::JobHandle>(flow::register_job(app, id));
    job->settle();
    if (!send_attachment_later(sync, id, std::move(record), std::move(bytes), std::move(job))) {
        // Listed as not sent, like any send that failed.
        set_attachment_state(sync, id, attachment_id, "not_sent");
        sync.refresh();
    }
    return true;
}

void add_capture(const shell::AppHandle& app) {
    if (!agent_is_free(app)) {
        log::info(kTarget, "capture : widget occupé");
        return;
    }
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([app] { capture_thread(app); });
}

bool has_indication(const shell::AppHandle& app, const std::string& id) {
    auto state = app.state<Agent>().consultation.lock();
    const Consultation* consultation = state->find(id);
    return consultation && has_indication(*consultation);
}

void attach_indication(const shell::AppHandle& app, const std::string& id, const std::string& file_name,
                       const std::string& mime_type, std::string bytes) {
    {
        auto state = app.state<Agent>().consultation.lock();
        if (Consultation* consultation = state->find(id)) {
            drop_unsent_indications(consultation->attachments);
        }
    }
    api::Attachment record = api::Attachment::create(file_name, mime_type);
    record.role = "indication";
    add_attachment(app, id, std::move(record), std::move(bytes));
}

void set_attachment_state(const Sync& sync, const std::string& id, const std::string& attachment_id,
                          std::string_view status) {
    auto state = sync.state->lock();
    Consultation* consultation = state->find(id);
    if (!consultation) {
        return;
    }
    auto item = std::ranges::find(consultation->attachments, attachment_id, &api::Attachment::id);
    if (item != consultation->attachments.end()) {
        item->status = std::string(status);
    }
}

bool send_attachment_later(const Sync& sync, const std::string& id, api::Attachment record, std::string bytes,
                           std::shared_ptr<void> hold) {
    std::string item = fmt::format("{}-{}", kFileKind, record.id);
    return ledger::send_named(item, [sync, id, item, record = std::move(record), bytes = std::move(bytes),
                                     hold = std::move(hold)]() mutable {
        // On disk before it is sent, for its account (the settings may wait on the Secret Service: on
        // this task, never the caller's thread).
        if (std::optional<std::string> account = kept_account(sync)) {
            // Not on disk (said in agent.log): the send goes on from memory.
            best_effort(ledger::put_named(item, file_record(*account, id, record), bytes));
        }
        return send_attachment(sync, id, std::move(record), std::move(bytes));
    });
}

void send_kept_files(const Sync& sync) {
    for (const ledger::Listed& item : ledger::named_for_account(kFileKind, kept_account(sync))) {
        const json::Json* attachment = json::member(item.record, "attachment");
        std::optional<api::Attachment> record =
            attachment ? api::Attachment::from_json(*attachment) : std::nullopt;
        std::string id = json::string_or(item.record, "consultation");
        if (!record || id.empty()) {
            continue;
        }
        ledger::send_named(item.id, [sync, id, record = std::move(*record), item]() mutable {
            // Read only for its send, never at every pass for every file kept.
            std::optional<std::string> bytes = ledger::named_audio(item);
            return bytes && send_kept_file(sync, id, std::move(record), std::move(*bytes));
        });
    }
}

bool send_attachment(const Sync& sync, const std::string& id, api::Attachment record, std::string bytes) {
    auto mark = [&](std::string_view status) {
        set_attachment_state(sync, id, record.id, status);
        sync.refresh();
    };
    std::optional<api::ApiClient> client = client_of(sync);
    if (!client) {
        mark("not_sent");
        return false;
    }
    save(sync, id);
    std::shared_ptr<tasks::FifoLock> lock = attachment_lock(sync, id);
    if (!lock && !sync.state->lock()->find(id)) {
        return send_without_consultation(sync, id, record, bytes);
    }
    if (!lock) {
        mark("not_sent");  // its report was never created
        return false;
    }
    api::Attachment sent_copy = record;
    sent_copy.status = "processing";
    const std::string path = api::attachment_storage_path(sent_copy, id);
    auto to = write_to(sync, *client, id);
    api::Done sent;
    bool gone = false;
    {
        auto guard = lock->lock_for(timing.get().lock_wait);
        if (!guard) {
            log::warn(kTarget,
                      "pièce jointe non envoyée à Tavorin : verrou de la consultation toujours pris");
            mark("not_sent");
            return false;
        }
        gone = !sync.state->lock()->find(id);
        if (!gone && !still_attached(sync, id, record.id)) {
            return true;  // removed meanwhile: not uploaded, not listed
        }
        if (!gone) {
            sent = to ? upload_and_list(*to, sent_copy, path, bytes) : std::unexpected(to.error());
        }
    }
    if (gone) {
        return send_without_consultation(sync, id, record, bytes);
    }
    if (!sent) {
        log::warn(kTarget, "pièce jointe non envoyée à Tavorin : {}", sent.error().text());
        mark("not_sent");
        return false;
    }
    mark("processing");
    if (!ask_reading(*to, sent_copy, path)) {
        mark("failed");
    }
    reload(sync, id);
    return true;
}

}  // namespace tavorin::consultation
