// The shutdown: report text, closing order, profile written last.
#include "link/exit_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include "channels/channels.h"
#include "config/settings.h"
#include "fake_tamo.h"
#include "key_harness.h"

namespace {

using fake_tamo::Call;

// Runs the shutdown in a fresh temporary directory and checks the printed report, the order of the
// library calls and the profile file left behind. SetUp gives each statistic its own value, 101
// for index 1 up to 701 for index 7, so that a figure in the wrong row shows. A test sets
// channels, times or settings, calls Run(), and then takes the fake's log once, because taking it
// empties it; Named() picks the calls of one kind from that copy. RunTime reuses the fixture for a
// table of start and stop times.
class ShutDownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvan-shutdown-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        old_ = std::filesystem::current_path();
        // The profile is read back by a relative name, so the working directory decides which file
        // the test sees.
        std::filesystem::current_path(dir_);
        key_harness::ResetProgram();
        for (uint32_t i = 1; i <= 7; ++i) fake_tamo::State().statistics[i] = 100 * i + 1;
    }
    void TearDown() override {
        // Leaves the directory before it is deleted, so the process does not stay in one that no
        // longer exists.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    std::string Run() {
        ::testing::internal::CaptureStdout();
        ShutDown();
        return ::testing::internal::GetCapturedStdout();
    }
    static std::string Profile() {
        // A missing file gives an empty string, so a profile that was not written fails the
        // comparison.
        std::ifstream in("KORVAN.PRO");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path dir_, old_;
};

