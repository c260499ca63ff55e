"""Splits the bytes a PC sends to a P50X station into commands, for reading the line."""

# Opcode -> command length in bytes (opcode included); from the public P50Xb tables.
LENGTHS = {
    0x80: 5,  # XLok lo hi speed flags
    0x84: 3,  # XLokSts
    0x85: 3,  # XLokCfg
    0x88: 4,  # XFunc lo hi F1..F8
    0x8C: 3,  # XFuncSts
    0x90: 3,  # XTrnt lo hi+flags
    0x93: 1,  # XTrntFree
    0x94: 3,  # XTrntSts
    0x95: 2,  # XTrntGrp
    0x98: 2,  # XSensor module
    0x99: 1,  # XSensOff
    0x9C: 2,  # X88PGet
    0x9D: 3,  # s88 scan range
    0xA0: 1,  # XVer
    0xA2: 1,  # XStatus
    0xA3: 4,  # XSOSet
    0xA4: 3,  # XSOGet
    0xA5: 1,  # XHalt
    0xA6: 1,  # XPwrOff
    0xA7: 1,  # XPwrOn
    0xC4: 1,  # XNOP
    0xC8: 1,  # XEvent
    0xC9: 1,  # XEvtLok
    0xCA: 1,  # XEvtTrn
    0xCB: 1,  # XEvtSen
}

POWER_OFF, POWER_ON = 0xA6, 0xA7
LEAD_IN = (0x58, 0x78)  # 'X', 'x'
TURNOUT, LOCO = 0x90, 0x80


class Splitter:
    """Feed bytes as they come; whole commands come out as tuples of bytes."""

    def __init__(self):
        self.pending = []

    def feed(self, data):
        out = []
        for b in data:
            if not self.pending and b in LEAD_IN:
                # The lead-in before each command in the station's P50 and P50X mode.
                continue
            if not self.pending and b < 0x80:
                # Outside a command (lead-in text, break bytes): not a P50Xb command.
                out.append((b,))
                continue
            self.pending.append(b)
            if len(self.pending) >= LENGTHS.get(self.pending[0], 1):
                out.append(tuple(self.pending))
                self.pending = []
        return out


def turnout(command):
    """(number, thrown, on) of an XTrnt command."""
    number = command[1] | ((command[2] & 0x07) << 8)
    return number, not (command[2] & 0x80), bool(command[2] & 0x40)


def loco(command):
    """(address, speed byte, forward, flags) of an XLok command."""
    return command[1] | (command[2] << 8), command[3], bool(command[4] & 0x20), command[4]
