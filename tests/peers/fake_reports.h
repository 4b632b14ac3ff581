#pragma once
// The fake service's report store: it remembers the reports it was given, so read-modify-write
// sequences run against a service that answers with what was written before.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "peers/fake_service.h"

namespace tavorin::test {

struct FakeUpload {
    std::string content_type;
    std::string bytes;
};

class FakeReports {
  public:
    // Registers getReport, setReport, getReports, getUploadUrl (and its PUT), setReportAudio,
    // linkReportPage, axenita/reportSections, extractPatientRecord, deleteReport, searchReports and
    // parseAgendaScreenshot.
    explicit FakeReports(FakeService& service);

    void put(json::Json report);  // adds or replaces by id
    std::optional<json::Json> report(std::string_view id) const;
    std::vector<json::Json> reports() const;  // in the order they were first stored

    std::map<std::string, FakeUpload> uploads() const;  // by storage path
    std::vector<std::string> linked_pages(std::string_view report_id) const;

    void set_sections(std::string report_id, json::Json reply);
    void set_patient_note(json::Json note);    // the reply's "note" member as given
    void set_agenda(json::Json appointments);  // what parseAgendaScreenshot answers as "appointments"

  private:
    struct Store;
    std::shared_ptr<Store> store_;
};

// processAttachment: the attachment named is marked "processed" with the transcript in the stored
// report, as the service does once it has read the file.
void read_attachments_on_request(FakeService& service, FakeReports& reports, std::string transcript);

}  // namespace tavorin::test
