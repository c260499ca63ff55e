// The one settings record, the decoder slots and the constant protocol table.
#pragma once

#include <cstdint>

struct DecoderSlot {
    uint16_t address;
    char kind;  // 'L' locomotive decoder, 'F' function decoder
};

inline constexpr int kDecoderSlotCount = 8;
inline constexpr int kDeviceNameSize = 10;  // at most 9 characters and the terminating zero

struct Settings {
    uint32_t firstSwitch;
    uint32_t lastSwitch;
    uint32_t firstSensorGroup;
    uint32_t lastSensorGroup;
    DecoderSlot decoderSlots[kDecoderSlotCount];
    uint32_t commandProtocol;
    uint32_t feedbackProtocol;
    char commandDevice[kDeviceNameSize];
    char feedbackDevice[kDeviceNameSize];
};

// Role index of the command and feedback halves of the protocol and device pairs.
inline constexpr int kCommandRole = 0;
inline constexpr int kFeedbackRole = 1;

struct ProtocolRecord {
    uint32_t id;
    char letter;
    char name[22];
    char keyword[9];
    uint32_t baudRate;
    uint8_t lineSettings[6];
    uint32_t locFirst, locLast;
    uint32_t turnoutFirst, turnoutLast;
    uint32_t sensorFirst, sensorLast;
};

inline constexpr int kProtocolCount = 33;
extern const ProtocolRecord ProtocolTable[kProtocolCount];

extern Settings settings;

// The defaults, as at program start.
Settings DefaultSettings();

// The protocol number and device name of a role.
uint32_t& ProtocolOfRole(int role);
char* DeviceOfRole(int role);

// The table row whose id is the protocol number; the "Undefined" row for a number no row has.
const ProtocolRecord& ProtocolRowOf(uint32_t id);
