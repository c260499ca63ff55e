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

// Reads that reach further than the trace's own are the program reading what it did not read
// then: a 6050's s88 read of five modules where the trace read four, one module beyond them,
// a Selectrix address the trace never read.
TEST(TraceReplay, AReadBeyondTheTracesOwnIsADifference) {
    struct Case {
        const char* trace;
        std::vector<uint8_t> read;
    };
    const Case kCases[] = {
        {"m6050", {0x85}},
        {"m6050", {0xC5}},
        {"selectrix", {0x63, 0x00}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.trace + (" " + HexBytes(c.read)));
        const Trace trace = ReadStored(c.trace);
        TraceReplay replay(trace, TraceChannels(trace)[0]);
        replay.Receive(c.read, 0);
        ASSERT_TRUE(replay.Difference());
        EXPECT_NE(replay.Difference()->find("the program sent " + HexBytes(c.read)),
                  std::string::npos)
            << *replay.Difference();
    }
}

// An Intellibox trace: the interface into P50X-only mode, then each request with its answer.
std::string P50xTrace(const std::vector<std::pair<std::string, std::string>>& steps) {
    std::string t =
        "# korvan line trace 1\n10 1 open 18 SIM\n"
        "15 1 tx 58 5A 7A 41 31 0D\n16 1 rx 50 35 30 58 20 6F 6E 6C 79 0D 5D\n";
    uint64_t at = 100;
    for (const auto& [request, answer] : steps) {
        t += std::to_string(at) + " 1 tx " + request + "\n";
        t += std::to_string(at + 1) + " 1 rx " + answer + "\n";
        at += 100;
    }
    return t;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size() + 1; i += 3)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

const std::vector<uint8_t> kP50xOnly = {0x58, 0x5A, 0x7A, 0x41, 0x31, 0x0D};

// A request may come before its turn only past requests of lanes its own goes before in the
// program's queue: power before locomotives before turnouts, and a locomotive's speed and
// functions in either order, but not two speeds. Each refused order was taken before, in a window
// of 64.
TEST(TraceReplay, ARequestComesEarlyOnlyPastWhatItsLaneMayPass) {
    const std::string kLok10 = "80 0A 00 02 60", kLok10Faster = "80 0A 00 03 60",
                      kLok20 = "80 14 00 02 60", kFunc10 = "88 0A 00 01", kTrnt = "90 02 40",
                      kSensOff = "99", kPwrOff = "A6";
    struct Case {
        const char* name;
        std::string first, second;  // as recorded; the program sends second first
        bool taken;
    };
    const Case kCases[] = {
        {"a locomotive past a turnout", kTrnt, kLok10, true},
        {"the power past a locomotive", kLok10, kPwrOff, true},
        {"a locomotive's functions past its speed", kLok10, kFunc10, true},
        {"a turnout past a locomotive", kLok10, kTrnt, false},
        {"a locomotive past another", kLok10, kLok20, false},
        {"a locomotive's speed past its speed before", kLok10, kLok10Faster, false},
        {"a locomotive past a command of no lane", kSensOff, kLok10, false},
        {"a locomotive past the power", kPwrOff, kLok10, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TraceReplay replay(ReadText(P50xTrace({{c.first, "00"}, {c.second, "00"}})), 1);
        Answer(replay, kP50xOnly);
        replay.Receive(Bytes(c.second), 0);
        EXPECT_EQ(replay.Difference().has_value(), !c.taken);
        if (!c.taken) {
            EXPECT_NE(replay.Difference()->find("the program sent " + c.second), std::string::npos)
                << *replay.Difference();
            continue;
        }
        EXPECT_EQ(replay.Reordered(), 1u);
        replay.Receive(Bytes(c.first), 0);
        EXPECT_FALSE(replay.Difference());
        EXPECT_TRUE(replay.Complete());
    }
}

// A command the trace holds three times is no poll: sent twice, the third is missed (the
// matcher took it for a poll and passed it over).
TEST(TraceReplay, ACommandRepeatedInTheTraceMustComeAsOften) {
    const std::string kLok = "80 0A 00 00 60";
    TraceReplay replay(
        ReadText(P50xTrace({{kLok, "00"}, {kLok, "00"}, {kLok, "00"}, {"99", "00"}})), 1);
    Answer(replay, kP50xOnly);
    EXPECT_EQ(Answer(replay, Bytes(kLok)), std::vector<uint8_t>{0x00});
    EXPECT_EQ(Answer(replay, Bytes(kLok)), std::vector<uint8_t>{0x00});
    EXPECT_FALSE(replay.Complete());
    replay.Receive(std::vector<uint8_t>{0x99}, 0);
    ASSERT_TRUE(replay.Difference());
    EXPECT_NE(replay.Difference()->find("the trace has " + kLok), std::string::npos)
        << *replay.Difference();
}

// An Intellibox polled every 40 ms for three seconds, then switched off.
std::string PolledTrace() {
    std::string t =
        "# korvan line trace 1\n10 1 open 18 SIM\n"
        "15 1 tx 58 5A 7A 41 31 0D\n16 1 rx 50 35 30 58 20 6F 6E 6C 79 0D 5D\n";
    for (uint64_t at = 100000; at <= 3100000; at += 40000)
        t += std::to_string(at) + " 1 tx C8 | XEvent\n" + std::to_string(at + 100) + " 1 rx 00\n";
    return t + "3200000 1 tx A6 | XPwrOff\n3200100 1 rx 00\n";
}

// The program's polls are counted against the trace's rate: within a factor of 1.5 they
// match, further off they are a difference, which the matcher alone never saw.
TEST(TraceReplay, PollsFarFromTheirRecordedRateAreADifference) {
    struct Case {
        Millis period;  // of the program's polls; 0: none
        bool matches;
    };
    const Case kCases[] = {{40, true},  {30, true},  {55, true},
                           {25, false}, {65, false}, {0, false}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.period);
        TraceReplay replay(ReadText(PolledTrace()), 1);
        Millis now = 0;
        replay.Receive(kP50xOnly, now);
        for (now = 100; c.period != 0 && now <= 3100; now += c.period)
            replay.Receive(std::vector<uint8_t>{0xC8}, now);
        replay.Receive(std::vector<uint8_t>{0xA6}, now);
        ASSERT_FALSE(replay.Difference()) << *replay.Difference();
        ASSERT_TRUE(replay.Complete());
        const std::string rates = replay.CheckPollRates();
        EXPECT_NE(rates.find("C8 (XEvent)"), std::string::npos) << rates;
        EXPECT_EQ(!replay.Difference(), c.matches) << rates;
        if (replay.Difference()) {
            EXPECT_NE(replay.Difference()->find("the trace 25.0"), std::string::npos)
                << *replay.Difference();
        }
    }
}

