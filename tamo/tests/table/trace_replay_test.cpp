// The recorded station of a line trace and the framers it shares with the recorder: the
// stored traces answer their own requests, the first differing request is named, polls may
// come more or less often than recorded.
#include "table/trace_replay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "table/trace_framers.h"

namespace tamo {
namespace {

Trace ReadText(const std::string& text) {
    Trace trace;
    std::string error;
    EXPECT_TRUE(ReadTrace(text, trace, error)) << error;
    return trace;
}

Trace ReadStored(const std::string& name) {
    std::ifstream in(std::string(KORVAN_TRACES_DIR) + "/" + name + ".trace");
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_FALSE(s.str().empty()) << name;
    return ReadText(s.str());
}

std::vector<uint8_t> Answer(TraceReplay& replay, std::vector<uint8_t> request) {
    replay.Receive(request, 0);
    return replay.TakeOutput();
}

struct Stored {
    const char* name;
    bool perRequest;  // the station answers each request in turn
};
const Stored kStored[] = {
    {"p50x", true},  {"loconet", false}, {"xpressnet", false},
    {"m6050", true}, {"m6023", true},    {"selectrix", true},
};

// Every stored trace, its recorded requests sent back in order, answers with exactly what its
// station sent, and has then seen every request and every key.
TEST(TraceReplay, StoredTracesAnswerTheirOwnRequests) {
    for (const Stored& s : kStored) {
        SCOPED_TRACE(s.name);
        const Trace trace = ReadStored(s.name);
        const std::vector<uint32_t> channels = TraceChannels(trace);
        ASSERT_EQ(channels.size(), 1u);
        TraceReplay replay(trace, channels[0]);
        EXPECT_EQ(replay.AnswersPerRequest(), s.perRequest);
        std::vector<uint8_t> recorded, answered = replay.TakeOutput();
        for (const TraceEvent& e : trace.events) {
            if (e.channel != channels[0]) continue;
            if (e.kind == TraceKind::Rx)
                recorded.insert(recorded.end(), e.bytes.begin(), e.bytes.end());
            if (e.kind != TraceKind::Tx) continue;
            const std::vector<uint8_t> a = Answer(replay, e.bytes);
            answered.insert(answered.end(), a.begin(), a.end());
        }
        EXPECT_FALSE(replay.Difference()) << *replay.Difference();
        EXPECT_TRUE(replay.Complete());
        EXPECT_EQ(replay.Position(), replay.Requests());
        EXPECT_EQ(answered, recorded);
        const size_t keys = TraceKeys(trace).size();
        EXPECT_EQ(keys, 10u);
        for (size_t k = 0; k < keys; ++k) EXPECT_TRUE(replay.KeyDue(k)) << k;
    }
}

// A stored trace cut anywhere reads up to its last whole line, or is refused with a reason,
// and what reads can be replayed.
TEST(TraceReplay, AStoredTraceCutAnywhereReadsOrIsRefused) {
    std::ifstream in(std::string(KORVAN_TRACES_DIR) + "/p50x.trace");
    std::stringstream s;
    s << in.rdbuf();
    const std::string whole = s.str();
    ASSERT_FALSE(whole.empty());
    const size_t requests = TraceReplay(ReadText(whole), 1).Requests();
    for (size_t cut = 0; cut <= whole.size(); cut += 7) {
        Trace trace;
        std::string error;
        if (!ReadTrace(std::string_view(whole).substr(0, cut), trace, error)) {
            EXPECT_NE(error.find("not a korvan line trace"), std::string::npos) << cut << error;
            continue;
        }
        for (uint32_t channel : TraceChannels(trace)) {
            TraceReplay replay(trace, channel);
            EXPECT_LE(replay.Requests(), requests);
        }
    }
}

TEST(TraceReplay, TheFirstDifferingRequestIsNamed) {
    const Trace trace = ReadStored("p50x");
    TraceReplay replay(trace, 1);
    size_t sent = 0;
    for (const TraceEvent& e : trace.events) {
        if (e.kind != TraceKind::Tx) continue;
        std::vector<uint8_t> request = e.bytes;
        const bool speed2 = request == std::vector<uint8_t>{0x58, 0x80, 0x0A, 0x00, 0x02, 0x60};
        if (speed2) request[4] = 0x7F;  // the program now sends another speed for this key
        replay.Receive(request, 0);
        ++sent;
        if (speed2) break;
    }
    ASSERT_TRUE(replay.Difference());
    const std::string& d = *replay.Difference();
    EXPECT_NE(d.find(" differs: the trace has 58 80 0A 00 02 60 (XLok 10 speed 2"),
              std::string::npos)
        << d;
    EXPECT_NE(d.find("the program sent 58 80 0A 00 7F 60"), std::string::npos) << d;
    EXPECT_EQ(d.find("request " + std::to_string(sent) + " differs"), 0u) << d;
    // After the first difference the station says nothing more.
    replay.TakeOutput();
    EXPECT_TRUE(Answer(replay, {0xC8}).empty());
}

// An Intellibox's polls (XEvent C8) around a locomotive command and a power off.
const char kPolls[] =
    "# korvan line trace 1\n"
    "10 1 open 18 SIM\n"
    "15 1 tx 58 5A 7A 41 31 0D | ASCII \"ZzA1\"\n"
    "16 1 rx 50 35 30 58 20 6F 6E 6C 79 0D 5D\n"
    "20 1 tx C8 | XEvent\n21 1 rx 00\n"
    "30 1 tx C8 | XEvent\n31 1 rx 00\n"
    "40 1 tx C8 | XEvent\n41 1 rx 00\n"
    "45 0 key 0 73 PgUp\n"
    "50 1 tx 80 0A 00 02 60 | XLok 10\n51 1 rx 00\n"
    "60 1 tx C8 | XEvent\n61 1 rx 04\n"
    "62 1 tx CB | XEvtSen\n63 1 rx 01 00 20 00\n"
    "70 1 tx C8 | XEvent\n71 1 rx 00\n"
    "75 0 key 27 0 Esc\n"
    "80 1 tx A6 | XPwrOff\n81 1 rx 00\n"
    "90 1 close\n";

TEST(TraceReplay, PollsMayComeMoreOrLessOftenThanRecorded) {
    TraceReplay replay(ReadText(kPolls), 1);
    ASSERT_TRUE(replay.AnswersPerRequest());
    // The interface into P50X-only mode, as the driver starts.
    EXPECT_FALSE(replay.KeyDue(0));
    EXPECT_EQ(Answer(replay, {0x58, 0x5A, 0x7A, 0x41, 0x31, 0x0D}).size(), 11u);
    EXPECT_TRUE(replay.KeyDue(0));  // only polls between: due at once
    EXPECT_FALSE(replay.KeyDue(1));
    // Three recorded polls left out: the command still matches.
    EXPECT_EQ(Answer(replay, {0x80, 0x0A, 0x00, 0x02, 0x60}), std::vector<uint8_t>{0x00});
    // The recorded event poll and what it brought, then two polls more than recorded: each
    // gets the answer the trace gives a poll most often.
    EXPECT_EQ(Answer(replay, {0xC8}), std::vector<uint8_t>{0x04});
    EXPECT_EQ(Answer(replay, {0xCB}), (std::vector<uint8_t>{0x01, 0x00, 0x20, 0x00}));
    EXPECT_EQ(Answer(replay, {0xC8}), std::vector<uint8_t>{0x00});
    EXPECT_EQ(Answer(replay, {0xC8}), std::vector<uint8_t>{0x00});
    EXPECT_EQ(Answer(replay, {0xC8}), std::vector<uint8_t>{0x00});
    EXPECT_EQ(replay.ExtraPolls(), 2u);
    EXPECT_TRUE(replay.KeyDue(1));
    EXPECT_FALSE(replay.Complete());
    EXPECT_NE(replay.Expected().find("A6 (XPwrOff)"), std::string::npos) << replay.Expected();
    EXPECT_EQ(Answer(replay, {0xA6}), std::vector<uint8_t>{0x00});
    EXPECT_TRUE(replay.Complete());
    EXPECT_FALSE(replay.Difference());
    // A command after the trace's last one is a difference.
    replay.Receive(std::vector<uint8_t>{0xA7}, 0);
    ASSERT_TRUE(replay.Difference());
    EXPECT_NE(replay.Difference()->find("after the trace's last one"), std::string::npos);
}

// The interface into P50X-only mode, then a locomotive command and a turnout command (its
// answer 40: taken, but the station's queue fills).
const char kTwoLanes[] =
    "# korvan line trace 1\n"
    "10 1 open 18 SIM\n"
    "15 1 tx 58 5A 7A 41 31 0D | ASCII \"ZzA1\"\n"
    "16 1 rx 50 35 30 58 20 6F 6E 6C 79 0D 5D\n"
    "20 1 tx 90 02 40 | XTrnt 2 red on\n"
    "21 1 rx 40\n"
    "30 1 tx 80 0A 00 02 60 | XLok 10\n"
    "31 1 rx 00\n";

// A request of another lane may come before its turn; each gets its own answer.
TEST(TraceReplay, ARequestMayComeAlittleBeforeItsTurn) {
    TraceReplay replay(ReadText(kTwoLanes), 1);
    ASSERT_TRUE(replay.AnswersPerRequest());
    EXPECT_EQ(Answer(replay, {0x58, 0x5A, 0x7A, 0x41, 0x31, 0x0D}).size(), 11u);
    EXPECT_EQ(Answer(replay, {0x80, 0x0A, 0x00, 0x02, 0x60}), std::vector<uint8_t>{0x00});
    EXPECT_EQ(replay.Reordered(), 1u);
    EXPECT_FALSE(replay.Complete());
    EXPECT_NE(replay.Expected().find("90 02 40 (XTrnt 2 red on)"), std::string::npos)
        << replay.Expected();
    EXPECT_EQ(Answer(replay, {0x90, 0x02, 0x40}), std::vector<uint8_t>{0x40});
    EXPECT_TRUE(replay.Complete());
    EXPECT_FALSE(replay.Difference());
}

// A 6050's s88 read of three modules where the trace read four: no input on, six bytes.
TEST(TraceReplay, AReadTheTraceNeverSawGetsAnIdleAnswer) {
    const Trace trace = ReadStored("m6050");
    TraceReplay replay(trace, TraceChannels(trace)[0]);
    (void)replay.TakeOutput();
    EXPECT_EQ(Answer(replay, {0x83}), std::vector<uint8_t>(6, 0x00));
    EXPECT_FALSE(replay.Difference());
    // A command the trace never saw is a difference still.
    replay.Receive(std::vector<uint8_t>{0x22, 0x63}, 0);
    EXPECT_TRUE(replay.Difference());
}

struct FramerCase {
    const char* name;
    uint32_t protocol;
    std::vector<uint8_t> bytes;
    const char* text;  // of the one message the bytes make, fed a byte at a time
};

const FramerCase kFramerCases[] = {
    // LocoNet Personal Edition: OPC_SW_REQ for switch 1017, closed, output off.
    {"loconet switch", 16, {0xB0, 0x78, 0x27, 0x10}, "switch request 1017 closed off"},
    // XpressNet 3.6: status request from the PC.
    {"xpressnet status", 2, {0x21, 0x24, 0x05}, "status request"},
    // Märklin 6050: turnout 1 red.
    {"6050 turnout", 1, {0x22, 0x01}, "turnout 1 red (thrown)"},
    // Selectrix interface: write address 12.
    {"selectrix write", 11, {0x8C, 0x40}, "write address 12 = 40"},
    // P50X: XLok 10 speed 2 forward, in P50X-only mode as the driver puts it.
    {"p50x XNOP", 18, {0xC4}, "P50 s88 read"},
};

TEST(TraceFramers, EachProtocolFramesItsMessages) {
    for (const FramerCase& c : kFramerCases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TraceFramer> framer = MakeTraceFramer(c.protocol, true);
        ASSERT_TRUE(framer);
        std::vector<TraceFramer::Message> out;
        for (uint8_t b : c.bytes) framer->Feed(std::span<const uint8_t>(&b, 1), 0, out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].bytes, c.bytes);
        EXPECT_EQ(out[0].text.substr(0, std::string(c.text).size()), c.text) << out[0].text;
        framer->Flush(out);
        EXPECT_EQ(out.size(), 1u);
    }
    EXPECT_FALSE(MakeTraceFramer(99, true));
}

TEST(TraceFramers, AnUnfinishedMessageComesOutAtTheEnd) {
    std::unique_ptr<TraceFramer> framer = MakeTraceFramer(16, true);
    std::vector<TraceFramer::Message> out;
    const uint8_t half[] = {0xB0, 0x78};
    framer->Feed(half, 0, out);
    EXPECT_TRUE(out.empty());
    framer->Flush(out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, (std::vector<uint8_t>{0xB0, 0x78}));
}

}  // namespace
}  // namespace tamo
