// The exchange on a made-up protocol: a request is a letter and a target byte ("S" 3 for a
// speed of loco 3, "?" for a poll); the station answers in order, or says busy.
#include "core/exchange.h"

#include <gtest/gtest.h>

#include "recording_host.h"

namespace tamo::test {
namespace {

using Bytes = std::vector<uint8_t>;

Request Make(char letter, uint32_t target, bool poll = false) {
    Request r;
    r.bytes = {static_cast<uint8_t>(letter), static_cast<uint8_t>(target)};
    r.kind = static_cast<uint8_t>(letter);
    r.target = target;
    r.key = KeyOf(r.kind, target);
    r.commands = poll ? 0 : 1;
    r.monitoring = poll;
    return r;
}

// The clock is a plain number that the tests move themselves, and the exchange gets the time as an
// argument, so no test has to wait.
class ExchangeTest : public ::testing::Test {
  protected:
    RecordingHost host;
    Millis now = 1000;
};

// On a line with a rate the time-out runs from when the answer could have come: the request's
// bytes leave after what is still on the line, then its answer's characters cross it. Without a
// rate it runs from the send, whatever the answer's length.
TEST_F(ExchangeTest, WithALineRateTheTimeOutRunsFromTheAnswersEndOnTheWire) {
    struct Case {
        const char* what;
        uint64_t charMicros;
        uint64_t busyMicros;  // characters already on the line before the send
        uint32_t answerBytes;
        Millis deadline;     // after the send at 1000, time-out 100
        uint64_t answerEnd;  // us
    };
    const Case cases[] = {
        {"no rate", 0, 0, 8, 1100, 1000000},
        {"a rate, no answer length", 4583, 0, 0, 1110, 1009166},
        {"8 characters back at 2400 baud", 4583, 0, 8, 1146, 1045830},
        {"behind a command still leaving", 4583, 2, 2, 1128, 1027498},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExchangeOptions o;
        o.answerTimeout = 100;
        o.charMicros = c.charMicros;
        Exchange ex(o);
        RecordingHost h;
        ex.Line().Write(c.busyMicros, MicrosOf(now));
        Request r = Make('?', 1, true);
        r.answerBytes = c.answerBytes;
        ex.Submit(r);
        ex.Pump(h, now);
        ASSERT_TRUE(ex.InFlight());
        EXPECT_EQ(ex.Oldest().answerEndMicros, c.answerEnd);
        EXPECT_EQ(ex.Oldest().deadline, c.deadline);
        EXPECT_FALSE(ex.Overdue(c.deadline - 1));
        EXPECT_TRUE(ex.Overdue(c.deadline));
    }
}

TEST(LineClock, BytesLeaveOneAfterAnotherFromWhenTheLineIsFree) {
    EXPECT_EQ(CharMicros(11, 2400), 4583u);
    EXPECT_EQ(CharMicros(11, 19200), 572u);
    EXPECT_EQ(CharNanos(11, 2400), 4583333u);
    EXPECT_EQ(CharNanos(10, 0), 10000000000u);  // no rate: one bit a second, never a division by 0
    LineSettings line;
    line.baud = 9600;
    line.stopBits = 2;
    EXPECT_EQ(CharMicros(line), 1145u);
    LineClock clock(1000);
    EXPECT_EQ(clock.Write(2, 5000), 7000u);  // from when they were written
    EXPECT_EQ(clock.Write(1, 6000), 8000u);  // behind what is still leaving
    EXPECT_TRUE(clock.Busy(7999));
    EXPECT_FALSE(clock.Busy(8000));
    EXPECT_EQ(clock.Carry(3, 8000), 11000u);   // an answer of three characters after them
    EXPECT_EQ(clock.Write(1, 20000), 21000u);  // a free line: from the moment written
    EXPECT_EQ(clock.Carry(1, 10000), 21000u);  // an answer long over holds nothing
}

TEST_F(ExchangeTest, TheWindowBoundsWhatIsInFlightByCountAndBytes) {
    struct Case {
        const char* what;
        uint32_t windowBytes, windowCount;
        size_t firstSends;
    };
    // Zero lifts a limit. Each request is two bytes long, so a window of 5 bytes takes two (4
    // bytes) but not a third (6), and a window of 4 takes two although the count would allow
    // three.
    for (Case c :
         {Case{"count", 0, 2, 2}, Case{"bytes", 5, 0, 2}, Case{"both, bytes bind", 4, 3, 2},
          Case{"one at a time", 0, 1, 1}, Case{"no limit", 0, 0, 4}}) {
        ExchangeOptions o;
        o.windowBytes = c.windowBytes;
        o.windowCount = c.windowCount;
        Exchange ex(o);
        RecordingHost h;
        for (uint32_t t = 1; t <= 4; ++t) ex.Submit(Make('S', t));
        ex.Pump(h, now);
        EXPECT_EQ(h.written.size(), c.firstSends) << c.what;
        // Each answer makes room for the next, in order.
        while (ex.InFlight()) {
            ex.Finish();
            ex.Pump(h, now);
        }
        ASSERT_EQ(h.written.size(), 4u) << c.what;
        for (uint32_t t = 1; t <= 4; ++t)
            EXPECT_EQ(h.written[t - 1], (Bytes{'S', static_cast<uint8_t>(t)})) << c.what;
        EXPECT_EQ(h.sent, 4u) << c.what;
    }
}

// Without this exception a request of two bytes would wait for ever at a window of one byte. Once
// it is in flight the window is full, and not even one more byte fits.
TEST_F(ExchangeTest, ALongRequestStillGoesIntoAnEmptyWindow) {
    ExchangeOptions o;
    o.windowBytes = 1;
    Exchange ex(o);
    ex.Submit(Make('S', 1));
    ex.Pump(host, now);
    EXPECT_EQ(host.written.size(), 1u);
    EXPECT_FALSE(ex.Fits(1));
}

TEST_F(ExchangeTest, AnswersAreMatchedToTheirRequests) {
    ExchangeOptions o;
    o.windowCount = 0;
    Exchange ex(o);
    ex.Submit(Make('S', 1));
    ex.Submit(Make('F', 2));
    ex.Submit(Make('?', 0, true));
    ex.Pump(host, now);
    // By position: the oldest.
    EXPECT_EQ(ex.Finish().target, 1u);
    // By content: the poll's answer, though the function is older.
    auto poll = ex.FinishFirst([](const Request& r) { return r.kind == '?'; });
    ASSERT_TRUE(poll.has_value());
    EXPECT_EQ(poll->kind, static_cast<uint32_t>('?'));
    // Taking out the poll from behind the function leaves the function oldest, so matching by
    // position still works afterwards.
    EXPECT_EQ(ex.Oldest().kind, static_cast<uint32_t>('F'));
    EXPECT_FALSE(ex.FinishFirst([](const Request& r) { return r.kind == 'T'; }).has_value());
    // The function is still unanswered, yet already counted: a command counts when it is sent, not
    // when its answer comes.
    EXPECT_EQ(host.sent, 2u);
    EXPECT_EQ(host.monitoring, 1u);
}

TEST_F(ExchangeTest, AnAnswerIsOverdueAfterItsTimeOut) {
    ExchangeOptions o;
    o.answerTimeout = 300;
    Exchange ex(o);
    ex.Submit(Make('S', 1));
    Request slow = Make('G', 0);
    // A request's own time-out takes precedence over the 300 from the options, which applies to
    // the first request.
    slow.timeout = 1000;
    ex.Pump(host, now);
    EXPECT_EQ(ex.NextWake(now), now + 300);
    EXPECT_FALSE(ex.Overdue(now + 299));
    EXPECT_TRUE(ex.Overdue(now + 300));
    ex.Finish();
    ex.Submit(slow);
    ex.Pump(host, now);
    EXPECT_FALSE(ex.Overdue(now + 999));
    EXPECT_TRUE(ex.Overdue(now + 1000));
    EXPECT_EQ(ex.NextWake(now), now + 1000);
}

TEST_F(ExchangeTest, ABusyAnswerSendsTheSameAgainAfterAGrowingPauseWithinTheLimit) {
    ExchangeOptions o;
    o.busyPause = 75;
    o.busyRetries = 3;
    Exchange ex(o);
    ex.Submit(Make('S', 7));
    ex.Pump(host, now);
    host.TakeWrites();
    for (uint32_t retry = 1; retry <= 3; ++retry) {
        Millis pause = Millis{75} << (retry - 1);  // 75, 150, 300
        ASSERT_EQ(ex.Busy(ex.Finish(), now), Exchange::Retry::Scheduled) << retry;
        EXPECT_EQ(ex.NextWake(now), now + pause);
        ex.Pump(host, now + pause - 1);
        EXPECT_TRUE(host.TakeWrites().empty()) << retry;
        now += pause;
        ex.Pump(host, now);
        EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'S', 7}})) << retry;
    }
    EXPECT_EQ(ex.Busy(ex.Finish(), now), Exchange::Retry::GaveUp);
    EXPECT_TRUE(ex.Idle());
    EXPECT_EQ(host.sent, 1u);  // one command, however often it went
}

