// The wait for a selection on a stepped clock: taken on the third equal read, a changing selection not
// taken, and the copy through the clipboard tried only after empty reads, once per period.
#include <gtest/gtest.h>

#include "app/consultation/consultation.h"

using namespace tavorin;
using namespace std::chrono_literals;
using Next = consultation::SelectionWait::Next;

namespace {

// Feeds SelectionWait a list of readings with made-up times and checks the step it asks for after
// each: poll again, take the text, or try the copy. The object holds the count of equal readings
// and the time of the last copy, so the readings must be given in order to one wait per case. No
// thread or real delay is involved.
struct Read {
    std::chrono::milliseconds at;  // since the wait began
    const char* cleaned;
    Next next;
};

}  // namespace

TEST(SelectionWait, ThirdEqualReadTakesAndCopiesOnlyAfterEmptyReads) {
    struct Case {
        const char* name;
        std::vector<Read> reads;
        // Null when the case ends before a text is taken; taken() is then not looked at.
        const char* taken;
    };
    const Case cases[] = {
        {"a stable selection is taken on its third read, 800 ms after it was seen",
         {{400ms, "Allergie", Next::Poll}, {800ms, "Allergie", Next::Poll}, {1200ms, "Allergie", Next::Take}},
         "Allergie"},
        {"a selection still growing starts the count again",
         {{400ms, "All", Next::Poll},
          {800ms, "Allerg", Next::Poll},
          {1200ms, "Allergie", Next::Poll},
          {1600ms, "Allergie", Next::Poll},
          {2000ms, "Allergie", Next::Take}},
         "Allergie"},
        {"an empty read between two equal ones starts the count again",
         {{400ms, "a", Next::Poll},
          {800ms, "a", Next::Poll},
          {1200ms, "", Next::Poll},
          {1600ms, "a", Next::Poll},
          {2000ms, "a", Next::Poll},
          {2400ms, "a", Next::Take}},
         "a"},
        {"empty reads copy once 3 s in, then once per 3 s",
         {{400ms, "", Next::Poll},
          {2800ms, "", Next::Poll},
          {3200ms, "", Next::Copy},
          {3600ms, "", Next::Poll},
          {6000ms, "", Next::Poll},
          {6400ms, "", Next::Copy}},
         nullptr},
        {"reads that find a text never copy",
         {{3200ms, "x", Next::Poll}, {3600ms, "y", Next::Poll}, {4000ms, "y", Next::Poll}},
         nullptr},
    };
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy period runs from the last copy, not from multiples of 3 s. After the copy at
        // 3200 ms, 6000 ms is only 2800 ms later and polls; 6400 ms is 3200 ms later and copies.
        consultation::SelectionWait wait(start, 30s, 3s);
        for (const Read& read : c.reads) {
            SCOPED_TRACE(read.at.count());
            // The first reading of a text counts as one. In the growing case "Allergie" is seen at
            // 1200, 1600 and 2000 ms, and the last of these takes it.
            EXPECT_EQ(wait.seen(read.cleaned, start + read.at), read.next);
        }
        if (c.taken) {
            EXPECT_EQ(wait.taken(), c.taken);
        }
    }
}

TEST(SelectionWait, EndsThirtySecondsAfterTheCardWasShown) {
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    consultation::SelectionWait wait(start, 30s, 3s);
    EXPECT_FALSE(wait.expired(start + 29999ms));
    // The limit itself counts as expired: 29999 ms is still inside, 30000 ms is not.
    EXPECT_TRUE(wait.expired(start + 30s));
}
