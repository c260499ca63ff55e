// The recorded station of a line trace.
#include "table/trace_replay.h"

#include <algorithm>
#include <map>

#include "table/trace_framers.h"

namespace tamo {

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
            steps_.push_back({e.bytes, e.text, e.micros, {}, false, false, false});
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
    std::map<std::string, uint32_t> seen;
    auto key = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
    for (const Step& s : steps_) ++seen[key(s.request)];
    for (Step& s : steps_)
        s.poll = seen[key(s.request)] >= kPollRepeats || TraceIsRead(protocol_, s.request);
    // A key is due once the last request before it that is not a poll has come: the polls
    // between may come more or less often than they were recorded.
    for (size_t after : keyAfter) {
        size_t due = after;
        while (due > 0 && steps_[due - 1].poll) --due;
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
                       [](const Step& s) { return s.poll || s.done; });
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
        if (steps_[i].poll || steps_[i].done) continue;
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

void TraceReplay::Match(const TraceFramer::Message& m) {
    if (difference_) return;  // after the first difference nothing is answered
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
    if (std::optional<std::vector<uint8_t>> idle = TraceIdleAnswer(protocol_, m.bytes)) {
        ++extraPolls_;
        out_.insert(out_.end(), idle->begin(), idle->end());
        return;
    }
    // A request of another lane of the program's queue may come a little before its turn (the
    // lanes meet on the line in the order their commands came); it is taken where it is.
    // Polls do not count towards the window: a line that polls all the time (Selectrix) puts
    // hundreds of them between two keys, and when they fall is the line's timing, not the
    // program's order.
    size_t seen = 0;
    for (size_t i = position_ + 1; i < steps_.size() && seen < kReorderWindow; ++i) {
        Step& s = steps_[i];
        if (s.poll) continue;
        ++seen;
        if (s.done || s.early || s.request != m.bytes) continue;
        s.done = true;
        ++reordered_;
        out_.insert(out_.end(), s.answer.begin(), s.answer.end());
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

void TraceReplay::Receive(std::span<const uint8_t> bytes, Millis now) {
    std::vector<TraceFramer::Message> messages;
    if (framer_) {
        framer_->Feed(bytes, now * 1000, messages);
    } else {
        messages.push_back({{bytes.begin(), bytes.end()}, {}});
    }
    for (const TraceFramer::Message& m : messages) Match(m);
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