TEST_F(ExchangeTest, AStationBusyPastTheStaleBoundGivesTheRequestUp) {
    ExchangeOptions o;
    o.busyPause = 100;
    o.busyRetries = 100;
    o.staleBound = 2000;
    Exchange ex(o);
    ex.Submit(Make('S', 7));
    ex.Pump(host, now);
    Millis first = now;
    uint32_t sends = 1;
    for (;;) {
        Exchange::Retry r = ex.Busy(ex.Finish(), now);
        if (r == Exchange::Retry::GaveUp) break;
        ASSERT_EQ(r, Exchange::Retry::Scheduled);
        now = ex.NextWake(now);
        ex.Pump(host, now);
        ++sends;
    }
    // Pauses of 100, 200, 400, 800, 800: never sent again after the bound.
    EXPECT_LE(now, first + 2000);
    EXPECT_GT(now + 800, first + 2000);
    EXPECT_EQ(sends, 5u);
    EXPECT_TRUE(ex.Idle());
}

TEST_F(ExchangeTest, ARetryIsDroppedWhenANewerCommandForTheSameTargetCame) {
    Exchange ex;
    ex.Submit(Make('S', 3));
    ex.Pump(host, now);
    // Before the busy answer comes, a newer speed for loco 3 is given: the retry is pointless.
    ex.Submit(Make('S', 3));
    Request first = ex.Finish();
    EXPECT_TRUE(ex.Stale(first));
    EXPECT_EQ(ex.Busy(first, now), Exchange::Retry::Stale);
    // A retry already waiting is dropped when it comes due, not sent.
    ex.Pump(host, now);
    // The second S 3 is now in flight with no newer one waiting, so this time the retry is
    // scheduled.
    ASSERT_EQ(ex.Busy(ex.Finish(), now), Exchange::Retry::Scheduled);
    ex.Submit(Make('S', 3));
    ex.Submit(Make('S', 4));
    host.TakeWrites();
    now += 100;
    ex.Pump(host, now);
    // The retry and the newer request have the same bytes, so this write alone does not tell which
    // one went. The next write does: S 4 follows, where a kept retry would have put a second S 3
    // in between.
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'S', 3}}));
    ex.Finish();
    ex.Pump(host, now);
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'S', 4}}));
}

