/*
 * Checks when the gate hands out a ReportWrite, and that a write made with it reaches the intended
 * report. The first test compares the owner's account and consultation with the client's account
 * and the target report, then saves a text through the fake service and reads back the request.
 * The second asks for new reports, where the owner's open consultation plays no part in the id and
 * a different account is still refused.
 */
#include <gtest/gtest.h>

#include "app/owner/gate.h"
#include "core/service/report_ops.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/log_capture.h"

namespace tavorin {
namespace {

constexpr std::string_view kAccountA = "https://service|doctor-a";
constexpr std::string_view kAccountB = "https://service|doctor-b";

// The service's writes into a consultation are made only for the work's own account and report: a
// refused one leaves no way to write at all.
TEST(ReportWrite, OnlyTheOwnersAccountWritesAndOnlyIntoItsConsultation) {
    test::FakeService service;
    test::FakeReports reports{service};
    // With nullopt the client keeps the account that create gave it, which stands for the
    // signed-out case.
    auto client_of = [&](std::optional<std::string_view> account) {
        auto client = api::ApiClient::create(service.base_url(), service.transcription_url(),
                                             std::string(test::FakeService::token));
        if (account) {
            client.account = std::string(*account);
        }
        return client;
    };
    struct Case {
        std::string_view name;
        // With nullopt there is nothing to compare the report with, so "r-own" is accepted on the
        // account alone; with "c-a" a write to "c-b" is refused even though the account matches.
        std::optional<std::string> consultation;  // the owner's, at the act
        std::optional<std::string_view> client_account;
        std::string report;
        bool written;
    };
    const std::vector<Case> cases = {
        {"its consultation, its account", "c-a", kAccountA, "c-a", true},
        {"no consultation at the act: a report of its own", std::nullopt, kAccountA, "r-own", true},
        {"another account signed in since", "c-a", kAccountB, "c-a", false},
        {"signed out since", "c-a", std::nullopt, "c-a", false},
        {"the consultation open now is another patient's", "c-a", kAccountA, "c-b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the setReport read at the end of the loop was sent by this
        // case and not by an earlier one.
        service.clear_requests();
        WorkOwner owner{.account = std::string(kAccountA), .consultation = c.consultation};
        test::LogCapture log;
        auto to = gate::report_write(owner, client_of(c.client_account), c.report);
        ASSERT_EQ(to.has_value(), c.written);
        // A refusal yields no ReportWrite, and set_report_content needs one, so the case ends
        // after checking that the refusal was logged.
        if (!to) {
            EXPECT_TRUE(log.contains("write refused")) << log.all();
            continue;
        }
        EXPECT_EQ(to->report_id(), c.report);
        ASSERT_TRUE(api::set_report_content(*to, "Texte dicté"));
        EXPECT_EQ(service.last("setReport").json()["reportId"], c.report);
    }
}

// A report the work makes itself is new, whatever consultation was open; only the account is compared.
TEST(ReportWrite, ANewReportHasAnIdOfItsOwnForTheOwnersAccountOnly) {
    test::FakeService service;
    auto client = api::ApiClient::create(service.base_url(), service.transcription_url(),
                                         std::string(test::FakeService::token));
    client.account = std::string(kAccountA);
    WorkOwner owner{.account = std::string(kAccountA), .consultation = "c-a"};
    auto first = gate::new_report_write(owner, client);
    auto second = gate::new_report_write(owner, client);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->report_id(), "c-a");
    // Two calls with the same owner and client must differ, otherwise the second new report would
    // land on the first.
    EXPECT_NE(first->report_id(), second->report_id());
    // Here the owner changes and the client stays on the first account; the mismatch is refused
    // just the same.
    owner.account = std::string(kAccountB);
    EXPECT_FALSE(gate::new_report_write(owner, client));
}

}  // namespace
}  // namespace tavorin
