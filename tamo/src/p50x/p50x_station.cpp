/*
 * Plays the station's side of the serial line, turning the PC's bytes into changes on the
 * simulated layout and into answers. Receive first has Sync sort what others did into event lists,
 * then adds the bytes to in_, from which Process cuts one command at a time. ProcessOne picks the
 * P50, ASCII or binary path by mode_ and the first byte, and binary commands reach a P50xHandlers
 * function through the kRows table. Changes made for the PC carry pc_ as their origin, which keeps
 * them out of the loco, turnout and state events. The lists wait until the PC fetches them, with
 * XEvent telling which have something.
 */
#include "p50x_station.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tamo::p50x {

namespace {

constexpr uint32_t kInputsPerModule = 16;
constexpr uint32_t kLastS88Module = 31;
// Limits one XEvtLok answer, not the list: what does not fit stays for the next request.
constexpr uint32_t kMaxLocoEvents = 119;
// Limits the list itself: NoteChange drops the oldest entry to make room.
constexpr uint32_t kMaxTurnoutEvents = 64;
constexpr uint32_t kLongestAsciiLine = 62;
constexpr uint32_t kHighestTurnout = 2040;  // the documented range ends here (DCC)
constexpr uint32_t kHighestMotorolaTurnout = 320;

// Bytes of a P50 command by its first byte; reads answer 2 bytes per module.
size_t P50Length(uint8_t first) {
    if (first <= 31) return 2;                 // speed and light
    if (first == 33 || first == 34) return 2;  // turnout green or red
    if (first >= 64 && first <= 79) return 2;  // F1..F4
    // Any other byte stands alone, so one without a meaning uses up just itself and the next byte
    // starts a new command.
    return 1;
}

std::string Hex(std::span<const uint8_t> bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        // Only the first byte goes without a space, so b needs at most a space, two digits and the
        // closing null: exactly its 4 bytes.
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v);
        s += b;
    }
    return s;
}

// High byte first. As ModuleInputs puts a module's first input in the top bit, inputs 1 to 8
// travel in the first byte and 9 to 16 in the second.
Bytes Inputs(uint16_t v) {
    return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)};
}

}  // namespace

P50xStation::P50xStation(SimLayout& layout) : P50xStation(layout, Options{}) {}

P50xStation::P50xStation(SimLayout& layout, const Options& options)
    : StationBase(layout, SwitchQueue::Options{options.turnoutFifo, options.turnoutDrainMillis,
                                               options.turnoutLongestOn}),
      options_(options),
      mode_(options.mode) {
    // What the layout shows driven was commanded by this station before its PC came.
    for (uint32_t a = 0; a <= kMaxLocoAddress; ++a) {
        const SimLoco& loco = layout.Loco(a);
        // A loco off the track, standing, with all functions off stays out, and XLokSts answers
        // kXNoData for it until it gets a slot or another controller commands it.
        if (loco.onTrack || loco.speed != 0 || loco.functions != 0) commanded_.insert(a);
    }
}

// A new call replaces whatever is left of an earlier one, and a count of 0 ends the forcing. Only
// answers made by AnswerStatus count; replies that carry data go out unchanged.
void P50xStation::ForceStatus(uint8_t code, uint32_t count) {
    forcedCode_ = code;
    forcedCount_ = count;
}

bool P50xStation::Restart() {
    // ZzA0 and ZzA1 change mode_ alone, so options_.mode still holds the power-on setting. Slots,
    // event lists and the s88 scan range live on through a restart.
    mode_ = options_.mode;
    in_.clear();
    Switches().Clear();
    // It tells the PC with a short break, which a serial port without PARMRK reads as 00.
    const uint8_t brk[] = {0x00};
    Emit(brk);
    return true;
}

void P50xStation::Log(std::span<const uint8_t> command, const std::string& text) {
    if (log_) log_(command, text);
}

// Handlers call this after they have acted or refused, so a forced code changes what the PC is
// told and not what happened on the layout.
void P50xStation::AnswerStatus(uint8_t code) {
    if (forcedCount_ > 0) {
        --forcedCount_;
        code = forcedCode_;
    }
    Reply(Bytes{code});
}

