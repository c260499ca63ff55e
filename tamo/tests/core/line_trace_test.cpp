// The line trace recorder: events in their order with their channel, bytes read close
// together as one event, a full buffer counted and said, the size bound, the end.
#include "core/line_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace tamo {
namespace {

// Records line events into a temporary file and reads them back through the parser, so each check
// sees what a reader of the trace would see. A test starts the trace, reports traffic under the
// addresses of two members that stand for channels, finishes, and then parses the file. The finish
// has to come before the reading, since it brings out what is still held and adds the closing
// note. The running trace is shared by the whole process, so the fixture ends it after every test.
class LineTraceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
        // string constant.
        char name[] = "/tmp/korvan-line-trace-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path_ = name;
    }
    void TearDown() override {
        // A second finish does nothing, so this is harmless after a test that finished itself. It
        // matters when an ASSERT leaves a test early: the trace would otherwise run on into the
        // next one.
        FinishLineTrace();
        std::remove(path_.c_str());
    }
    void Start(uint64_t bound = kTraceSizeBound, size_t buffer = kTraceBufferBytes) {
        std::string why;
        ASSERT_TRUE(StartLineTrace(path_, bound, nullptr, why, buffer)) << why;
    }
    std::string Text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    Trace Read() const {
        Trace trace;
        std::string error;
        EXPECT_TRUE(ReadTrace(Text(), trace, error)) << error;
        // A parse that succeeds with a warning still fails the test, so even a trace that lost
        // events or hit its bound must read back whole.
        EXPECT_TRUE(trace.warning.empty()) << trace.warning;
        return trace;
    }
    std::string path_;
    // Stand-ins for two channel objects: only their addresses name them.
    int one_ = 0, two_ = 0;
};

TEST_F(LineTraceTest, EventsInOrderWithTheirChannel) {
    Start();
    const uint8_t request[] = {0xC4};
    const uint8_t answer1[] = {0x00};
    const uint8_t answer2[] = {0x10};
    TraceWritten(&one_, request);  // before its open: no channel yet, left out
    TraceOpening(&one_, 1, 18, "SIM");
    TraceOpening(&two_, 2, 16, "PTS3");
    TraceWritten(&one_, request);
    TraceRead(&one_, answer1);
    TraceRead(&one_, answer2);  // read right after: one event with the first
    TraceRead(&two_, answer2);
    TraceKey(0, 73, "PgUp");
    TraceLineChange(&one_, "state silent");
    TraceClosed(&one_, "");
    TraceWritten(&one_, request);  // after its close: left out
    FinishLineTrace();

    const Trace t = Read();
    // Two opens, one write, one joined read for each channel, the key, the line change, the close
    // and the closing note make nine. The writes before the open and after the close add nothing.
    ASSERT_EQ(t.events.size(), 9u) << Text();
    EXPECT_EQ(t.events[0].kind, TraceKind::Open);
    EXPECT_EQ(t.events[0].number, 18u);
    EXPECT_EQ(t.events[0].text, "SIM");
    EXPECT_EQ(t.events[1].channel, 2u);
    EXPECT_EQ(t.events[2].kind, TraceKind::Tx);
    EXPECT_EQ(t.events[2].bytes, std::vector<uint8_t>{0xC4});
    // Channel 2's read comes out when the key (a program-wide event) ends the runs.
    EXPECT_EQ(t.events[3].kind, TraceKind::Rx);
    EXPECT_EQ(t.events[3].channel, 1u);
    EXPECT_EQ(t.events[3].bytes, (std::vector<uint8_t>{0x00, 0x10}));
    EXPECT_EQ(t.events[4].channel, 2u);
    EXPECT_EQ(t.events[5].kind, TraceKind::Key);
    EXPECT_EQ(t.events[5].scan, 73u);
    EXPECT_EQ(t.events[6].text, "state silent");
    EXPECT_EQ(t.events[7].kind, TraceKind::Close);
    EXPECT_EQ(t.events[8].kind, TraceKind::Note);
    // The note does not count itself, hence 8 of the 9 events. Writes outside an open channel are
    // not counted as lost either.
    EXPECT_NE(t.events[8].text.find("trace ends: 8 events written, 0 lost"), std::string::npos)
        << t.events[8].text;
    // Equal times pass, since two calls can fall within the same microsecond.
    for (size_t i = 1; i < t.events.size(); ++i)
        EXPECT_GE(t.events[i].micros, t.events[i - 1].micros);
}

// A framer that keeps what is written to the station until the end, as one message.
class HoldingFramer : public TraceFramer {
  public:
    // Gives out no message while bytes arrive, so whatever reaches the trace must come through
    // Flush.
    void Feed(std::span<const uint8_t> bytes, uint64_t, std::vector<Message>&) override {
        held_.insert(held_.end(), bytes.begin(), bytes.end());
    }
    void Flush(std::vector<Message>& out) override {
        if (!held_.empty()) out.push_back({std::move(held_), "held"});
        // A moved-from vector has no promised content; clearing it makes a second Flush find
        // nothing.
        held_.clear();
    }

  private:
    std::vector<uint8_t> held_;
};

// Makes a fresh framer for the direction to the station only and null for the other, whatever
// number it is given.
std::unique_ptr<TraceFramer> HoldWrites(uint32_t, bool toStation) {
    if (!toStation) return nullptr;
    return std::make_unique<HoldingFramer>();
}

