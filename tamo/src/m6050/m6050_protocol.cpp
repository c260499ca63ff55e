/*
 * Puts together the driver and the emulated station for the two line rates; the public factories
 * differ only in the rate and the name they pass on.
 */
#include "m6050_protocol.h"

#include "m6050_driver.h"
#include "m6050_station.h"

namespace tamo::m6050 {

namespace {

// The options keep only the pointer to name, so it must outlive the driver; both callers pass
// string literals.
DriverChoice MakeAt(uint32_t baud, const char* name) {
    DriverOptions options;
    options.baud = baud;
    options.name = name;
    DriverChoice choice;
    choice.line = M6050Line(baud);
    // Taken from the line settings rather than left at the default, so the driver's byte timing
    // follows the line that is opened. It must be set before the driver is built, which receives
    // the options by value.
    options.bitsPerByte = BitsPerCharacter(choice.line);
    choice.driver = std::make_unique<M6050Driver>(options);
    return choice;
}

std::unique_ptr<Station> StationAt(SimLayout& layout, uint32_t baud) {
    StationOptions options;
    options.baud = baud;
    options.bitsPerByte = BitsPerCharacter(M6050Line(baud));
    options.slackMicros = kRealTimeSlackMicros;
    return std::make_unique<M6050Station>(layout, options);
}

}  // namespace

LineSettings M6050Line(uint32_t baud) {
    LineSettings line;
    line.baud = baud;
    line.dataBits = 8;
    line.parity = 'N';
    line.stopBits = 2;
    line.ctsHandshake = true;
    return line;
}

// The same bytes and line on every kind of device.
DriverChoice MakeM6050Driver(DeviceKind) {
    return MakeAt(kBaud6050, "6050 interface");
}
DriverChoice MakeM6023Driver(DeviceKind) {
    return MakeAt(kBaud6023, "6023 interface");
}
std::unique_ptr<Station> MakeM6050Station(SimLayout& layout) {
    return StationAt(layout, kBaud6050);
}
std::unique_ptr<Station> MakeM6023Station(SimLayout& layout) {
    return StationAt(layout, kBaud6023);
}

}  // namespace tamo::m6050
