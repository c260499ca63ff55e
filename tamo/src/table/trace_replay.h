// A recorded station: it answers what the station in a line trace answered, matching the
// program's requests in order, and keeps the first request that differs from the trace.
//
// Requests are the trace's messages of one channel, framed the way the recorder framed them.
// Polls (a request the trace holds at least kPollRepeats times, or one the protocol knows as
// a read sent by the driver's clock: TraceIsRead) may come more or less often
// than they were recorded: an extra one gets the answer the trace gave it most often (where
// reads return the station's state, the one it gave last before here), and
// recorded ones the program skips are passed over. Everything else must come byte for byte,
// in the order of the trace, but for a request that comes at most kReorderWindow requests
// (polls not counted) before its turn; each is answered with its own answer. A read the trace never
// saw is answered as an idle station would (TraceIdleAnswer), where the protocol can say how.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/line_trace.h"
#include "core/trace_format.h"
#include "sim/sim_layout.h"
#include "sim/station.h"

namespace tamo {

inline constexpr uint32_t kPollRepeats = 3;
// How far ahead of its turn a request may come (the program's queue has lanes: a locomotive
// command may pass a sensor group's request queued before it).
inline constexpr size_t kReorderWindow = 64;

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
    // Requests that came before their turn, within kReorderWindow of it.
    uint64_t Reordered() const { return reordered_; }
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
        bool early = false;  // a poll the program sent before its turn
        bool done = false;   // another request the program sent before its turn
    };
    void Match(const TraceFramer::Message& m);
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
    std::optional<std::string> difference_;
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