TEST_F(ExchangeTest, SendsKeepTheLeastGap) {
    ExchangeOptions o;
    o.windowCount = 0;
    o.minGap = 20;
    Exchange ex(o);
    for (uint32_t t = 1; t <= 3; ++t) ex.Submit(Make('T', t));
    ex.Pump(host, now);
    EXPECT_EQ(host.TakeWrites().size(), 1u);
    // The gap counts from the last send, so the three go at 0, 20 and 40 after the start. The
    // count is unlimited, which leaves the gap to hold the second one back.
    EXPECT_EQ(ex.NextWake(now), now + 20);
    ex.Pump(host, now + 19);
    EXPECT_TRUE(host.TakeWrites().empty());
    ex.Pump(host, now + 20);
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'T', 2}}));
    ex.Pump(host, now + 40);
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'T', 3}}));
}

TEST_F(ExchangeTest, AHeldFrontWaitsAndKeepsItsPlace) {
    Exchange ex(ExchangeOptions{0, 0, 300, 75, 20, 0});
    Millis holdUntil = now + 50;
    auto hold = [&](const Request& r, Millis at) { return r.kind == 'T' && at < holdUntil; };
    ex.Submit(Make('T', 1));
    ex.Submit(Make('S', 2));
    ex.Pump(host, now, hold);
    // S 2 is not held itself, but it must not overtake T 1: a held front stops the whole queue.
    EXPECT_TRUE(host.TakeWrites().empty());
    EXPECT_TRUE(ex.Contains([](const Request& r) { return r.kind == 'S'; }));
    ex.Pump(host, holdUntil, hold);
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'T', 1}, {'S', 2}}));
}

