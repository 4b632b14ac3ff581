#pragma once
// A write into one report for the tests that call the service's writers themselves, as the gate does.
#include <string>
#include <utility>

#include "core/service/report_write.h"
#include "support/write_keys.h"

namespace tavorin::test {

inline api::ReportWrite into(const api::ApiClient& client, std::string report_id) {
    return api::ReportWrite{write_key(), client, std::move(report_id)};
}

}  // namespace tavorin::test
