/*
 * Keeps the process-wide insertion timing behind a mutex and wraps text into insert payloads. The
 * payload builders fill only the text and leave the three other fields empty, whatever the app
 * handle.
 */
#include "app/flow_insert.h"

#include <mutex>

#include "app/agent.h"

namespace tavorin::flow {
namespace {

// Taken by the getter and the setter alike; any new access to timing_value in this file needs it
// too.
std::mutex timing_mutex;
InsertTiming timing_value;

}  // namespace

const InsertTiming& insert_timing() {
    std::lock_guard lock(timing_mutex);
    return timing_value;
}

void set_insert_timing(const InsertTiming& timing) {
    std::lock_guard lock(timing_mutex);
    timing_value = timing;
}

platform::InsertPayload transcript_payload(const shell::AppHandle&, std::string text) {
    // The fields are given by position, so this and the two builders below depend on the order in
    // which InsertPayload takes them.
    return {std::move(text), std::nullopt, std::nullopt, std::nullopt};
}

// The take is neither trimmed nor checked: "abc" with lead_space gives " abc", and an empty take
// gives a single space.
platform::InsertPayload take_payload(const shell::AppHandle&, std::string_view take, bool lead_space) {
    std::string text = lead_space ? " " : "";
    text += take;
    return {std::move(text), std::nullopt, std::nullopt, std::nullopt};
}

platform::InsertPayload report_payload(const shell::AppHandle&, std::string_view markdown) {
    // Copied out of the view, so the payload doesn't depend on the caller's buffer; the markdown
    // marks stay in the text.
    return {std::string(markdown), std::nullopt, std::nullopt, std::nullopt};
}

InsertionOutcome outcome_of(const paste::InsertReport&) {
    return InsertionOutcome::FailedNotPasted;
}

void fill_record(InsertionRecord&, const paste::InsertReport&) {}

void spawn_insertion(const shell::AppHandle&, platform::InsertPayload, InsertJob,
                     std::optional<desktop::FrontProcess>) {}
void insertion_thread(shell::AppHandle, platform::InsertPayload, InsertJob,
                      std::optional<desktop::FrontProcess>) {}

InsertAttempt insert_text(const platform::InsertPayload&) {
    return {};
}

bool insert_axenita_sections(const shell::AppHandle&, const platform::InsertPayload&, const InsertJob&) {
    return false;
}

void show_inserted(const shell::AppHandle&, std::optional<std::string>) {}
void done_timer_thread(shell::AppHandle) {}
void show_failure(const shell::AppHandle&, std::string, std::string, std::optional<std::string>) {}
void append_outcome(const shell::AppHandle&, const InsertionRecord&) {}
void record_outcome(const shell::AppHandle&, InsertionOutcome, const InsertJob&) {}

}  // namespace tavorin::flow
