// Reconnection waits: doubling within their bounds, jittered by at most a
// fifth, started over only after a connection that lived.
#include "base/backoff.h"

#include <gtest/gtest.h>

namespace quivane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Whether `wait` is `base` plus at most a fifth of it.
void ExpectAround(milliseconds wait, milliseconds base, int step) {
  EXPECT_GE(wait, base) << "step " << step;
  EXPECT_LE(wait, base + std::max(milliseconds(1), base / 5)) << "step " << step;
}

TEST(BackoffTest, WaitsDoubleUpToTheirCeilingWithAtMostAFifthAdded) {
  Backoff backoff(milliseconds(100), milliseconds(1000));
  const milliseconds expected[] = {milliseconds(100), milliseconds(200),  milliseconds(400),
                                   milliseconds(800), milliseconds(1000), milliseconds(1000)};
  for (int i = 0; i < 6; ++i) ExpectAround(backoff.Next(), expected[i], i);
}

TEST(BackoffTest, OnlyALossAfterAStableConnectionStartsOver) {
  const auto start = Backoff::Clock::now();
  Backoff backoff(milliseconds(100), milliseconds(10'000), seconds(5));
  ExpectAround(backoff.Next(), milliseconds(100), 0);
  ExpectAround(backoff.Next(), milliseconds(200), 1);
  backoff.Connected(start);
  // Cut a second after it was made: the waits go on doubling.
  EXPECT_TRUE(backoff.Lost(start + seconds(1)));
  ExpectAround(backoff.Next(), milliseconds(400), 2);
  backoff.Connected(start + seconds(2));
  // This one lived for a minute: the next wait is the first again.
  EXPECT_FALSE(backoff.Lost(start + seconds(62)));
  ExpectAround(backoff.Next(), milliseconds(100), 3);
}

}  // namespace
}  // namespace quivane