// Collects what others did on the layout since the last look, as the event lists.
void P50xStation::Sync(Millis now) {
    AdvanceTo(now);
    std::vector<SimLayout::Change> changes;
    if (!CatchUp(changes)) {
        // Fell behind the journal: report everything as possibly changed.
        stateChanged_ = true;
        // scanHalfModules counts groups of 8 inputs, two to a module: 16 gives modules 1 to 8, and
        // an odd 5 gives only 1 and 2.
        for (uint32_t m = 1; m * 2 <= options_.scanHalfModules; ++m) sensorEvents_.insert(m);
    }
    for (const SimLayout::Change& c : changes) NoteChange(c);
}

// Loco and sensor lists keep just numbers, and their state is read when the PC asks. A turnout
// entry keeps its position, as the layout has it at this look.
void P50xStation::NoteChange(const SimLayout::Change& c) {
    // Inputs are handled before the origin test, so an input change is reported whoever caused it.
    if (c.item == SimLayout::Item::Input) {
        // Input numbers start at 1: 16 still belongs to module 1, and 17 is the first of module 2.
        uint32_t module = (c.number - 1) / kInputsPerModule + 1;
        // No event for an s88 module outside the scan range; from module 32 on the inputs
        // are LocoNet sensors, which always report.
        if (module > kLastS88Module || 2 * module <= options_.scanHalfModules)
            sensorEvents_.insert(module);
        return;
    }
    if (c.origin == pc_) return;  // the PC knows what it did itself
    switch (c.item) {
        case SimLayout::Item::Power:
            // Looks at the power as it is now: if it went off and came back between two looks,
            // only stateChanged_ tells of it.
            if (!layout_.PowerOn()) pwOff_ = true;
            stateChanged_ = true;
            break;
        case SimLayout::Item::Halt:
            stateChanged_ = true;
            break;
        case SimLayout::Item::Turnout:
            if (c.number > kMaxTurnout) break;
            // A full list loses its oldest entry, so the latest changes are the ones that reach
            // the PC.
            if (turnoutEvents_.size() >= kMaxTurnoutEvents) turnoutEvents_.pop_front();
            turnoutEvents_.push_back({c.number, !layout_.TurnoutThrown(c.number), false});
            break;
        case SimLayout::Item::Loco:
        case SimLayout::Item::LocoFunctions:
            if (c.number > kMaxLocoAddress) break;
            // Driving alone takes a loco from the PC; a function key at another controller does
            // not make XLok answer kXLkBusy.
            if (c.item == SimLayout::Item::Loco && c.origin != kOriginLayout)
                heldElsewhere_.insert(c.number);
            if (c.origin != kOriginLayout) commanded_.insert(c.number);
            // One entry per address is enough, since XEvtLok reads speed and functions when it
            // answers. A repeated change keeps the place of the first.
            if (std::find(locoEvents_.begin(), locoEvents_.end(), c.number) == locoEvents_.end())
                locoEvents_.push_back(c.number);
            break;
        // Not reached: inputs have returned above.
        case SimLayout::Item::Input:
            break;
    }
}

void P50xStation::Receive(std::span<const uint8_t> bytes, Millis now) {
    // Comes before the new bytes are run, so an XEvent among them already sees the latest changes
    // and XLok knows who drove the loco last.
    Sync(now);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    Process(now);
}

Millis P50xStation::Tick(Millis now) {
    Sync(now);
    // Nothing moves: every request syncs the layout anyway, so a rare look keeps the journal.
    return NextTick(now, 10, 1000);
}

// Commands are run as views into in_, so nothing called from the loop may change in_, and a view
// handed to the log holds only during that call.
void P50xStation::Process(Millis now) {
    size_t at = 0;
    while (at < in_.size()) {
        size_t used = ProcessOne(std::span<const uint8_t>(in_).subspan(at), now);
        if (used == 0) break;  // the rest of a command is still to come
        if (at + used > in_.size()) {
            in_.clear();  // the command said to forget the input
            return;
        }
        at += used;
    }
    // What is left is the start of an unfinished command; it waits here for the next Receive.
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
}

