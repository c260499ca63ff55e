// The protocols this program runs, with what the program itself knows of each: the letter a
// user gives, how user numbers become switch and sensor group numbers, how the panels label
// switches and sensor groups, and what to look at when the station does not answer. The one
// place on the program's side that tells the six apart; the library has its own table.
#pragma once

#include <cstdint>

#include "config/numbering.h"

// How the switch panel labels a switch.
enum class SwitchLabel : uint8_t {
    number,      // its number
    busAddress,  // "aa.b": bus address and bit 1..8 (Selectrix)
};

// How the feedback panel draws the sensor groups.
enum class SensorLabel : uint8_t {
    module,         // two groups as one 16-input module, numbered from 1
    groupFromOne,   // each group alone, numbered from 1
    groupFromZero,  // each group alone, numbered from 0 (the Selectrix bus address)
};

struct SupportedProtocol {
    uint32_t id;  // the protocol table's row, the number handed to TamoOpen
    char letter;
    Numbering switches;
    Numbering sensors;
    SwitchLabel switchLabel;
    SensorLabel sensorLabel;
    // Added to the line that says what to check when the station does not answer; "" for none.
    const char* openHint;
};

inline constexpr SupportedProtocol kSupportedProtocols[] = {
    {1, 'M', Numbering::oneToOne, Numbering::module, SwitchLabel::number, SensorLabel::module, ""},
    {2, 'L', Numbering::oneToOne, Numbering::oneToOne, SwitchLabel::number,
     SensorLabel::groupFromOne, ""},
    {4, 'I', Numbering::oneToOne, Numbering::module, SwitchLabel::number, SensorLabel::module, ""},
    {11, 'T', Numbering::trix, Numbering::trix, SwitchLabel::busAddress, SensorLabel::groupFromZero,
     ""},
    {16, 'D', Numbering::oneToOne, Numbering::oneToOne, SwitchLabel::number,
     SensorLabel::groupFromOne, ""},
    {18, 'U', Numbering::oneToOne, Numbering::module, SwitchLabel::number, SensorLabel::module,
     ", with its interface set to P50X (P50X only, or P50 and P50X)"},
};

// The row of a protocol number or of a letter (upper case); nullptr for one the program does
// not run.
const SupportedProtocol* SupportedProtocolOf(uint32_t id);
const SupportedProtocol* SupportedProtocolOfLetter(char letter);
