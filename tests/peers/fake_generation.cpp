/*
 * Scripts a report generation as a sequence of poll answers. processReport puts the sequence at
 * its beginning, and each getReport then lays the current state over the stored report and moves
 * on. Before a start, or with no states set, getReport answers from the report store alone. The
 * handlers share State with the object but use the FakeReports by reference, so it has to outlive
 * the last getReport request.
 */
#include "peers/fake_generation.h"

#include <algorithm>
#include <mutex>

namespace tavorin::test {

struct FakeGeneration::State {
    std::mutex mutex;
    FakeReply process = FakeReply::json(json::Json::object());
    std::vector<json::Json> states;
    bool started = false;
    std::size_t polls = 0;
};

FakeGeneration::FakeGeneration(FakeService& service, FakeReports& reports)
    : state_(std::make_shared<State>()) {
    auto state = state_;
    service.on("processReport", [state](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        state->started = true;
        state->polls = 0;
        return state->process;
    });
    service.on("getReport", [state, &reports](const RecordedRequest& request) {
        auto stored = reports.report(json::string_or(request.json(), "reportId"));
        std::lock_guard lock(state->mutex);
        if (!state->started || state->states.empty()) {
            return stored ? FakeReply::json({{"report", *stored}})
                          : FakeReply::json({{"message", "report not found"}}, 404);
        }
        // With 3 states, polls of 0, 1, 2 and 5 pick indexes 0, 1, 2 and 2. The list is not empty
        // here, so size() - 1 cannot wrap around.
        const json::Json& shown = state->states[std::min(state->polls, state->states.size() - 1)];
        ++state->polls;
        if (shown.is_null()) {
            return FakeReply::json(json::Json::object());
        }
        json::Json report = stored ? *stored : json::Json::object();
        for (const auto& [key, value] : shown.items()) {
            report[key] = value;
        }
        return FakeReply::json({{"report", report}});
    });
}

void FakeGeneration::process_reply(FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->process = std::move(reply);
}

void FakeGeneration::after_process(std::vector<json::Json> states) {
    std::lock_guard lock(state_->mutex);
    state_->states = std::move(states);
    state_->started = false;  // the states follow the next processReport
}

}  // namespace tavorin::test
