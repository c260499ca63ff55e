// A close (as on a signal) in the middle of a 256-switch sweep that the station cannot finish
// within the close's bound: every output switched on is switched off, what could not go out
// is purged, and accepted = sent + purged. For every row of the protocol table, at the rails
// of its emulated station; for two rows also in the commands their stations took.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/channel.h"
#include "core/clock.h"
#include "core/station_runner.h"
#include "loconet/loconet_driver.h"
#include "loconet/loconet_messages.h"
#include "loconet/loconet_station.h"
#include "p50x/p50x_driver.h"
#include "p50x/p50x_messages.h"
#include "p50x/p50x_station.h"
#include "sim/sim_layout.h"
#include "table/protocol_table.h"
#include "test_support.h"

namespace tamo {
namespace {

using p50x::P50xStation;

using test::WaitFor;

// Which outputs the station has switched on and not yet off, as its commands show.
struct Outputs {
    std::mutex lock;
    std::map<uint32_t, bool> on;
    uint32_t switchedOn = 0;
    void Saw(uint32_t number, bool switchOn) {
        std::lock_guard guard(lock);
        if (switchOn) ++switchedOn;
        on[number] = switchOn;
    }
    uint32_t StillOn() {
        std::lock_guard guard(lock);
        uint32_t n = 0;
        for (const auto& [number, isOn] : on) n += isOn ? 1 : 0;
        return n;
    }
    uint32_t SwitchedOn() {
        std::lock_guard guard(lock);
        return switchedOn;
    }
};

// A channel on one end of a socket pair, the station's runner on the other.
struct SweepLine {
    SweepLine() { layout.SetPower(true, kOriginKeys); }
    ~SweepLine() {
        channel.reset();
        if (runner) runner->Stop();
        if (theirs >= 0) ::close(theirs);
    }
    // With station set; fromPc sees the PC's bytes as the station takes them.
    bool Start(std::unique_ptr<Driver> driver, const LineSettings& line,
               StationRunner::Observer fromPc = nullptr) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        theirs = fds[1];
        runner = std::make_unique<StationRunner>(theirs, *station, line);
        runner->SetObservers(
            [this, fromPc = std::move(fromPc)](std::span<const uint8_t> bytes, Millis now) {
                bytesTaken += bytes.size();
                if (fromPc) fromPc(bytes, now);
            },
            nullptr);
        if (!runner->Start()) return false;
        channel = std::make_unique<Channel>(std::make_unique<Transport>(fds[0], false),
                                            std::move(driver), published);
        channel->Start();
        return true;
    }

