// A recorded station: it answers what the station in a line trace answered, matching the
// program's requests in order, and keeps the first request that differs from the trace.
//
// Requests are the trace's messages of one channel, framed the way the recorder framed them.
// Polls (the reads the protocol knows a driver sends by its clock or when it wants a state
// fresh: TraceIsRead) may come more or less often than they were recorded: an extra one gets
// the answer the trace gave it most often (where reads return the station's state, the one it
// gave last before here), and recorded ones the program skips are passed over. How often the
// frequent ones came is checked at the end (CheckPollRates). Everything else must come byte
// for byte, in the order of the trace, but for a request that comes before its turn where the
// program's queue lets it pass those before it (TraceMayOvertake); each is answered with its
// own answer. Where writes merge (TraceWritesMerge), a write the trace holds twice at once may
// come once, and one it holds once may come twice at once. A read the trace never saw is answered
// as an idle station would (TraceIdleAnswer), where the protocol can say how and the read reaches
// no further than the trace's own reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/line_trace.h"
#include "core/trace_format.h"
#include "sim/sim_layout.h"
#include "sim/station.h"
#include "table/trace_lanes.h"

namespace tamo {

// A poll the trace holds at least kRatePolls times over at least kRateSpanMicros has its rate
// checked: the program's, from its first sending of it to its last, must lie within a factor
// kRateBand of the recorded one. The stored traces replay within a tenth of their rates, under
// the sanitizers on a loaded machine too; a driver that polls half as often again or more, or
// stops, is outside the band.
inline constexpr uint32_t kRatePolls = 10;
inline constexpr uint64_t kRateSpanMicros = 2'000'000;
inline constexpr double kRateBand = 1.5;

class TraceReplay final : public Station {
  public:
    // The events of channel in trace; protocol from its first open.
    TraceReplay(const Trace& trace, uint32_t channel);

    uint32_t Protocol() const { return protocol_; }
    size_t Requests() const { return steps_.size(); }
    // Requests matched so far (the position in the trace).
    size_t Position() const { return position_; }
    // True when every request that is not a poll has come.
    bool Complete() const;
    // The first difference, in words, with the recorded request and the one that came.
    const std::optional<std::string>& Difference() const { return difference_; }
    // What the next request should be, in words (for a replay that stopped short).
    std::string Expected() const;
    // The keys recorded before the request at this position were pressed by then: true when
    // the replay has come so far that key number k (0-based, of the trace's keys) is due.
    bool KeyDue(size_t key) const;
    // Requests of the program that matched no step but got a poll's answer.
    uint64_t ExtraPolls() const { return extraPolls_; }
    // Requests that came before their turn, passing only what their lane may pass.
    uint64_t Reordered() const { return reordered_; }
    // Writes that came once where the trace has them twice at once, or twice where it has
    // them once (TraceWritesMerge).
    uint64_t Merged() const { return merged_; }
    // At the end of a replay that matched: how often each frequent poll came against the
    // trace, in words; one out of its band becomes the difference.
    std::string CheckPollRates();
    // True when the answers were cut per request (a station that answers in turn).
    bool AnswersPerRequest() const { return exact_; }

    // Station
    void Receive(std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(Millis now) override;
    std::vector<uint8_t> TakeOutput() override;
    SimLayout& Layout() override { return layout_; }
    bool SetCommandLog(CommandLog log) override {
        log_ = std::move(log);
        return true;
    }

  private:
    struct Step {
        std::vector<uint8_t> request;
        std::string text;
        uint64_t micros = 0;
        std::vector<uint8_t> answer;
        bool poll = false;
        bool early = false;   // a poll the program sent before its turn
        bool done = false;    // another request the program sent before its turn
        bool repeat = false;  // the write before it again at once, where writes merge
        TraceRequestLane lane;
    };
    // How often one poll came: in the trace (micros) and from the program (millis).
    struct Rate {
        std::vector<uint8_t> request;
        std::string text;
        uint32_t recorded = 0;
        uint64_t recordedFirst = 0, recordedLast = 0;
        uint32_t sent = 0;
        Millis sentFirst = 0, sentLast = 0;
    };
    void Match(const TraceFramer::Message& m, Millis now);
    bool TakeEarly(const TraceFramer::Message& m);
    bool RepeatWasNext();
    bool IdleReadWithinTrace(const std::vector<uint8_t>& request) const;
    void MatchOne(const TraceFramer::Message& m);
    void Take(size_t index);
    void PassOver(const Step& s);
    void PassOverRun(const Step& s);
    bool SplitAnswers(const std::vector<uint8_t>& read);
    bool SkipPollsTo(const std::vector<uint8_t>& request);
    std::optional<std::vector<uint8_t>> QuietAnswer(const std::vector<uint8_t>& request) const;
    std::string Describe(const std::vector<uint8_t>& bytes, const std::string& text) const;

    uint32_t protocol_ = 0;
    bool exact_ = false;            // answers cut per request (else each run after its request)
    std::vector<uint8_t> leading_;  // what the station said before the first request
    std::vector<Step> steps_;
    std::vector<size_t> keyDue_;  // for each key: the position from which it is due
    size_t position_ = 0;
    uint64_t extraPolls_ = 0;
    uint64_t reordered_ = 0;
    uint64_t merged_ = 0;
    std::vector<uint8_t> lastCommand_;  // of the last request taken that is no poll
    uint32_t repeatsPassed_ = 0;        // its recorded repeats passed over
    std::vector<uint8_t> repeatTaken_;  // a write taken as the recorded repeat of the one before
    std::optional<std::string> difference_;
    std::map<std::string, Rate> rates_;  // the polls whose rate is checked, by their bytes
    std::unique_ptr<TraceFramer> framer_;
    std::vector<uint8_t> out_;
    CommandLog log_;
    SimLayout layout_;
};

// The channels of a trace that opened, in the order of their first open.
std::vector<uint32_t> TraceChannels(const Trace& trace);
// The trace's keys (channel 0), in order.
std::vector<TraceEvent> TraceKeys(const Trace& trace);

}  // namespace tamo
