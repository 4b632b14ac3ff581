#pragma once
// The exam operations of the fake service: the template the service proposes for an exam
// ("selectTemplateForExam") and the reports linked to a page ("findPageReports"), each page with its
// own delay, so that two exam runs can be made to finish in either order.
#include <chrono>
#include <memory>
#include <string>

#include "core/base/json.h"
#include "peers/fake_service.h"

namespace tavorin::test {

class FakeExams {
  public:
    explicit FakeExams(FakeService& service);

    // The reply's "templateId" member as given (null leaves the member out).
    void set_proposal(json::Json template_id);
    // What "findPageReports" answers for the page: the reply's "reports" member as given, after the
    // delay. A page not set answers an empty list.
    void set_page_reports(std::string url, json::Json reports,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // The same page answers a reply without "reports".
    void set_page_without_reports(std::string url);

    // A report linked to a page as the service lists it.
    static json::Json page_report(std::string report_id, bool mine, std::string owner,
                                  json::Json template_key = nullptr);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavorin::test
