// The request/answer exchange every driver needs: requests wait in order, go out while the
// answers outstanding fit a window (bytes, count or both) and a least gap between sends has
// passed, and are matched to their answers (the oldest, or the first one a predicate picks).
// An answer that does not come within the time-out is the driver's to handle (Overdue). A
// busy answer ("full, try later") sends the same request again after a pause, a limited
// number of times, unless a newer request for the same target (same key) has come meanwhile.
//
// No I/O and no clock: the driver passes its host and the time. Runs on the channel's I/O
// thread like the driver that owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "driver.h"
#include "line_clock.h"

namespace tamo {

struct Request {
    std::vector<uint8_t> bytes;
    uint32_t kind = 0;    // the driver's own: what the answer looks like and what it is for
    uint32_t target = 0;  // the driver's own: address, switch or module
    uint64_t key = 0;     // same key = same kind and target (KeyOf); 0 for none (see Stale)
    uint64_t value = 0;   // the driver's own (an on-time, an attempt count)
    // How its first send counts on the host: commands from the queue it carries (CountSent),
    // or a poll the driver makes by itself (CountMonitoring). Hand-shake steps count nothing.
    uint32_t commands = 0;
    bool monitoring = false;
    Millis timeout = 0;  // 0: the exchange's answer time-out
    // Characters the answer has, where its length is known from the request: with a line rate
    // the time-out runs from when the answer could have crossed the wire.
    uint32_t answerBytes = 0;
    Command command{};   // the queued command it carries as taken, for a report of its refusal
    Millis takenAt = 0;  // when the driver took that command from the queue
    // Kept by the exchange.
    uint32_t attempts = 0;  // sends so far
    Millis sentAt = 0;
    Millis firstSentAt = 0;        // its first send (a resend after a silence may be too late)
    Millis deadline = 0;           // the answer is overdue from then
    uint64_t answerEndMicros = 0;  // by the line clock: the answer's last character has come
    Millis dueAt = 0;              // a retry waits until then
    uint64_t serial = 0;
};

// The key of requests of one kind for one target: a newer one makes an older one's retry
// pointless (Exchange::Stale).
inline constexpr uint64_t KeyOf(uint32_t kind, uint32_t target) {
    return uint64_t{kind} << 32 | target;
}

struct ExchangeOptions {
    uint32_t windowBytes = 0;  // bytes of requests in flight at most; 0: no limit
    uint32_t windowCount = 1;  // requests in flight at most; 0: no limit
    Millis answerTimeout = 300;
    Millis busyPause = 75;      // after a first busy answer, before the same request goes again;
                                // the pause grows with each busy answer after it
    uint32_t busyRetries = 20;  // sends after busy answers before the request fails
    Millis staleBound = 2000;   // nor is it sent again this long after its first send
    Millis minGap = 0;          // least time between two sends
    // One character on the line, from its rate: requests and answers are counted on the line
    // clock (when they have left the wire). 0: time-outs run from the send.
    uint64_t charMicros = 0;
};

class Exchange {
  public:
    // A request that may not go now (the station asked to slow down, say); it keeps its place.
    using Hold = std::function<bool(const Request&, Millis now)>;
    using Pick = std::function<bool(const Request&)>;

    explicit Exchange(ExchangeOptions options = {});
    const ExchangeOptions& Options() const { return options_; }
    // The line the requests go on; a driver counts what else it writes there too.
    LineClock& Line() { return line_; }
    const LineClock& Line() const { return line_; }

    // Puts a request in line (front: before everything waiting). Its key becomes the newest.
    void Submit(Request request, bool front = false);
    // Puts a request that was in flight back at the front, as it was (after losing step).
    void Requeue(Request request);
    // Writes what may go now: due retries first, then the waiting in order, while the window
    // has room and the gap has passed; a held front of the line stops it.
    void Pump(DriverHost& host, Millis now, const Hold& hold = {});
    // Writes the oldest request in flight again (its echo did not come, say).
    void ResendOldest(DriverHost& host, Millis now);

    bool InFlight() const { return !flight_.empty(); }
    const Request& Oldest() const { return flight_.front(); }
    Request& Oldest() { return flight_.front(); }
    const std::deque<Request>& Flying() const { return flight_; }
    // The oldest request in flight has its answer: it leaves the window.
    Request Finish();
    // The first request in flight that pick accepts has its answer.
    std::optional<Request> FinishFirst(const Pick& pick);
    // The oldest waited past its deadline for an answer.
    bool Overdue(Millis now) const { return !flight_.empty() && now >= flight_.front().deadline; }
    // Everything in flight, oldest first, out of the window.
    std::deque<Request> TakeInFlight();

    enum class Retry : uint8_t { Scheduled, Stale, GaveUp };
    // The station answered busy to a finished request: it goes again after a pause that grows
    // with each busy answer, unless a newer one replaced it (Stale) or it has used its retries
    // or waited past the stale bound since its first send (GaveUp: the caller reports the
    // refusal).
    Retry Busy(Request request, Millis now);
    // A newer request with the same key was submitted after this one.
    bool Stale(const Request& request) const;
    // Puts request in the place of the first waiting one that pick accepts (a newer message
    // for the same target); returns the one replaced, nullopt when none was (nothing done).
    std::optional<Request> Replace(const Pick& pick, Request request);
    // Removes waiting requests and retries that pick accepts; returns how many.
    size_t Drop(const Pick& pick);
    // Whether any request waiting, to retry or in flight is one that pick accepts.
    bool Contains(const Pick& pick) const;

    size_t Waiting() const { return waiting_.size() + retries_.size(); }
    uint32_t BytesInFlight() const { return bytesInFlight_; }
    bool Idle() const { return flight_.empty() && waiting_.empty() && retries_.empty(); }
    // True when a request of this many bytes would fit the window now.
    bool Fits(size_t bytes) const;
    // When Pump or an overdue answer next needs the driver; kNever for nothing.
    Millis NextWake(Millis now) const;
    void Clear();

  private:
    bool GapOver(Millis now) const { return !sentAny_ || now >= lastSendAt_ + options_.minGap; }
    void Send(DriverHost& host, Request request, Millis now);

    ExchangeOptions options_;
    LineClock line_;
    std::deque<Request> waiting_;
    std::vector<Request> retries_;
    std::deque<Request> flight_;
    uint32_t bytesInFlight_ = 0;
    Millis lastSendAt_ = 0;
    bool sentAny_ = false;
    uint64_t serial_ = 0;
    std::unordered_map<uint64_t, uint64_t> newest_;  // key -> serial of its newest request
};

}  // namespace tamo
