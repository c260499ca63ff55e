// The command line: the usual forms, the messages, the caps and help.
#include "config/command_line.h"

#include <string.h>

#include <string>
#include <vector>

#include "config/settings.h"
#include "config_test_support.h"

namespace {

// Runs ParseCommandLine on made-up argument lists and checks its error count, the exact text it
// prints and the global settings it leaves behind. The parser both reads and writes settings, so a
// test first resets them to DefaultSettings, then puts in what a profile would have given, and
// parses last. Parse builds the argument array and captures the output, while the tables hold
// inputs and expected results side by side. Messages are compared byte for byte, so a change to a
// printed text, tabs and spelling included, needs the same change here.
const char kSyntax[] =
    "\nCommand syntax:\n\n  KORVAN [dev:p] [Txxx] [Cyyy]\n\n"
    "  \t      dev = device name (COM1,COM2,etc.)\n"
    "  \t      p   =  protocol letter (D,M,I,L,T,U)\n"
    "  \t\t1st device for commands, 2nd for feedback monitoring\n"
    "  \tTxxx: xxx = Turnout specification\n"
    "  \tCyyy: yyy = contact sensorgroup specification\n\n"
    " Tuenouts and Sensorgroups require lower and upper bounds\n"
    " See the documentation for more details.\n\n"
    " korvan --version names the protocols driven; man korvan tells the rest.\n\n";

// Expected directly after the invalid-parameter message for items such as COM2, SIM or usb0, but
// not after the one for T, T-5, -? or an empty item.
const std::string kDeviceHint =
    "A device item is a device name, a colon and a protocol letter, for example COM1:U.\n";

// The first argument is the item refused, the second the bound it falls below: T10 followed by T5
// gives kReversed("T5", "T10").
std::string kReversed(const std::string& parameter, const std::string& before) {
    return "Parameter '" + parameter + "' in error: below '" + before +
           "' before it; the switch range's lower bound comes first\n";
}

// Runs the parser on the parameters after the program's name; the messages go to output.
int Parse(std::vector<std::string> parameters, std::string* output) {
    // The parser takes writable char pointers, so these point into the strings' own buffers.
    // Neither name nor parameters may be changed or moved until the parser has returned.
    std::vector<char*> argv;
    std::string name = "korvan";
    argv.push_back(name.data());
    for (std::string& p : parameters) argv.push_back(p.data());
    // The closing null that main's argv also has. It is not counted, hence the size less one
    // below: for T5 alone the array has three entries and the count passed is 2.
    argv.push_back(nullptr);
    // Must exist before the parser runs, or its messages would not be captured.
    CapturedOutput captured;
    const int errors = ParseCommandLine(static_cast<int>(argv.size()) - 1, argv.data());
    *output = captured.Text();
    return errors;
}

// Both ends are inclusive and hold numbers after the parser's conversion. Under feedback protocol
// 18 a C number stands for two groups: C3 C5 gives 2*3-1 = 5 to 2*5 = 10, while C3 alone starts at
// 1 and gives 1..6. Under 11, C0 C13 gives 1..14, and under 2 the numbers are used as they stand.
struct Range {
    uint32_t first, last;
};

// A message does not always mean an error: X5 is reported as unknown, yet the count stays 0.
struct CommandCase {
    std::vector<std::string> parameters;
    // T items are converted by the command protocol and C items by the feedback protocol. Under
    // command protocol 11 a T number stands for eight switches counted from 0, so T5 T5 gives
    // 5*8+1 = 41 to 48, where under 18 T5 gives 5..5.
    uint32_t command, feedback;  // the protocols the profile gave
    int errors;
    std::string messages;
    Range switches, sensors;  // afterwards
};

const Range kDefaultSwitches{1, 256};
const Range kDefaultSensors{1, 8};

// A lone T item sets both bounds, and each later one moves the last bound to first: T1 T64 T100
// goes 1..1, 1..64, 64..100. A reversed item leaves the range as it was. A number out of range
// ends the parse, so X5 after T0 is not even reported, whereas an invalid or unknown item is
// passed over and the next one read. C0 under protocol 18 also ends it, without an error: the T5
// behind it has no effect.
TEST(CommandLine, FormsGiveTheirRangesAndMessages) {
    // clang-format off
    const CommandCase cases[] = {
        {{}, 18, 18, 0, "", kDefaultSwitches, kDefaultSensors},
        {{"T5"}, 18, 18, 0, "", {5, 5}, kDefaultSensors},
        {{"t5", "t9"}, 18, 18, 0, "", {5, 9}, kDefaultSensors},
        {{"T1", "T64", "T100"}, 18, 18, 0, "", {64, 100}, kDefaultSensors},
        // A reversed range counts its error and names the parameter.
        {{"T10", "T5"}, 18, 18, 1, kReversed("T5", "T10"), {10, 10}, kDefaultSensors},
        {{"T1", "T64", "T10"}, 18, 18, 1, kReversed("T10", "T64"), {1, 64}, kDefaultSensors},
        {{"T0", "X5"}, 18, 18, 1, "T0 exceeding range for Intellibox protocol\n", kDefaultSwitches,
         kDefaultSensors},
        {{"T257"}, 18, 18, 1, "T257 exceeding range for Intellibox protocol\n", kDefaultSwitches,
         kDefaultSensors},
        {{"T99999999999"}, 18, 18, 1, "T99999999999 exceeding range for Intellibox protocol\n",
         kDefaultSwitches, kDefaultSensors},
        {{"T0", "T31"}, 11, 11, 0, "", {1, 256}, kDefaultSensors},
        {{"T0", "T40"}, 11, 11, 0, "Range of switches limited to: 1..256\n", {1, 256}, kDefaultSensors},
        {{"T5", "T2"}, 11, 11, 1, kReversed("T2", "T5"), {41, 48}, kDefaultSensors},
        {{"T5", "T5"}, 11, 11, 0, "", {41, 48}, kDefaultSensors},
        {{"T1", "T1024"}, 2, 2, 0, "Range of switches limited to: 1..256\n", {1, 256}, kDefaultSensors},
        {{"T5"}, 3, 18, 0, "", {0, 0}, kDefaultSensors},
        {{"C3"}, 18, 18, 0, "", kDefaultSwitches, {1, 6}},
        {{"C3", "C5"}, 18, 18, 0, "", kDefaultSwitches, {5, 10}},
        {{"c3", "c3"}, 18, 18, 0, "", kDefaultSwitches, {1, 6}},
        {{"C5", "C3"}, 18, 18, 0, "", kDefaultSwitches, {1, 10}},
        {{"C3"}, 18, 2, 0, "", kDefaultSwitches, {3, 3}},
        {{"C3", "C5"}, 18, 2, 0, "", kDefaultSwitches, {3, 5}},
        {{"C5", "C3"}, 18, 2, 0, "", kDefaultSwitches, {5, 5}},
        {{"C0", "T5"}, 18, 18, 0, "", kDefaultSwitches, {0, 0}},
        {{"C0"}, 11, 11, 0, "", kDefaultSwitches, {1, 1}},
        {{"C0", "C13"}, 11, 11, 0, "", kDefaultSwitches, {1, 14}},
        {{"C200"}, 18, 18, 1, "C200 exceeding range for Intellibox protocol\n", kDefaultSwitches,
         kDefaultSensors},
        {{"C1", "C128"}, 18, 16, 0, "Range of 8-bits sensor groups limited to: 1..73\n", kDefaultSwitches,
         {1, 73}},
        {{"C5"}, 18, 3, 0, "", kDefaultSwitches, {0, 0}},
        {{"X5"}, 18, 18, 0, "Unknown parameter: X5\n", kDefaultSwitches, kDefaultSensors},
        {{"T"}, 18, 18, 1, "Invalid parameter 'T' (T0) ignored\n", kDefaultSwitches, kDefaultSensors},
        {{""}, 18, 18, 1, "Invalid parameter '' (?0) ignored\n", kDefaultSwitches, kDefaultSensors},
        // A device name without its colon and letter: what a device item needs follows.
        {{"COM2"}, 18, 18, 1, "Invalid parameter 'COM2' (C0) ignored\n" + kDeviceHint, kDefaultSwitches,
         kDefaultSensors},
        {{"SIM", "usb0"}, 18, 18, 2,
         "Invalid parameter 'SIM' (S0) ignored\n" + kDeviceHint + "Invalid parameter 'usb0' (u0) ignored\n" +
             kDeviceHint,
         kDefaultSwitches, kDefaultSensors},
        {{"T-5"}, 18, 18, 1, "Invalid parameter 'T-5' (T0) ignored\n", kDefaultSwitches, kDefaultSensors},
        {{"COM1:U", "-?"}, 18, 18, 1, "Invalid parameter '-?' (-0) ignored\n", kDefaultSwitches,
         kDefaultSensors},
        {{"T", "T7", "X1", "T300"}, 18, 18, 2,
         "Invalid parameter 'T' (T0) ignored\nUnknown parameter: X1\nT300 exceeding range for Intellibox protocol\n",
         {7, 7}, kDefaultSensors},
        // Each parameter works with the protocols as they stand when it comes.
        {{"T300", "COM1:L"}, 18, 18, 1, "T300 exceeding range for Intellibox protocol\n", kDefaultSwitches,
         kDefaultSensors},
        {{"COM1:L", "COM1:L", "T300", "C100"}, 18, 18, 0, "", {300, 300}, {100, 100}},
        {{"COM1:N", "T5"}, 18, 18, 1, "Protocol id 'N' not supported by Korvan\n", {0, 0}, kDefaultSensors},
    };
    // clang-format on
    for (const CommandCase& c : cases) {
        std::string joined;
        // The brackets keep an empty parameter visible in the trace, as [], apart from having no
        // parameters at all.
        for (const std::string& p : c.parameters) joined += "[" + p + "]";
        SCOPED_TRACE(joined + " under " + std::to_string(c.command) + "/" +
                     std::to_string(c.feedback));
        // The reset comes first because it replaces the whole of settings, the protocols included.
        settings = DefaultSettings();
        settings.commandProtocol = c.command;
        settings.feedbackProtocol = c.feedback;
        std::string output;
        EXPECT_EQ(Parse(c.parameters, &output), c.errors);
        EXPECT_EQ(output, c.messages);
        EXPECT_EQ(settings.firstSwitch, c.switches.first);
        EXPECT_EQ(settings.lastSwitch, c.switches.last);
        EXPECT_EQ(settings.firstSensorGroup, c.sensors.first);
        EXPECT_EQ(settings.lastSensorGroup, c.sensors.last);
    }
}

// The place among all parameters decides the role, not the order among device items: in T5 usb0:d
// the device comes second and becomes the feedback device. Names are stored in upper case. An item
// without a letter, COM2:, keeps the protocol, and one with a refused letter, COM2:Q, still
// changes the device. A name that is too long changes nothing.
TEST(CommandLine, DeviceItemsFillTheirRoleByPosition) {
    struct Case {
        std::vector<std::string> parameters;
        const char* commandDevice;
        uint32_t command;
        const char* feedbackDevice;
        uint32_t feedback;
        int errors;
        std::string messages;
    };
    const Case cases[] = {
        {{"COM2:L", "T1", "T64"}, "COM2", 2, "COM1", 18, 0, ""},
        {{"COM1:U", "COM2:D", "C1", "C16"}, "COM1", 18, "COM2", 16, 0, ""},
        {{"COM2:"}, "COM2", 18, "COM1", 18, 0, ""},
        {{"T5", "usb0:d"}, "COM1", 18, "USB0", 16, 0, ""},
        {{"COM2:Q"}, "COM2", 18, "COM1", 18, 1, "Protocol id 'Q' not supported by Korvan\n"},
        {{"ABCDEFGHIJ:L"},
         "COM1",
         18,
         "COM1",
         18,
         1,
         "Device name 'ABCDEFGHIJ' too long: at most 9 characters\n"},
        {{"COM1:U", "COM2:U", "COM3:L"},
         "COM1",
         18,
         "COM2",
         18,
         1,
         "Device parameter 'COM3:L' in position 3 has no role: only positions 1 and 2 name "
         "devices\n"},
    };
    for (const Case& c : cases) {
        // Needs at least one parameter in each row, since front() on an empty vector is undefined.
        SCOPED_TRACE(c.parameters.front());
        settings = DefaultSettings();
        std::string output;
        EXPECT_EQ(Parse(c.parameters, &output), c.errors);
        EXPECT_EQ(output, c.messages);
        EXPECT_STREQ(settings.commandDevice, c.commandDevice);
        EXPECT_EQ(settings.commandProtocol, c.command);
        EXPECT_STREQ(settings.feedbackDevice, c.feedbackDevice);
        EXPECT_EQ(settings.feedbackProtocol, c.feedback);
    }
    settings = DefaultSettings();
    std::string output;
    // The device items must take effect before the C items are read: with feedback still at 18, C1
    // C16 would end at group 32 instead of 16.
    Parse({"COM1:L", "COM2:D", "C1", "C16"}, &output);
    EXPECT_EQ(settings.firstSensorGroup, 1u);
    EXPECT_EQ(settings.lastSensorGroup, 16u);
}

TEST(CommandLine, CapsApplyToWhatTheProfileSet) {
    settings = DefaultSettings();
    settings.commandProtocol = settings.feedbackProtocol = 2;
    // No parameters are passed here, so the caps must work on the ranges already in settings.
    settings.firstSwitch = 10;
    settings.lastSwitch = 1024;
    settings.firstSensorGroup = 5;
    settings.lastSensorGroup = 128;
    std::string output;
    EXPECT_EQ(Parse({}, &output), 0);
    // The lower bound is kept and the upper one lowered: 10+256-1 = 265 and 5+73-1 = 77.
    EXPECT_EQ(
        output,
        "Range of switches limited to: 10..265\nRange of 8-bits sensor groups limited to: 5..77\n");
    EXPECT_EQ(settings.lastSwitch, 265u);
    EXPECT_EQ(settings.lastSensorGroup, 77u);
    // Exactly 256 switches and 73 groups are not capped.
    settings.lastSwitch = 265;
    settings.lastSensorGroup = 77;
    // Parse assigns the output afresh, so the earlier cap messages cannot linger in it.
    EXPECT_EQ(Parse({}, &output), 0);
    EXPECT_EQ(output, "");
}

TEST(CommandLine, HelpPrintsTheSyntaxAndStops) {
    for (const char* help : {"-?", "/?", "/H", "/h", "-h", "-help", "--help"}) {
        SCOPED_TRACE(help);
        settings = DefaultSettings();
        settings.lastSwitch = 1000;  // no cap after help
        std::string output;
        // Asking for help counts as 1, so the caller sees a nonzero result. T5 and COM2:L behind
        // it must have no effect.
        EXPECT_EQ(Parse({help, "T5", "COM2:L"}, &output), 1);
        EXPECT_EQ(output, kSyntax);
        EXPECT_EQ(settings.lastSwitch, 1000u);
        EXPECT_EQ(settings.firstSwitch, 1u);
    }
    // Near misses: matching on the leading characters alone would take --hello for --help. Just
    // the text matters here, so the count is ignored and settings are not reset.
    for (const char* notHelp : {"--hello", "-x", "/"}) {
        SCOPED_TRACE(notHelp);
        std::string output;
        Parse({notHelp}, &output);
        EXPECT_NE(output, kSyntax);
    }
}

TEST(CommandLine, SyntaxTextNamesTheProgram) {
    // PrintCommandSyntax is called directly, not through Parse, so the capture has to be set up
    // here before it prints.
    CapturedOutput output;
    PrintCommandSyntax();
    EXPECT_EQ(output.Text(), kSyntax);
}

TEST(CommandLine, NoParameterListAtAll) {
    // Without the reset, a wide range left by an earlier test could print a cap message. The
    // defaults, 1..256 and 1..8, lie within both caps.
    settings = DefaultSettings();
    CapturedOutput output;
    // With a count of 0 there is not even a program name, so the parser must not touch the null
    // pointer.
    EXPECT_EQ(ParseCommandLine(0, nullptr), 0);
    EXPECT_EQ(output.Text(), "");
}

}  // namespace
