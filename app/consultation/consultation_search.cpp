// The history panel's search on the service and the deletion of reports, one at a time.
#include <fmt/format.h>

#include <algorithm>

#include "app/consultation/consultation.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/service/report_admin.h"

namespace tavorin::consultation {

// Leaves `error` untouched when there is a client, so callers read it only after an empty result.
std::optional<api::ApiClient> signed_in_client(const Sync& sync, std::string& error) {
    std::optional<api::ApiClient> client = client_of(sync);
    if (!client) {
        error = api::ApiError{api::ApiError::NotConfigured{}}.text();
    }
    return client;
}

std::expected<std::vector<std::string>, std::string> search_reports(const Sync& sync,
                                                                    std::string_view query) {
    std::string error;
    std::optional<api::ApiClient> client = signed_in_client(sync, error);
    if (!client) {
        return std::unexpected(error);
    }
    auto found = api::search_reports(*client, text::trim(query));
    if (!found) {
        return std::unexpected(found.error().text());
    }
    return *found;
}

// Only a missing client makes the whole call fail. A refused deletion is logged and skipped, so
// three ids with one refused return 2.
std::expected<std::size_t, std::string> delete_reports(const Sync& sync,
                                                       const std::vector<std::string>& ids) {
    std::string error;
    std::optional<api::ApiClient> client = signed_in_client(sync, error);
    if (!client) {
        return std::unexpected(error);
    }
    // Holds just the ids the service confirmed, so a report it refused to delete is not passed to
    // the local clean-up below.
    std::vector<std::string> deleted;
    for (const std::string& id : ids) {
        if (auto done = api::delete_report(*client, id); !done) {
            log::warn(kTarget, "rapport non supprimé : {}", done.error().text());
            continue;
        }
        deleted.push_back(id);
    }
    bool closed = false;
    {
        // Taken after the last request: the panel views need this same lock at every redraw and
        // would otherwise wait on the network.
        auto state = sync.state->lock();
        drop_deleted_reports(state->reports, deleted);
        drop_deleted_consultations(state->consultations, deleted);
        // A consultation and its report share one id, so the open id can be looked up among the
        // deleted reports.
        if (state->open && std::ranges::find(deleted, *state->open) != deleted.end()) {
            state->open.reset();
            // Reset too, so the fold does not carry over to the next consultation opened.
            state->dossier_folded = false;
            closed = true;
        }
    }
    if (closed) {
        log::info(kTarget, "consultation ouverte supprimée");
    }
    // Called once the state's lock is released, since building the panels takes it again.
    sync.refresh();
    return deleted.size();
}

}  // namespace tavorin::consultation