// Selectrix: a locomotive's byte written twice at once (two commands that did not meet), a
// key, the same byte again for the key, then Stop.
const char kSelectrixWrites[] =
    "# korvan line trace 1\n"
    "10 1 open 11 SIM\n"
    "20 1 tx 8A 01 | write address 10 = 01\n"
    "22 1 tx 8A 01 | write address 10 = 01\n"
    "30 1 tx 05 00 | read address 5\n31 1 rx 00\n"
    "40 0 key 0 73 PgUp\n"
    "50 1 tx 8A 01 | write address 10 = 01\n"
    "60 1 tx FF 00 | write address 127 = 00\n";

// Where writes merge, the trace's two writes at once may come as one and one as two; the
// key's own write must come still.
TEST(TraceReplay, MergedWritesComeOnceOrTwiceAtOnce) {
    struct Case {
        const char* name;
        size_t writes;  // of 8A 01 before the Stop
        bool matches;
    };
    const Case kCases[] = {
        {"as recorded", 3, true},
        {"the first two as one", 2, true},
        {"the key's twice", 4, true},
        {"the key's missing", 1, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        TraceReplay replay(ReadText(kSelectrixWrites), 1);
        for (size_t i = 0; i < c.writes; ++i) replay.Receive(std::vector<uint8_t>{0x8A, 0x01}, 0);
        replay.Receive(std::vector<uint8_t>{0xFF, 0x00}, 0);
        EXPECT_EQ(!replay.Difference(), c.matches)
            << (replay.Difference() ? *replay.Difference() : "");
        if (c.matches) {
            EXPECT_TRUE(replay.Complete());
        }
    }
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

// The requests of every stored trace, framed again message by message, come out as the
// recorder framed them, with the same words: polls said again without the shadow station
// included.
TEST(TraceFramers, StoredRequestsFrameAsRecorded) {
    for (const Stored& s : kStored) {
        SCOPED_TRACE(s.name);
        const Trace trace = ReadStored(s.name);
        const uint32_t channel = TraceChannels(trace)[0];
        std::unique_ptr<TraceFramer> framer;
        size_t framed = 0;
        for (const TraceEvent& e : trace.events) {
            if (e.channel != channel) continue;
            if (e.kind == TraceKind::Open) framer = MakeTraceFramer(e.number, true);
            if (e.kind != TraceKind::Tx || !framer) continue;
            std::vector<TraceFramer::Message> out;
            framer->Feed(e.bytes, e.micros, out);
            ASSERT_EQ(out.size(), 1u) << HexBytes(e.bytes);
            EXPECT_EQ(out[0].bytes, e.bytes);
            EXPECT_EQ(out[0].text, e.text) << HexBytes(e.bytes);
            ++framed;
        }
        EXPECT_GT(framed, 10u);
    }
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