std::vector<Call> Named(const std::vector<Call>& calls, const std::string& prefix) {
    std::vector<Call> out;
    for (const Call& c : calls)
        if (c.name.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// The report after the farewell and run time, with the line characters as the output shows them.
std::string ReportBody(const std::string& output) {
    // Without the heading the result is empty, and the searches that follow fail with the text in
    // the message.
    const size_t head = output.find("    Statistics");
    return head == std::string::npos ? "" : output.substr(head);
}

TEST_F(ShutDownTest, SharedChannelOneColumnClosedOnce) {
    commandChannel = feedbackChannel = 1;
    // 3500 less 1000 is 2500 milliseconds, printed as 2.500 seconds.
    startTime = 1000;
    fake_tamo::State().time = 3500;
    const std::string out = Run();
    EXPECT_EQ(out.substr(0, out.find("    Statistics")),
              "Thank you for using KORVAN, a sample of the TamoAPI package by Korvan makers!\n"
              "Runtime: 2.500 seconds\n\n");
    const std::string body = ReportBody(out);
    const size_t firstRow = body.find("Commands accepted");
    ASSERT_NE(firstRow, std::string::npos) << body;
    // Steps back from the first label to the start of its row, which leaves out the rule above it;
    // the bytes of that rule depend on the character set.
    EXPECT_EQ(body.substr(body.rfind('\n', firstRow) + 1),
              "             Commands accepted:     101\n"
              "       of which for monitoring:     201\n"
              "            Commands discarded:     301\n"
              "  Maximum commands ever queued:     401\n"
              "               Commands purged:     501\n"
              "             Bytes transmitted:     601\n"
              "                Bytes received:     701\n"
              "\n\nFor an explanation of these figures see the reference manual of TamoAPI.\n");
    EXPECT_EQ(body.substr(0, body.find('\n') + 1),
              "    Statistics         Channel:      1 \t     2 \n");
    const std::vector<Call> calls = fake_tamo::TakeCalls();
    EXPECT_EQ(Named(calls, "TamoClose"), (std::vector<Call>{{"TamoClose", {1}}}));
    // Seven figures for one channel: a shared channel must not be queried a second time for an
    // empty column.
    EXPECT_EQ(Named(calls, "TamoQueryStatistics").size(), 7u);
}

// Outputs the station may still have on when the channel ended are named after the report,
// before the handle is let go; with none, nothing is said.
TEST_F(ShutDownTest, OutputsThatMayStillBeOnAreNamedAfterTheReport) {
    commandChannel = feedbackChannel = 1;
    EXPECT_EQ(Run().find("may still be on"), std::string::npos);
    fake_tamo::State().outputsLeftOn = {6, 7, 8};
    const std::string out = Run();
    const std::string line =
        "The outputs of these switches may still be on at the station: 6 7 8\n";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(at + line.size(), out.size());  // after the report, the last line
    // The log holds the calls of both runs, and the searches below take the earliest of each kind.
    const std::vector<Call> calls = fake_tamo::TakeCalls();
    const auto query = std::find_if(calls.begin(), calls.end(), [](const Call& c) {
        return c.name == "TamoQueryOutputLeftOn";
    });
    const auto close = std::find_if(calls.begin(), calls.end(),
                                    [](const Call& c) { return c.name == "TamoClose"; });
    EXPECT_LT(query - calls.begin(), close - calls.begin());
}

TEST_F(ShutDownTest, TwoChannelsTwoColumnsFeedbackClosedFirst) {
    commandChannel = 1;
    feedbackChannel = 2;
    const std::string body = ReportBody(Run());
    EXPECT_NE(body.find("             Commands accepted:     101\t    101\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("                Bytes received:     701\t    701\n"), std::string::npos);
    const std::vector<Call> calls = fake_tamo::TakeCalls();
    EXPECT_EQ(Named(calls, "TamoClose"),
              (std::vector<Call>{{"TamoClose", {2}}, {"TamoClose", {1}}}));
    // The queues are sent out first, so the figures count every command as sent or purged.
    EXPECT_EQ(Named(calls, "TamoFinish"),
              (std::vector<Call>{{"TamoFinish", {2}}, {"TamoFinish", {1}}}));
    // Gives the position of the first call with that name, or the length of the log if there is
    // none. A missing close would therefore pass the later-than check, but the list of closes
    // compared above rules that out.
    auto at = [&](const char* name) {
        return std::find_if(calls.begin(), calls.end(),
                            [&](const Call& c) { return c.name == name; }) -
               calls.begin();
    };
    EXPECT_LT(at("TamoFinish"), at("TamoQueryStatistics"));
    EXPECT_GT(at("TamoClose"), at("TamoQueryStatistics"));
    // Each figure is read just before it is printed: command then feedback, row by row.
    const std::vector<Call> stats = Named(calls, "TamoQueryStatistics");
    // Seven figures for two channels make 14 queries, so entry 13 is the last figure of the
    // feedback channel.
    ASSERT_EQ(stats.size(), 14u);
    EXPECT_EQ(stats[0], (Call{"TamoQueryStatistics", {1, 1}}));
    EXPECT_EQ(stats[1], (Call{"TamoQueryStatistics", {2, 1}}));
    EXPECT_EQ(stats[13], (Call{"TamoQueryStatistics", {2, 7}}));
}

TEST_F(ShutDownTest, RuleUnderTheHead) {
    commandChannel = feedbackChannel = 1;
    const std::string body = ReportBody(Run());
    const size_t start = body.find('\n') + 1;
    const std::string rule = body.substr(start, body.find('\n', start) - start);
    // 31 line characters, a blank, 7, a tab, 7, whatever the terminal's character set makes of
    // the line character; here the whole rule is one character repeated.
    const size_t blank = rule.find(' ');
    const size_t tab = rule.find('\t');
    ASSERT_NE(blank, std::string::npos) << rule;
    ASSERT_NE(tab, std::string::npos) << rule;
    // The blank follows 31 line characters, so its position gives the bytes in each: a three-byte
    // character puts it at 93, and 93 / 31 is 3. The checks below then want exactly 93 bytes
    // before the blank and 21 in each of the two short parts.
    const size_t width = blank / 31;
    ASSERT_GT(width, 0u);
    EXPECT_EQ(blank, 31 * width);
    EXPECT_EQ(tab - blank - 1, 7 * width);
    EXPECT_EQ(rule.size() - tab - 1, 7 * width);
}

struct RunTimeCase {
    uint32_t start, stop;
    const char* text;
    // Lets the test framework name a failing case by its two times instead of dumping its bytes.
    friend void PrintTo(const RunTimeCase& c, std::ostream* os) {
        *os << c.start << ".." << c.stop;
    }
};

class RunTime : public ShutDownTest, public ::testing::WithParamInterface<RunTimeCase> {};

TEST_P(RunTime, PrintsSecondsAndThreeFigures) {
    commandChannel = feedbackChannel = 1;
    startTime = GetParam().start;
    fake_tamo::State().time = GetParam().stop;
    const std::string out = Run();
    EXPECT_NE(out.find(GetParam().text), std::string::npos) << out;
    EXPECT_EQ(stopTime, GetParam().stop);
}

// The third case crosses the 32-bit wrap of the clock: 0x104 less 0xFFFFFF00 is 0x204 in unsigned
// arithmetic, which is 516 milliseconds. The first shows that the fraction is padded with zeros to
// three figures.
INSTANTIATE_TEST_SUITE_P(Cases, RunTime,
                         ::testing::Values(RunTimeCase{0, 5, "Runtime: 0.005 seconds\n"},
                                           RunTimeCase{0, 0, "Runtime: 0.000 seconds\n"},
                                           RunTimeCase{0xFFFFFF00u, 0x104u,
                                                       "Runtime: 0.516 seconds\n"},
                                           RunTimeCase{100, 60100, "Runtime: 60.000 seconds\n"}));

TEST_F(ShutDownTest, WritesTheSettingsInForceAfterClosing) {
    commandChannel = feedbackChannel = 1;
    // Index 2 is the third slot, so F7 stands where L30 would be in the profile.
    settings.decoderSlots[2] = {7, 'F'};
    settings.firstSwitch = 1;
    settings.lastSwitch = 64;
    Run();
    EXPECT_EQ(Profile(), "COM1:U COM1:U L10 L20 F7 L40 L50 L60 L70 L80 T1 T64 C1 C4\n");
}

TEST_F(ShutDownTest, ExitHandlerEndsWithItsCode) {
    commandChannel = feedbackChannel = 1;
    // The handler ends its process, so the check runs it in a child and the other tests can go on.
    EXPECT_EXIT(ExitHandler(15), ::testing::ExitedWithCode(15), "");
}

}  // namespace
