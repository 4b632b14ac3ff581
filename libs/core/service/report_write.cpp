/*
 * Binds service writes to one report by overwriting the id in each body that carries one.
 */
#include "core/service/report_write.h"

#include <utility>

namespace tavorin::api {

// Only the key's address is kept, so the key must outlive this object.
ReportWrite::ReportWrite(const WriteKey& key, ApiClient client, std::string report_id)
    : key_(&key), client_(std::move(client)), report_id_(std::move(report_id)) {}

Result ReportWrite::send(std::string_view operation, json::Json body, std::uint64_t seconds,
                         std::stop_token stop) const {
    // Bodies without a reportId stay without one.
    if (body.is_object() && body.contains("reportId")) {
        body["reportId"] = report_id_;
    }
    return call(*key_, client_, operation, body, seconds, std::move(stop));
}

}  // namespace tavorin::api