// Runs the command at the start of rest; returns its bytes, 0 when it is not whole yet, or
// more than rest holds when the whole input is to be dropped.
size_t P50xStation::ProcessOne(std::span<const uint8_t> rest, Millis now) {
    const uint8_t first = rest[0];
    // Each byte is used up singly, lead-ins included, so no other command can form in this mode.
    if (options_.downloadMode) {
        if (first == kXNop) Reply(Bytes{'D'});
        return 1;
    }
    bool p50x = mode_ == Mode::P50XOnly;
    size_t lead = 0;
    if (mode_ == Mode::Mixed && (first == kLeadIn || first == kLeadInLower)) {
        // A lead-in alone does not tell yet how long its command is.
        if (rest.size() < 2) return 0;
        p50x = true;
        lead = 1;
    }
    // In P50Only a lead-in byte also lands here and is taken as a P50 byte like any other.
    if (!p50x) {
        size_t length = P50Length(first);
        if (rest.size() < length) return 0;
        RunP50(rest.first(length));
        return length;
    }
    std::span<const uint8_t> body = rest.subspan(lead);
    // The top bit tells a binary opcode from the first character of an ASCII line.
    if (body[0] >= 0x80) {
        // Must be tested before decoding: an empty result there is taken as a command not yet
        // whole, so an unknown opcode would hold up the input for good.
        if (CommandLength(body[0]) == 0) {
            // An opcode it does not know: dropped without an answer.
            Log(rest.first(lead + 1), "unknown opcode, dropped");
            // Only the lead-in and the opcode go, as the length is unknown; the bytes after them
            // are read as new commands.
            return lead + 1;
        }
        std::optional<BinaryCommand> command = DecodeBinaryCommand(body);
        if (!command) return 0;
        // The lead-in is logged as part of the command it leads.
        RunBinary(*command, rest.first(lead + command->length), now);
        return lead + command->length;
    }
    auto cr = std::find(body.begin(), body.end(), uint8_t{0x0D});
    if (cr == body.end()) {
        // Without a carriage return 63 bytes still wait, and the 64th brings the error. A line
        // that arrives together with its carriage return is run whatever its length.
        if (body.size() <= kLongestAsciiLine + 1) return 0;
        // A line this long is no command; forget it up to its end.
        Reply(Bytes{'E', 'r', 'r', 'o', 'r', 0x0D, kAsciiEnd});
        return rest.size() + 1;
    }
    const size_t line = static_cast<size_t>(cr - body.begin());
    RunAscii(std::string(body.begin(), cr), rest.first(lead + line + 1));
    return lead + line + 1;
}

void P50xStation::RunAscii(const std::string& line, std::span<const uint8_t> raw) {
    auto reply = [&](const std::string& text) {
        Bytes b(text.begin(), text.end());
        b.push_back(0x0D);
        b.push_back(kAsciiEnd);
        Reply(b);
    };
    // The answer is whatever Output gains from here on, which the log shows below.
    const size_t before = Output().size();
    std::string upper = line;  // every command but ZzA is case-insensitive
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Compared with the line as typed, so zza1 is unknown. The new mode holds from the next
    // command, even one in the same Receive. A station in P50Only never gets here, so it cannot be
    // switched this way.
    if (line == "ZzA1") {
        mode_ = Mode::P50XOnly;
        reply("P50X only");
    } else if (line == "ZzA0") {
        mode_ = Mode::Mixed;
        reply("P50 and P50X");
    } else if (line.empty()) {
        reply("");
    } else if (upper.rfind("RT", 0) == 0) {
        // Sends back what follows the two letters in its own case: rt5 is answered with RT 5.
        reply("RT " + (line.size() > 2 ? line.substr(2) : std::string()));
    } else {
        reply("Unknown command");
    }
    std::string text = "ASCII \"" + line + "\"";
    // Both closing bytes of the reply are left out of the log. The size test keeps the end from
    // falling before the start when nothing was added.
    if (Output().size() > before)
        text += " -> \"" +
                std::string(Output().begin() + static_cast<ptrdiff_t>(before), Output().end() - 2) +
                "\"";
    Log(raw, text);
}

