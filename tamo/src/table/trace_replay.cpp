// The recorded station of a line trace.
#include "table/trace_replay.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <variant>

#include "m6050/m6050_messages.h"
#include "table/protocol_table.h"
#include "table/trace_framers.h"

namespace tamo {

namespace {

// A request's bytes as a key of a map.
std::string BytesKey(std::span<const uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TraceReplay::TraceReplay(const Trace& trace, uint32_t channel) {
    // Steps, and for each key the number of steps recorded before it.
    std::vector<size_t> keyAfter;
    std::vector<uint8_t> read;  // every byte the station sent, in order
    // Where each run of read bytes began: after so many requests, at so many bytes.
    std::vector<std::pair<size_t, size_t>> runs;
    for (const TraceEvent& e : trace.events) {
        if (e.kind == TraceKind::Key) {
            keyAfter.push_back(steps_.size());
            continue;
        }
        if (e.channel != channel) continue;
        if (e.kind == TraceKind::Open && protocol_ == 0) protocol_ = e.number;
        if (e.kind == TraceKind::Tx) {
            steps_.push_back({e.bytes,
                              e.text,
                              e.micros,
                              {},
                              false,
                              false,
                              false,
                              false,
                              TraceLaneOf(protocol_, e.bytes)});
        } else if (e.kind == TraceKind::Rx) {
            runs.push_back({steps_.size(), read.size()});
            read.insert(read.end(), e.bytes.begin(), e.bytes.end());
        }
    }
    exact_ = SplitAnswers(read);
    if (!exact_) {
        // Each run of bytes read goes out after the request it followed.
        for (size_t i = 0; i < runs.size(); ++i) {
            const size_t from = runs[i].second;
            const size_t to = i + 1 < runs.size() ? runs[i + 1].second : read.size();
            std::vector<uint8_t>& into =
                runs[i].first == 0 ? leading_ : steps_[runs[i].first - 1].answer;
            into.insert(into.end(), read.begin() + static_cast<ptrdiff_t>(from),
                        read.begin() + static_cast<ptrdiff_t>(to));
        }
    }
    // Only reads are polls: a command the trace holds many times (a locomotive's functions
    // sent again with each speed) must come as often as recorded.
    std::map<std::string, Rate> polls;
    for (Step& s : steps_) {
        s.poll = TraceIsRead(protocol_, s.request);
        if (!s.poll) continue;
        Rate& r = polls[BytesKey(s.request)];
        if (r.recorded++ == 0) {
            r.request = s.request;
            r.text = s.text;
            r.recordedFirst = s.micros;
        }
        r.recordedLast = s.micros;
    }
    for (auto& [key, r] : polls)
        if (r.recorded >= kRatePolls && r.recordedLast - r.recordedFirst >= kRateSpanMicros)
            rates_.emplace(key, r);
    // Where writes merge, a write that repeats the one before it with nothing but polls
    // between, and no key, may come once.
    if (TraceWritesMerge(protocol_)) {
        size_t before = steps_.size();
        size_t key = 0;
        for (size_t i = 0; i < steps_.size(); ++i) {
            bool keyBetween = false;
            while (key < keyAfter.size() && keyAfter[key] <= i) {
                keyBetween = keyBetween || keyAfter[key] > before;
                ++key;
            }
            if (steps_[i].poll) continue;
            steps_[i].repeat = before < steps_.size() && !keyBetween &&
                               steps_[before].request == steps_[i].request;
            before = i;
        }
    }
    // A key is due once the last request before it that is not a poll has come: the polls
    // between may come more or less often than they were recorded.
    for (size_t after : keyAfter) {
        size_t due = after;
        while (due > 0 && (steps_[due - 1].poll || steps_[due - 1].repeat)) --due;
        keyDue_.push_back(due);
    }
    framer_ = MakeTraceFramer(protocol_, true);
    out_ = leading_;
}

// A station that answers each request in turn: the bytes read are cut into the answers of
// the requests, in order, so that each request gets its own answer whenever it comes. False
// (and nothing changed) when the protocol cannot say how long its answers are, or the bytes
// do not read as answers to these requests.
bool TraceReplay::SplitAnswers(const std::vector<uint8_t>& read) {
    std::vector<std::vector<uint8_t>> answers(steps_.size());
    size_t at = 0;
    for (size_t i = 0; i < steps_.size(); ++i) {
        const std::span<const uint8_t> rest(read.data() + at, read.size() - at);
        const size_t length = TraceAnswerLength(protocol_, steps_[i].request, steps_[i].text, rest);
        if (length == kAnswerUnknown) return false;
        // The last requests may have gone out as the trace ended, unanswered.
        if (length == kAnswerNeedMore) break;
        answers[i].assign(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(length));
        at += length;
    }
    if (at != read.size()) return false;
    for (size_t i = 0; i < steps_.size(); ++i) steps_[i].answer = std::move(answers[i]);
    return true;
}

bool TraceReplay::Complete() const {
    return std::all_of(steps_.begin() + static_cast<ptrdiff_t>(position_), steps_.end(),
                       [](const Step& s) { return s.poll || s.done || s.repeat; });
}

bool TraceReplay::KeyDue(size_t key) const {
    return key < keyDue_.size() && position_ >= keyDue_[key];
}

std::string TraceReplay::Describe(const std::vector<uint8_t>& bytes,
                                  const std::string& text) const {
    return HexBytes(bytes) + (text.empty() ? "" : " (" + text + ")");
}

std::string TraceReplay::Expected() const {
    for (size_t i = position_; i < steps_.size(); ++i) {
        if (steps_[i].poll || steps_[i].done || steps_[i].repeat) continue;
        return "request " + std::to_string(i + 1) + " of " + std::to_string(steps_.size()) +
               " at " + std::to_string(steps_[i].micros) +
               " us: " + Describe(steps_[i].request, steps_[i].text);
    }
    return "nothing more";
}

std::optional<std::vector<uint8_t>> TraceReplay::QuietAnswer(
    const std::vector<uint8_t>& request) const {
    if (TraceReadsState(protocol_, request)) {
        // The state as the trace read it with no command between that read and here: the last
        // read before, else the next one after. With commands on both sides the trace does not
        // know the state here: a station that also speaks unasked (LocoNet's echo) only echoes,
        // another gets the last state read.
        const auto command = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i)
                if (!steps_[i].poll) return true;
            return false;
        };
        const size_t here = std::min(position_, steps_.size());
        std::optional<size_t> before;
        for (size_t i = here; i > 0 && !before; --i)
            if (steps_[i - 1].request == request) before = i - 1;
        if (before && !command(*before + 1, here)) return steps_[*before].answer;
        for (size_t i = here; i < steps_.size() && !command(here, i); ++i)
            if (steps_[i].request == request) return steps_[i].answer;
        if (TraceStationEchoes(protocol_)) return request;
        if (before) return steps_[*before].answer;
    }
    std::map<std::string, uint32_t> answers;
    for (const Step& s : steps_)
        if (s.request == request) ++answers[std::string(s.answer.begin(), s.answer.end())];
    std::optional<std::vector<uint8_t>> best;
    uint32_t most = 0;
    for (const auto& [answer, count] : answers) {
        if (count > most) {
            most = count;
            best = std::vector<uint8_t>(answer.begin(), answer.end());
        }
    }
    return best;
}

// The step at index comes: its answer goes out, and so do those of the polls right after it
// that the program sent early; requests it sent before their turn are behind it already.
void TraceReplay::Take(size_t index) {
    position_ = index;
    const Step& s = steps_[position_++];
    out_.insert(out_.end(), s.answer.begin(), s.answer.end());
    if (!s.poll) {
        // The program's one write may stand for the trace's two: the repeat after it is
        // passed over, and taken as it was recorded if it comes after all.
        lastCommand_ = s.request;
        repeatTaken_.clear();
        repeatsPassed_ = 0;
        for (size_t i = position_; i < steps_.size() && (steps_[i].poll || steps_[i].repeat); ++i) {
            if (steps_[i].repeat && !steps_[i].done && steps_[i].request == s.request) {
                steps_[i].done = true;
                ++repeatsPassed_;
                ++merged_;
            }
        }
    }
    while (position_ < steps_.size() && (steps_[position_].early || steps_[position_].done)) {
        if (steps_[position_].early) PassOver(steps_[position_]);
        ++position_;
    }
}

void TraceReplay::PassOver(const Step& s) {
    // Answers cut per request: the early poll had its answer, a skipped one wants none.
    if (exact_) return;
    PassOverRun(s);
}

// A recorded poll that is not answered in its turn (the program sent it early, or not at
// all): what it recorded goes out less one quiet poll's answer. The answers of a station that
// answers in order may be one behind its requests, so this keeps as many answers out as the
// program has sent requests, and an event a poll brought is still heard.
void TraceReplay::PassOverRun(const Step& s) {
    std::vector<uint8_t> answer = s.answer;
    const std::optional<std::vector<uint8_t>> quiet = QuietAnswer(s.request);
    if (quiet && !quiet->empty()) {
        auto at = std::search(answer.begin(), answer.end(), quiet->begin(), quiet->end());
        if (at != answer.end()) {
            answer.erase(at, at + static_cast<ptrdiff_t>(quiet->size()));
        } else {
            answer.erase(answer.begin(), answer.begin() + static_cast<ptrdiff_t>(std::min(
                                                              answer.size(), quiet->size())));
        }
    }
    out_.insert(out_.end(), answer.begin(), answer.end());
}

// The program sent fewer polls than the trace holds: the recorded ones up to this request
// are passed over. False when anything but polls lies between, or none of them is it.
bool TraceReplay::SkipPollsTo(const std::vector<uint8_t>& request) {
    size_t found = steps_.size();
    for (size_t i = position_; i < steps_.size(); ++i) {
        if (steps_[i].done) continue;
        if (steps_[i].request == request && !steps_[i].early) {
            found = i;
            break;
        }
        if (!steps_[i].poll) return false;
    }
    if (found == steps_.size()) return false;
    for (size_t i = position_; i < found; ++i)
        if (!steps_[i].done) PassOver(steps_[i]);
    Take(found);
    return true;
}

void TraceReplay::Match(const TraceFramer::Message& m, Millis now) {
    if (difference_) return;  // after the first difference nothing is answered
    if (auto r = rates_.find(BytesKey(m.bytes)); r != rates_.end()) {
        if (r->second.sent++ == 0) r->second.sentFirst = now;
        r->second.sentLast = now;
    }
    const size_t before = out_.size();
    const size_t at = position_;
    MatchOne(m);
    if (log_) {
        std::vector<uint8_t> answer(out_.begin() + static_cast<ptrdiff_t>(before), out_.end());
        log_(m.bytes, (m.text.empty() ? "" : m.text + "; ") + "step " + std::to_string(at + 1) +
                          " -> " + std::to_string(position_) + ", answered " +
                          (answer.empty() ? "nothing" : HexBytes(answer)));
    }
}

void TraceReplay::MatchOne(const TraceFramer::Message& m) {
    if (position_ < steps_.size() && steps_[position_].request == m.bytes) {
        Take(position_);
        return;
    }
    // The recorded repeat of the write taken last, after all (or the next recorded write of
    // the same bytes, the trace's repeat having merged: see RepeatWasNext).
    if (repeatsPassed_ > 0 && m.bytes == lastCommand_) {
        --repeatsPassed_;
        --merged_;
        repeatTaken_ = m.bytes;
        return;
    }
    if (SkipPollsTo(m.bytes)) return;
    const bool poll = std::any_of(steps_.begin(), steps_.end(),
                                  [&](const Step& s) { return s.poll && s.request == m.bytes; });
    if (poll) {
        // A poll sooner than recorded: it gets the answer the trace gives it most often, and
        // the next recorded one like it counts as sent; that one's answer still goes out in
        // its turn, for it may hold the answer to a request before it.
        ++extraPolls_;
        for (size_t i = position_; i < steps_.size(); ++i) {
            if (steps_[i].request == m.bytes && !steps_[i].early) {
                steps_[i].early = true;
                break;
            }
        }
        const std::optional<std::vector<uint8_t>> quiet = QuietAnswer(m.bytes);
        if (quiet) out_.insert(out_.end(), quiet->begin(), quiet->end());
        return;
    }
    // A read the trace never saw (the driver reads what the program enabled so far): answered
    // as a station with nothing to report would.
    if (IdleReadWithinTrace(m.bytes)) {
        if (std::optional<std::vector<uint8_t>> idle = TraceIdleAnswer(protocol_, m.bytes)) {
            ++extraPolls_;
            out_.insert(out_.end(), idle->begin(), idle->end());
            return;
        }
    }
    // Another command where the next key's write is due: the write taken as a repeat was it.
    if (RepeatWasNext()) {
        MatchOne(m);
        return;
    }
    if (TakeEarly(m)) return;
    // Where writes merge, the program's write may come twice where the trace has it once.
    if (TraceWritesMerge(protocol_) && !lastCommand_.empty() && m.bytes == lastCommand_) {
        lastCommand_.clear();
        ++merged_;
        return;
    }
    std::string text = "the program sent " + Describe(m.bytes, m.text);
    if (position_ < steps_.size()) {
        difference_ = "request " + std::to_string(position_ + 1) + " differs: the trace has " +
                      Describe(steps_[position_].request, steps_[position_].text) + " at " +
                      std::to_string(steps_[position_].micros) + " us; " + text;
    } else {
        difference_ = "a request after the trace's last one: " + text;
    }
}

// A write taken as the recorded repeat of the one before was the next recorded write of the
// same bytes (a key's), the trace's repeat having merged: true, with that write taken, when
// nothing but polls lies before it.
bool TraceReplay::RepeatWasNext() {
    if (repeatTaken_.empty()) return false;
    const std::vector<uint8_t> bytes = std::move(repeatTaken_);
    repeatTaken_.clear();
    for (size_t i = position_; i < steps_.size(); ++i) {
        Step& s = steps_[i];
        if (s.done || s.poll) continue;
        if (s.request != bytes) return false;
        s.done = true;
        ++merged_;
        return true;
    }
    return false;
}

// A request of a lane that goes first in the program's queue may come before requests
// recorded ahead of it (the lanes meet on the line in the order their commands came), as far
// as it may pass each of them; it is taken where it is, with its own answer. Polls between do
// not count: when they fall is the line's timing, not the program's order.
bool TraceReplay::TakeEarly(const TraceFramer::Message& m) {
    const TraceRequestLane lane = TraceLaneOf(protocol_, m.bytes);
    for (size_t i = position_; i < steps_.size(); ++i) {
        Step& s = steps_[i];
        if (s.poll || s.done || s.repeat) continue;
        if (s.request == m.bytes) {
            s.done = true;
            ++reordered_;
            out_.insert(out_.end(), s.answer.begin(), s.answer.end());
            return true;
        }
        if (!TraceMayOvertake(lane, s.lane)) return false;
    }
    return false;
}

namespace {

// The furthest module a 6050's s88 read reaches, 0 for any other request.
uint32_t M6050ReadReach(std::span<const uint8_t> request) {
    const std::optional<m6050::Message> m = m6050::Decode(request);
    if (!m) return 0;
    if (const auto* all = std::get_if<m6050::ReadModules>(&*m)) return all->count;
    if (const auto* one = std::get_if<m6050::ReadModule>(&*m)) return one->module;
    return 0;
}

}  // namespace

// An idle answer stands in only for a read of what the trace read too: a 6050's s88 read of
// no more modules than the trace's (the program enables its sensor groups one by one). A
// Selectrix read of an address the trace never read is a read the program did not make then.
bool TraceReplay::IdleReadWithinTrace(const std::vector<uint8_t>& request) const {
    const ProtocolRow* row = FindProtocol(protocol_);
    if (!row || (row->letter != 'M' && row->letter != 'I')) return false;
    const uint32_t reach = M6050ReadReach(request);
    if (reach == 0) return false;
    return std::any_of(steps_.begin(), steps_.end(),
                       [&](const Step& s) { return s.poll && M6050ReadReach(s.request) >= reach; });
}

std::string TraceReplay::CheckPollRates() {
    size_t checked = 0;
    double furthest = 1;
    std::string words;
    for (const auto& [key, r] : rates_) {
        const double recorded =
            (r.recorded - 1) * 1e6 / static_cast<double>(r.recordedLast - r.recordedFirst);
        const double sent =
            r.sent < 2 || r.sentLast == r.sentFirst
                ? 0.0
                : (r.sent - 1) * 1e3 / static_cast<double>(r.sentLast - r.sentFirst);
        char rates[96];
        std::snprintf(rates, sizeof rates, "%.1f a second, the trace %.1f", sent, recorded);
        ++checked;
        const double ratio = sent > 0 ? std::max(sent / recorded, recorded / sent) : INFINITY;
        if (ratio > furthest || words.empty()) {
            furthest = ratio;
            words = Describe(r.request, r.text) + " " + rates;
        }
        if (!difference_ && ratio > kRateBand) {
            char band[64];
            std::snprintf(band, sizeof band, "more than %.1f times as often or as seldom",
                          kRateBand);
            difference_ =
                "the poll " + Describe(r.request, r.text) + " came " + rates + ": " + band;
        }
    }
    if (checked == 0) return "no poll frequent enough for its rate";
    return std::to_string(checked) + " polls at their rate, the furthest " + words;
}

void TraceReplay::Receive(std::span<const uint8_t> bytes, Millis now) {
    std::vector<TraceFramer::Message> messages;
    if (framer_) {
        framer_->Feed(bytes, now * 1000, messages);
    } else {
        messages.push_back({{bytes.begin(), bytes.end()}, {}});
    }
    for (const TraceFramer::Message& m : messages) Match(m, now);
}

Millis TraceReplay::Tick(Millis now) {
    return now + 1000;
}

std::vector<uint8_t> TraceReplay::TakeOutput() {
    std::vector<uint8_t> out;
    out.swap(out_);
    return out;
}

std::vector<uint32_t> TraceChannels(const Trace& trace) {
    std::vector<uint32_t> channels;
    for (const TraceEvent& e : trace.events)
        if (e.kind == TraceKind::Open &&
            std::find(channels.begin(), channels.end(), e.channel) == channels.end())
            channels.push_back(e.channel);
    return channels;
}

std::vector<TraceEvent> TraceKeys(const Trace& trace) {
    std::vector<TraceEvent> keys;
    for (const TraceEvent& e : trace.events)
        if (e.kind == TraceKind::Key) keys.push_back(e);
    return keys;
}

}  // namespace tamo
