// Channel start-up against the recording fake: which channels open, what is printed, what the
// layout is sent.
#include "link/initial_setup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <ostream>
#include <string>

#include "channels/channels.h"
#include "config/settings.h"
#include "console/console.h"
#include "fake_tamo.h"
#include "key_harness.h"
#include "screen/screen_layout.h"
#include "tamo.h"

// The fake fails every open or none; the linker routes the program's TamoOpen here so that a
// test can fail just the second one.
namespace {
// Drives the channel start-up and checks what it returns, prints and sends. Run() calls
// InitialSetup() and keeps the captured text in output_, while the calls collect in the fake's log
// until a test takes them. The TamoOpen wrapper counts the opens, fails the one whose number is in
// failingOpen and passes the others to the fake, which hands out channels from 1 upwards. SetUp
// restarts the count but leaves the failure variables alone, so whoever sets failingOpen has to
// put it back to 0.
int failingOpen = 0;
// Becomes TamoErrno when the chosen open fails; 0 plays a failure that leaves no number.
uint32_t failingOpenError = 0;
int opensSeen = 0;
int signalDuringOpen = 0;  // raised inside the failing open, before it returns
}  // namespace

// The linker's wrap option sends calls of TamoOpen to the __wrap_ name and binds the __real_ name
// to the fake's own function.
extern "C" uint32_t __real_TamoOpen(const char* device, uint32_t protocol, uint32_t options);
extern "C" uint32_t __wrap_TamoOpen(const char* device, uint32_t protocol, uint32_t options);
extern "C" uint32_t __wrap_TamoOpen(const char* device, uint32_t protocol, uint32_t options) {
    // The count is raised before the comparison, so the first open is 1 and a failingOpen of 0
    // matches none. A failed open does not reach the fake: it leaves no log entry and uses up no
    // handle.
    if (++opensSeen == failingOpen) {
        // raise() returns only after the handler has run, so the signal is already recorded when
        // the open reports its failure.
        if (signalDuringOpen != 0) raise(signalDuringOpen);
        TamoErrno = failingOpenError;
        return 0;
    }
    return __real_TamoOpen(device, protocol, options);
}

namespace {

using fake_tamo::Call;

void SetDevices(const char* command, const char* feedback) {
    // Clearing first and copying one byte less than the array holds keeps a zero at the end, since
    // strncpy adds none when the name fills its limit. A longer name is cut.
    std::memset(settings.commandDevice, 0, sizeof settings.commandDevice);
    std::memset(settings.feedbackDevice, 0, sizeof settings.feedbackDevice);
    std::strncpy(settings.commandDevice, command, sizeof settings.commandDevice - 1);
    std::strncpy(settings.feedbackDevice, feedback, sizeof settings.feedbackDevice - 1);
}

class InitialSetupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        key_harness::ResetProgram();
        // With both at 0, a handle left by an earlier test cannot pass for one opened here.
        commandChannel = feedbackChannel = 0;
        // Restarts the handles, so the command channel is 1 and a separate feedback channel is 2,
        // the numbers the expected calls use.
        fake_tamo::Reset();
        opensSeen = 0;
    }
    int Run() {
        ::testing::internal::CaptureStdout();
        const int result = InitialSetup();
        output_ = ::testing::internal::GetCapturedStdout();
        return result;
    }
    std::vector<std::string> Opens() {
        std::vector<std::string> opens;
        // Empties the log, so a test can ask for its opens only once.
        for (const Call& c : fake_tamo::TakeCalls()) {
            // The prefix is nine characters long and the first argument is the protocol, so an
            // open of COM1 with protocol 18 becomes "COM1/18".
            if (c.name.rfind("TamoOpen:", 0) == 0)
                opens.push_back(c.name.substr(9) + "/" + std::to_string(c.args[0]));
        }
        return opens;
    }
    std::string output_;
};

// One pair of devices with the opens it should cause. The name also becomes part of the test's
// name, so it has to be unique and made of letters and digits.
struct ChannelCase {
    const char* name;
    friend void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }
    const char* command;
    const char* feedback;
    uint32_t feedbackProtocol;
    uint32_t lastSensorGroup;
    std::vector<std::string> opens;
    uint32_t feedbackProtocolAfter;
};

