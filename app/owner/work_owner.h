#pragma once
// What a piece of the doctor's work belongs to, fixed at the doctor's act: the account it was made
// under, the consultation open then (or none), the exam shown, and where the doctor said "put it
// here" (the window in front and the focused browser's page). Every piece of work that waits carries
// one; the gate compares it with what is in front right before each write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/route.h"

namespace tavorin {

// The exam shown at an act, by what it is: its key and its page.
struct ShownExam {
    std::string key;
    std::optional<std::string> page_url;

    bool operator==(const ShownExam&) const = default;
};

struct WorkOwner {
    // The service address and the account signed in at the act; none when signed out.
    std::optional<std::string> account;
    // The consultation open at the act; none when none was open, which a consultation opened since is
    // not.
    std::optional<std::string> consultation;
    // Counts the exam changes: a run begun under another count has been overtaken.
    std::uint64_t exam_generation = 0;
    // The exam shown at the act; none when none was. Shown again later, it is this work's exam again.
    std::optional<ShownExam> exam;
    // How the doctor names what the work belongs to: the consultation's title, or the exam's.
    std::string label;
    // Fixed at the press that says where the text goes; no window while it is not fixed yet.
    desktop::Destination destination;
    // What the practice system's page said was open at the act (its record's context), read with the
    // page; none where no page was fixed or the page is not the practice system's.
    std::optional<std::string> practice_context;
    bool practice_context_read = false;

    bool operator==(const WorkOwner&) const = default;
};

// What moved between an owner and what is in front now, the first that did in this order.
// UnknownPage: the page could not be read at the act, so the text has no page to go to.
// MaybeInOtherPage, MaybeInOtherWindow: the page or the window changed as the text went out, so it may
// be in the other one; the doctor checks it before anything writes it again.
enum class Moved {
    Nothing,
    Account,
    Exam,
    Consultation,
    Window,
    Page,
    UnknownPage,
    MaybeInOtherPage,
    MaybeInOtherWindow
};

// The account, consultation and exam of `owner` against those of `now`.
[[nodiscard]] Moved moved_between(const WorkOwner& owner, const WorkOwner& now);
// The same, and the destination: its window against `front`, its page against `page` when it named one.
[[nodiscard]] Moved moved_in_front(const WorkOwner& owner, const WorkOwner& now,
                                   const std::optional<desktop::FrontProcess>& front,
                                   const std::optional<std::string>& page);

// The card's text for a kept text whose owner is not in front: what moved, and what it belongs to.
std::string kept_message(Moved moved, const WorkOwner& owner);

}  // namespace tavorin
