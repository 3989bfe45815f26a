/*
 * Drives a script_deadline with made-up time points, so no test sleeps or reads a real clock. The
 * tests build a deadline from a limit, a grace and a start, then ask it at chosen times what is
 * due, how long is left and which step to take. Taking a step moves the deadline on: terminate at
 * the limit, kill after the grace, then nothing.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "script_wait.hpp"

namespace ostrel {
namespace {

using clock_type = script_deadline::clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using step = script_deadline::deadline_action;

const clock_type::time_point start = clock_type::time_point{} + seconds(1000);

TEST(script_deadline_test, without_a_limit_no_step_is_ever_due) {
  script_deadline deadline(0, 5, start);
  EXPECT_FALSE(deadline.time_left(start).has_value());
  EXPECT_FALSE(deadline.due(start + seconds(1'000'000)));
  EXPECT_EQ(deadline.take_step(start + seconds(1'000'000)), step::none);
  EXPECT_FALSE(deadline.timed_out());
}

TEST(script_deadline_test, terminate_at_the_limit_then_kill_after_the_grace) {
  script_deadline deadline(10, 3, start);
  EXPECT_EQ(deadline.time_left(start), clock_type::duration(seconds(10)));
  EXPECT_EQ(deadline.time_left(start + milliseconds(9500)), clock_type::duration(milliseconds(500)));
  EXPECT_EQ(deadline.take_step(start + milliseconds(9999)), step::none);
  EXPECT_FALSE(deadline.timed_out());

  // A late wake-up takes the step then, and the grace counts from it.
  const auto terminated_at = start + seconds(12);
  EXPECT_TRUE(deadline.due(terminated_at));
  EXPECT_EQ(deadline.take_step(terminated_at), step::terminate);
  EXPECT_TRUE(deadline.timed_out());
  // Terminated at 12 s instead of 10 s, the script still gets its full 3 s, so the kill falls at
  // 15 s and not at 13 s.
  EXPECT_EQ(deadline.time_left(terminated_at), clock_type::duration(seconds(3)));
  EXPECT_EQ(deadline.take_step(terminated_at + milliseconds(2999)), step::none);

  EXPECT_EQ(deadline.take_step(terminated_at + seconds(3)), step::kill);
  // After the kill nothing more is due.
  EXPECT_FALSE(deadline.time_left(terminated_at + seconds(3)).has_value());
  EXPECT_EQ(deadline.take_step(terminated_at + seconds(1000)), step::none);
  EXPECT_TRUE(deadline.timed_out());
}

TEST(script_deadline_test, a_passed_step_leaves_no_time_to_wait) {
  script_deadline deadline(2, 1, start);
  // The step was due at 2 s and it is now 5 s: the answer is zero, not minus 3 s. An empty value
  // would mean that no step is coming.
  EXPECT_EQ(deadline.time_left(start + seconds(5)), clock_type::duration::zero());
}

TEST(script_deadline_test, no_step_once_the_script_is_reaped) {
  // 0 reaps the script before any step, 1 after terminate, when a kill would otherwise fall due at
  // 13 s.
  for (const int steps_before : {0, 1}) {
    script_deadline deadline(10, 3, start);
    if (steps_before == 1) {
      ASSERT_EQ(deadline.take_step(start + seconds(10)), step::terminate);
    }
    deadline.reaped();
    EXPECT_FALSE(deadline.due(start + seconds(1000))) << steps_before;
    EXPECT_FALSE(deadline.time_left(start + seconds(1000)).has_value()) << steps_before;
    EXPECT_EQ(deadline.take_step(start + seconds(1000)), step::none) << steps_before;
    // Reaped after the time-out's SIGTERM, the run still timed out.
    EXPECT_EQ(deadline.timed_out(), steps_before == 1);
  }
}

}  // namespace
}  // namespace ostrel