class ChannelChoice : public InitialSetupTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(ChannelChoice, OpensWhatTheDevicesNeed) {
    const ChannelCase& c = GetParam();
    SetDevices(c.command, c.feedback);
    settings.commandProtocol = 18;
    settings.feedbackProtocol = c.feedbackProtocol;
    settings.firstSensorGroup = c.lastSensorGroup == 0 ? 0 : 1;
    settings.lastSensorGroup = c.lastSensorGroup;
    ASSERT_EQ(Run(), 0) << output_;
    EXPECT_EQ(Opens(), c.opens);
    EXPECT_EQ(settings.feedbackProtocol, c.feedbackProtocolAfter);
    // One expected open means a shared channel; then the two handles must be equal and the notice
    // printed, and with two opens neither may be so.
    const bool shared = c.opens.size() == 1;
    EXPECT_EQ(feedbackChannel == commandChannel, shared);
    EXPECT_EQ(output_.find("Command channel also used for feedback\n") != std::string::npos, shared)
        << output_;
}

// When the channel is shared, the feedback protocol ends up as the command protocol: 16 becomes 18
// in the second case. The last case never opens COM2, because without sensor groups there is
// nothing to read from it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelChoice,
    ::testing::Values(
        ChannelCase{"SameDevice", "COM1", "COM1", 18, 8, {"COM1/18"}, 18},
        ChannelCase{
            "SameDeviceOtherLetterTakesCommandProtocol", "COM1", "COM1", 16, 8, {"COM1/18"}, 18},
        ChannelCase{"TwoDevices", "COM1", "COM2", 16, 8, {"COM1/18", "COM2/16"}, 16},
        // Whole names decide: these share the fourth character but are different devices.
        ChannelCase{"Com1AndCom10", "COM1", "COM10", 16, 8, {"COM1/18", "COM10/16"}, 16},
        ChannelCase{"Com1AndUsb1", "COM1", "USB1", 16, 8, {"COM1/18", "USB1/16"}, 16},
        ChannelCase{"SimAndSim1", "SIM", "SIM1", 18, 8, {"SIM/18", "SIM1/18"}, 18},
        ChannelCase{"NoSensorGroupsShares", "COM1", "COM2", 16, 0, {"COM1/18"}, 18}),
    [](const ::testing::TestParamInfo<ChannelCase>& p) { return p.param.name; });

TEST_F(InitialSetupTest, AnnouncesTheSettingsAsConfigured) {
    SetDevices("COM1", "COM1");
    // The announcement must still show this protocol, although the shared channel then runs with
    // the command protocol.
    settings.feedbackProtocol = 16;
    settings.firstSwitch = 1;
    settings.lastSwitch = 64;
    settings.firstSensorGroup = 1;
    settings.lastSensorGroup = 8;
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(output_,
              "Starting KORVAN 3.0 by Korvan makers\n"
              "Using COM1[Intellibox] for commands and COM1[DigiTrax LocoNet] for sensor reading,\n"
              "switches 1 to 64, 8-bits sensor groups 1 to 8\n"
              "Command channel also used for feedback\n");
}

// Every locomotive slot is stopped with its functions off, in order (a function decoder is
// left as it is); then every slot and the switches are read from the station.
TEST_F(InitialSetupTest, StopsEveryLocomotiveSlotThenWatchesEverySlotAndTheSwitches) {
    settings.decoderSlots[1].kind = 'F';
    settings.firstSwitch = 1;
    settings.lastSwitch = 64;
    ASSERT_EQ(Run(), 0);
    std::vector<Call> calls;
    // Keeps both kinds in one list, so the comparison also proves that the last stop comes before
    // the first watch.
    for (const Call& c : fake_tamo::TakeCalls())
        if (c.name.rfind("TamoWatch", 0) == 0 || c.name.rfind("TamoControl", 0) == 0)
            calls.push_back(c);
    std::vector<Call> expected;
    // Slots 0 to 7 hold addresses 10 to 80. Slot 1 is the function decoder, so seven slots give 14
    // control calls.
    for (int64_t slot = 0; slot < 8; ++slot) {
        if (slot == 1) continue;
        const int64_t address = 10 * (slot + 1);
        expected.push_back({"TamoControlLocSpeed", {1, address, 0, 0, 0}});
        expected.push_back({"TamoControlLocFunction", {1, address, 0, 0}});
    }
    expected.push_back({"TamoWatchTurnouts", {1, 1, 64}});
    // Includes slot 1: a function decoder is not reset, but its state is still read.
    for (int64_t slot = 0; slot < 8; ++slot)
        expected.push_back({"TamoWatchLoc", {1, slot, 10 * (slot + 1)}});
    EXPECT_EQ(calls, expected);
}

