// The responder's policies as tables in memory, each with the time given to it: who is admitted,
// who reads at the memory budget, which wait has lasted too long, what is logged. The child
// process tests prove only that the event loop asks them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/fcgi/admission.h"
#include "gateway/fcgi/budget.h"
#include "gateway/fcgi/counters.h"
#include "gateway/fcgi/log_limit.h"
#include "gateway/fcgi/timers.h"
#include "tests/support/fake_system.h"

namespace {

constexpr std::uint32_t kLocal = 0x7f000001;  // 127.0.0.1
constexpr std::uint32_t kOther = 0x7f000002;  // 127.0.0.2
constexpr std::size_t kMiB = std::size_t{1} << 20;

// One step of a policy's schedule: what happened to connection `id` (or the clock) and the
// figure that goes with it.
struct Step {
  char op;
  int id = 0;
  std::uint64_t value = 0;
};

// ---- Admission: a bound of three connections, and an address list when a row has one.

struct AdmissionRow {
  const char* name;
  bool listOnlyLocal;
  std::vector<Step> steps;  // 'o' opened at value, 'i' used and idle at value, 'b' used busy
  std::optional<std::uint32_t> peer;
  TFCGIAdmission::TVerdict expected;
};

void PrintTo(const AdmissionRow& row, std::ostream* out) { *out << row.name; }

class AdmissionTest : public testing::TestWithParam<AdmissionRow> {};

TEST_P(AdmissionTest, DecidesWhoComesInAndWhoMakesRoom) {
  const AdmissionRow& row = GetParam();
  TFCGIAdmission admission(
      3, row.listOnlyLocal ? std::optional(std::vector<std::uint32_t>{kLocal}) : std::nullopt);
  for (const Step& step : row.steps) {
    if (step.op == 'o') admission.Opened(step.id, step.value);
    if (step.op == 'i') admission.Used(step.id, true, step.value);
    if (step.op == 'b') admission.Used(step.id, false, step.value);
    if (step.op == 'c') admission.Closed(step.id);
  }
  const TFCGIAdmission::TVerdict verdict = admission.Decide(row.peer);
  EXPECT_EQ(verdict.admit, row.expected.admit);
  EXPECT_EQ(verdict.victim, row.expected.victim);
  EXPECT_EQ(admission.HasRoom(), admission.Open() < 3 || verdict.victim >= 0 || !verdict.admit);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, AdmissionTest,
    testing::Values(
        AdmissionRow{
            "BelowTheBoundNoOneMakesRoom", false, {{'o', 4}, {'o', 5}}, kLocal, {true, -1}},
        AdmissionRow{"AtTheBoundTheOneIdleTheLongest",
                     false,
                     {{'o', 4}, {'o', 5}, {'o', 6}},
                     kLocal,
                     {true, 4}},
        // Used within the same second as the others' connect: the order, not the second, counts.
        AdmissionRow{"TheOneUsedAMomentAgoIsNotTheOldest",
                     false,
                     {{'o', 4}, {'o', 5}, {'o', 6}, {'i', 4}},
                     kLocal,
                     {true, 5}},
        AdmissionRow{"ARequestAnsweredInOneReadCountsAsUse",
                     false,
                     {{'o', 4}, {'o', 5}, {'o', 6}, {'i', 4}, {'i', 5}},
                     kLocal,
                     {true, 6}},
        AdmissionRow{"BusyConnectionsAreNeverTaken",
                     false,
                     {{'o', 4}, {'o', 5}, {'o', 6}, {'b', 4}, {'b', 5}},
                     kLocal,
                     {true, 6}},
        AdmissionRow{"NoneIdleNoRoom",
                     false,
                     {{'o', 4}, {'o', 5}, {'o', 6}, {'b', 4}, {'b', 5}, {'b', 6}},
                     kLocal,
                     {true, -1}},
        AdmissionRow{"AClosedOneLeavesRoom",
                     false,
                     {{'o', 4}, {'o', 5}, {'o', 6}, {'c', 5}},
                     kLocal,
                     {true, -1}},
        AdmissionRow{"ARefusedPeerAtTheBoundTakesNoPlace",
                     true,
                     {{'o', 4}, {'o', 5}, {'o', 6}},
                     kOther,
                     {false, -1}},
        AdmissionRow{"APeerWithoutAnIPv4AddressIsNotListed", true, {}, std::nullopt, {false, -1}},
        AdmissionRow{"EveryPeerWithoutAList", false, {}, std::nullopt, {true, -1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdmissionTest, IdleTimeCountsFromTheLastUse) {
  TFCGIAdmission admission(3, std::nullopt);
  admission.Opened(4, 10);
  admission.Used(4, true, 50);
  EXPECT_EQ(admission.IdleFor(4, 52), 2U);
  EXPECT_EQ(admission.MostOpen(), 1U);
}

// ---- The budget: 1 MiB, connections 4 to 7.

struct BudgetRow {
  const char* name;
  // 'a' holds value bytes, 'w' its peer sent while held back, 'p' progress, 'd' drained,
  // 'r' released (its request answered), 'c' closed, 't' a tick
  std::vector<Step> steps;
  int turn;                      // who has the turn at the end; -1 for none
  std::vector<int> may;          // who may read at the end
  std::vector<int> closed = {};  // whom a tick said to close
};

void PrintTo(const BudgetRow& row, std::ostream* out) { *out << row.name; }

class BudgetTest : public testing::TestWithParam<BudgetRow> {};

TEST_P(BudgetTest, ChoosesWhoReads) {
  TFCGIBudget budget(kMiB);
  std::vector<int> closed;
  for (const Step& step : GetParam().steps) {
    switch (step.op) {
      case 'a':
        budget.Account(step.id, step.value);
        break;
      case 'w':
        budget.Waiting(step.id);
        break;
      case 'p':
        budget.Progress(step.id);
        break;
      case 'd':
        budget.Drained(step.id);
        break;
      case 'r':
        budget.Released(step.id);
        break;
      case 'c':
        budget.Closed(step.id);
        break;
      case 't':
        if (const int stalled = budget.Tick(); stalled >= 0) {
          closed.push_back(stalled);
          budget.Closed(stalled);
        }
        break;
    }
  }
  EXPECT_EQ(budget.Turn(), GetParam().turn);
  std::vector<int> may;
  for (int id = 4; id <= 7; ++id) {
    if (budget.ReadLimit(id, 65536) > 0) may.push_back(id);
  }
  EXPECT_EQ(may, GetParam().may);
  EXPECT_EQ(closed, GetParam().closed);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, BudgetTest,
    testing::Values(
        BudgetRow{"BelowTheBudgetEveryoneReads", {{'a', 4, kMiB / 2}}, -1, {4, 5, 6, 7}},
        BudgetRow{"AtTheBudgetOnlyTheFirstInLine", {{'a', 4, kMiB}, {'w', 5}, {'w', 6}}, 5, {5}},
        // The stalled peer of old: it holds the budget and sends nothing more.
        BudgetRow{"AStalledHolderPassesTheTurnAtATick",
                  {{'a', 4, kMiB}, {'w', 4}, {'w', 5}, {'t'}},
                  5,
                  {5}},
        BudgetRow{"AHolderThatReceivedKeepsItsTurn",
                  {{'a', 4, kMiB}, {'w', 4}, {'w', 5}, {'p', 4}, {'t'}},
                  4,
                  {4}},
        BudgetRow{"ButOnlyForOneTick",
                  {{'a', 4, kMiB}, {'w', 4}, {'w', 5}, {'p', 4}, {'t'}, {'t'}},
                  5,
                  {5}},
        BudgetRow{"AHolderThatTookAllItsPeerSentPassesAtOnce",
                  {{'a', 4, kMiB}, {'w', 4}, {'w', 5}, {'p', 4}, {'d', 4}},
                  5,
                  {5}},
        BudgetRow{"ADrainedHolderPassesAsSoonAsAnotherWaits",
                  {{'a', 4, kMiB}, {'w', 4}, {'p', 4}, {'d', 4}, {'w', 5}},
                  5,
                  {5}},
        BudgetRow{"UnlessItReceivedSince",
                  {{'a', 4, kMiB}, {'w', 4}, {'p', 4}, {'d', 4}, {'p', 4}, {'w', 5}},
                  4,
                  {4}},
        BudgetRow{
            "WithNoOneInLineTheHolderKeepsIt", {{'a', 4, kMiB}, {'w', 4}, {'d', 4}, {'t'}}, 4, {4}},
        BudgetRow{"AnAnsweredRequestPassesTheTurn",
                  {{'a', 4, kMiB}, {'w', 5}, {'w', 6}, {'r', 5}},
                  6,
                  {6}},
        BudgetRow{"AClosedHolderPassesTheTurn",
                  {{'a', 4, 2 * kMiB}, {'w', 5}, {'w', 6}, {'c', 5}},
                  6,
                  {6}},
        // Passing the turn on from every stalled peer would let each add a request; keeping it
        // would let one hold everyone.
        BudgetRow{"BeyondTheAllowanceAStalledHolderIsClosed",
                  {{'a', 4, kMiB}, {'w', 5}, {'w', 6}, {'a', 7, TFCGIBudget::kAllowance}, {'t'}},
                  6,
                  {6},
                  {5}},
        BudgetRow{"ButNotWhileNoOneWaits",
                  {{'a', 4, kMiB}, {'w', 5}, {'a', 7, TFCGIBudget::kAllowance}, {'t'}},
                  5,
                  {5}},
        BudgetRow{"AHolderGrowingItsOwnRequestStillPassesOn",
                  {{'a', 4, kMiB}, {'w', 5}, {'w', 6}, {'a', 5, TFCGIBudget::kAllowance}, {'t'}},
                  6,
                  {6}},
        // Answers waiting for peers that do not read, say.
        BudgetRow{"WhatWasHeldWhenTheBudgetWasSpentDoesNotCount",
                  {{'a', 4, 5 * kMiB}, {'w', 5}, {'w', 6}, {'t'}},
                  6,
                  {6}},
        BudgetRow{"BelowTheBudgetAgainTheLineIsGone",
                  {{'a', 4, kMiB}, {'w', 5}, {'w', 6}, {'a', 4, 0}},
                  -1,
                  {4, 5, 6, 7}},
        BudgetRow{"TheLineIsInTheOrderPeersSent",
                  {{'a', 4, kMiB}, {'w', 7}, {'w', 5}, {'w', 6}, {'r', 7}},
                  5,
                  {5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BudgetTest, AReadIsNoLargerThanWhatIsLeft) {
  TFCGIBudget budget(kMiB);
  budget.Account(4, kMiB - 100);
  EXPECT_EQ(budget.ReadLimit(5, 65536), 100U);
  EXPECT_EQ(budget.ReadLimit(5, 10), 10U);
  budget.Account(5, 100);
  EXPECT_EQ(budget.Buffered(), kMiB);
  EXPECT_TRUE(budget.Spent());
  budget.Closed(4);
  EXPECT_EQ(budget.Buffered(), 100U);
}

// ---- The timers: a timeout of 10 s.

struct TimerRow {
  const char* name;
  // 'i' waits for input at value, 'o' for output, 'n' for nothing (held back, idle), 'p' a byte
  // moved at value
  std::vector<Step> steps;
  std::uint64_t now;
  std::vector<std::pair<int, TFCGITimers::TWait>> expired;
};

void PrintTo(const TimerRow& row, std::ostream* out) { *out << row.name; }

class TimerTest : public testing::TestWithParam<TimerRow> {};

TEST_P(TimerTest, ChargesOnlyWaitsOnThePeer) {
  TFCGITimers timers(10);
  for (const Step& step : GetParam().steps) {
    if (step.op == 'i') timers.Wait(step.id, TFCGITimers::twInput, step.value);
    if (step.op == 'o') timers.Wait(step.id, TFCGITimers::twOutput, step.value);
    if (step.op == 'n') timers.Wait(step.id, TFCGITimers::twNone, step.value);
    if (step.op == 'p') timers.Progress(step.id, step.value);
  }
  std::vector<std::pair<int, TFCGITimers::TWait>> expired;
  timers.Expire(GetParam().now,
                [&](int id, TFCGITimers::TWait wait) { expired.emplace_back(id, wait); });
  EXPECT_EQ(expired, GetParam().expired);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, TimerTest,
    testing::Values(
        TimerRow{"ASilentPeerAtItsTimeoutIsNotYetLate", {{'i', 4, 100}}, 110, {}},
        TimerRow{"ASilentPeerPastItsTimeout", {{'i', 4, 100}}, 111, {{4, TFCGITimers::twInput}}},
        TimerRow{
            "APeerThatTakesNothingOfItsAnswer", {{'o', 4, 100}}, 111, {{4, TFCGITimers::twOutput}}},
        // A body at 1 KiB/s, or a pipelining peer answered steadily: never cut.
        TimerRow{"EveryByteStartsTheWaitAgain",
                 {{'i', 4, 100}, {'p', 4, 105}, {'p', 4, 110}, {'p', 4, 115}},
                 125,
                 {}},
        TimerRow{"AWaitThatGoesOnKeepsItsStart",
                 {{'i', 4, 100}, {'i', 4, 108}},
                 111,
                 {{4, TFCGITimers::twInput}}},
        TimerRow{"AnotherWaitStartsAnew", {{'i', 4, 100}, {'o', 4, 108}}, 111, {}},
        // Held back by the budget, or between requests: the process is not waiting on the peer.
        TimerRow{"HeldBackIsNeverCharged", {{'i', 4, 100}, {'n', 4, 101}}, 1000, {}},
        TimerRow{"TheClockStartsWhenTheWaitDoes",
                 {{'i', 4, 100}, {'n', 4, 101}, {'i', 4, 500}},
                 505,
                 {}},
        TimerRow{"EachConnectionOnItsOwn",
                 {{'i', 4, 100}, {'i', 5, 100}, {'p', 5, 104}},
                 112,
                 {{4, TFCGITimers::twInput}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DeadlineRow {
  const char* name;
  TFCGITimers::TDeadline deadline;
  std::uint64_t seconds;
};

void PrintTo(const DeadlineRow& row, std::ostream* out) { *out << row.name; }

class DeadlineTest : public testing::TestWithParam<DeadlineRow> {};

// Set between two ticks, a deadline waits at least its whole time, at most one tick more.
TEST_P(DeadlineTest, IsDueAfterItsWholeTime) {
  TFCGITimers timers(10);
  EXPECT_FALSE(timers.Armed(GetParam().deadline));
  timers.Set(GetParam().deadline, 100, GetParam().seconds);
  EXPECT_TRUE(timers.Armed(GetParam().deadline));
  EXPECT_FALSE(timers.Due(GetParam().deadline, 100 + GetParam().seconds));
  EXPECT_TRUE(timers.Due(GetParam().deadline, 101 + GetParam().seconds));
  timers.Clear(GetParam().deadline);
  EXPECT_FALSE(timers.Due(GetParam().deadline, 1000000));
}

INSTANTIATE_TEST_SUITE_P(Policies, DeadlineTest,
                         testing::Values(DeadlineRow{"StopDelay", TFCGITimers::tdStopDelay, 5},
                                         DeadlineRow{"Drain", TFCGITimers::tdDrain, 30},
                                         DeadlineRow{"AcceptPause", TFCGITimers::tdAcceptPause, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The log limit: one line each 10 s, then the count of what it held back.

struct LogRow {
  const char* name;
  std::vector<Step> steps;  // 'w' a line at value, 't' a tick at value
  std::vector<std::string> logged;
};

void PrintTo(const LogRow& row, std::ostream* out) { *out << row.name; }

class LogLimitTest : public testing::TestWithParam<LogRow> {};

TEST_P(LogLimitTest, WritesAtMostALineAnInterval) {
  FakeSystem system;
  TLogLimit limit("refused connections");
  for (const Step& step : GetParam().steps) {
    if (step.op == 'w') limit.Write(system, step.value, "refused " + std::to_string(step.value));
    if (step.op == 't') limit.Tick(system, step.value);
  }
  EXPECT_EQ(system.logLines, GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, LogLimitTest,
    testing::Values(
        LogRow{"TheFirstLineAtOnce", {{'w', 0, 5}}, {"refused 5"}},
        LogRow{"TheRestOfTheIntervalHeldBack",
               {{'w', 0, 5}, {'w', 0, 6}, {'w', 0, 14}, {'t', 0, 14}},
               {"refused 5"}},
        LogRow{"TheCountOnceTheIntervalIsOver",
               {{'w', 0, 5}, {'w', 0, 6}, {'w', 0, 14}, {'t', 0, 15}, {'t', 0, 16}},
               {"refused 5", "2 more refused connections in the last 10 s not logged"}},
        LogRow{"OrWithTheNextLine",
               {{'w', 0, 5}, {'w', 0, 6}, {'w', 0, 15}},
               {"refused 5", "refused 15; 1 more refused connections in the last 10 s not logged"}},
        LogRow{"ATickWithNothingHeldSaysNothing", {{'w', 0, 5}, {'t', 0, 20}}, {"refused 5"}},
        // 20,000 refused peers within a second: two lines, whatever the number.
        LogRow{"AFloodIsTwoLines",
               [] {
                 std::vector<Step> flood;
                 for (int i = 0; i < 20000; ++i) flood.push_back({'w', 0, 3});
                 flood.push_back({'t', 0, 13});
                 return flood;
               }(),
               {"refused 3", "19999 more refused connections in the last 10 s not logged"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CountersTest, TheStatusLineReadsWhatWasCounted) {
  FakeSystem system;
  TFCGICounters counters(system);
  counters.Refused(1, "127.0.0.2");
  counters.Violation(2, "a record of version 71");
  counters.TimedOut(3, 120, true);
  counters.TimedOut(4, 120, false);
  counters.Evicted(5, 7, 512);
  counters.Stalled(6, 64 * kMiB);
  ++counters.Tally().Answered;
  counters.Status("status", 9, {3, 5, 2048, 64 * kMiB});
  ASSERT_EQ(system.logLines.size(), 6U);
  EXPECT_EQ(system.logLines[0],
            "refused a connection from 127.0.0.2: not in FCGI_WEB_SERVER_ADDRS");
  EXPECT_EQ(system.logLines[2],
            "closed a connection whose web server sent no byte of its unfinished request for "
            "120 s (WAPDECK_REQUEST_TIMEOUT)");
  EXPECT_EQ(system.logLines[3],
            "closed the connection idle the longest (7 s) to make room for a new one at the "
            "bound of 512");
  EXPECT_EQ(system.logLines[4],
            "closed a connection whose web server sent nothing for a second in the middle of "
            "its request while it held the spent memory budget of 64 MiB "
            "(WAPDECK_MEMORY_BUDGET) and others waited");
  EXPECT_EQ(system.logLines[5],
            "status: up 9 s; 3 connection(s) open, at most 5; 1 request(s) answered, 0 with "
            "status 500; 1 protocol violation(s), 0 responder failure(s), 1 peer(s) refused, 2 "
            "timed out, 1 idle closed for room, 1 closed at the budget; 2 KiB buffered of a 64 "
            "MiB budget");
  counters.Tick(14);  // the second time-out's line was held back
  EXPECT_EQ(system.logLines.back(), "1 more timed-out connections in the last 10 s not logged");
}

}  // namespace
