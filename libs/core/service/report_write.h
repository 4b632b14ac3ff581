#pragma once
// A write into one report of the service with one account's client. Only a holder of the writers' key
// makes one (the gate, once it compared the work's owner): every write of the doctor's work into a
// consultation takes it, and writes into its own report alone.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/write_key.h"
#include "core/service/api.h"

namespace tavorin::api {

class ReportWrite {
  public:
    ReportWrite(const WriteKey& key, ApiClient client, std::string report_id);

    [[nodiscard]] const ApiClient& client() const { return client_; }
    [[nodiscard]] const std::string& report_id() const { return report_id_; }

    // One write operation: a body's reportId always names this report, whatever it said.
    [[nodiscard]] Result send(std::string_view operation, json::Json body, std::uint64_t seconds,
                              std::stop_token stop = {}) const;

  private:
    const WriteKey* key_;
    ApiClient client_;
    std::string report_id_;
};

}  // namespace tavorin::api
