/*
 * Checks how the owner of a dictated text is compared with what is in front when the text is due.
 * Each test starts from one fully filled owner, copies it as the present state, changes a field or
 * two and expects the matching Moved value. moved_between is given the two states alone, while
 * moved_in_front also takes the window and page now in front. The last test checks the message
 * shown for a text that was kept back.
 */
#include "app/owner/work_owner.h"

#include <gtest/gtest.h>

namespace tavorin {
namespace {

// The program name is the same for each window, so cases differ only by process id and window id.
desktop::FrontProcess window(std::uint32_t pid, std::uint64_t id) {
    return desktop::FrontProcess{pid, "editor", id};
}

// The account, consultation, exam, label and destination are all filled in, so a case that changes
// one of them has a single possible cause for its result.
WorkOwner dictated_in_a() {
    WorkOwner owner;
    owner.account = "https://api.example|A";
    owner.consultation = "c-a";
    owner.exam_generation = 3;
    owner.exam = ShownExam{"exa:a", "https://ris.example/a"};
    owner.label = "« Dupont Jean · 01.02.1950 »";
    owner.destination = {window(10, 100), "https://ris.example/a", true};
    return owner;
}

TEST(WorkOwner, WhatMovedIsTheFirstThatDiffers) {
    struct Case {
        std::string_view name;
        std::function<void(WorkOwner&)> now;  // what is in front, changed from the owner's
        std::optional<desktop::FrontProcess> front;
        std::optional<std::string> page;
        Moved expected;
    };
    const std::vector<Case> cases = {
        {"all in front", [](WorkOwner&) {}, window(10, 100), "https://ris.example/a", Moved::Nothing},
        {"signed out", [](WorkOwner& n) { n.account.reset(); }, window(10, 100), "https://ris.example/a",
         Moved::Account},
        {"another account", [](WorkOwner& n) { n.account = "https://api.example|B"; }, window(10, 100),
         "https://ris.example/a", Moved::Account},
        {"another consultation", [](WorkOwner& n) { n.consultation = "c-b"; }, window(10, 100),
         "https://ris.example/a", Moved::Consultation},
        {"the consultation closed", [](WorkOwner& n) { n.consultation.reset(); }, window(10, 100),
         "https://ris.example/a", Moved::Consultation},
        {"another exam shown",
         [](WorkOwner& n) {
             // The count goes up with the exam, from 3 to 4: with an equal count a different exam
             // can pass for no change, as the read-back case of the next test shows.
             n.exam_generation = 4;
             n.exam = ShownExam{"exa:b", "https://ris.example/b"};
         },
         window(10, 100), "https://ris.example/a", Moved::Exam},
        {"the next exam with its consultation",
         [](WorkOwner& n) {
             // Exam and consultation both differ here, and the expected value is Exam: this case
             // fixes which of the two is reported first.
             n.exam_generation = 4;
             n.exam = ShownExam{"exa:b", "https://ris.example/b"};
             n.consultation = "c-b";
         },
         window(10, 100), "https://ris.example/a", Moved::Exam},
        {"another window of the same program", [](WorkOwner&) {}, window(10, 101), "https://ris.example/a",
         Moved::Window},
        {"another program", [](WorkOwner&) {}, window(11, 100), "https://ris.example/a", Moved::Window},
        {"no window in front", [](WorkOwner&) {}, std::nullopt, "https://ris.example/a", Moved::Window},
        {"another page in the window", [](WorkOwner&) {}, window(10, 100), "https://ris.example/b",
         Moved::Page},
        {"the page unknown now", [](WorkOwner&) {}, window(10, 100), std::nullopt, Moved::Page},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkOwner owner = dictated_in_a();
        WorkOwner now = owner;
        // The present state carries no destination. The place in front comes only from the two
        // last arguments, so "all in front" would fail if this empty destination were compared.
        now.destination = {};
        c.now(now);
        EXPECT_EQ(moved_in_front(owner, now, c.front, c.page), c.expected);
    }
}

// The exam is what it is, its key and its page, not how many changes came since: the dictated exam
// shown again is the owner's exam again.
TEST(WorkOwner, TheExamIsComparedByItsKeyAndPage) {
    const std::optional<ShownExam> a = ShownExam{"exa:a", "https://ris.example/a"};
    struct Case {
        std::string_view name;
        std::optional<ShownExam> at_act;
        std::uint64_t changes_since;
        std::optional<ShownExam> shown;
        Moved expected;
    };
    const Case cases[] = {
        {"the same exam, no change since", a, 0, a, Moved::Nothing},
        {"the dictated exam shown again", a, 2, a, Moved::Nothing},
        {"the next exam shown", a, 1, ShownExam{"exa:b", "https://ris.example/b"}, Moved::Exam},
        {"the same key on another page", a, 2, ShownExam{"exa:a", "https://ris.example/autre"}, Moved::Exam},
        {"the same key, its page no longer told", a, 2, ShownExam{"exa:a", std::nullopt}, Moved::Exam},
        {"no exam shown now", a, 1, std::nullopt, Moved::Exam},
        {"an exam shown where none was", std::nullopt, 1, a, Moved::Exam},
        {"still no exam", std::nullopt, 2, std::nullopt, Moved::Nothing},
        // Read back from disk the owner knows no exam, only that no change came since.
        {"read back, no change since", std::nullopt, 0, a, Moved::Nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkOwner owner = dictated_in_a();
        // Set before the copy below, so that both sides start from the same exam and differ only
        // by what the case then changes.
        owner.exam = c.at_act;
        WorkOwner now = owner;
        // The owner's count is 3, so two changes since make 5 against 3; with the same exam shown
        // again the result must still be Nothing.
        now.exam_generation += c.changes_since;
        now.exam = c.shown;
        EXPECT_EQ(moved_between(owner, now), c.expected);
        // Second check on the same pair, now with another consultation as well. It shows through
        // only where the exam matched: "the dictated exam shown again" turns from Nothing into
        // Consultation, while "the next exam shown" stays Exam.
        now.consultation = "c-b";
        EXPECT_EQ(moved_between(owner, now), c.expected == Moved::Nothing ? Moved::Consultation : c.expected)
            << "the exam comes before the consultation";
    }
}

// An absent consultation is a value of its own: it matches only another absent one, and does not
// stand for whichever is opened later.
TEST(WorkOwner, NoneOpenAtTheActIsNotTheConsultationOpenedSince) {
    WorkOwner owner = dictated_in_a();
    owner.consultation.reset();
    WorkOwner now = owner;
    now.consultation = "c-opened-meanwhile";
    EXPECT_EQ(moved_between(owner, now), Moved::Consultation);
}

TEST(WorkOwner, ADestinationNeverFixedTakesNothing) {
    WorkOwner owner = dictated_in_a();
    owner.destination = {};
    // The owner is passed on both sides, which rules out account, exam and consultation; only the
    // missing destination is left to explain Window.
    EXPECT_EQ(moved_in_front(owner, owner, window(10, 100), std::nullopt), Moved::Window);
}

// A window with no page (an editor, a browser the extension is not linked to) takes the text; a linked
// browser's page that could not be read is no place.
TEST(WorkOwner, AWindowWithoutAPageTakesItAndAnUnknownPageNothing) {
    WorkOwner owner = dictated_in_a();
    owner.destination.page_url.reset();
    EXPECT_EQ(moved_in_front(owner, owner, window(10, 100), std::nullopt), Moved::Nothing);
    owner.destination.page_unknown = true;
    // The page in front is readable here and the owner has no page address, yet the result is
    // UnknownPage: the flag on the owner's destination decides, before any comparison of pages.
    EXPECT_EQ(moved_in_front(owner, owner, window(10, 100), "https://ris.example/b"), Moved::UnknownPage);
    EXPECT_NE(kept_message(Moved::UnknownPage, owner).find("n'a pas pu être lue"), std::string::npos);
}

TEST(WorkOwner, TheKeptCardSaysWhomTheTextBelongsTo) {
    // Nothing is left out of the list, since no text is kept when nothing moved.
    for (Moved moved :
         {Moved::Account, Moved::Consultation, Moved::Exam, Moved::Window, Moved::Page, Moved::UnknownPage}) {
        std::string message = kept_message(moved, dictated_in_a());
        EXPECT_NE(message.find("Dupont Jean · 01.02.1950"), std::string::npos) << message;
    }
    // An owner with no label has nobody to name, so the message must drop the French "pour" (for)
    // that would otherwise lead to an empty name.
    EXPECT_EQ(kept_message(Moved::Exam, WorkOwner{}).find("pour"), std::string::npos);
}

}  // namespace
}  // namespace tavorin