// Under Selectrix the switches on a bus address a decoder slot or a sensor group uses are named
// in one line before the screen comes up.
TEST_F(InitialSetupTest, NamesTheSelectrixSwitchesThatShareABusAddress) {
    struct Case {
        const char* name;
        uint32_t protocol;
        const char* feedback;
        uint32_t firstSwitch, lastSwitch;
        const char* line;
    };
    // Each bus address carries eight switches, counted from 00.1 as switch 1. Sensor groups 1 to 4
    // take addresses 0 to 3, switches 1 to 32, and decoder 10 takes 81 to 88. Switches 89 to 152
    // are addresses 11 to 18, between decoders 10 and 20, and 256 is 31.8, so decoder 40 and those
    // above it lie beyond the range.
    const Case cases[] = {
        {"decoders and sensors on the command bus", 11, "COM1", 1, 256,
         "Switches 00.1 to 03.8 (sensors 0 to 3), 10.1 to 10.8 (decoder 10), 20.1 to 20.8 (decoder "
         "20), "
         "30.1 to 30.8 (decoder 30) share a bus address and are not operated\n"},
        {"sensors read from another device", 11, "COM2", 1, 256,
         "Switches 10.1 to 10.8 (decoder 10), 20.1 to 20.8 (decoder 20), 30.1 to 30.8 (decoder 30) "
         "share a bus address and are not operated\n"},
        {"a range clear of them", 11, "COM2", 89, 152, ""},
        {"another protocol", 18, "COM1", 1, 256, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarts log and handles for each case, since SetUp runs only once for the whole table.
        fake_tamo::Reset();
        output_.clear();
        SetDevices("COM1", c.feedback);
        settings.commandProtocol = c.protocol;
        settings.feedbackProtocol = c.protocol;
        settings.firstSwitch = c.firstSwitch;
        settings.lastSwitch = c.lastSwitch;
        settings.firstSensorGroup = 1;
        settings.lastSensorGroup = 4;
        ASSERT_EQ(Run(), 0);
        const std::string want = c.line;
        // Searching for an empty text succeeds at position 0, so a case without a line looks for
        // the absence of the wording instead.
        if (want.empty()) {
            EXPECT_EQ(output_.find("not operated"), std::string::npos) << output_;
        } else {
            EXPECT_NE(output_.find(want), std::string::npos) << output_;
        }
    }
}

// A failure of the first commands (the slots stopped, the decoders watched) is what the state
// field shows once the screen is up, not the start-up's 0.
TEST_F(InitialSetupTest, AFailureOfTheFirstCommandsStaysShown) {
    // Only controls fail with this; the opens still succeed, which is why the start-up returns 0
    // although its first commands were refused.
    fake_tamo::State().controlStatus = static_cast<int32_t>(TAMO_E_NO_RESPONSE);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(key_harness::RowText(0, 74, 6), "  104 ");
    EXPECT_EQ(HeldError(), static_cast<int32_t>(TAMO_E_NO_RESPONSE));
}

TEST_F(InitialSetupTest, FunctionSlotsOnlySendNothing) {
    for (DecoderSlot& slot : settings.decoderSlots) slot.kind = 'F';
    ASSERT_EQ(Run(), 0);
    EXPECT_TRUE(fake_tamo::TakeControls().empty());
}

TEST_F(InitialSetupTest, EnablesTheSensorGroupsOnTheFeedbackChannel) {
    SetDevices("COM1", "COM2");
    settings.firstSensorGroup = 3;
    settings.lastSensorGroup = 5;
    ASSERT_EQ(Run(), 0);
    std::vector<Call> enables;
    // Both the channel and the order count: the feedback device is opened second, so the groups go
    // to channel 2, lowest first.
    for (const Call& c : fake_tamo::TakeCalls())
        if (c.name == "TamoEnableSensorGroup") enables.push_back(c);
    const std::vector<Call> expected = {{"TamoEnableSensorGroup", {2, 3}},
                                        {"TamoEnableSensorGroup", {2, 4}},
                                        {"TamoEnableSensorGroup", {2, 5}}};
    EXPECT_EQ(enables, expected);
}

TEST_F(InitialSetupTest, NoSensorGroupsEnablesNoGroupZero) {
    // A plain loop from first to last would run once for 0 to 0 and enable group 0, so this range
    // needs its own treatment.
    settings.firstSensorGroup = 0;
    settings.lastSensorGroup = 0;
    ASSERT_EQ(Run(), 0);
    for (const Call& c : fake_tamo::TakeCalls()) EXPECT_NE(c.name, "TamoEnableSensorGroup");
}

TEST_F(InitialSetupTest, ReversedSensorRangeEnablesNothing) {
    SetDevices("COM1", "COM2");
    settings.firstSensorGroup = 6;
    settings.lastSensorGroup = 5;
    ASSERT_EQ(Run(), 0);
    size_t opens = 0;
    for (const Call& c : fake_tamo::TakeCalls()) {
        opens += c.name.rfind("TamoOpen:", 0) == 0;
        EXPECT_NE(c.name, "TamoEnableSensorGroup");
    }
    // A reversed range still opens the feedback device, unlike 0 to 0, which shares the command
    // channel.
    EXPECT_EQ(opens, 2u);
}

TEST_F(InitialSetupTest, TakesTheStartTimeAfterTheOpen) {
    fake_tamo::State().time = 4321;
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(startTime, 4321u);
}

// One failing open with the text and return value it should lead to. An error of 0 is expected to
// come back as TAMO_E_NO_RESPONSE.
struct FailureCase {
    const char* name;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
    int failingOpen;  // 1 the command device, 2 the feedback device
    uint32_t error;
    const char* message;  // after the two announcement lines
    bool syntax;          // the command syntax text follows
};

class OpenFailure : public InitialSetupTest, public ::testing::WithParamInterface<FailureCase> {
  protected:
    // SetUp does not clear failingOpen, so without this the next test would have its open fail
    // too.
    void TearDown() override { failingOpen = 0; }
};

TEST_P(OpenFailure, ReportsClosesAndReturnsTheNumber) {
    const FailureCase& c = GetParam();
    // Two different devices, so that there is a second open to fail.
    SetDevices("COM1", "USB0");
    failingOpen = c.failingOpen;
    failingOpenError = c.error;
    EXPECT_EQ(Run(), static_cast<int>(c.error != 0 ? c.error : TAMO_E_NO_RESPONSE));
    const size_t second = output_.find("sensor groups");
    ASSERT_NE(second, std::string::npos);
    // Cuts off the two announcement lines: the words searched for stand in the second, and the
    // rest starts after its line end.
    const std::string after = output_.substr(output_.find('\n', second) + 1);
    EXPECT_EQ(after.substr(0, std::strlen(c.message)), c.message) << after;
    // The syntax text has to begin exactly where the message ends. If it is absent the search
    // gives npos, which equals no message length, so the left side is false.
    EXPECT_EQ(after.find("\nCommand syntax:\n") == std::strlen(c.message), c.syntax) << after;
    if (!c.syntax) {
        EXPECT_EQ(after, c.message);
    }
    // What opened is closed again; nothing reached the layout.
    const std::vector<Call> calls = fake_tamo::TakeCalls();
    const std::vector<Call> closes = [&] {
        std::vector<Call> out;
        for (const Call& call : calls)
            if (call.name == "TamoClose") out.push_back(call);
        return out;
    }();
    // If the second open fails, channel 1 is already open and has to be closed; if the first
    // fails, there is no handle to close.
    const std::vector<Call> expectedCloses =
        c.failingOpen == 2 ? std::vector<Call>{{"TamoClose", {1}}} : std::vector<Call>{};
    EXPECT_EQ(closes, expectedCloses);
    for (const Call& call : calls) EXPECT_NE(call.name.rfind("TamoControl", 0), 0u) << call.name;
}

// Error 103 is silent only for the command device; for the feedback device it prints the line
// about the interface, without error text or hint.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailure,
    ::testing::Values(
        FailureCase{"CommandNotAvailable", 1, 110, "COM1 not available\nfake: no such device\n",
                    true},
        FailureCase{"CommandCancelledSilent", 1, 103, "", false},
        FailureCase{
            "CommandNotResponding", 1, 104,
            "Interface on COM1 not responding (TamoErrno 104), 'KORVAN' terminated!\nfake error\n"
            "Check that the station is switched on and connected to COM1 and that U (Intellibox) "
            "is its "
            "protocol, with its interface set to P50X (P50X only, or P50 and P50X).\n",
            false},
        FailureCase{"FeedbackNotAvailable", 2, 110, "USB0 not available\nfake: no such device\n",
                    true},
        FailureCase{"FeedbackCancelledNotSilent", 2, 103,
                    "Interface on USB0 not responding (TamoErrno 103), 'KORVAN' terminated!\n",
                    false},
        // A failed open that leaves no number still fails.
        FailureCase{
            "CommandWithoutNumber", 1, 0,
            "Interface on COM1 not responding (TamoErrno 104), 'KORVAN' terminated!\nfake error\n"
            "Check that the station is switched on and connected to COM1 and that U (Intellibox) "
            "is its "
            "protocol, with its interface set to P50X (P50X only, or P50 and P50X).\n",
            false}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

// An ending signal that comes while the open is under way, too early for the library to see
// it as a cancel, still ends the start-up as a cancelled open: silently, with its number, and
// not as a station that does not answer.
TEST_F(InitialSetupTest, SignalDuringTheOpenEndsItAsCancelled) {
    SetDevices("COM1", "COM1");
    // Without a handler in place, the raised SIGINT would end the test process by its default
    // action.
    InstallSignalRecorder();
    failingOpen = 1;
    // The open reports no response, yet the start-up must return TAMO_E_CANCELLED: the recorded
    // signal outranks the library's number.
    failingOpenError = TAMO_E_NO_RESPONSE;
    signalDuringOpen = SIGINT;
    const int result = Run();
    // This fixture has no TearDown of its own, so the failure variables are cleared by hand, and
    // before the checks, so that a failed assertion cannot skip it.
    failingOpen = 0;
    signalDuringOpen = 0;
    InstallSignalRecorder();  // forgets the signal for the tests after this one
    // Gives the four signals back their default action, so a later interrupt ends the test program
    // as usual.
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::signal(signal, SIG_DFL);
    EXPECT_EQ(result, static_cast<int>(TAMO_E_CANCELLED));
    const size_t second = output_.find("sensor groups");
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(output_.substr(output_.find('\n', second) + 1), "") << output_;
}

// The hint names the protocol of the device that failed; the interface mode is the Intellibox's.
TEST_F(InitialSetupTest, SilentLocoNetFeedbackGetsItsOwnHint) {
    SetDevices("COM1", "USB0");
    settings.commandProtocol = 18;
    settings.feedbackProtocol = 16;
    // The second open is the feedback device's, so the hint must name USB0 and protocol 16 and
    // leave out the interface mode that belongs to 18.
    failingOpen = 2;
    failingOpenError = TAMO_E_NO_RESPONSE;
    EXPECT_EQ(Run(), static_cast<int>(TAMO_E_NO_RESPONSE));
    failingOpen = 0;
    // Compares only the end of the output, so the text also proves that no command syntax follows
    // the hint.
    EXPECT_TRUE(output_.ends_with(
        "Interface on USB0 not responding (TamoErrno 104), 'KORVAN' terminated!\n"
        "fake error\nCheck that the station is switched on and connected to USB0 and "
        "that D (DigiTrax LocoNet) is its protocol.\n"))
        << output_;
}

}  // namespace
