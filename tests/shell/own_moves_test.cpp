/*
 * Feeds OwnMoves with sequences of requested and reported window positions and checks for each
 * report whether it counts as foreign, that is, as a move the program did not ask for. A sequence
 * is a history: each answer depends on the steps before it, because foreign also takes in the
 * position it is asked about.
 */
#include "shell/own_moves.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

using tavorin::shell::OwnMoves;
using tavorin::shell::Position;

TEST(OwnMoves, OnlyMovesTheProgramDidNotMakeAreForeign) {
    struct Step {
        enum Kind { Request, Configure } kind;
        Position position;
        // False by default, so the rows mark only the reports that must count as foreign; a
        // Request step never reads it.
        bool foreign = false;  // Configure: the expected answer
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
    };
    // In the overtaking row, arriving at 200,200 also settles the older request for 100,100, so a
    // later report of 100,100 is foreign. In the row that asks for -100,0 the report of 0,0 is no
    // move, as the window already was there, but 5,0 is neither the known place nor the requested
    // one.
    const std::vector<Case> cases{
        {"the first placement is no move", {{Step::Configure, {0, 0}}}},
        {"a requested position comes back as no move",
         {{Step::Configure, {0, 0}}, {Step::Request, {300, 400}}, {Step::Configure, {300, 400}}}},
        {"a resize leaves the position", {{Step::Configure, {10, 10}}, {Step::Configure, {10, 10}}}},
        {"a drag is a move at every step",
         {{Step::Configure, {300, 400}},
          {Step::Configure, {310, 420}, true},
          {Step::Configure, {320, 440}, true}}},
        {"requested before the window was placed",
         {{Step::Request, {300, 400}}, {Step::Configure, {300, 400}}, {Step::Configure, {301, 400}, true}}},
        {"a later request overtakes an earlier one; the earlier place is the user's later",
         {{Step::Configure, {0, 0}},
          {Step::Request, {100, 100}},
          {Step::Request, {200, 200}},
          {Step::Configure, {200, 200}},
          {Step::Configure, {100, 100}, true}}},
        {"a request for where the window is waits for nothing",
         {{Step::Configure, {50, 50}},
          {Step::Request, {50, 50}},
          {Step::Configure, {60, 60}, true},
          {Step::Configure, {50, 50}, true}}},
        {"a place the window manager chose instead is its move",
         {{Step::Configure, {0, 0}},
          {Step::Request, {-100, 0}},
          {Step::Configure, {0, 0}},
          {Step::Configure, {5, 0}, true}}},
        {"a request after a drag",
         {{Step::Configure, {0, 0}},
          {Step::Request, {40, 40}},
          {Step::Configure, {40, 40}},
          {Step::Configure, {45, 40}, true},
          {Step::Request, {10, 10}},
          {Step::Configure, {10, 10}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, since a remembered position would turn the next case's first
        // placement into a move.
        OwnMoves moves;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.kind == Step::Request) {
                moves.requested(step.position);
            } else {
                EXPECT_EQ(moves.foreign(step.position), step.foreign) << "step " << i;
            }
        }
    }
}
