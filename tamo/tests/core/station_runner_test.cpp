// The station runner: bytes both ways over a socket pair and a pseudo-terminal, pacing.
#include "core/station_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "core/api_internal.h"
#include "core/clock.h"
#include "core/published_image.h"
#include "tamo.h"
#include "test_driver.h"
#include "test_support.h"

namespace tamo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Answers every byte with the byte after it.
class EchoStation final : public Station {
  public:
    void Receive(std::span<const uint8_t> bytes, Millis) override {
        // The cast makes the sum wrap, so 0xFF is answered with 0x00.
        for (uint8_t b : bytes) output_.push_back(static_cast<uint8_t>(b + 1));
    }
    Millis Tick(Millis now) override {
        ++ticks;
        // The return value is the time at which the station wants its next tick, here 10 ms on.
        return now + 10;
    }
    // The exchange leaves the buffer empty, so each byte is handed out once.
    std::vector<uint8_t> TakeOutput() override { return std::exchange(output_, {}); }
    SimLayout& Layout() override { throw std::logic_error("the echo station has no layout"); }
    // Queues a byte that answers nothing. The runner's thread uses the same buffer, so tests call
    // this inside WithStation.
    void Say(uint8_t b) { output_.push_back(b); }
    int ticks = 0;

  private:
    std::vector<uint8_t> output_;
};

LineSettings Fast() {
    LineSettings line;
    line.baud = 115200;
    return line;
}

TEST(LinePacer, BytesFollowEachOtherAtTheLineRate) {
    LineSettings intellibox;
    intellibox.baud = 19200;
    intellibox.stopBits = 2;
    LinePacer pacer(intellibox);
    // One start bit, eight data bits and two stop bits make 11 bits, and 11000000000 / 19200 is
    // 572916 ns, rounded down.
    EXPECT_EQ(pacer.ByteNanos(), 11ull * 1000000000ull / 19200);
    // Schedule returns when the byte has fully crossed, not when it starts. Two bytes offered at 0
    // are through at 572916 and 1145832 ns; after a pause the count starts again from the time
    // given, so idle time is not saved up.
    EXPECT_EQ(pacer.Schedule(0), pacer.ByteNanos());
    EXPECT_EQ(pacer.Schedule(0), 2 * pacer.ByteNanos());  // queued behind the first
    EXPECT_EQ(pacer.Schedule(5000000000ull), 5000000000ull + pacer.ByteNanos());  // idle line
    LineSettings ms100;
    ms100.baud = 16457;
    EXPECT_EQ(LinePacer(ms100).ByteNanos(), 10ull * 1000000000ull / 16457);
    LineSettings sevenEvenOne;
    sevenEvenOne.dataBits = 7;
    sevenEvenOne.parity = 'E';
    // One start, seven data, one parity and one stop bit.
    EXPECT_EQ(BitsPerCharacter(sevenEvenOne), 10u);
}

TEST(StationRunner, CarriesBytesBothWaysOverASocketPair) {
    SocketPair pair;
    Peer pc(pair.ours);
    EchoStation station;
    Bytes fromPc;
    StationRunner runner(pair.theirs, station, Fast());
    runner.SetObservers([&](std::span<const uint8_t> b,
                            Millis) { fromPc.insert(fromPc.end(), b.begin(), b.end()); },
                        nullptr);
    ASSERT_TRUE(runner.Start());
    pc.Send({1, 2, 3});
    EXPECT_EQ(pc.Read(3), (Bytes{2, 3, 4}));
    runner.WithStation([](Station& s) { static_cast<EchoStation&>(s).Say(42); });
    EXPECT_EQ(pc.Read(1), Bytes{42});
    runner.WithStation([&](Station&) { EXPECT_EQ(fromPc, (Bytes{1, 2, 3})); });
    EXPECT_FALSE(runner.PeerGone());
    pc.Close();
    EXPECT_TRUE(WaitFor([&] { return runner.PeerGone(); }));
    runner.Stop();
    ::close(pair.theirs);
}

TEST(StationRunner, PseudoTerminalStationOutlivesTheProgramOnTheSlave) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string path = ::ttyname(slave);
    ::close(slave);
    EchoStation station;
    // Keeps the runner going when the master reads as hung up, which it does from the start since
    // the slave was just closed.
    StationRunner runner(master, station, Fast(), StationRunner::Options{true, 20});
    ASSERT_TRUE(runner.Start());
    // The second round opens the slave afresh and gets an answer only if the runner has outlasted
    // the end of the first.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        // Raw mode is needed before any byte moves. The answer to 0x10 is 0x11, which a cooked
        // terminal would take as XON and swallow, and other bytes would wait for a line end.
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
        Peer pc(fd);
        ASSERT_EQ(::write(fd, "\x10", 1), 1);
        EXPECT_EQ(pc.Read(1), Bytes{0x11});
    }
    EXPECT_FALSE(runner.PeerGone());
    runner.Stop();
    ::close(master);
}

