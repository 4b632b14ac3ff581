/*
 * Registers two operations on the fake service that answer from values the test can change at any
 * time. The setters and the handlers meet in one State under its mutex, and each call builds its
 * reply from what is set at that moment. The delay is only written into the reply; FakeService
 * does the waiting.
 */
#include "peers/fake_settings.h"

#include <mutex>
#include <optional>
#include <thread>

namespace tavorin::test {

struct FakeSettings::State {
    std::mutex mutex;
    json::Json settings = json::Json::object();
    json::Json words = nullptr;
    json::Json prompts = json::Json::array();
    std::optional<std::chrono::milliseconds> next_delay;
};

// The handlers hold their own share of the state, so they remain usable if the service outlives
// this object.
FakeSettings::FakeSettings(FakeService& service) : state_(std::make_shared<State>()) {
    auto state = state_;
    service.on("getUserSettings", [state](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        json::Json reply = json::Json::object();
        // The initial settings are an empty object and the words null, so an untouched fake
        // answers {"settings": {}}; with both null the reply is {}.
        if (!state->settings.is_null()) {
            reply["settings"] = state->settings;
        }
        if (!state->words.is_null()) {
            reply["dictionaryWords"] = state->words;
        }
        return FakeReply::json(reply);
    });
    service.on("getReportPrompts", [state](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        // The answer is what was set when the request came; the delay only holds it back.
        FakeReply reply = FakeReply::json({{"reportPrompts", state->prompts}});
        reply.delay = state->next_delay.value_or(std::chrono::milliseconds(0));
        // Cleared with the call that uses it. The lock is released before the service waits, so a
        // second call can be answered with newer prompts while the first is still held back.
        state->next_delay.reset();
        return reply;
    });
}

// Replaces both values together: leaving out dictionary_words drops the words set by an earlier
// call.
void FakeSettings::set_settings(json::Json settings, json::Json dictionary_words) {
    std::lock_guard lock(state_->mutex);
    state_->settings = std::move(settings);
    state_->words = std::move(dictionary_words);
}

void FakeSettings::set_prompts(json::Json prompts) {
    std::lock_guard lock(state_->mutex);
    state_->prompts = std::move(prompts);
}

void FakeSettings::delay_next_prompts(std::chrono::milliseconds delay) {
    std::lock_guard lock(state_->mutex);
    state_->next_delay = delay;
}

json::Json FakeSettings::prompt(std::string id, std::string name, std::string prompt) {
    return {{"id", std::move(id)}, {"name", std::move(name)}, {"prompt", std::move(prompt)}};
}

}  // namespace tavorin::test
