/*
 * Exercises how a HealthGroup sets back-ends aside, probes them and restores them. A hand-moved
 * clock makes the waits exact without sleeping. Each test gets a fresh group of two back-ends with
 * default options, and hands every admission back through Record or Abandon, because the group
 * treats a probe's outcome differently from an ordinary call's.
 */
#include "fanout/health/health_group.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace fanout::health {
namespace {

using namespace std::chrono_literals;

class HealthGroupTest : public ::testing::Test {
 protected:
  // Fails `backend` `times` in a row, as calls the group let through.
  void Fail(std::size_t backend, int times) {
    for (int i = 0; i < times; ++i) {
      const Admission admitted = group_.Admit(backend);
      // A failed assertion here leaves only this helper; the test that called it runs on.
      ASSERT_NE(admitted, Admission::kSetAside);
      group_.Record(backend, false, admitted);
    }
  }

  // Members are built in this order: the group needs the clock, and the two back-ends need the
  // group.
  ManualClock clock_;
  HealthGroup group_{HealthOptions{}, clock_};
  const std::size_t east_ = group_.Add("east");
  const std::size_t west_ = group_.Add("west");
};

TEST_F(HealthGroupTest, FiveFailuresInARowSetABackEndAsideAndASuccessBetweenResetsTheCount) {
  Fail(east_, 4);
  group_.Record(east_, true, group_.Admit(east_));
  // Eight failures by now, but no more than four in a row.
  Fail(east_, 4);
  EXPECT_FALSE(group_.set_aside(east_));
  Fail(east_, 1);
  EXPECT_TRUE(group_.set_aside(east_));
  EXPECT_EQ(group_.Admit(east_), Admission::kSetAside);
  EXPECT_EQ(group_.Admit(west_), Admission::kCall);
}

TEST_F(HealthGroupTest, AfterItsTimeOneProbeIsLetThroughAndItsSuccessRestoresTheBackEnd) {
  Fail(east_, 5);
  clock_.Advance(29s);
  EXPECT_EQ(group_.Admit(east_), Admission::kSetAside);
  clock_.Advance(1s);
  EXPECT_EQ(group_.Admit(east_), Admission::kProbe);
  EXPECT_EQ(group_.Admit(east_), Admission::kSetAside) << "a second probe while the first is out";
  group_.Record(east_, true, Admission::kProbe);
  EXPECT_FALSE(group_.set_aside(east_));
  EXPECT_EQ(group_.Admit(east_), Admission::kCall);
}

TEST_F(HealthGroupTest, EachTimeSetAsideLastsTwiceAsLongUpToTheCap) {
  Fail(east_, 5);
  // 30 s, then 60 s, 120 s, 240 s, and 300 s from then on.
  for (const auto expected : {30s, 60s, 120s, 240s, 300s, 300s}) {
    clock_.Advance(expected - 1s);
    EXPECT_EQ(group_.Admit(east_), Admission::kSetAside) << expected.count();
    clock_.Advance(1s);
    const Admission probe = group_.Admit(east_);
    ASSERT_EQ(probe, Admission::kProbe) << expected.count();
    group_.Record(east_, false, probe);  // the probe fails: set aside again
  }
  // Once for the five failures, then once for each of the six failed probes.
  EXPECT_EQ(group_.times_set_aside(east_), 7);
}

TEST_F(HealthGroupTest, NeverMoreThanHalfTheGroupIsSetAside) {
  Fail(east_, 5);
  // Twice the failures needed, yet west stays in use because east already fills the half allowed.
  Fail(west_, 10);
  EXPECT_TRUE(group_.set_aside(east_));
  EXPECT_FALSE(group_.set_aside(west_)) << "two back-ends, at most one set aside";
  EXPECT_EQ(group_.Admit(west_), Admission::kCall);
}

TEST_F(HealthGroupTest, LateOutcomesOfCallsAdmittedBeforeChangeNothing) {
  // Admitted while east was healthy, so its later success is no probe result and must not restore
  // the back-end.
  const Admission early = group_.Admit(east_);
  Fail(east_, 5);
  group_.Record(east_, true, early);  // came back after the back-end was set aside
  EXPECT_TRUE(group_.set_aside(east_));
}

TEST_F(HealthGroupTest, AnAbandonedProbeLetsTheNextCallProbe) {
  Fail(east_, 5);
  clock_.Advance(30s);
  ASSERT_EQ(group_.Admit(east_), Admission::kProbe);
  // Without this the probe would still count as out, and the next Admit would answer kSetAside.
  group_.Abandon(east_, Admission::kProbe);
  EXPECT_EQ(group_.Admit(east_), Admission::kProbe);
}

TEST_F(HealthGroupTest, ABackEndHealthyForALongWhileStartsAgainFromTheBaseTime) {
  Fail(east_, 5);
  clock_.Advance(30s);
  group_.Record(east_, false, group_.Admit(east_));  // 60 s next
  clock_.Advance(60s);
  group_.Record(east_, true, group_.Admit(east_));
  // Long enough in health for the doubling to be forgotten. Otherwise the next time aside, after
  // 30 s and 60 s, would be 120 s, and the Admit 30 s later would be refused.
  clock_.Advance(5min);
  Fail(east_, 5);
  clock_.Advance(30s);
  EXPECT_EQ(group_.Admit(east_), Admission::kProbe) << "set aside for the base time again";
}

}  // namespace
}  // namespace fanout::health
