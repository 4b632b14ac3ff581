#pragma once
// Report generation on the fake service: processReport answers what the test scripts, and getReport
// then walks a scripted sequence of report states laid over the stored report (the report store of
// FakeReports answers setReport, setReportAudio and the reads before any generation).
#include <memory>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"

namespace tavorin::test {

class FakeGeneration {
  public:
    // Registers processReport and takes over getReport from the report store.
    FakeGeneration(FakeService& service, FakeReports& reports);

    // The answer to processReport (a 200 with an empty object unless set).
    void process_reply(FakeReply reply);
    // What getReport shows after the next processReport: each state's members over the stored report,
    // one state per poll, the last one repeated. A null state answers without a "report" member.
    void after_process(std::vector<json::Json> states);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavorin::test
