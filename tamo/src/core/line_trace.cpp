// The line trace recorder: a bounded buffer filled by the hooks, emptied by the writer thread.
#include "line_trace.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "clock.h"

namespace tamo {

namespace trace_detail {
std::atomic<bool> on{false};
}  // namespace trace_detail

namespace {

// The writer takes the events every kWriterPeriod, or sooner once half the buffer is used:
// an idle line costs it a wake-up every two seconds. A key, a change of the line, an open or
// a close has the writer take them kPromptDelay after the next bytes of the line, with what
// they caused meanwhile.
constexpr auto kWriterPeriod = std::chrono::milliseconds(2000);
constexpr auto kPromptDelay = std::chrono::milliseconds(250);
// Bytes read closer together than kRxGap make one event, up to kRxRun of them.
constexpr uint64_t kRxGap = 20000;
constexpr size_t kRxRun = 256;
// Kept free under the size bound for the closing lines.
constexpr uint64_t kClosingRoom = 512;
// The writer's lines go to the file in one write a batch, or sooner once this much waits.
constexpr size_t kOutChunk = 64 << 10;

// One event in the buffer: this head, then length bytes of payload.
struct RecordHead {
    uint64_t micros;
    uint8_t channel;
    TraceKind kind;
    uint8_t code;  // key: code
    uint8_t scan;  // key: scan code
    uint32_t length;
};

class Recorder {
  public:
    bool Start(const std::string& path, uint64_t sizeBound, TraceFramerFactory framers,
               std::string& why, size_t bufferBytes);
    void Hold(bool hold);
    void Finish();
    void Put(const void* channel, TraceKind kind, std::span<const uint8_t> payload, uint8_t code,
             uint8_t scan);
    void Name(const void* channel, uint32_t handle, uint32_t protocol);
    LineTraceCounts Counts();

  private:
    struct Direction {
        std::unique_ptr<TraceFramer> framer;
    };
    struct ChannelFramers {
        Direction tx, rx;
    };
    // The channel number of a channel object, 0 when it has none (under mutex_).
    uint8_t NumberLocked(const void* channel) const;
    void Run();
    void WriteBatch(const std::vector<uint8_t>& batch);
    void WriteEvent(const TraceEvent& event);
    void WriteLine(const std::string& line);
    void WriteOut();
    void Emit(const RecordHead& head, std::span<const uint8_t> payload);
    void EmitMessages(const RecordHead& head, std::span<const uint8_t> payload);
    void WriteMessages(uint64_t micros, uint32_t channel, TraceKind kind,
                       const std::vector<TraceFramer::Message>& messages);
    void FlushFramers(uint32_t channel, uint64_t micros);
    void FlushRxRun(uint32_t channel);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<uint8_t> filling_;
    bool finishing_ = false;
    bool held_ = false;
    bool prompted_ = false;    // an event that wants the writer soon has come
    bool promptTold_ = false;  // and the writer has been woken for it
    size_t bufferBytes_ = kTraceBufferBytes;
    uint64_t lostEvents_ = 0;  // since the writer last said so
    uint64_t lostBytes_ = 0;
    uint64_t lostTotal_ = 0;
    struct Named {
        const void* channel = nullptr;
        uint32_t protocol = 0;
    };
    std::array<Named, kTraceMaxChannel + 1> names_{};  // by channel number

