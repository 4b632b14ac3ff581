#pragma once
// The fake service's page audio: the reports it lists for a page address ("findPageAudios") and the
// segment files behind their links, served under /segments/ without the token check, as signed links
// are.
#include <memory>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "peers/fake_service.h"

namespace tavorin::test {

class FakePageAudios {
  public:
    explicit FakePageAudios(FakeService& service);

    // The reply's "reports" for that page address; other addresses get an empty list.
    void set_reports(std::string page_url, json::Json reports);
    // Serves the bytes with that status; the segment's address.
    std::string add_segment(std::string_view name, std::string bytes, int status = 200);
    std::string segment_url(std::string_view name) const;

  private:
    struct Store;
    std::shared_ptr<Store> store_;
    std::string origin_;
};

}  // namespace tavorin::test
