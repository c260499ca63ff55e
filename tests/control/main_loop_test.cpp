// The idle pass: what it polls, what it redraws, and when the loop ends.
#include "control/main_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console_memory.h"
#include "key_harness.h"
#include "screen/panel_state.h"
#include "screen/screen_layout.h"
#include "tamo.h"

namespace {

using fake_tamo::Call;

// Runs single idle passes against the fake library, whose clock, turnouts and sensor groups the
// tests set by hand, and checks the queries made, the stored state, the clock field and the length
// of the idle sleep. Time moves only when a test changes it, so each sleep can be worked out
// exactly. The last tests run the whole loop, with the keys that end it queued beforehand so that
// it returns.
size_t CountCalls(const std::vector<Call>& calls, const std::string& name) {
    return static_cast<size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; }));
}

class IdlePassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key_harness::ResetProgram();
        // The harness does not reset this one, and a second left over from an earlier test would
        // hide the first clock changes.
        lastSecond = 0;
    }
};

TEST_F(IdlePassTest, QueriesInOrderOncePerItem) {
    settings.firstSwitch = 1;
    settings.lastSwitch = 4;
    settings.firstSensorGroup = 3;
    settings.lastSensorGroup = 5;
    IdlePass();
    const std::vector<Call> calls = fake_tamo::TakeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().name, "TamoQueryState");
    EXPECT_EQ(CountCalls(calls, "TamoQueryTime"), 1u);
    // One query for each of the eight decoder slots.
    EXPECT_EQ(CountCalls(calls, "TamoQueryLocSpeed"), 8u);
    EXPECT_EQ(CountCalls(calls, "TamoQueryLocFunction"), 8u);
    std::vector<Call> polls;
    for (const Call& c : calls) {
        if (c.name == "TamoQueryTurnout" || c.name == "TamoQuerySensorGroup") polls.push_back(c);
    }
    // Both ranges include their last item, and all switches come before the sensor groups. The
    // other queries are only counted, apart from the state query, which must come first.
    const std::vector<Call> expected = {
        {"TamoQueryTurnout", {1, 1}},     {"TamoQueryTurnout", {1, 2}},
        {"TamoQueryTurnout", {1, 3}},     {"TamoQueryTurnout", {1, 4}},
        {"TamoQuerySensorGroup", {1, 3}}, {"TamoQuerySensorGroup", {1, 4}},
        {"TamoQuerySensorGroup", {1, 5}},
    };
    EXPECT_EQ(polls, expected);
}

TEST_F(IdlePassTest, NoSensorGroupsNoQueries) {
    settings.firstSensorGroup = 3;
    // A last group below the first makes the range empty, so not even group 3 is asked for.
    settings.lastSensorGroup = 0;
    IdlePass();
    EXPECT_EQ(CountCalls(fake_tamo::TakeCalls(), "TamoQuerySensorGroup"), 0u);
}

TEST_F(IdlePassTest, EmptySwitchRangeNoQueries) {
    settings.firstSwitch = 10;
    settings.lastSwitch = 9;
    IdlePass();
    EXPECT_EQ(CountCalls(fake_tamo::TakeCalls(), "TamoQueryTurnout"), 0u);
}

TEST_F(IdlePassTest, SensorsUseTheFeedbackChannel) {
    feedbackChannel = 2;
    settings.firstSensorGroup = 1;
    settings.lastSensorGroup = 1;
    IdlePass();
    const std::vector<Call> calls = fake_tamo::TakeCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call{"TamoQuerySensorGroup", {2, 1}}),
              calls.end());
}

TEST_F(IdlePassTest, RedrawsOnlyChangedSwitches) {
    // The stored byte is 0 after the reset, so a report of 1 counts as a change, and redrawing the
    // switch takes the highlight to it.
    fake_tamo::State().turnouts[7] = 1;  // changed elsewhere on the layout
    IdlePass();
    EXPECT_EQ(switchState[7], 1);
    EXPECT_EQ(highlightedSwitch, 7);
    // Same report again: no redraw, the highlight stays where a key puts it.
    highlightedSwitch = 3;
    IdlePass();
    EXPECT_EQ(highlightedSwitch, 3);
}

TEST_F(IdlePassTest, SensorByteStoredLowEightBits) {
    settings.firstSensorGroup = 1;
    settings.lastSensorGroup = 2;
    // Wider than a byte on purpose: 0x1A5 & 0xFF is 0xA5.
    fake_tamo::State().sensorGroups[2] = 0x1A5;
    IdlePass();
    EXPECT_EQ(sensorGroupState[2], 0xA5);
}

struct ClockCase {
    const char* name;
    friend void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }
    std::vector<uint32_t> times;  // library clock at each pass
    std::vector<uint32_t> shown;  // lastSecond after each pass
};