void P50xStation::RunP50(std::span<const uint8_t> c) {
    const uint8_t first = c[0];
    std::string text = "P50";
    if (first <= 31) {
        uint32_t address = c[1];
        const SimLoco& loco = layout_.Loco(address);
        // Bit 4 of the first byte is the light, function bit 0; the other functions stay as they
        // are.
        uint32_t functions = (loco.functions & ~1u) | ((first & 0x10) ? 1u : 0u);
        // 0 stops, 15 stops and reverses, and the rest are speeds: step 1 gives 2, step 7 gives 2
        // + 6 * 125 / 13 = 59, and step 14 gives 127.
        uint8_t step = first & 0x0F;
        if (step == 15) {
            layout_.SetLoco(address, 0, !loco.forward, pc_);
        } else {
            // Steps 1..14 over the 2..127 range.
            uint8_t speed = step == 0 ? 0 : static_cast<uint8_t>(2 + (step - 1) * 125 / 13);
            layout_.SetLoco(address, speed, loco.forward, pc_);
        }
        layout_.SetLocoFunctions(address, functions, pc_);
    } else if (first == 33 || first == 34) {
        // One byte cannot hold 256, so 0 stands for it.
        uint32_t number = c[1] == 0 ? 256 : c[1];
        // With the power off the command is dropped without a word. With it on, the turnout is set
        // at once, past the turnout FIFO.
        if (layout_.PowerOn()) layout_.SetTurnout(number, first == 34, pc_);
    } else if (first >= 64 && first <= 79) {
        const SimLoco& loco = layout_.Loco(c[1]);
        // The low four bits are F1 to F4, kept in function bits 1 to 4: 69 has low bits 0101,
        // shifted to 0x0A, so F1 and F3 are on and F2 and F4 off.
        layout_.SetLocoFunctions(c[1], (loco.functions & ~0x1Eu) | (first & 0x0Fu) << 1, pc_);
    } else if (first == 96) {
        layout_.SetPower(true, pc_);
    } else if (first == 97) {
        layout_.SetPower(false, pc_);
    } else if (first >= 129 && first <= 159) {
        Bytes answer;
        // Reads from module 1 up to the one named: 131 answers modules 1, 2 and 3 in 6 bytes.
        for (uint32_t m = 1; m <= first - 128u; ++m) {
            Bytes v = Inputs(ModuleInputs(m));
            answer.insert(answer.end(), v.begin(), v.end());
        }
        Reply(answer);
    } else if (first >= 193 && first <= 223) {
        // Reads a single module: 195 answers module 3 alone.
        Reply(Inputs(ModuleInputs(first - 192u)));
    }
    if (first >= 129 && first <= 223 && first != 192) text += " s88 read";
    Log(c, text);
}

// Modules count from 1, and the first input takes the top bit. For module 2, input 17 gives 0x8000
// and input 32 gives 0x0001.
uint16_t P50xStation::ModuleInputs(uint32_t module) const {
    uint16_t v = 0;
    uint32_t base = (module - 1) * kInputsPerModule;
    for (uint32_t i = 1; i <= kInputsPerModule; ++i)
        if (layout_.InputOn(base + i)) v = static_cast<uint16_t>(v | (0x8000u >> (i - 1)));
    return v;
}

// A loco that has a slot keeps it, even when all are taken. Slots are not given back, so with the
// default 119 the 120th different address is refused. P50 commands take none.
bool P50xStation::TakeSlot(uint32_t address) {
    if (slots_.count(address) != 0) return true;
    if (slots_.size() >= options_.locoSlots) return false;
    slots_.insert(address);
    return true;
}

// One small function per binary command, on the station's state.
struct P50xHandlers {
    using Handler = void (*)(P50xStation& s, const BinaryCommand& c, Millis now);

