// Reading and writing KORVAN.PRO in a scratch folder.
#include "config/profile.h"

#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.h"
#include "config_test_support.h"
#include "console/console.h"

namespace {

// The line WriteProfile() gives for DefaultSettings() and from which ReadProfile() gets the same
// settings back. C1 C4 are Intellibox units of two sensor groups each, so they stand for groups 1
// to 8.
const char kDefaultLine[] = "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n";
// Under Trix the numbers in the file differ from those in the settings: T0 T31 are blocks of eight
// switches, 0 * 8 + 1 = 1 to (31 + 1) * 8 = 256, and C0 C13 count from zero, giving groups 1 to
// 14.
const char kTrixLine[] = "COM2:T COM2:T L10 L20 L30 L40 L50 L60 L70 L80 T0 T31 C0 C13\n";
// Second line of a decoder item's error message while the command protocol is Intellibox; Loc()
// appends it.
const char kIntelliboxBounds[] = "Loc address bounds for Intellibox protocol: 1..255\n";

// What the reader did with the beep and the pause.
std::vector<std::pair<uint32_t, uint32_t>> beeps;
// Like beeps, this is a global, because the hooks are plain functions with no access to the
// fixture. SetUp() therefore empties both before each test.
std::vector<uint32_t> sleeps;
// Takes the place of DosBeep, so the tests make no sound and can compare the frequency and
// duration asked for.
void RecordBeep(uint32_t frequency, uint32_t duration) {
    beeps.emplace_back(frequency, duration);
}
// Takes the place of DosSleep: it notes the pause and returns at once, so the fault cases do not
// wait out 900 ms each.
void RecordSleep(uint32_t milliseconds) {
    sleeps.push_back(milliseconds);
}

// Adds to the scratch folder a pair of recording hooks for the reader's beep and pause. The hooks
// are process-wide variables, so they are set before each test and put back after it.
class Profile : public ScratchFolderTest {
  protected:
    // The base runs first because it resets the settings and enters the scratch folder; a profile
    // read before that would come from the folder the tests were started in.
    void SetUp() override {
        ScratchFolderTest::SetUp();
        beeps.clear();
        sleeps.clear();
        profileBeep = RecordBeep;
        profileSleep = RecordSleep;
    }
    // Puts the console functions back by name, then lets the base leave and delete the folder.
    void TearDown() override {
        profileBeep = DosBeep;
        profileSleep = DosSleep;
        ScratchFolderTest::TearDown();
    }
    // Reads content as the profile; returns the count and leaves the messages in output_.
    int Read(const std::string& content) {
        WriteFile("KORVAN.PRO", content);
        // The capture starts after the file is written and ends at Text(), so output_ holds just
        // what ReadProfile() printed, and later failure reports from the test framework reach the
        // real standard output again.
        CapturedOutput output;
        const int errors = ReadProfile();
        output_ = output.Text();
        return errors;
    }
    // Messages of the latest Read(); each call overwrites them.
    std::string output_;
};

// Compares the global settings with fresh defaults field by field, so that a failure names the
// field, and for a decoder slot its index.
void ExpectDefaultSettings() {
    const Settings d = DefaultSettings();
    EXPECT_EQ(settings.firstSwitch, d.firstSwitch);
    EXPECT_EQ(settings.lastSwitch, d.lastSwitch);
    EXPECT_EQ(settings.firstSensorGroup, d.firstSensorGroup);
    EXPECT_EQ(settings.lastSensorGroup, d.lastSensorGroup);
    for (int i = 0; i < kDecoderSlotCount; ++i) {
        EXPECT_EQ(settings.decoderSlots[i].address, d.decoderSlots[i].address) << i;
        EXPECT_EQ(settings.decoderSlots[i].kind, d.decoderSlots[i].kind) << i;
    }
    EXPECT_EQ(settings.commandProtocol, d.commandProtocol);
    EXPECT_EQ(settings.feedbackProtocol, d.feedbackProtocol);
    // The whole array is compared, not just the text up to the terminator, so bytes left behind by
    // a longer name would fail here even if the names looked equal.
    EXPECT_EQ(memcmp(settings.commandDevice, d.commandDevice, kDeviceNameSize), 0);
    EXPECT_EQ(memcmp(settings.feedbackDevice, d.feedbackDevice, kDeviceNameSize), 0);
}

// A missing profile is a normal start, not a fault: the count is 0, nothing is printed, and there
// is neither beep nor pause.
TEST_F(Profile, MissingFileLeavesTheDefaults) {
    CapturedOutput output;
    EXPECT_EQ(ReadProfile(), 0);
    EXPECT_EQ(output.Text(), "");
    EXPECT_TRUE(beeps.empty());
    EXPECT_TRUE(sleeps.empty());
    ExpectDefaultSettings();
}

TEST_F(Profile, DefaultsAreWrittenAsTheOneLine) {
    EXPECT_EQ(WriteProfile(), 0);
    EXPECT_EQ(ReadFile("KORVAN.PRO"), kDefaultLine);
    // A temporary left behind by the writer would show up here, since any name other than
    // KORVAN.PRO counts as a stray.
    EXPECT_TRUE(Strays().empty());
}

TEST_F(Profile, DefaultLineReadsBackAsTheDefaults) {
    settings.firstSwitch = 77;  // to see that the reader sets it
    EXPECT_EQ(Read(kDefaultLine), 0);
    EXPECT_EQ(output_, "");
    ExpectDefaultSettings();
}

// Covers the unit conversion in both directions: the file's T0 T31 and C0 C13 become switches 1 to
// 256 and groups 1 to 14, and writing must turn them back into exactly the same text.
TEST_F(Profile, TrixLineReadsAndWritesBackTheSame) {
    EXPECT_EQ(Read(kTrixLine), 0);
    EXPECT_EQ(output_, "");
    EXPECT_EQ(settings.commandProtocol, 11u);
    EXPECT_EQ(settings.feedbackProtocol, 11u);
    EXPECT_STREQ(settings.commandDevice, "COM2");
    EXPECT_EQ(settings.firstSwitch, 1u);
    EXPECT_EQ(settings.lastSwitch, 256u);
    EXPECT_EQ(settings.firstSensorGroup, 1u);
    EXPECT_EQ(settings.lastSensorGroup, 14u);
    EXPECT_EQ(WriteProfile(), 0);
    EXPECT_EQ(ReadFile("KORVAN.PRO"), kTrixLine);
}

// Correct profiles: what they set, and the line they are written back as.
struct GoodCase {
    const char* name;
    const char* content;
    // Runs right after the read and before the profile is written back, so it sees the settings as
    // the reader left them.
    std::function<void()> check;
    const char* writtenBack;  // nullptr: the content itself
};

// Takes each case through read, check and write. The written line is in normal form: upper case
// letters, single blanks, and addresses already reduced.
TEST_F(Profile, CorrectItemsSetTheirSettings) {
    // The letter of the command device decides how decoder addresses and turnouts are taken, the
    // letter of the feedback device how sensors are. An address too large is reduced without an
    // error: L300 becomes 44 under Intellibox (300 modulo 256) but 76 under Trix, and the reduced
    // number is what gets written back.
    const GoodCase cases[] = {
        {"lower case device", "com2:l COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T64 C1 C4\n",
         [] {
             // The device name is stored in upper case, and the small protocol letter l selects
             // the same protocol as L.
             EXPECT_STREQ(settings.commandDevice, "COM2");
             EXPECT_EQ(settings.commandProtocol, 2u);
             EXPECT_EQ(settings.lastSwitch, 64u);
         },
         "COM2:L COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T64 C1 C4\n"},
        {"function decoders", "COM1:U COM1:U f7 x5 F1 L2 l3 L4 L5 L6 T1 T256 C1 C4\n",
         [] {
             // A small f counts as F, and the x of x5 is taken as L without an error, which is why
             // the line comes back with F7 L5.
             EXPECT_EQ(settings.decoderSlots[0].kind, 'F');
             EXPECT_EQ(settings.decoderSlots[0].address, 7);
             EXPECT_EQ(settings.decoderSlots[1].kind, 'L');
             EXPECT_EQ(settings.decoderSlots[1].address, 5);
             EXPECT_EQ(settings.decoderSlots[2].kind, 'F');
         },
         "COM1:U COM1:U F7 L5 F1 L2 L3 L4 L5 L6 T1 T256 C1 C4\n"},
        {"address modulo Intellibox",
         "COM1:U COM1:U L300 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n",
         [] { EXPECT_EQ(settings.decoderSlots[0].address, 44); },
         "COM1:U COM1:U L44 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n"},
        {"address modulo Trix", "COM1:T COM1:T L300 L20 L30 L40 L50 L60 L70 L80 T0 T31 C0 C13\n",
         [] { EXPECT_EQ(settings.decoderSlots[0].address, 76); },
         "COM1:T COM1:T L76 L20 L30 L40 L50 L60 L70 L80 T0 T31 C0 C13\n"},
        {"no sensor groups Intellibox",
         "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C0 C0\n",
         [] {
             // A pair of zeros means no sensor groups at all and is accepted although the
             // Intellibox range starts at 1.
             EXPECT_EQ(settings.firstSensorGroup, 0u);
             EXPECT_EQ(settings.lastSensorGroup, 0u);
         },
         nullptr},
        {"no sensor groups Trix", "COM1:T COM1:T L10 L20 L30 L40 L50 L60 L70 L80 T0 T31 C0 C0\n",
         [] {
             // Trix counts sensors from zero, so C0 C0 might be taken for group 1 alone; the pair
             // of zeros means none here too. Compare C0 C13 in kTrixLine, where C0 is group 1.
             EXPECT_EQ(settings.firstSensorGroup, 0u);
             EXPECT_EQ(settings.lastSensorGroup, 0u);
         },
         nullptr},
        {"no sensor groups, any letters",
         "COM1:L COM1:L L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 X0 Y0\n",
         [] { EXPECT_EQ(settings.lastSensorGroup, 0u); },
         "COM1:L COM1:L L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C0 C0\n"},
        {"sensors Intellibox", "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C3 C5\n",
         [] {
             // An Intellibox unit n covers groups 2n - 1 and 2n: C3 starts at 2 * 3 - 1 = 5 and C5
             // ends at 2 * 5 = 10.
             EXPECT_EQ(settings.firstSensorGroup, 5u);
             EXPECT_EQ(settings.lastSensorGroup, 10u);
         },
         nullptr},
        {"sensors Lenz", "COM1:U COM1:L L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 c3 c5\n",
         [] {
             // With Lenz feedback the numbers are the groups themselves, although the command
             // protocol is still Intellibox.
             EXPECT_EQ(settings.firstSensorGroup, 3u);
             EXPECT_EQ(settings.lastSensorGroup, 5u);
         },
         "COM1:U COM1:L L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C3 C5\n"},
        {"sensors Trix", "COM1:U COM2:T L10 L20 L30 L40 L50 L60 L70 L80 t1 t256 C3 C5\n",
         [] {
             // Trix feedback adds one, so C3 C5 become groups 4 to 6. The turnouts stay 1 to 256
             // as written, because they follow the command protocol, here Intellibox.
             EXPECT_EQ(settings.firstSensorGroup, 4u);
             EXPECT_EQ(settings.lastSensorGroup, 6u);
         },
         "COM1:U COM2:T L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C3 C5\n"},
        {"spread over lines by hand",
         "\n\t COM1:D\nCOM2:L\n L 10 L20\tL30 L40\n\nL50 L60 L70 L80\n T 5 T 200\n C1 C128 and "
         "more",
         [] {
             // Blanks, tabs and line ends count alike between items, and may also stand between a
             // letter and its number. Text after the second sensor item is ignored.
             EXPECT_EQ(settings.commandProtocol, 16u);
             EXPECT_EQ(settings.decoderSlots[0].address, 10);
             EXPECT_EQ(settings.firstSwitch, 5u);
             EXPECT_EQ(settings.lastSwitch, 200u);
             EXPECT_EQ(settings.lastSensorGroup, 128u);
         },
         nullptr},
        {"long token kept to its first characters",
         "COM1:U"
         "UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU"
         "UUU"
         "UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU"
         "UUU"
         "UUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUUU"
         "UUU"
         " COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n",
         [] { ExpectDefaultSettings(); }, kDefaultLine},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp() resets the settings once per test, not per case, so without this a value from
        // one case could satisfy or spoil the next.
        settings = DefaultSettings();
        EXPECT_EQ(Read(c.content), 0);
        EXPECT_EQ(output_, "");
        c.check();
        // Its writtenBack is nullptr, but the writer puts everything on one line, so the file
        // could not match the hand-spread content.
        if (std::string(c.name) == "spread over lines by hand") continue;
        EXPECT_EQ(WriteProfile(), 0);
        EXPECT_EQ(ReadFile("KORVAN.PRO"), c.writtenBack != nullptr ? c.writtenBack : c.content);
    }
}

// Faulty profiles: the messages, the count, and what the settings hold afterwards.
struct FaultCase {
    const char* name;
    std::string content;
    // The return value of ReadProfile(). It need not equal the number of messages: sensors under
    // an unsupported feedback protocol add to the count without printing anything.
    int errors;
    // The complete output in order, compared exactly, so an extra or missing line fails the case.
    std::string messages;
    std::function<void()> check;
};

// What follows a device item in error (not an empty one: the file ended there).
const std::string kDeviceHint =
    "A device item is a device name, a colon and a protocol letter, for example COM1:U.\n";

// A correct rest of the line after the two device items. It begins with a blank so that it can
// directly follow a device item, and leaves any fault to that item.
const std::string kTail = " L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n";

// Builds the message for one bad decoder item under Intellibox. The item is given as the reader
// shows it, letter plus number, with 0 where no number could be read: a lone L appears as L0.
std::string Loc(const char* item) {
    return std::string("Error in profile parameter '") + item + "'\n" + kIntelliboxBounds;
}

TEST_F(Profile, FaultyItemsAreReportedAndCounted) {
    // Reading goes on after a fault, so one bad item can bring further errors. An empty file gives
    // 12: two devices, eight decoders, the turnout pair and the sensor pair. At the end of the
    // file a letter is shown as ? and a number as 0. A number beyond 32 bits is held at 4294967295
    // instead of wrapping round, so it cannot slip back into the valid range. The zero byte case
    // passes its length of 14 because a plain literal would end at that byte.
    const FaultCase cases[] = {
        {"device without colon", "COM3 COM1:U" + kTail, 1,
         "Profile parameter 'COM3' in error\n" + kDeviceHint,
         [] { EXPECT_STREQ(settings.commandDevice, "COM3"); }},
        {"device without letter", "COM1:U COM3:" + kTail, 1,
         "Profile parameter 'COM3' in error\n" + kDeviceHint,
         [] { EXPECT_STREQ(settings.feedbackDevice, "COM3"); }},
        {"no device name", ":: COM1:U" + kTail, 1,
         "Profile parameter '::' in error\n" + kDeviceHint,
         [] { EXPECT_STREQ(settings.commandDevice, "COM1"); }},
        {"unknown letter", "COM2:Q COM1:U" + kTail, 1, "Protocol id 'Q' not supported by Korvan\n",
         [] {
             // The name before the colon is taken over even though the letter is unknown; the
             // protocol keeps its default, 18.
             EXPECT_STREQ(settings.commandDevice, "COM2");
             EXPECT_EQ(settings.commandProtocol, 18u);
         }},
        {"unsupported row still selected", "COM1:- COM1:U" + kTail, 2,
         "Protocol id '-' not supported by Korvan\n"
         "Error in profile parameters 'T1 T256'\nTurnout bounds for None protocol: 1..1\n",
         [] {
             // The letter is reported as unsupported but its protocol is selected all the same, so
             // the following items are judged by it. That is where the second error comes from:
             // T256 is beyond the range 1..1.
             EXPECT_EQ(settings.commandProtocol, 0u);
             EXPECT_EQ(settings.decoderSlots[0].address, 0);  // 10 modulo 2
         }},
        {"unsupported command protocol bounds the turnouts", "COM1:N COM1:U" + kTail, 2,
         "Protocol id 'N' not supported by Korvan\n"
         "Error in profile parameters 'T1 T256'\nTurnout bounds for Lionel protocol: 1..64\n",
         [] { EXPECT_EQ(settings.commandProtocol, 3u); }},
        {"unsupported protocol accepting turnouts",
         "COM1:N COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T64 C1 C4\n", 1,
         "Protocol id 'N' not supported by Korvan\n",
         [] {
             // T1 T64 lies within the range 1..64, so it adds no error, yet the switch range is
             // set to 0 and 0 instead of 1 and 64.
             EXPECT_EQ(settings.firstSwitch, 0u);
             EXPECT_EQ(settings.lastSwitch, 0u);
         }},
        {"sensors under an unsupported feedback protocol", "COM1:U COM1:N" + kTail, 2,
         "Protocol id 'N' not supported by Korvan\n",
         [] {
             // The second of the two errors is the sensor pair, which is counted without a message
             // and leaves no groups.
             EXPECT_EQ(settings.firstSensorGroup, 0u);
             EXPECT_EQ(settings.lastSensorGroup, 0u);
         }},
        {"device name too long", "ABCDEFGHIJ:L COM1:U" + kTail, 1,
         "Device name 'ABCDEFGHIJ' too long: at most 9 characters\n",
         [] {
             // The name has 10 characters, one over the limit. The item is then dropped as a
             // whole: neither the name nor the letter L takes effect, and both settings keep their
             // defaults.
             EXPECT_STREQ(settings.commandDevice, "COM1");
             EXPECT_EQ(settings.commandProtocol, 18u);
         }},
        {"decoder without number", "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L T1 T256 C1 C4\n", 1,
         Loc("L0"), [] { EXPECT_EQ(settings.decoderSlots[7].address, 80); }},
        {"turnouts reversed", "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T256 T1 C1 C4\n", 1,
         "Error in profile parameters 'T256 T1'\nTurnout bounds for Intellibox protocol: 1..256\n",
         [] {
             // A pair is taken or refused as one, so with T256 T1 neither bound is stored and the
             // defaults remain.
             EXPECT_EQ(settings.firstSwitch, 1u);
             EXPECT_EQ(settings.lastSwitch, 256u);
         }},
        {"turnouts beyond the bounds",
         "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T300 C1 C4\n", 1,
         "Error in profile parameters 'T1 T300'\nTurnout bounds for Intellibox protocol: 1..256\n",
         [] { EXPECT_EQ(settings.lastSwitch, 256u); }},
        {"turnout letter wrong", "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 X9 C1 C4\n", 1,
         "Error in profile parameters 'T1 X9'\nTurnout bounds for Intellibox protocol: 1..256\n",
         [] {}},
        {"sensors beyond the bounds",
         "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C40\n", 1,
         "Error in profile parameters 'C1 C40'\nSensorGroup bounds for Intellibox protocol: 1..31\n"
         "SensorGroup bounds=1..8\n",
         [] { EXPECT_EQ(settings.lastSensorGroup, 8u); }},
        {"sensors reversed", "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C4 C1\n", 1,
         "Error in profile parameters 'C4 C1'\nSensorGroup bounds for Intellibox protocol: 1..31\n"
         "SensorGroup bounds=1..8\n",
         [] {}},
        {"sensor pair half zero", "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C0 C4\n",
         1,
         "Error in profile parameters 'C0 C4'\nSensorGroup bounds for Intellibox protocol: 1..31\n"
         "SensorGroup bounds=1..8\n",
         [] {}},
        // The scan stays where "Lx" failed, so the rest of the line is taken apart anew.
        {"unscannable decoder shifts the rest",
         "COM1:U COM1:U Lx L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n", 4,
         Loc("L0") + Loc("x0") +
             "Error in profile parameters 'L80 T1'\nTurnout bounds for Intellibox protocol: "
             "1..256\n"
             "Error in profile parameters 'T256 C1'\nSensorGroup bounds for Intellibox protocol: "
             "1..31\n"
             "SensorGroup bounds=1..8\n",
         [] {
             // L finds no number at x, so slot 0 keeps 10. The next item starts at that x, again
             // finds no number, and slot 1 keeps 20. From then on everything is two places late:
             // slot 2 gets L20 and slot 7 gets L70, which leaves L80 T1 as the turnouts and T256
             // C1 as the sensors. C4 is not reached.
             EXPECT_EQ(settings.decoderSlots[0].address, 10);
             EXPECT_EQ(settings.decoderSlots[1].address, 20);
             EXPECT_EQ(settings.decoderSlots[2].address, 20);
             EXPECT_EQ(settings.decoderSlots[7].address, 70);
         }},
        {"empty file", "", 12,
         "Profile parameter '' in error\nProfile parameter '' in error\n" + Loc("?0") + Loc("?0") +
             Loc("?0") + Loc("?0") + Loc("?0") + Loc("?0") + Loc("?0") + Loc("?0") +
             "Error in profile parameters '?0 ?0'\nTurnout bounds for Intellibox protocol: 1..256\n"
             "Error in profile parameters '?0 ?0'\nSensorGroup bounds for Intellibox protocol: "
             "1..31\n"
             "SensorGroup bounds=1..8\n",
         [] { ExpectDefaultSettings(); }},
        {"cut off in a device token", "COM2:L CO", 11,
         "Profile parameter 'CO' in error\n" + kDeviceHint +
             std::string("Error in profile parameter '?0'\nLoc address bounds for Lenz Digital "
                         "Plus protocol: 1..255\n") +
             "Error in profile parameter '?0'\nLoc address bounds for Lenz Digital Plus protocol: "
             "1..255\n"
             "Error in profile parameter '?0'\nLoc address bounds for Lenz Digital Plus protocol: "
             "1..255\n"
             "Error in profile parameter '?0'\nLoc address bounds for Lenz Digital Plus protocol: "
             "1..255\n"
             "Error in profile parameter '?0'\nLoc address bounds for Lenz Digital Plus protocol: "
             "1..255\n"
             "Error in profile parameter '?0'\nLoc address bounds for Lenz Digital Plus protocol: "
             "1..255\n"
             "Error in profile parameter '?0'\nLoc address bounds for Lenz Digital Plus protocol: "
             "1..255\n"
             "Error in profile parameter '?0'\nLoc address bounds for Lenz Digital Plus protocol: "
             "1..255\n"
             "Error in profile parameters '?0 ?0'\nTurnout bounds for Lenz Digital Plus protocol: "
             "1..1024\n"
             "Error in profile parameters '?0 ?0'\nSensorGroup bounds for Intellibox protocol: "
             "1..31\n"
             "SensorGroup bounds=1..8\n",
         [] { EXPECT_STREQ(settings.feedbackDevice, "CO"); }},
        {"cut off in the turnout pair", "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T2", 1,
         "Error in profile parameters '?0 ?0'\nSensorGroup bounds for Intellibox protocol: 1..31\n"
         "SensorGroup bounds=1..8\n",
         [] { EXPECT_EQ(settings.lastSwitch, 2u); }},
        {"cut off after a letter", "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C", 1,
         "Error in profile parameters 'C1 C0'\nSensorGroup bounds for Intellibox protocol: 1..31\n"
         "SensorGroup bounds=1..8\n",
         [] {}},
        {"zero byte inside a device token", std::string("COM1\0:U COM1:U", 14) + kTail, 1,
         "Profile parameter 'COM1' in error\n" + kDeviceHint, [] {}},
        {"number of more than 32 bits",
         "COM1:U COM1:U L10 L20 L30 L40 L50 L60 L70 L80 T1 T99999999999999999999 C1 C4\n", 1,
         "Error in profile parameters 'T1 T4294967295'\nTurnout bounds for Intellibox protocol: "
         "1..256\n",
         [] {}},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        settings = DefaultSettings();
        // Cleared per case, because the checks below expect the signal of a single read.
        beeps.clear();
        sleeps.clear();
        EXPECT_EQ(Read(c.content), c.errors);
        EXPECT_EQ(output_, c.messages);
        c.check();
        // An assertion rather than an expectation: with no beep recorded, beeps[0] on the next
        // line would read past the end of the vector.
        ASSERT_EQ(beeps.size(), 1u);
        // One beep and one pause per read, whatever the number of errors: the empty file with 12
        // gives the same signal as a case with 1.
        EXPECT_EQ(beeps[0], std::make_pair(400u, 100u));
        EXPECT_EQ(sleeps, std::vector<uint32_t>{900});
    }
}

// Taken before any test replaces them.
const auto kStartBeep = profileBeep;
// Initialised before main() starts the tests, while SetUp() installs the recording hook only
// later.
const auto kStartSleep = profileSleep;

// A plain TEST without the fixture, since Profile would already have swapped the hooks. It
// compares the values saved at start-up.
TEST(ProfileSignal, BeepAndPauseAreTheConsoleOnesByDefault) {
    EXPECT_EQ(kStartBeep, &DosBeep);
    EXPECT_EQ(kStartSleep, &DosSleep);
}

TEST_F(Profile, LongLineOfGarbageStaysInBounds) {
    std::string content = "COM1:U COM1:U ";
    // 1,048,576 characters without a blank, placed where the first decoder item is expected.
    content += std::string(1 << 20, 'x');
    content += " L20";
    const int errors = Read(content);
    EXPECT_GT(errors, 0);
    EXPECT_STREQ(settings.commandDevice, "COM1");
    // One megabyte without a blank as the first token: a name too long, shown cut.
    settings = DefaultSettings();
    // The count of 1 shows that the long token is consumed up to its blank: the COM1:U after it is
    // still read as the second device and the tail falls into place.
    const int more = Read(std::string(1 << 20, 'A') + " COM1:U" + kTail);
    EXPECT_EQ(more, 1);
    // Position 0 means the output begins with this text, so the name is shown cut to exactly
    // kLongestProfileToken characters.
    EXPECT_EQ(output_.find("Device name '" + std::string(kLongestProfileToken, 'A') + "' too long"),
              0u);
    EXPECT_STREQ(settings.commandDevice, "COM1");
}

TEST_F(Profile, EveryByteValueIsReadSafely) {
    std::string content;
    for (int round = 0; round < 64; ++round) {
        // Since 37 is odd, b * 37 modulo 256 takes each byte value once per round, and adding
        // round shifts the sequence. The 64 rounds make 16,384 bytes, with zero bytes, blanks and
        // control characters in changing surroundings.
        for (int b = 0; b < 256; ++b) content += static_cast<char>((b * 37 + round) & 0xFF);
    }
    Read(content);
    // The error count does not matter here. A result below kDeviceNameSize proves that a
    // terminator lies inside the array; strnlen returns the full size when there is none.
    EXPECT_LT(strnlen(settings.commandDevice, kDeviceNameSize),
              static_cast<size_t>(kDeviceNameSize));
    EXPECT_LT(strnlen(settings.feedbackDevice, kDeviceNameSize),
              static_cast<size_t>(kDeviceNameSize));
}

TEST_F(Profile, ControlBytesOfADeviceNameAreShownAsGlyphs) {
    // Sent raw to a terminal, these bytes would be the sequence that clears the screen. In the
    // message the escape byte appears as a left arrow, three bytes in UTF-8, and the rest of the
    // token stays readable.
    EXPECT_EQ(Read("\x1b[2J COM1:U" + kTail), 1);
    EXPECT_EQ(output_.find('\x1b'), std::string::npos);
    EXPECT_EQ(output_, "Profile parameter '\xE2\x86\x90[2J' in error\n" + kDeviceHint);
}

TEST_F(Profile, WriteReplacesTheOldProfile) {
    // Longer than the new line and spread over several, so any remainder of the old content would
    // show in the comparison below.
    WriteFile("KORVAN.PRO", "something older and longer than the new line, spread\nover\nlines\n");
    settings.decoderSlots[3] = {99, 'F'};
    // Groups 0 and 0 must be written as C0 C0, the form the reader takes as no sensor groups.
    settings.firstSensorGroup = settings.lastSensorGroup = 0;
    EXPECT_EQ(WriteProfile(), 0);
    EXPECT_EQ(ReadFile("KORVAN.PRO"),
              "COM1:U COM1:U L10 L20 L30 F99 L50 L60 L70 L80 T1 T256 C0 C0\n");
    EXPECT_TRUE(Strays().empty());
    struct stat status;
    ASSERT_EQ(stat("KORVAN.PRO", &status), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    // The profile gets the permissions of an ordinarily created file, for example 0644 with a mask
    // of 022. A temporary file keeping the 0600 that mkstemp gives would fail here under that
    // mask.
    EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// The rename cannot put a file in place of a folder, even for root.
TEST_F(Profile, FailedRenameKeepsTheOldProfile) {
    std::filesystem::create_directory("KORVAN.PRO");
    // A file inside makes the folder non-empty and lets the test see that its content survives the
    // failed write.
    WriteFile("KORVAN.PRO/kept", "old");
    EXPECT_EQ(WriteProfile(), 1);
    EXPECT_TRUE(std::filesystem::is_directory("KORVAN.PRO"));
    EXPECT_EQ(ReadFile("KORVAN.PRO/kept"), "old");
    EXPECT_TRUE(Strays().empty());
}

// A file size limit makes the write itself fail, even for root; it runs in a child so the
// limit cannot touch the test's own output.
TEST_F(Profile, FailedWriteKeepsTheOldProfile) {
    WriteFile("KORVAN.PRO", kTrixLine);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal ends the process when the limit is exceeded. Ignored, it lets the
        // write return an error, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        // Ten bytes, well short of the 60 that a profile line like kTrixLine takes, so the write
        // cannot complete.
        rlimit limit{10, 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        // Hands the result to the parent as the exit status. _exit skips the exit handlers and the
        // flushing of stdio buffers copied by fork, and keeps the child from going on with the
        // rest of the tests.
        _exit(WriteProfile());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, not when a signal ended the child.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFile("KORVAN.PRO"), kTrixLine);
    EXPECT_TRUE(Strays().empty());
}

TEST_F(Profile, FolderThatIsGoneGivesOne) {
    const std::filesystem::path gone = folder_ / "gone";
    std::filesystem::create_directory(gone);
    // Entering the folder and then removing it leaves the process in a current directory that has
    // no name any more, so no file can be created there.
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    CapturedOutput output;
    EXPECT_EQ(WriteProfile(), 1);
    // No file was there and none was made: the line does not speak of one.
    const std::string text = output.Text();
    // Only the end of the message is searched for, since the path printed for a vanished folder is
    // not something the test can foretell.
    EXPECT_NE(text.find("cannot be written (No such file or directory); no file was made.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("unchanged"), std::string::npos) << text;
    std::filesystem::current_path(folder_);
    EXPECT_FALSE(std::filesystem::exists(gone));
}

}  // namespace

namespace {

// The current folder with symbolic links resolved, as the full paths in the expected messages are
// built on it.
std::string Here() {
    return std::filesystem::canonical(std::filesystem::current_path()).string();
}

// A folder or a pipe named KORVAN.PRO is one fault, said as what it is, and no read waits.
TEST_F(Profile, FolderOrPipeOfThatNameIsOneError) {
    std::filesystem::create_directory("KORVAN.PRO");
    {
        // The block ends this capture before the second one redirects standard output again.
        CapturedOutput output;
        EXPECT_EQ(ReadProfile(), 1);
        EXPECT_EQ(output.Text(), "Profile " + Here() + "/KORVAN.PRO is a folder, not a file\n");
    }
    std::filesystem::remove("KORVAN.PRO");
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a reader
    // that simply opened it would hang the test.
    ASSERT_EQ(mkfifo("KORVAN.PRO", 0600), 0);
    {
        CapturedOutput output;
        EXPECT_EQ(ReadProfile(), 1);
        EXPECT_EQ(output.Text(), "Profile " + Here() + "/KORVAN.PRO is not a plain file\n");
    }
    // One beep for each of the two failed reads.
    EXPECT_EQ(beeps.size(), 2u);
    ExpectDefaultSettings();
}

// No profile exists in the folder at this point, so the hint has to work out the path without
// finding the file.
TEST_F(Profile, HintNamesTheFileWithItsFullPath) {
    CapturedOutput output;
    PrintProfileHint();
    EXPECT_EQ(output.Text(),
              "The profile is " + Here() + "/KORVAN.PRO; removing it restores the defaults.\n");
}

TEST_F(Profile, FailedWriteSaysSoAndWhy) {
    std::filesystem::create_directory("KORVAN.PRO");
    CapturedOutput output;
    EXPECT_EQ(WriteProfile(), 1);
    // The last part of the message depends on what stands at the path: a folder left as it is, a
    // file unchanged, a link unchanged, or no file made. The other failure tests cover the
    // remaining wordings.
    EXPECT_EQ(
        output.Text(),
        "The settings were not saved: " + Here() +
            "/KORVAN.PRO cannot be written (Is a directory); the folder of that name is left as it "
            "is.\n");
    EXPECT_TRUE(Strays().empty());
}

// A full disk, as the write meets it: the file size limit, in a child whose standard output
// is a pipe (the limit does not apply to it).
TEST_F(Profile, WriteCutShortSaysSoAndKeepsTheOldFile) {
    WriteFile("KORVAN.PRO", kTrixLine);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Otherwise text still waiting in the buffer would be copied by fork, and the child's own
    // flush would send it into the pipe ahead of the message.
    fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{10, 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        const int result = WriteProfile();
        // Needed because _exit does not flush stdio; the message would be lost in the buffer.
        fflush(stdout);
        _exit(result);
    }
    // As long as the parent held its own write end, read() would not report the end of the data
    // and the loop below would not finish.
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    // The pipe is emptied before waitpid(), so the child cannot be stuck on a full pipe while the
    // parent waits for it.
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(text,
              "The settings were not saved: " + Here() +
                  "/KORVAN.PRO cannot be written (File too large); the file there is unchanged.\n");
    EXPECT_EQ(ReadFile("KORVAN.PRO"), kTrixLine);
    EXPECT_TRUE(Strays().empty());
}

// The link stays a link; its target is replaced in its own folder, or made when missing.
TEST_F(Profile, SymbolicLinkIsWrittenThrough) {
    struct LinkCase {
        const char* name;
        // Created in this order. A relative target counts from the folder that holds the link, so
        // in the chain case deeper/p.pro inside keep/link means keep/deeper/p.pro.
        std::vector<std::pair<std::string, std::string>> links;  // link, target
        std::string file;                                        // where the profile lands
        // Whether the target file is there before the write; false leaves the link dangling.
        bool existed;
    };
    const LinkCase cases[] = {
        {"relative", {{"KORVAN.PRO", "keep/korvan.pro"}}, "keep/korvan.pro", true},
        {"dangling", {{"KORVAN.PRO", "keep/new.pro"}}, "keep/new.pro", false},
        {"chain",
         {{"KORVAN.PRO", "keep/link"}, {"keep/link", "deeper/p.pro"}},
         "keep/deeper/p.pro",
         true},
        {"absolute", {{"KORVAN.PRO", "@/keep/abs.pro"}}, "keep/abs.pro", true},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("keep");
        // Removes the link itself, not what it points to; the target went with the keep folder
        // above.
        std::filesystem::remove("KORVAN.PRO");
        std::filesystem::create_directories("keep/deeper");
        if (c.existed) WriteFile(c.file, "old\n");
        for (const auto& [link, target] : c.links) {
            // A leading @ stands for the scratch folder, whose name is only known at run time:
            // @/keep/abs.pro becomes folder_ followed by /keep/abs.pro.
            const std::string to = target[0] == '@' ? folder_.string() + target.substr(1) : target;
            std::filesystem::create_symlink(to, link);
        }
        settings.decoderSlots[0] = {42, 'F'};
        EXPECT_EQ(WriteProfile(), 0);
        // Renaming a new file straight onto KORVAN.PRO would replace the link with a plain file;
        // this check would catch it.
        EXPECT_TRUE(std::filesystem::is_symlink("KORVAN.PRO"));
        EXPECT_EQ(ReadFile(c.file),
                  "COM1:U COM1:U F42 L20 L30 L40 L50 L60 L70 L80 T1 T256 C1 C4\n");
        EXPECT_EQ(ReadFile("KORVAN.PRO"), ReadFile(c.file));
        size_t inFolder = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator("keep")) {
            (void)entry;
            ++inFolder;
        }
        // deeper, the file, and the chain's link: no temporary left beside the target.
        EXPECT_EQ(inFolder, c.links.size() == 2 ? 3u : 2u);
    }
}

// Two links that point at each other have no final target. The writer must give up with a message
// instead of following them without end, and both links must still be there afterwards.
TEST_F(Profile, LinkLoopSaysSoAndWritesNothing) {
    std::filesystem::create_symlink("other", "KORVAN.PRO");
    std::filesystem::create_symlink("KORVAN.PRO", "other");
    CapturedOutput output;
    EXPECT_EQ(WriteProfile(), 1);
    const std::string text = output.Text();
    EXPECT_NE(text.find("The settings were not saved: "), std::string::npos) << text;
    EXPECT_NE(text.find(" cannot be written (Too many levels of symbolic links); the link there is "
                        "unchanged.\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::filesystem::is_symlink("KORVAN.PRO"));
    EXPECT_TRUE(std::filesystem::is_symlink("other"));
}

}  // namespace