TEST_F(ExchangeTest, WhatWasInFlightCanGoAgainInItsOrderAndCountsOnce) {
    ExchangeOptions o;
    o.windowCount = 0;
    Exchange ex(o);
    for (uint32_t t = 1; t <= 3; ++t) ex.Submit(Make('S', t));
    ex.Pump(host, now);
    host.TakeWrites();
    std::deque<Request> lost = ex.TakeInFlight();
    EXPECT_FALSE(ex.InFlight());
    EXPECT_EQ(ex.BytesInFlight(), 0u);
    // Requeue puts a request at the front, so the list is walked from its newest end: putting back
    // 3, 2, 1 restores the order 1, 2, 3.
    for (auto it = lost.rbegin(); it != lost.rend(); ++it) ex.Requeue(*it);
    ex.Pump(host, now + 10);
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'S', 1}, {'S', 2}, {'S', 3}}));
    EXPECT_EQ(host.sent, 3u);
    EXPECT_EQ(ex.Drop([](const Request& r) { return r.target == 2; }),
              0u);  // in flight, not waiting
}

TEST_F(ExchangeTest, ANewerRequestTakesTheWaitingOnesPlace) {
    Exchange ex;
    ex.Submit(Make('G', 0));
    ex.Submit(Make('S', 3));
    ex.Submit(Make('T', 4));
    ex.Pump(host, now);  // G in flight
    auto speed3 = [](const Request& r) { return r.kind == 'S' && r.target == 3; };
    Request newer = Make('S', 3);
    newer.bytes.push_back(9);
    std::optional<Request> old = ex.Replace(speed3, newer);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->bytes, (Bytes{'S', 3}));
    // Without a match the new request is not queued either; the writes at the end contain no F.
    EXPECT_FALSE(
        ex.Replace([](const Request& r) { return r.kind == 'F'; }, Make('F', 1)).has_value());
    host.TakeWrites();
    // Three rounds are enough: G finishes and S goes, S finishes and T goes, T finishes. The bound
    // ends the loop even if the exchange never became idle.
    for (int i = 0; i < 3 && !ex.Idle(); ++i) {
        if (ex.InFlight()) ex.Finish();
        ex.Pump(host, now);
    }
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'S', 3, 9}, {'T', 4}}));
}

TEST_F(ExchangeTest, ResendingTheOldestKeepsItOldest) {
    ExchangeOptions o;
    o.windowCount = 0;
    Exchange ex(o);
    ex.Submit(Make('S', 1));
    ex.Submit(Make('S', 2));
    ex.Pump(host, now);
    host.TakeWrites();
    // S 2 was sent in between, but S 1 must stay at the front, or the next answer would be matched
    // to the wrong request. The resend counts as a second attempt and starts a full time-out from
    // its own moment.
    ex.ResendOldest(host, now + 250);
    EXPECT_EQ(host.TakeWrites(), (std::vector<Bytes>{{'S', 1}}));
    EXPECT_EQ(ex.Oldest().target, 1u);
    EXPECT_EQ(ex.Oldest().attempts, 2u);
    EXPECT_EQ(ex.Oldest().deadline, now + 250 + o.answerTimeout);
}

TEST_F(ExchangeTest, NothingToDoIsNever) {
    Exchange ex;
    EXPECT_EQ(ex.NextWake(now), kNever);
    EXPECT_TRUE(ex.Idle());
}

}  // namespace
}  // namespace tamo::test
