// Image reports within a made-up protocol's limits: 64 switches, 128 inputs, addresses to 99.
#include "core/image_reports.h"

#include <gtest/gtest.h>

#include "tamo.h"

namespace tamo::test {
namespace {

// Checks that a report changes just the bits and entries of a StateImage that belong to it, and
// that addresses outside the limits leave the image as it was. Every test starts from a fresh
// image, and the one ImageReports object they share is const, so no test depends on another.
const ImageReports kReports(ImageLimits{64, 128, 99});

TEST(ImageReports, TrackStateKeepsOtherBits) {
    StateImage image;
    image.state = 0x400000u;
    kReports.Track(image, TrackState::Stop);
    EXPECT_EQ(image.state, 0x400000u | TAMO_STATE_STOPPED);
    kReports.Track(image, TrackState::Halt);
    EXPECT_EQ(image.state, 0x400000u | TAMO_STATE_HALTED);
    kReports.Track(image, TrackState::Go);
    EXPECT_EQ(image.state, 0x400000u);
}

TEST(ImageReports, TurnoutsSetAndSeen) {
    StateImage image;
    kReports.TurnoutSet(image, 5, true);
    EXPECT_EQ(image.turnouts[5], 3);
    kReports.TurnoutSeen(image, 5, true);  // agrees with what was sent
    EXPECT_EQ(image.turnouts[5], 3);
    kReports.TurnoutSeen(image, 5, false);  // changed elsewhere
    // A report that disagrees replaces the whole value: the 3 becomes 0, not 3 with one bit
    // cleared.
    EXPECT_EQ(image.turnouts[5], 0);
    kReports.TurnoutSeen(image, 65, true);
    kReports.TurnoutSet(image, 0, true);
    EXPECT_EQ(image.turnouts[65], 0);
    EXPECT_EQ(image.turnouts[0], 0);
}

TEST(ImageReports, SensorsOutsideTheRangeAreIgnored) {
    StateImage image;
    kReports.SensorInput(image, 1, true);
    kReports.SensorInput(image, 128, true);
    kReports.SensorInput(image, 129, true);
    kReports.SensorInput(image, 0, true);
    // Inputs count from 1, eight to a group, the first in the top bit. Input 128 is (128 - 1) / 8
    // + 1 = group 16, bit 0x01; 129 would begin group 17.
    EXPECT_EQ(image.sensorGroups[1], 0x80);
    EXPECT_EQ(image.sensorGroups[16], 0x01);
    EXPECT_EQ(image.sensorGroups[17], 0);
    kReports.SensorGroup(image, 16, 0xAA);
    kReports.SensorGroup(image, 17, 0xAA);
    EXPECT_EQ(image.sensorGroups[16], 0xAA);
    EXPECT_EQ(image.sensorGroups[17], 0);
}

TEST(ImageReports, LocosWithTheirFunctionsMasked) {
    StateImage image;
    image.locos[7].functions = 0x20;
    // The default mask leaves 0x20 alone, so 0x20 and 0x1F give 0x3F.
    kReports.Loco(image, 7, -40, 0x1F);
    EXPECT_EQ(image.locos[7].speed, -40);
    EXPECT_EQ(image.locos[7].functions, 0x3Fu);
    kReports.Loco(image, 7, 10, 0x00, 0x01);  // only the light changes
    EXPECT_EQ(image.locos[7].functions, 0x3Eu);
    kReports.LocoSpeed(image, 7, 300);
    EXPECT_EQ(image.locos[7].speed, 127);
    kReports.Loco(image, 100, 5, 1);
    EXPECT_EQ(image.locos[100].speed, 0);
}

}  // namespace
}  // namespace tamo::test