    static void XLok(P50xStation& s, const BinaryCommand& c, Millis) {
        uint8_t speed = c.speed;
        if (c.address > kMaxLocoAddress || (speed & 0x80)) return s.AnswerStatus(kXBadPrm);
        // Refused before TakeSlot, so a busy loco uses up no slot.
        if (!(c.flags & kLokForce) && s.heldElsewhere_.count(c.address) != 0)
            return s.AnswerStatus(kXLkBusy);
        if (!s.TakeSlot(c.address)) return s.AnswerStatus(kXNoSlot);
        // Only Force gets past the test above for a held loco; from here on the PC drives it
        // without Force until another controller takes it again.
        s.heldElsewhere_.erase(c.address);
        if (speed == kSpeedEmergencyStop) speed = 0;
        SimLayout& layout = s.layout_;
        layout.SetLoco(c.address, speed, (c.flags & kLokForward) != 0, s.pc_);
        // The light follows its flag in every command, F1 to F4 change only with
        // kLokChangeFunctions, and higher functions stay as they are.
        uint32_t functions = layout.Loco(c.address).functions & ~1u;
        if (c.flags & kLokLight) functions |= 1;
        if (c.flags & kLokChangeFunctions)
            functions = (functions & ~0x1Eu) | static_cast<uint32_t>(c.flags & 0x0F) << 1;
        layout.SetLocoFunctions(c.address, functions, s.pc_);
        // Speed and functions are set even without power or during a halt; the code only tells the
        // PC why the loco does not move. Power off is told before a halt.
        s.AnswerStatus(!layout.PowerOn() ? kXLkPOff : layout.Halted() ? kXLkHalt : kOk);
    }
    static void XLokSts(P50xStation& s, const BinaryCommand& c, Millis) {
        if (c.address > kMaxLocoAddress) return s.AnswerStatus(kXBadPrm);
        const SimLoco& loco = s.layout_.Loco(c.address);
        // Data for every locomotive commanded since the start, by the PC or by a handset,
        // whatever it does now; none (XNODATA) for one never commanded, wherever it stands.
        if (s.slots_.count(c.address) == 0 && s.commanded_.count(c.address) == 0)
            return s.AnswerStatus(kXNoData);
        uint8_t flags = static_cast<uint8_t>((loco.forward ? kLokForward : 0) |
                                             ((loco.functions & 1) ? kLokLight : 0) |
                                             ((loco.functions >> 1) & 0x0F));
        // The layout has a single speed for a loco, so both speed bytes carry it.
        s.Reply(Bytes{kOk, loco.speed, flags, loco.speed});
    }
    static void XLokCfg(P50xStation& s, const BinaryCommand& c, Millis) {
        if (c.address > kMaxLocoAddress) return s.AnswerStatus(kXBadPrm);
        s.Reply(Bytes{kOk, 0x02, 126, 0x00, 0x00});  // DCC, 126 steps
    }
    static void XFunc(P50xStation& s, const BinaryCommand& c, Millis) {
        if (c.address > kMaxLocoAddress) return s.AnswerStatus(kXBadPrm);
        if (!s.TakeSlot(c.address)) return s.AnswerStatus(kXNoSlot);
        // The mask clears F1 to F8 and leaves the light in bit 0. Bit 0 of the command's byte is
        // F1: 0x81 becomes 0x102, which is F1 and F8.
        uint32_t functions = (s.layout_.Loco(c.address).functions & ~0x1FEu) |
                             static_cast<uint32_t>(c.functions) << 1;
        s.layout_.SetLocoFunctions(c.address, functions, s.pc_);
        s.AnswerStatus(kOk);
    }
    static void XFuncSts(P50xStation& s, const BinaryCommand& c, Millis) {
        if (c.address > kMaxLocoAddress) return s.AnswerStatus(kXBadPrm);
        if (s.slots_.count(c.address) == 0) return s.AnswerStatus(kXNoData);
        s.Reply(
            Bytes{kOk, static_cast<uint8_t>((s.layout_.Loco(c.address).functions >> 1) & 0xFF)});
    }
    // F9 and up: taken, not kept.
    static void XFuncHigh(P50xStation& s, const BinaryCommand& c, Millis) {
        s.AnswerStatus(c.address > kMaxLocoAddress ? kXBadPrm : kOk);
    }
    // Functions taken by XFuncHigh are not kept, so this and XFunc34Sts report them as off without
    // looking at the address.
    static void XFuncXSts(P50xStation& s, const BinaryCommand&, Millis) {
        s.Reply(Bytes{kOk, 0x00});
    }
    static void XFunc34Sts(P50xStation& s, const BinaryCommand&, Millis) {
        s.Reply(Bytes{kOk, 0x00, 0x00});
    }
    // 02 for an address outside every format's range, 0E for one outside its own format's.
    static uint8_t TurnoutAddressFault(const P50xStation& s, uint32_t address) {
        if (address == 0 || address > kHighestTurnout) return kXBadPrm;
        // With motorolaTurnouts at 400, turnout 350 is refused here, while 2041 has already failed
        // the range above. The default of 0 makes every turnout DCC, and this test never applies.
        if (s.Motorola(address) && address > kHighestMotorolaTurnout) return kXBadTnp;
        return kOk;
    }
    static void XTrnt(P50xStation& s, const BinaryCommand& c, Millis now) {
        if (uint8_t fault = TurnoutAddressFault(s, c.address); fault != kOk)
            return s.AnswerStatus(fault);
        if (!s.layout_.PowerOn()) return s.AnswerStatus(kXPwOff);
        // Nothing is switched, yet the address and the power have been checked, so the PC learns
        // whether a real command would get this far.
        if (c.noCommand) return s.AnswerStatus(kOk);
        if (!s.Switches().Push({c.address, !c.green, c.on}, now)) return s.AnswerStatus(kXNoTSpc);
        s.Switches().Run(s.layout_, s.pc_, now);
        // Counted after Push and Run. With the default limit 12 held is answered kOk and 13
        // kXLowTSp; both mean that the command was taken.
        s.AnswerStatus(s.Switches().Held(now) >= s.options_.turnoutLowSpaceFrom ? kXLowTSp : kOk);
    }
    // For opcodes that need nothing done, such as kXNop; ForceStatus reaches this answer too.
    static void Ok(P50xStation& s, const BinaryCommand&, Millis) { s.AnswerStatus(kOk); }
    // Bit 2 green; bits 0 and 3 the decoder's format: Motorola 00, DCC bit 0.
    static void XTrntSts(P50xStation& s, const BinaryCommand& c, Millis) {
        if (uint8_t fault = TurnoutAddressFault(s, c.address); fault != kOk)
            return s.AnswerStatus(fault);
        // A green turnout gives 04 for Motorola and 05 for DCC, a red one 00 and 01. The position
        // comes from the layout, so a command still in the FIFO does not show yet.
        uint8_t format = s.Motorola(c.address) ? 0x00 : 0x01;
        s.Reply(Bytes{
            kOk, static_cast<uint8_t>(format | (s.layout_.TurnoutThrown(c.address) ? 0 : 0x04))});
    }
    static void XTrntGrp(P50xStation& s, const BinaryCommand& c, Millis) {
        if (c.first == 0) return s.AnswerStatus(kXBadPrm);
        uint8_t colours = 0;
        // Group 2 covers turnouts 9 to 16, the lowest in bit 0, and a set bit is green. Group 255
        // ends at 2040, which is kHighestTurnout.
        for (uint32_t i = 0; i < 8; ++i)
            if (!s.layout_.TurnoutThrown(8u * c.first - 7 + i))
                colours = static_cast<uint8_t>(colours | 1u << i);
        s.Reply(Bytes{kOk, colours, 0x00});
    }
    static void XSensor(P50xStation& s, const BinaryCommand& c, Millis) {
        if (c.first == 0 || c.first > kMaxModule) return s.AnswerStatus(kXBadPrm);
        // The PC gets the module's present inputs with this answer, so a waiting event for it
        // would tell nothing new.
        s.sensorEvents_.erase(c.first);
        Bytes v = Inputs(s.ModuleInputs(c.first));
        s.Reply(Bytes{kOk, v[0], v[1]});
    }
    static void XSensOff(P50xStation& s, const BinaryCommand&, Millis) {
        // Only modules with an input on are listed, so a PC that takes all inputs as off hears of
        // each one that is not.
        for (uint32_t m = 1; m * 2 <= s.options_.scanHalfModules; ++m)
            if (s.ModuleInputs(m) != 0) s.sensorEvents_.insert(m);
        s.AnswerStatus(kOk);
    }
    static void X88PGet(P50xStation& s, const BinaryCommand& c, Millis) {
        if (c.first != 0) return s.AnswerStatus(kXBadPrm);
        s.Reply(Bytes{kOk, s.options_.scanHalfModules});
    }
    static void X88PSet(P50xStation& s, const BinaryCommand& c, Millis) {
        // 62 half-modules are 31 modules, which is kLastS88Module.
        if (c.first != 0 || c.value > 62) return s.AnswerStatus(kXBadPrm);
        s.options_.scanHalfModules = c.value;
        s.AnswerStatus(kOk);
    }
    // Each entry is a length and then that many bytes, two-byte versions with the low byte first:
    // 02 00 20 is 2.000. A length of 0 ends the list.
    static void XVer(P50xStation& s, const BinaryCommand&, Millis) {
        // SPU 2.000, KPU 1.100, PPU 1.0, LIPU 1.0, DNG 1.0, serial 00 00 01 88 50.
        s.Reply(Bytes{0x02, 0x00, 0x20, 0x02, 0x00, 0x11, 0x01, 0x10, 0x01, 0x10, 0x01, 0x10, 0x05,
                      0x00, 0x00, 0x01, 0x88, 0x50, 0x00});
    }
    // The lead-in cannot be changed: only a request for the one in use is accepted.
    static void XP50XCh(P50xStation& s, const BinaryCommand& c, Millis) {
        s.AnswerStatus(c.first == kLeadIn ? kOk : kXBadPrm);
    }
    // The answer is the bare status byte with no kOk before it. Reading it clears no event, so
    // XEvent still reports the change.
    static void XStatus(P50xStation& s, const BinaryCommand&, Millis) {
        uint8_t bits = 0;
        if (s.layout_.PowerOn()) bits |= kStatusPower;
        if (s.layout_.Halted()) bits |= kStatusHalt;
        if (s.overheated_) bits |= kStatusHot;
        s.Reply(Bytes{bits});
    }
    static void XSOSet(P50xStation& s, const BinaryCommand&, Millis) { s.AnswerStatus(kXSyErr); }
    static void XSOGet(P50xStation& s, const BinaryCommand& c, Millis) {
        using Mode = P50xStation::Mode;
        // The power-on setting, not mode_: a switch by ZzA0 or ZzA1 does not show here.
        const Mode mode = s.options_.mode;
        uint8_t value = 0;
        switch (c.address) {
            case 1:
                value = 3;
                break;  // 19200 baud
            case 2:
                value = mode == Mode::P50Only ? 0 : mode == Mode::P50XOnly ? 1 : 2;
                break;
            case 6:
                value = 254;
                break;
            case 7:
                value = kLeadIn;
                break;
            case 8:
                value = s.options_.scanHalfModules;
                break;
            default:
                return s.AnswerStatus(kXBadPrm);
        }
        s.Reply(Bytes{kOk, value});
    }
    static void XHalt(P50xStation& s, const BinaryCommand&, Millis) {
        s.layout_.Halt(s.pc_);
        s.AnswerStatus(kOk);
    }
    static void XPwrOff(P50xStation& s, const BinaryCommand&, Millis) {
        s.layout_.SetPower(false, s.pc_);
        s.AnswerStatus(kOk);
    }
    static void XPwrOn(P50xStation& s, const BinaryCommand&, Millis) {
        // Overheating keeps the power from coming on by this command; it does not switch off power
        // that is on.
        if (s.overheated_) return s.AnswerStatus(kXPwOff);
        s.layout_.SetPower(true, s.pc_);
        s.AnswerStatus(kOk);
    }
    // Passed through to the P50 side, which answers nothing here.
    static void XP50Pass(P50xStation& s, const BinaryCommand& c, Millis) {
        std::span<const uint8_t> p50 = c.Bytes().subspan(1);
        // The length must be exactly what the P50 byte needs: 96 alone runs, but 5 alone is
        // dropped, as it lacks its address. Bytes from 128 up are kept out because the s88 reads
        // among them would answer.
        if (P50Length(p50[0]) == p50.size() && p50[0] < 128) s.RunP50(p50);
    }
    static void XEvent(P50xStation& s, const BinaryCommand&, Millis) {
        EventFlags f;
        if (!s.locoEvents_.empty()) f.byte1 |= kEventLok;
        if (!s.sensorEvents_.empty()) f.byte1 |= kEventSen;
        if (s.pwOff_) f.byte1 |= kEventPwOff;
        if (!s.turnoutEvents_.empty()) f.byte1 |= kEventTrnt;
        if (s.stateChanged_) f.byte2 |= kEvent2Sts;
        if (s.overheated_) f.byte2 |= kEvent2Hot;
        // These two have no list to fetch, so this answer is their only delivery and clears them.
        // The list flags stay set until the lists are emptied, and overheating as long as it
        // lasts.
        s.pwOff_ = false;
        s.stateChanged_ = false;
        s.Reply(EncodeEventReply(f));
    }
    static void XEvtSen(P50xStation& s, const BinaryCommand&, Millis) {
        std::vector<SensorEntry> entries;
        // Inputs are read now, not when they changed: one that went on and off again still brings
        // its module, with the present state.
        for (uint32_t m : s.sensorEvents_) {
            Bytes v = Inputs(s.ModuleInputs(m));
            entries.push_back({static_cast<uint8_t>(m), v[0], v[1]});
        }
        s.sensorEvents_.clear();
        s.Reply(EncodeSensorEvents(entries));
    }
    static void XEvtLok(P50xStation& s, const BinaryCommand&, Millis) {
        std::vector<LocoEvent> events;
        // With 130 locos waiting, 119 go now and 11 stay listed, so XEvent keeps its flag up until
        // the next request takes them.
        const size_t n = std::min<size_t>(s.locoEvents_.size(), kMaxLocoEvents);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t a = s.locoEvents_[i];
            const SimLoco& loco = s.layout_.Loco(a);
            events.push_back({a, loco.speed, loco.forward, (loco.functions & 1) != 0,
                              static_cast<uint8_t>((loco.functions >> 1) & 0xFF), loco.speed});
        }
        s.locoEvents_.erase(s.locoEvents_.begin(),
                            s.locoEvents_.begin() + static_cast<ptrdiff_t>(n));
        s.Reply(EncodeLocoEvents(events));
    }
    static void XEvtTrn(P50xStation& s, const BinaryCommand&, Millis) {
        // Everything goes in one answer, as NoteChange holds the list to kMaxTurnoutEvents.
        std::vector<TurnoutEvent> events(s.turnoutEvents_.begin(), s.turnoutEvents_.end());
        s.turnoutEvents_.clear();
        s.Reply(EncodeTurnoutEvents(events));
    }

    struct Row {
        uint8_t opcode;
        Handler handler;
    };
    // clang-format off
    static constexpr Row kRows[] = {
        {kXLok, XLok},           {kXLokSts, XLokSts},       {kXLokCfg, XLokCfg},
        {kXFunc, XFunc},         {kXFuncX, XFuncHigh},      {kXFunc34, XFuncHigh},
        {kXFuncSts, XFuncSts},   {kXFuncXSts, XFuncXSts},   {kXFunc34Sts, XFunc34Sts},
        {kXTrnt, XTrnt},         {kXTrntFree, Ok},          {kXTrntSts, XTrntSts},
        {kXTrntGrp, XTrntGrp},   {kXSensor, XSensor},       {kXSensOff, XSensOff},
        {kX88PGet, X88PGet},     {kX88PSet, X88PSet},       {kXVer, XVer},
        {kXP50XCh, XP50XCh},     {kXStatus, XStatus},       {kXSOSet, XSOSet},
        {kXSOGet, XSOGet},       {kXHalt, XHalt},           {kXPwrOff, XPwrOff},
        {kXPwrOn, XPwrOn},       {kXNop, Ok},               {kXP50Len1, XP50Pass},
        {kXP50Len2, XP50Pass},   {kXEvent, XEvent},         {kXEvtLok, XEvtLok},
        {kXEvtTrn, XEvtTrn},     {kXEvtSen, XEvtSen},
    };
    // clang-format on

    static Handler Find(uint8_t opcode) {
        for (const Row& row : kRows)
            if (row.opcode == opcode) return row.handler;
        // A known opcode without a row here is used up whole and logged, and the PC gets no
        // answer.
        return nullptr;
    }
};

void P50xStation::RunBinary(const BinaryCommand& command, std::span<const uint8_t> raw,
                            Millis now) {
    std::string text = DescribeBinaryCommand(command);
    const size_t before = Output().size();
    if (P50xHandlers::Handler handler = P50xHandlers::Find(command.opcode))
        handler(*this, command, now);
    // RunP50 has logged a command passed on before this entry is written, and silence is normal
    // for it, so the missing answer is not mentioned.
    const bool passedOn = command.opcode == kXP50Len1 || command.opcode == kXP50Len2;
    if (Output().size() > before)
        text += " -> " + Hex(std::span<const uint8_t>(Output()).subspan(before));
    else if (!passedOn)
        text += " -> (no answer)";
    Log(raw, text);
}

}  // namespace tamo::p50x