    // The writer thread's own.
    int fd_ = -1;
    uint64_t sizeBound_ = 0;
    uint64_t size_ = 0;
    bool full_ = false;       // the size bound was reached: nothing more is written
    std::string out_;         // lines formatted, not yet in the file
    uint64_t unwritten_ = 0;  // events not written because of the size bound
    uint64_t written_ = 0;
    TraceFramerFactory framers_ = nullptr;
    std::array<ChannelFramers, kTraceMaxChannel + 1> channelFramers_;
    // Bytes read that no framer splits, gathered into one event while they come close
    // together: an answer read a byte at a time shows as one line.
    struct RxRun {
        uint64_t first = 0;
        uint64_t last = 0;
        std::vector<uint8_t> bytes;
    };
    std::array<RxRun, kTraceMaxChannel + 1> rxRuns_;
    std::thread thread_;
    std::atomic<uint64_t> writtenShown_{0};
};

Recorder& TheRecorder() {
    static Recorder recorder;
    return recorder;
}

bool Recorder::Start(const std::string& path, uint64_t sizeBound, TraceFramerFactory framers,
                     std::string& why, size_t bufferBytes) {
    if (fd_ >= 0) {
        why = "a trace is already being written";
        return false;
    }
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        why = path + ": " + std::strerror(errno);
        return false;
    }
    fd_ = fd;
    sizeBound_ = sizeBound < 2 * kClosingRoom ? 2 * kClosingRoom : sizeBound;
    framers_ = framers;
    bufferBytes_ = std::max<size_t>(bufferBytes, 256);
    filling_.clear();
    filling_.reserve(bufferBytes_);
    finishing_ = false;
    held_ = false;
    prompted_ = promptTold_ = false;
    lostEvents_ = lostBytes_ = lostTotal_ = 0;
    size_ = unwritten_ = written_ = 0;
    full_ = false;
    names_ = {};
    writtenShown_.store(0);
    out_.clear();
    out_.reserve(kOutChunk);
    WriteLine(kTraceHeader);
    WriteLine("# bytes on the line, times in microseconds of the library clock; see trace.md");
    WriteOut();
    LibraryMicros();  // the clock starts no later than the trace
    thread_ = std::thread([this] {
        // Named, so that its share of the machine shows apart from the line's threads.
        pthread_setname_np(pthread_self(), "korvan-trace");
        Run();
    });
    trace_detail::on.store(true, std::memory_order_release);
    return true;
}

void Recorder::Finish() {
    if (fd_ < 0) return;
    trace_detail::on.store(false, std::memory_order_release);
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
}

uint8_t Recorder::NumberLocked(const void* channel) const {
    for (size_t i = 1; i < names_.size(); ++i)
        if (names_[i].channel == channel) return static_cast<uint8_t>(i);
    return 0;
}

void Recorder::Name(const void* channel, uint32_t handle, uint32_t protocol) {
    if (handle == 0 || handle > kTraceMaxChannel) return;
    std::lock_guard lock(mutex_);
    names_[handle] = {channel, protocol};
}

void Recorder::Put(const void* channel, TraceKind kind, std::span<const uint8_t> payload,
                   uint8_t code, uint8_t scan) {
    std::unique_lock lock(mutex_);
    if (finishing_) return;
    uint8_t number = channel ? NumberLocked(channel) : 0;
    if (channel && number == 0) return;  // a channel the trace never saw open
    if (kind == TraceKind::Open) {
        uint32_t protocol = names_[number].protocol;
        payload = payload.first(std::min<size_t>(payload.size(), 64));
        // The protocol number travels in the code and scan bytes and the head's length.
        code = static_cast<uint8_t>(protocol);
        scan = static_cast<uint8_t>(protocol >> 8);
    }
    const size_t need = sizeof(RecordHead) + payload.size();
    if (filling_.size() + need > bufferBytes_) {
        // The writer is behind: this event is lost, and the trace will say how many were.
        ++lostEvents_;
        ++lostTotal_;
        lostBytes_ += payload.size();
        return;
    }
    RecordHead head{
        LibraryMicros(), number, kind, code, scan, static_cast<uint32_t>(payload.size())};
    const size_t at = filling_.size();
    filling_.resize(at + need);  // within the reserved capacity: no allocation
    std::memcpy(filling_.data() + at, &head, sizeof head);
    if (!payload.empty())
        std::memcpy(filling_.data() + at + sizeof head, payload.data(), payload.size());
    if (kind == TraceKind::Close) names_[number] = {};
    // The bytes of the line come all the time and wait for the writer's period; the rare
    // events a reader of the file looks for do not. The writer is told at the next bytes of
    // the line, after what a key caused has gone out, so that its waking never falls between
    // a key and its command.
    const bool bytes = kind == TraceKind::Tx || kind == TraceKind::Rx;
    if (!bytes) prompted_ = true;
    const bool prompt = bytes && prompted_ && !promptTold_;
    if (prompt) promptTold_ = true;
    const bool wakeWriter = prompt || filling_.size() > bufferBytes_ / 2;
    lock.unlock();
    if (wakeWriter) wake_.notify_one();
}

void Recorder::Hold(bool hold) {
    {
        std::lock_guard lock(mutex_);
        held_ = hold;
    }
    wake_.notify_one();
}

LineTraceCounts Recorder::Counts() {
    std::lock_guard lock(mutex_);
    return {writtenShown_.load(), lostTotal_};
}

void Recorder::Run() {
    std::vector<uint8_t> batch;
    batch.reserve(bufferBytes_);
    for (bool last = false; !last;) {
        uint64_t lostEvents = 0, lostBytes = 0;
        {
            std::unique_lock lock(mutex_);
            const auto due = [&] {
                return finishing_ || (!held_ && filling_.size() > bufferBytes_ / 2);
            };
            wake_.wait_for(lock, kWriterPeriod, [&] { return due() || promptTold_; });
            if (promptTold_ && !due()) wake_.wait_for(lock, kPromptDelay, due);
            prompted_ = promptTold_ = false;
            last = finishing_;
            if (held_ && !last) continue;
            batch.swap(filling_);
            filling_.clear();
            lostEvents = lostEvents_;
            lostBytes = lostBytes_;
            lostEvents_ = lostBytes_ = 0;
        }
        WriteBatch(batch);
        batch.clear();
        if (lostEvents > 0) {
            WriteEvent({LibraryMicros(),
                        0,
                        TraceKind::Note,
                        {},
                        std::to_string(lostEvents) + " events (" + std::to_string(lostBytes) +
                            " bytes of payload) lost: the trace buffer was full",
                        0,
                        0});
        }
        WriteOut();
        writtenShown_.store(written_);
    }
    for (uint32_t c = 1; c <= kTraceMaxChannel; ++c) {
        FlushRxRun(c);
        FlushFramers(c, LibraryMicros());
    }
    std::string end = "trace ends: " + std::to_string(written_) + " events written";
    {
        std::lock_guard lock(mutex_);
        end += ", " + std::to_string(lostTotal_) + " lost to a full buffer";
    }
    if (full_) end += ", " + std::to_string(unwritten_) + " not written after the size bound";
    // The closing line has its room kept free under the bound.
    WriteLine(FormatTraceEvent({LibraryMicros(), 0, TraceKind::Note, {}, end, 0, 0}));
    WriteOut();
    writtenShown_.store(written_);
}

void Recorder::WriteBatch(const std::vector<uint8_t>& batch) {
    size_t at = 0;
    while (at + sizeof(RecordHead) <= batch.size()) {
        RecordHead head;
        std::memcpy(&head, batch.data() + at, sizeof head);
        at += sizeof head;
        std::span<const uint8_t> payload(batch.data() + at, head.length);
        at += head.length;
        Emit(head, payload);
    }
}

void Recorder::FlushRxRun(uint32_t channel) {
    RxRun& run = rxRuns_[channel];
    if (run.bytes.empty()) return;
    WriteEvent({run.first, channel, TraceKind::Rx, std::move(run.bytes), {}, 0, 0});
    run.bytes.clear();
}

void Recorder::Emit(const RecordHead& head, std::span<const uint8_t> payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (head.kind == TraceKind::Rx && !channelFramers_[head.channel].rx.framer) {
        RxRun& run = rxRuns_[head.channel];
        if (!run.bytes.empty() &&
            (head.micros - run.last > kRxGap || run.bytes.size() + payload.size() > kRxRun))
            FlushRxRun(head.channel);
        if (run.bytes.empty()) run.first = head.micros;
        run.bytes.insert(run.bytes.end(), payload.begin(), payload.end());
        run.last = head.micros;
        if (run.bytes.size() >= kRxRun) FlushRxRun(head.channel);
        return;
    }
    if (head.channel != 0) {
        FlushRxRun(head.channel);
    } else {
        for (uint32_t c = 1; c <= kTraceMaxChannel; ++c) FlushRxRun(c);
    }
    TraceEvent e{head.micros, head.channel, head.kind, {}, {}, 0, 0};
    switch (head.kind) {
        case TraceKind::Tx:
        case TraceKind::Rx:
            EmitMessages(head, payload);
            return;
        case TraceKind::Open: {
            e.number = head.code | (static_cast<uint32_t>(head.scan) << 8);
            std::string device = TraceText(text);
            for (char& c : device)
                if (c == ' ') c = '?';
            e.text = device.empty() ? "?" : device;
            ChannelFramers& f = channelFramers_[head.channel];
            f.tx.framer = framers_ ? framers_(e.number, true) : nullptr;
            f.rx.framer = framers_ ? framers_(e.number, false) : nullptr;
            break;
        }
        case TraceKind::Close:
            FlushFramers(head.channel, head.micros);
            channelFramers_[head.channel] = {};
            e.text = std::string(text);
            break;
        case TraceKind::Key:
            e.number = head.code;
            e.scan = head.scan;
            e.text = std::string(text);
            break;
        case TraceKind::Line:
        case TraceKind::Note:
            e.text = std::string(text);
            break;
    }
    WriteEvent(e);
}

void Recorder::EmitMessages(const RecordHead& head, std::span<const uint8_t> payload) {
    ChannelFramers& f = channelFramers_[head.channel];
    TraceFramer* framer = head.kind == TraceKind::Tx ? f.tx.framer.get() : f.rx.framer.get();
    std::vector<TraceFramer::Message> messages;
    if (framer)
        framer->Feed(payload, head.micros, messages);
    else
        messages.push_back({{payload.begin(), payload.end()}, {}});
    WriteMessages(head.micros, head.channel, head.kind, messages);
}

void Recorder::WriteMessages(uint64_t micros, uint32_t channel, TraceKind kind,
                             const std::vector<TraceFramer::Message>& messages) {
    for (const TraceFramer::Message& m : messages) {
        // A run longer than one event may hold is split, each part with the text.
        for (size_t at = 0; at < m.bytes.size(); at += kTraceMaxBytes) {
            const size_t n = std::min(kTraceMaxBytes, m.bytes.size() - at);
            WriteEvent({micros, channel, kind,
                        std::vector<uint8_t>(m.bytes.begin() + static_cast<ptrdiff_t>(at),
                                             m.bytes.begin() + static_cast<ptrdiff_t>(at + n)),
                        m.text, 0, 0});
        }
    }
}

void Recorder::FlushFramers(uint32_t channel, uint64_t micros) {
    ChannelFramers& f = channelFramers_[channel];
    for (Direction* d : {&f.tx, &f.rx}) {
        if (!d->framer) continue;
        std::vector<TraceFramer::Message> messages;
        d->framer->Flush(messages);
        WriteMessages(micros, channel, d == &f.tx ? TraceKind::Tx : TraceKind::Rx, messages);
    }
}

void Recorder::WriteEvent(const TraceEvent& event) {
    if (full_) {
        ++unwritten_;
        return;
    }
    std::string line = FormatTraceEvent(event);
    if (size_ + line.size() + 1 + kClosingRoom > sizeBound_) {
        full_ = true;
        ++unwritten_;
        WriteLine(FormatTraceEvent(
            {event.micros,
             0,
             TraceKind::Note,
             {},
             "trace stopped: its size bound of " + std::to_string(sizeBound_) + " bytes is reached",
             0,
             0}));
        return;
    }
    WriteLine(line);
    ++written_;
}

// The line joins those waiting for the file; size_ counts it at once, so that the size bound
// holds for what the file will have.
void Recorder::WriteLine(const std::string& text) {
    if (fd_ < 0) return;
    out_ += text;
    out_ += '\n';
    size_ += text.size() + 1;
    if (out_.size() >= kOutChunk) WriteOut();
}

void Recorder::WriteOut() {
    size_t done = 0;
    while (done < out_.size()) {
        ssize_t n = ::write(fd_, out_.data() + done, out_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A full disk or a file that went away: the trace stops here, with what the file
            // system took.
            full_ = true;
            break;
        }
        done += static_cast<size_t>(n);
    }
    out_.clear();
}

}  // namespace

