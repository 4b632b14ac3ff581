#pragma once
// The consultation sync against the fake service, for tests that run its blocking calls themselves:
// the state the calls work on, a client while the account is signed in, and the count of refreshes
// they ask the widget for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "app/consultation/consultation.h"
#include "core/base/tasks.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"

namespace tavorin::test {

class ServiceSync : public ::testing::Test {
  protected:
    // The calls keep their limits at full length: a loaded machine can take seconds over a long
    // answer. A test of a limit makes it short itself.
    void SetUp() override { consultation::timing.set({}); }
    // For a test of what a call does past its limit: a 30 s limit lasts 300 ms.
    static void short_call_limits() {
        consultation::Timing timing = consultation::timing.get();
        timing.api.second = std::chrono::milliseconds(10);
        consultation::timing.set(timing);
    }
    // Waits for the tasks the calls left behind.
    void TearDown() override {
        EXPECT_TRUE(tasks::drain(std::chrono::seconds(20)));
        consultation::timing.set({});
    }

    consultation::Sync sync() {
        return {&state,
                [this]() -> std::optional<api::ApiClient> {
                    if (!signed_in) {
                        return std::nullopt;
                    }
                    return api::ApiClient::create(service.base_url(), service.transcription_url(),
                                                  std::string(FakeService::token));
                },
                [this] { ++refreshes; }};
    }
    // The sync of a named account, whose client signs that account in.
    consultation::Sync sync_for(const std::string& account) {
        consultation::Sync made = sync();
        made.account = account;
        made.client = [this, account]() -> std::optional<api::ApiClient> {
            std::optional<api::ApiClient> client = sync().client();
            if (client) {
                client->account = account;
            }
            return client;
        };
        return made;
    }

    FakeService service;
    FakeReports reports{service};
    Locked<ConsultationState> state;
    std::atomic<int> refreshes{0};
    std::atomic<bool> signed_in{true};  // read by calls on other threads
};

}  // namespace tavorin::test
