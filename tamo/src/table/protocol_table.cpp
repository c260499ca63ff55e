// The protocol table: one row per protocol, each naming its folder's factories.
#include "table/protocol_table.h"

#include <cctype>

#include "loconet/loconet_protocol.h"
#include "m6050/m6050_protocol.h"
#include "p50x/p50x_protocol.h"
#include "selectrix/selectrix_protocol.h"
#include "xpressnet/xpressnet_protocol.h"

namespace tamo {

namespace {

// clang-format off
constexpr ProtocolRow kRows[] = {
    // number  name                letter  driver                          station
    {1,        "M\x84rklin",        'M',    m6050::MakeM6050Driver,         m6050::MakeM6050Station},
    {2,        "Lenz Digital Plus", 'L',    xpressnet::MakeXpressnetDriver, xpressnet::MakeXpressnetStation},
    {4,        "M\x84rklin_6023",   'I',    m6050::MakeM6023Driver,         m6050::MakeM6023Station},
    {11,       "Trix Selectrix",   'T',    selectrix::MakeSelectrixDriver, selectrix::MakeSelectrixStation},
    {16,       "DigiTrax LocoNet", 'D',    loconet::MakeLoconetDriver,   loconet::MakeLoconetStation},
    {18,       "Intellibox",       'U',    p50x::MakeP50xDriver,         p50x::MakeP50xStation},
};
// clang-format on

}  // namespace

// The rows are constants with static storage, so this span and the row pointers returned below
// stay valid for the whole run.
std::span<const ProtocolRow> Protocols() {
    return kRows;
}

// Numbers have gaps (2, then 4), so they are compared row by row and not used as an index; 3
// yields nullptr, on which TamoOpen calls the core without factories.
const ProtocolRow* FindProtocol(uint32_t number) {
    for (const ProtocolRow& row : kRows)
        if (row.number == number) return &row;
    return nullptr;
}

const ProtocolRow* FindProtocolByLetter(char letter) {
    // std::toupper needs a value in the unsigned char range, and a plain char may be negative. The
    // rows hold capitals, so 'u' becomes 'U' and finds row 18.
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const ProtocolRow& row : kRows)
        if (row.letter == upper) return &row;
    return nullptr;
}

}  // namespace tamo