class ClockTest : public IdlePassTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockTest, ShowsEachNewWholeSecond) {
    const ClockCase& c = GetParam();
    // State carries over from pass to pass within a case, which is what lets a case show the clock
    // standing still.
    for (size_t i = 0; i < c.times.size(); ++i) {
        fake_tamo::State().time = c.times[i];
        IdlePass();
        EXPECT_EQ(lastSecond, c.shown[i]) << "pass " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockTest,
    ::testing::Values(ClockCase{"BelowOneSecond", {0, 999}, {0, 0}},
                      ClockCase{"EverySecond", {1000, 1999, 2000}, {1, 1, 2}},
                      ClockCase{"Backwards", {5000, 3000, 5999, 6000}, {5, 5, 5, 6}}),
    [](const ::testing::TestParamInfo<ClockCase>& p) { return p.param.name; });

TEST_F(IdlePassTest, ClockFieldWritten) {
    fake_tamo::State().time = 3723000;  // 1 h 2 min 3 s
    IdlePass();
    EXPECT_EQ(key_harness::RowText(0, 57, 9), " 01:02:03");
}

// By time, the idle sleep ends only on the next whole second of the library clock: no
// heartbeat in between, and never past a whole second, so the clock moves once a second, on
// time.
TEST_F(IdlePassTest, SleepEndsOnTheNextWholeSecondAndNoSooner) {
    struct Case {
        uint32_t time;
        uint32_t sleep;
    };
    const Case cases[] = {
        {0, 1000},  {1, 999},  {49, 951},    {50, 950},          {1425, 575},
        {1990, 10}, {1999, 1}, {2000, 1000}, {0xFFFFFFFFu, 705},  // 4294967295 % 1000 is 295;
                                                                  // the clock wraps meanwhile
    };
    for (const Case& c : cases) {
        fake_tamo::State().time = c.time;
        IdlePass();
        EXPECT_EQ(MemoryTakeIdleSleeps(), std::vector<uint32_t>{c.sleep}) << c.time;
    }
}

// An idle loop over three seconds of the clock: one pass a second, each at a whole second.
TEST_F(IdlePassTest, IdleLoopPassesOncePerSecond) {
    fake_tamo::State().time = 937;
    uint32_t passes = 0;
    while (fake_tamo::State().time < 4000) {
        IdlePass();
        ++passes;
        const std::vector<uint32_t> sleeps = MemoryTakeIdleSleeps();
        ASSERT_EQ(sleeps.size(), 1u);
        fake_tamo::State().time += sleeps[0];
        EXPECT_EQ(fake_tamo::State().time % 1000, 0u);
    }
    EXPECT_EQ(passes, 4u);  // at 937, 1000, 2000 and 3000
}

TEST_F(IdlePassTest, ClockMovesEverySecondAsTheSleepsEnd) {
    // Pass after pass, each at the time the sleep before it ended.
    fake_tamo::State().time = 937;
    std::vector<uint32_t> shown;
    while (fake_tamo::State().time < 3100) {
        IdlePass();
        if (shown.empty() || shown.back() != lastSecond) shown.push_back(lastSecond);
        const std::vector<uint32_t> sleeps = MemoryTakeIdleSleeps();
        ASSERT_EQ(sleeps.size(), 1u);
        // A sleep of 0 would leave the time unchanged and this loop would never end, so the test
        // has to stop here.
        ASSERT_GT(sleeps[0], 0u);
        // Plays the part of the real clock. From 937 the first sleep of 13 leads to 950, and the
        // next of 50 to exactly 1000.
        fake_tamo::State().time += sleeps[0];
        // Every whole second is the end of a sleep.
        if (fake_tamo::State().time / 1000 != (fake_tamo::State().time - sleeps[0]) / 1000) {
            EXPECT_EQ(fake_tamo::State().time % 1000, 0u);
        }
    }
    // The leading 0 comes from the first pass at 937, before a whole second has gone by.
    EXPECT_EQ(shown, (std::vector<uint32_t>{0, 1, 2, 3}));
}

TEST_F(IdlePassTest, HeldErrorEndsTheSleepWhenItsHoldEnds) {
    fake_tamo::State().time = 1013;
    ShowError(106);
    fake_tamo::State().time = 3000;
    IdlePass();
    EXPECT_EQ(MemoryTakeIdleSleeps(), std::vector<uint32_t>{13});
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  106 ");
    fake_tamo::State().time = 3013;
    IdlePass();
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  Go  ");
    EXPECT_EQ(MemoryTakeIdleSleeps(), std::vector<uint32_t>{987});
}

// A refusal that comes without a key is shown when it comes, once, and held like any failure;
// one of a feedback channel of its own too.
TEST_F(IdlePassTest, ARefusalIsShownWhenItComesAndOnlyOnce) {
    IdlePass();
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  Go  ");
    fake_tamo::State().refusals[1] = {1, TAMO_OBJECT_TURNOUT, 12, TAMO_E_REFUSED + 6};
    IdlePass();
    EXPECT_EQ(key_harness::RowText(0, 74, 6), " 1006 ");
    fake_tamo::State().time = 2500;
    IdlePass();
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  Go  ");  // its hold is over; not shown again
    feedbackChannel = 2;
    fake_tamo::State().refusals[2] = {1, TAMO_OBJECT_SENSOR_GROUP, 3, TAMO_E_NO_RESPONSE};
    IdlePass();
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  104 ");
}

TEST_F(IdlePassTest, AKeyEndsTheHoldOfAnError) {
    ShowError(106);
    key_harness::QueueKeys({0, 68, 0, 134});
    EXPECT_EQ(RunMainLoop(), 0);
    // The largest value means that no hold is running, so it can never be the shorter of two
    // sleeps.
    EXPECT_EQ(ErrorHoldLeft(0), UINT32_MAX);
}

TEST_F(IdlePassTest, LoopSleepsOnTheLibrarysChangeDescriptor) {
    // Starts from an invalid descriptor to show that the loop itself fetches the library's one.
    changeDescriptor = -1;
    key_harness::QueueKeys({0, 68, 0, 134});
    EXPECT_EQ(RunMainLoop(), 0);
    EXPECT_GE(changeDescriptor, 0);
    EXPECT_EQ(changeDescriptor, TamoQueryChangeDescriptor());
}

TEST_F(IdlePassTest, LoopEndsOnConfirmedEnd) {
    // Two extended keys, each a 0 and its scan code, that request the end and then confirm it.
    key_harness::QueueKeys({0, 68, 0, 134});
    EXPECT_EQ(RunMainLoop(), 0);
}

}  // namespace