TEST_F(LineTraceTest, AMessageLongerThanAnEventIsSplitWithItsText) {
    std::string why;
    ASSERT_TRUE(StartLineTrace(path_, kTraceSizeBound, HoldWrites, why)) << why;
    std::vector<uint8_t> written(kTraceMaxBytes + 88);
    // The values count up modulo 256, so the first byte of the second piece tells at which index
    // the split fell.
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i);
    TraceOpening(&one_, 1, 18, "SIM");
    TraceWritten(&one_, written);  // held by the framer until the close
    TraceClosed(&one_, "");
    TraceOpening(&two_, 2, 18, "SIM");
    FinishLineTrace();

    const Trace t = Read();
    // The open, two pieces of the held message, the close, the second open and the closing note.
    // The pieces stand before the close because closing the channel flushes its framer first.
    ASSERT_EQ(t.events.size(), 6u) << Text();
    EXPECT_EQ(t.events[1].kind, TraceKind::Tx);
    EXPECT_EQ(t.events[1].bytes.size(), kTraceMaxBytes);
    EXPECT_EQ(t.events[1].text, "held");
    EXPECT_EQ(t.events[2].kind, TraceKind::Tx);
    EXPECT_EQ(t.events[2].bytes.size(), 88u);
    EXPECT_EQ(t.events[2].bytes.front(), static_cast<uint8_t>(kTraceMaxBytes));
    EXPECT_EQ(t.events[2].text, "held");
    EXPECT_EQ(t.events[3].kind, TraceKind::Close);
}

TEST_F(LineTraceTest, BytesWrittenWithoutAFramerAreSplitAtTheEventBound) {
    Start();
    std::vector<uint8_t> written(kTraceMaxBytes + 1, 0x55);
    TraceOpening(&one_, 1, 18, "SIM");
    TraceWritten(&one_, written);
    FinishLineTrace();

    const Trace t = Read();
    // The open, a full piece, the one byte left over and the closing note. The channel was never
    // closed, and finishing adds no close event for it.
    ASSERT_EQ(t.events.size(), 4u) << Text();
    EXPECT_EQ(t.events[1].bytes.size(), kTraceMaxBytes);
    EXPECT_EQ(t.events[2].bytes.size(), 1u);
}

TEST_F(LineTraceTest, NothingIsRecordedWhileNoTraceRuns) {
    // Holds only if no earlier test left a trace running, which TearDown sees to.
    EXPECT_FALSE(LineTraceOn());
    Start();
    EXPECT_TRUE(LineTraceOn());
    FinishLineTrace();
    EXPECT_FALSE(LineTraceOn());
    FinishLineTrace();  // again: nothing happens
    const uint8_t request[] = {0xC4};
    TraceOpening(&one_, 1, 18, "SIM");
    TraceWritten(&one_, request);
    EXPECT_EQ(Read().events.size(), 1u);  // the closing note alone
}

TEST_F(LineTraceTest, AFileThatCannotBeWrittenIsRefusedWithItsName) {
    std::string why;
    EXPECT_FALSE(StartLineTrace("/nonexistent-folder/t.trace", kTraceSizeBound, nullptr, why));
    EXPECT_NE(why.find("/nonexistent-folder/t.trace"), std::string::npos) << why;
    // A refused start must leave the recorder off, not half started.
    EXPECT_FALSE(LineTraceOn());
}

// A writer far behind: the events that do not fit are lost, counted and said in the trace.
TEST_F(LineTraceTest, AFullBufferIsCountedAndSaid) {
    Start(kTraceSizeBound, 4096);
    // With the writer held nothing drains the buffer, so the loss does not depend on thread
    // timing: 100 writes of 100 bytes are 10000 bytes against a buffer of 4096.
    HoldLineTraceWriter(true);
    TraceOpening(&one_, 1, 18, "SIM");
    std::vector<uint8_t> bytes(100, 0x55);
    constexpr int kWrites = 100;
    for (int i = 0; i < kWrites; ++i) TraceWritten(&one_, bytes);
    // Taken after the last write, so the number is final and can be compared with the closing
    // note.
    const uint64_t lost = LineTraceCountsNow().lost;
    EXPECT_GT(lost, 0u);
    // Released before the finish so that the events still in the buffer can reach the file.
    HoldLineTraceWriter(false);
    FinishLineTrace();
    const Trace t = Read();
    size_t written = 0;
    bool said = false;
    for (const TraceEvent& e : t.events) {
        if (e.kind == TraceKind::Tx) ++written;
        if (e.kind == TraceKind::Note &&
            e.text.find("lost: the trace buffer was full") != std::string::npos)
            said = true;
    }
    EXPECT_TRUE(said) << Text();
    // Each write is either one event in the file or one lost, never joined with its neighbour or
    // split.
    EXPECT_EQ(written + lost, static_cast<size_t>(kWrites));
    EXPECT_NE(t.events.back().text.find(std::to_string(lost) + " lost to a full buffer"),
              std::string::npos)
        << t.events.back().text;
}

TEST_F(LineTraceTest, StopsAtItsSizeBoundAndSaysSo) {
    constexpr uint64_t kBound = 4096;
    Start(kBound);
    TraceOpening(&one_, 1, 18, "SIM");
    std::vector<uint8_t> bytes(30, 0xAA);
    // 400 writes of 30 bytes are 12000 bytes, nearly three times the bound, before any other text
    // of an event is counted.
    for (int i = 0; i < 400; ++i) TraceWritten(&one_, bytes);
    FinishLineTrace();
    const std::string text = Text();
    // The bound covers the whole file, including the stop message and the closing note checked
    // below, so both must fit under it.
    EXPECT_LE(text.size(), kBound);
    EXPECT_NE(text.find("trace stopped: its size bound of 4096 bytes is reached"),
              std::string::npos);
    const Trace t = Read();
    EXPECT_NE(t.events.back().text.find("not written after the size bound"), std::string::npos)
        << t.events.back().text;
}

}  // namespace
}  // namespace tamo
