#pragma once
// The account's settings and report templates on the fake service: getUserSettings and
// getReportPrompts answer what the test sets, each with its own delay, and the answers can change
// between two calls.
#include <chrono>
#include <memory>

#include "core/base/json.h"
#include "peers/fake_service.h"

namespace tavorin::test {

class FakeSettings {
  public:
    explicit FakeSettings(FakeService& service);

    // The reply's "settings" and "dictionaryWords" members (null leaves the member out).
    void set_settings(json::Json settings, json::Json dictionary_words = nullptr);
    // The reply's "reportPrompts" member.
    void set_prompts(json::Json prompts);
    // How long the next getReportPrompts waits before it answers (then none again).
    void delay_next_prompts(std::chrono::milliseconds delay);

    // A report prompt as the service lists it.
    static json::Json prompt(std::string id, std::string name, std::string prompt = "Rédige le rapport");

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavorin::test