bool StartLineTrace(const std::string& path, uint64_t sizeBound, TraceFramerFactory framers,
                    std::string& why, size_t bufferBytes) {
    return TheRecorder().Start(path, sizeBound, framers, why, bufferBytes);
}

void HoldLineTraceWriter(bool hold) {
    TheRecorder().Hold(hold);
}

void FinishLineTrace() {
    TheRecorder().Finish();
}

LineTraceCounts LineTraceCountsNow() {
    return TheRecorder().Counts();
}

namespace trace_detail {

void Bytes(const void* channel, TraceKind kind, std::span<const uint8_t> bytes) {
    TheRecorder().Put(channel, kind, bytes, 0, 0);
}

void Text(const void* channel, TraceKind kind, std::string_view text) {
    TheRecorder().Put(channel, kind, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                      0, 0);
}

void Opening(const void* channel, uint32_t handle, uint32_t protocol, std::string_view device) {
    TheRecorder().Name(channel, handle, protocol);
    TheRecorder().Put(channel, TraceKind::Open,
                      {reinterpret_cast<const uint8_t*>(device.data()), device.size()}, 0, 0);
}

void Key(uint8_t code, uint8_t scan, std::string_view name) {
    TheRecorder().Put(nullptr, TraceKind::Key,
                      {reinterpret_cast<const uint8_t*>(name.data()), name.size()}, code, scan);
}

}  // namespace trace_detail

}  // namespace tamo