// Keeps the times the runner hands it, to check that they never go back.
class TimeKeepingStation final : public Station {
  public:
    void Receive(std::span<const uint8_t> bytes, Millis now) override {
        Saw(now);
        received.push_back(now);
        for (uint8_t b : bytes) output_.push_back(static_cast<uint8_t>(b + 1));
    }
    Millis Tick(Millis now) override {
        Saw(now);
        return now + 7;
    }
    std::vector<uint8_t> TakeOutput() override { return std::exchange(output_, {}); }
    SimLayout& Layout() override { throw std::logic_error("no layout"); }
    std::vector<Millis> received;
    bool wentBack = false;

  private:
    // Equal times are allowed. The latest time is kept as a maximum, so after 10, 8 a following 9
    // still counts as going back, and the flag is never cleared.
    void Saw(Millis now) {
        if (now < latest_) wentBack = true;
        latest_ = std::max(latest_, now);
    }
    Millis latest_ = 0;
    std::vector<uint8_t> output_;
};

// A byte is handed to the station no sooner than it has crossed the line, and the answer
// crosses back after it; the station's time never runs backwards, however the runner wakes.
TEST(StationRunner, BytesAndAnswersKeepTheirLineTimes) {
    // 10 bits a byte: 25 ms, longer than any early hand-over, and about 0.9 ms.
    for (uint32_t baud : {400u, 11000u}) {
        SCOPED_TRACE(baud);
        SocketPair pair;
        Peer pc(pair.ours);
        TimeKeepingStation station;
        LineSettings line;
        line.baud = baud;
        StationRunner runner(pair.theirs, station, line);
        ASSERT_TRUE(runner.Start());
        const uint64_t byteMicros = 10ull * 1000000 / baud;
        for (int round = 0; round < 20; ++round) {
            const uint64_t sent = LibraryMicros();
            pc.Send({static_cast<uint8_t>(round)});
            ASSERT_EQ(pc.Read(1), Bytes{static_cast<uint8_t>(round + 1)});
            EXPECT_GE(LibraryMicros() - sent, 2 * byteMicros);
            runner.WithStation([&](Station&) {
                ASSERT_FALSE(station.received.empty());
                EXPECT_GE(station.received.back(), (sent + byteMicros) / 1000);
            });
        }
        runner.Stop();
        EXPECT_FALSE(station.wentBack);
        ::close(pair.theirs);
    }
}

// What the station says in one go crosses the line byte after byte but reaches the other side
// in one piece once the last byte is over, as from a USB adapter: one wake-up there, not one
// per byte, and not before the line could have carried it.
TEST(StationRunner, AnAnswerSentBackToBackArrivesWhole) {
    SocketPair pair;
    EchoStation station;
    LineSettings line;
    line.baud = 9600;  // about 1 ms a byte
    StationRunner runner(pair.theirs, station, line);
    ASSERT_TRUE(runner.Start());
    const Bytes answer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint64_t said = LibraryMicros();
    runner.WithStation([&](Station& s) {
        for (uint8_t b : answer) static_cast<EchoStation&>(s).Say(b);
    });
    pollfd p{pair.ours, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, kBoundMs), 1);
    uint8_t got[64];
    const ssize_t n = ::read(pair.ours, got, sizeof got);
    EXPECT_GE(LibraryMicros() - said, answer.size() * 10 * 1000000ull / 9600);
    EXPECT_EQ(Bytes(got, got + std::max<ssize_t>(n, 0)), answer);
    runner.Stop();
    ::close(pair.ours);
    ::close(pair.theirs);
}