    SimLayout layout;
    std::unique_ptr<Station> station;
    int theirs = -1;
    std::unique_ptr<StationRunner> runner;
    PublishedImage published;
    std::unique_ptr<Channel> channel;
    Outputs outputs;
    std::atomic<uint64_t> bytesTaken{0};  // what the station has received of the PC's bytes
};

void SweepAndClose(SweepLine& line) {
    std::string why;
    ASSERT_EQ(line.channel->WaitOpen(why), 0u) << why;
    for (uint32_t n = 1; n <= 256; ++n)
        ASSERT_EQ(line.channel->Submit({Command::Kind::Turnout, n, 3, 0}), 0u);
    // The signal comes while the sweep is under way.
    ASSERT_TRUE(WaitFor([&] { return line.outputs.SwitchedOn() >= 5; }));
    uint32_t closed = line.channel->Close();
    ChannelCounts c = line.channel->Counts();
    EXPECT_EQ(c.queued, 0u);
    EXPECT_EQ(c.accepted, c.sent + c.purged);
    EXPECT_GT(c.purged, 0u);  // the station could not have finished the sweep in time
    // Offs still on their way reach the station after the close has returned.
    EXPECT_TRUE(WaitFor([&] { return line.outputs.StillOn() == 0; }))
        << line.outputs.StillOn() << " of " << line.outputs.SwitchedOn()
        << " outputs left on; close " << closed;
}

TEST(CloseDuringASweep, P50xSwitchesEveryOutputOff) {
    SweepLine line;
    P50xStation::Options options;
    options.turnoutDrainMillis = 25;  // one command on the rails every 25 ms
    auto station = std::make_unique<P50xStation>(line.layout, options);
    station->SetCommandLog([&](std::span<const uint8_t> c, const std::string& text) {
        if (!c.empty() && c[0] == p50x::kLeadIn) c = c.subspan(1);  // the command it leads
        bool taken = text.ends_with("-> 00") || text.ends_with("-> 40");
        if (c.size() == 3 && c[0] == p50x::kXTrnt && taken)
            line.outputs.Saw(c[1] | static_cast<uint32_t>(c[2] & 0x07) << 8,
                             (c[2] & p50x::kTrntOn) != 0);
    });
    line.station = std::move(station);
    ASSERT_TRUE(line.Start(std::make_unique<p50x::P50xDriver>(), p50x::P50xDriver::Line()));
    SweepAndClose(line);
}

TEST(CloseDuringASweep, LoconetSwitchesEveryOutputOff) {
    SweepLine line;
    line.station = std::make_unique<loconet::LoconetStation>(line.layout);
    DriverChoice choice = loconet::MakeLoconetDriver(DeviceKind::Sim);
    loconet::Framer framer;
    auto fromPc = [&](std::span<const uint8_t> bytes, Millis) {
        for (uint8_t b : bytes) {
            std::optional<loconet::Frame> frame = framer.Push(b);
            if (!frame) continue;
            std::optional<loconet::Message> m = loconet::Decode(frame->View());
            if (!m) continue;
            if (const auto* r = std::get_if<loconet::SwitchRequest>(&*m))
                line.outputs.Saw(r->number, r->on);
        }
    };
    ASSERT_TRUE(line.Start(std::move(choice.driver), choice.line, fromPc));
    SweepAndClose(line);
}

// The turnouts of the sweep the layout shows thrown; the caller holds the layout's lock.
uint32_t ThrownOfTheSweep(const SimLayout& layout) {
    uint32_t n = 0;
    for (uint32_t number = 1; number <= 256; ++number) n += layout.TurnoutThrown(number) ? 1 : 0;
    return n;
}

class CloseDuringASweepOnEveryRow : public testing::TestWithParam<ProtocolRow> {};

TEST_P(CloseDuringASweepOnEveryRow, LeavesNoOutputOnAtTheRails) {
    const ProtocolRow& row = GetParam();
    SweepLine line;
    line.station = row.station(line.layout);
    DriverChoice choice = row.driver(DeviceKind::Sim);
    ASSERT_TRUE(line.Start(std::move(choice.driver), choice.line));
    std::string why;
    ASSERT_EQ(line.channel->WaitOpen(why), 0u) << why;
    for (uint32_t n = 1; n <= 256; ++n)
        ASSERT_EQ(line.channel->Submit({Command::Kind::Turnout, n, 3, 0}), 0u) << n;
    // The signal comes once the sweep has reached the rails.
    auto thrown = [&] {
        uint32_t n = 0;
        line.runner->WithStation([&](Station& s) { n = ThrownOfTheSweep(s.Layout()); });
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return thrown() >= 5; }));
    line.channel->Close();
    ChannelCounts c = line.channel->Counts();
    EXPECT_EQ(c.queued, 0u);
    EXPECT_EQ(c.accepted, c.sent + c.purged);
    // Every byte written before the close has reached the station: then nothing more comes,
    // and the station's own queue puts what it holds on the rails.
    const uint64_t written = line.published.Statistic(kBytesWritten);
    ASSERT_TRUE(WaitFor([&] { return line.bytesTaken.load() == written; }))
        << line.bytesTaken.load() << " of " << written << " bytes reached the station";
    line.runner->Stop();
    const Millis later = LibraryMillis() + 60000;
    for (Millis at = LibraryMillis(); at <= later; at += 100) line.station->Tick(at);
    const RailOutputs& rails = line.layout.Outputs();
    EXPECT_EQ(rails.OnNow(), 0u) << rails.Totals().pulses << " pulses at the rails";
    // The sweep was cut short (what did not go out is purged) or it ran to its end.
    EXPECT_TRUE(c.purged > 0 || ThrownOfTheSweep(line.layout) == 256)
        << ThrownOfTheSweep(line.layout) << " thrown, none purged";
}

std::string RowName(const testing::TestParamInfo<ProtocolRow>& info) {
    return "Protocol" + std::to_string(info.param.number);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, CloseDuringASweepOnEveryRow,
                         testing::ValuesIn(Protocols().begin(), Protocols().end()), RowName);

}  // namespace
}  // namespace tamo
