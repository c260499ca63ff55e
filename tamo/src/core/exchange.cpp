// The request/answer exchange.
#include "exchange.h"

#include <algorithm>

#include "growing_pause.h"

namespace tamo {

Exchange::Exchange(ExchangeOptions options) : options_(options) {}

// The new serial becomes the newest for its key, which makes earlier requests with that key stale.
// Key 0 opts out: such a request is never superseded.
void Exchange::Submit(Request request, bool front) {
    request.serial = ++serial_;
    request.attempts = 0;
    if (request.key != 0) newest_[request.key] = request.serial;
    if (front)
        waiting_.push_front(std::move(request));
    else
        waiting_.push_back(std::move(request));
}

// Serial, attempts and firstSentAt stay as they were, so a request that was already sent is not
// counted again and its age runs on.
void Exchange::Requeue(Request request) {
    waiting_.push_front(std::move(request));
}

// A window option of 0 sets no limit. With windowBytes 96 and 90 bytes in flight, 6 more fit and 7
// do not.
bool Exchange::Fits(size_t bytes) const {
    if (flight_.empty()) return true;  // one request always goes, however long
    if (options_.windowCount != 0 && flight_.size() >= options_.windowCount) return false;
    return options_.windowBytes == 0 || bytesInFlight_ + bytes <= options_.windowBytes;
}

bool Exchange::Stale(const Request& request) const {
    if (request.key == 0) return false;
    auto it = newest_.find(request.key);
    return it != newest_.end() && it->second != request.serial;
}

void Exchange::Send(DriverHost& host, Request request, Millis now) {
    // Only the first send counts, once for each command merged into the request; firstSentAt then
    // stays fixed as the start of the stale bound that Busy checks.
    if (request.attempts == 0) {
        request.firstSentAt = now;
        for (uint32_t i = 0; i < request.commands; ++i) host.CountSent();
        if (request.monitoring) host.CountMonitoring();
    }
    ++request.attempts;
    request.sentAt = now;
    request.deadline = now + (request.timeout != 0 ? request.timeout : options_.answerTimeout);
    host.Write(request.bytes);
    lastSendAt_ = now;
    sentAny_ = true;
    bytesInFlight_ += static_cast<uint32_t>(request.bytes.size());
    flight_.push_back(std::move(request));
}

void Exchange::Pump(DriverHost& host, Millis now, const Hold& hold) {
    auto held = [&](const Request& r) { return hold && hold(r, now); };
    while (GapOver(now)) {
        // Retries whose pause is over go first, the longest waiting first.
        auto retry = retries_.end();
        for (auto it = retries_.begin(); it != retries_.end(); ++it) {
            // A held retry is passed over so another may go, whereas a held request at the front
            // of waiting_ stops that whole queue and keeps its order.
            if (it->dueAt > now || held(*it)) continue;
            if (retry == retries_.end() || it->dueAt < retry->dueAt) retry = it;
        }
        if (retry != retries_.end()) {
            // A newer request for the same key exists, so resending this one would bring back an
            // old value. The erase may invalidate iterators, hence the fresh search.
            if (Stale(*retry)) {
                retries_.erase(retry);
                continue;
            }
            // Returning here keeps a shorter waiting request from overtaking the due retry and
            // using up the window again.
            if (!Fits(retry->bytes.size())) return;
            Request r = std::move(*retry);
            retries_.erase(retry);
            Send(host, std::move(r), now);
            continue;
        }
        if (waiting_.empty() || held(waiting_.front()) || !Fits(waiting_.front().bytes.size()))
            return;
        Request r = std::move(waiting_.front());
        waiting_.pop_front();
        Send(host, std::move(r), now);
    }
}

void Exchange::ResendOldest(DriverHost& host, Millis now) {
    if (flight_.empty()) return;
    Request r = std::move(flight_.front());
    flight_.pop_front();
    bytesInFlight_ -= static_cast<uint32_t>(r.bytes.size());
    // Send puts it at the back; with one in flight (the only case an echo needs) that is the front.
    Send(host, std::move(r), now);
    // Restores the order of sending, on which Finish relies: after the send B, C, A becomes A, B,
    // C.
    if (flight_.size() > 1) std::rotate(flight_.begin(), flight_.end() - 1, flight_.end());
}

// Takes the oldest request, for answers that come in order. The caller must know that something is
// in flight, since front() of an empty deque is undefined.
Request Exchange::Finish() {
    Request r = std::move(flight_.front());
    flight_.pop_front();
    bytesInFlight_ -= static_cast<uint32_t>(r.bytes.size());
    return r;
}

std::optional<Request> Exchange::FinishFirst(const Pick& pick) {
    auto it = std::find_if(flight_.begin(), flight_.end(), pick);
    if (it == flight_.end()) return std::nullopt;
    Request r = std::move(*it);
    flight_.erase(it);
    bytesInFlight_ -= static_cast<uint32_t>(r.bytes.size());
    return r;
}

std::deque<Request> Exchange::TakeInFlight() {
    std::deque<Request> out;
    out.swap(flight_);
    bytesInFlight_ = 0;
    return out;
}

// The request must already be out of flight_, as it is only added to retries_ here. On Stale or
// GaveUp it is not kept, so the caller needs its own copy of whatever it will report.
Exchange::Retry Exchange::Busy(Request request, Millis now) {
    if (Stale(request)) return Retry::Stale;
    // With busyRetries 3, the busy answers to sends 1 to 3 each schedule another try and the one
    // to send 4 gives up.
    if (request.attempts > options_.busyRetries) return Retry::GaveUp;
    Millis pause =
        GrowingPause(options_.busyPause, request.attempts > 0 ? request.attempts - 1 : 0);
    // The bound is held against the time of the next send, not against now: first sent at 1000
    // with a bound of 5000, a pause of 200 at 5900 would end at 6100, past 6000, so it gives up.
    if (now + pause > request.firstSentAt + options_.staleBound) return Retry::GaveUp;
    request.dueAt = now + pause;
    retries_.push_back(std::move(request));
    return Retry::Scheduled;
}

// Searches only waiting_, so a request in flight or pausing is left alone. The new one takes the
// old one's place in the queue, and the old one goes back to the caller to account for.
std::optional<Request> Exchange::Replace(const Pick& pick, Request request) {
    auto it = std::find_if(waiting_.begin(), waiting_.end(), pick);
    if (it == waiting_.end()) return std::nullopt;
    request.serial = ++serial_;
    request.attempts = 0;
    if (request.key != 0) newest_[request.key] = request.serial;
    Request old = std::move(*it);
    *it = std::move(request);
    return old;
}

// Requests in flight stay, since their bytes have been written and an answer may still come.
size_t Exchange::Drop(const Pick& pick) {
    size_t before = waiting_.size() + retries_.size();
    std::erase_if(waiting_, pick);
    std::erase_if(retries_, pick);
    return before - waiting_.size() - retries_.size();
}

bool Exchange::Contains(const Pick& pick) const {
    return std::any_of(waiting_.begin(), waiting_.end(), pick) ||
           std::any_of(retries_.begin(), retries_.end(), pick) ||
           std::any_of(flight_.begin(), flight_.end(), pick);
}

Millis Exchange::NextWake(Millis now) const {
    Millis next = kNever;
    if (!flight_.empty()) next = std::min(next, flight_.front().deadline);
    for (const Request& r : retries_) next = std::min(next, r.dueAt);
    bool ready = !waiting_.empty() || std::any_of(retries_.begin(), retries_.end(),
                                                  [&](const Request& r) { return r.dueAt <= now; });
    // Something could go but for the gap: sent last at 1000 with minGap 50, the wake is at 1050.
    // Once the gap is over, waiting requests add no wake of their own.
    if (ready && !GapOver(now)) next = std::min(next, lastSendAt_ + options_.minGap);
    return next;
}

// newest_, serial_ and the time of the last send survive, so numbering goes on and the gap still
// holds for the next request.
void Exchange::Clear() {
    waiting_.clear();
    retries_.clear();
    flight_.clear();
    bytesInFlight_ = 0;
}

}  // namespace tamo