// Without a thread of its own the runner moves nothing until its caller serves it; served as
// the channel serves it (at the time it asks for, and when its descriptor wakes), it carries
// bytes both ways, and a station's own word wakes the caller.
TEST(StationRunner, ServedByItsCallerWithoutAThread) {
    SocketPair pair;
    Peer pc(pair.ours);
    EchoStation station;
    StationRunner::Options options;
    options.servedByCaller = true;
    StationRunner runner(pair.theirs, station, Fast(), options);
    ASSERT_TRUE(runner.Start());
    // A wait of 0 asks without blocking. A hang-up also makes poll return 1, so true does not
    // promise that there are bytes.
    auto readable = [](int fd, int waitMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, waitMs) == 1;
    };
    // Serves the runner as a caller's loop would until the PC has count bytes, within a bound.
    auto serveAndRead = [&](size_t count) {
        Bytes got;
        for (int round = 0; round < 2000 && got.size() < count; ++round) {
            // Service works in nanoseconds while the library clock gives microseconds, hence the
            // factor here and the division below.
            const uint64_t now = LibraryMicros() * 1000;
            const uint64_t next = runner.Service(now);
            if (readable(pc.Fd(), 0)) {
                uint8_t b[16];
                ssize_t n = ::read(pc.Fd(), b, sizeof b);
                if (n > 0) got.insert(got.end(), b, b + n);
                continue;
            }
            // Zero means that the runner asks for no further service, so waiting on would be
            // pointless.
            if (next == 0) break;
            // Both times are unsigned, so one already past must become 0 rather than a huge
            // difference. The sleep is cut to 1 ms because bytes from the PC can arrive before the
            // time the runner asked for.
            const uint64_t waitMicros = next > now ? (next - now) / 1000 : 0;
            ::usleep(static_cast<useconds_t>(std::min<uint64_t>(waitMicros, 1000)));
        }
        return got;
    };
    pc.Send({1, 2, 3});
    // Three bytes there and back take well under a millisecond at 115200 baud, so 20 ms of silence
    // shows that nothing moves by itself.
    EXPECT_FALSE(readable(pc.Fd(), 20));  // nobody serves it yet
    EXPECT_EQ(serveAndRead(3), (Bytes{2, 3, 4}));

    // Checked before the station speaks, so that the wake-up seen afterwards can come only from
    // its output.
    EXPECT_FALSE(readable(runner.WakeFd(), 0));
    runner.WithStation([](Station& s) { static_cast<EchoStation&>(s).Say(42); });
    EXPECT_TRUE(readable(runner.WakeFd(), 0));
    EXPECT_EQ(serveAndRead(1), Bytes{42});
    runner.Stop();
    EXPECT_EQ(runner.Service(LibraryMicros() * 1000), 0u);
    ::close(pair.theirs);
}

// The station side of the test driver's protocol (see test_driver.h).
class TestProtocolStation final : public Station {
  public:
    void Receive(std::span<const uint8_t> bytes, Millis) override {
        for (uint8_t b : bytes) {
            if (command_ != 0) {
                if (++have_ == 3) {
                    output_.push_back('!');
                    command_ = 0;
                }
                continue;
            }
            if (b == 'H')
                output_.push_back('h');
            else if (b == 'C')
                output_.push_back('c');
            else {
                command_ = b;
                have_ = 0;
                ++commands;
            }
        }
    }
    Millis Tick(Millis now) override { return now + 50; }
    std::vector<uint8_t> TakeOutput() override { return std::exchange(output_, {}); }
    SimLayout& Layout() override { throw std::logic_error("no layout"); }
    int commands = 0;

  private:
    uint8_t command_ = 0;
    int have_ = 0;
    std::vector<uint8_t> output_;
};

TEST(StationRunner, ChannelTalksToAStationAtLineRate) {
    SocketPair pair;
    TestProtocolStation station;
    LineSettings intellibox;
    intellibox.stopBits = 2;
    StationRunner runner(pair.theirs, station, intellibox);
    ASSERT_TRUE(runner.Start());
    uint32_t channel = OpenChannel("SIMTEST", std::make_unique<Transport>(pair.ours, false),
                                   std::make_unique<TestDriver>(), {});
    ASSERT_NE(channel, 0u) << TamoQueryErrorText(TamoErrno);
    for (uint32_t n = 1; n <= 10; ++n) ASSERT_EQ(TamoControlTurnout(channel, n, 3, 0), 0);
    // One h from the opening and one ! for each of the ten turnouts. Waiting for the last answer
    // makes the counts below final.
    EXPECT_TRUE(WaitFor([&] { return TamoQueryStatistics(channel, kBytesRead) == 1 + 10; }));
    EXPECT_EQ(TamoQueryStatistics(channel, kAccepted), 10u);
    EXPECT_EQ(TamoQueryStatistics(channel, kDiscarded), 0u);
    // The H of the opening and ten messages of four bytes, 41 in all, read before the close can
    // write more.
    EXPECT_EQ(TamoQueryStatistics(channel, kBytesWritten), 1u + 10 * 4);
    EXPECT_EQ(TamoClose(channel), 0u);
    runner.WithStation([&](Station&) { EXPECT_EQ(station.commands, 10); });
    runner.Stop();
    ::close(pair.theirs);
}

TEST(StationRunner, TicksTheStation) {
    SocketPair pair;
    Peer pc(pair.ours);
    EchoStation station;
    StationRunner runner(pair.theirs, station, Fast());
    ASSERT_TRUE(runner.Start());
    EXPECT_TRUE(WaitFor([&] {
        int ticks = 0;
        runner.WithStation([&](Station&) { ticks = station.ticks; });
        // The PC sends nothing, so time alone drives the ticks. Asking for a second one shows that
        // the runner comes back at the time Tick returned.
        return ticks >= 2;
    }));
    runner.Stop();
    ::close(pair.theirs);
}

}  // namespace
}  // namespace tamo::test
