#include "p50x_station.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tamo {

using namespace p50x;

namespace {

constexpr uint32_t kInputsPerModule = 16;
constexpr uint32_t kLastS88Module = 31;
constexpr uint32_t kMaxLocoEvents = 119;
constexpr uint32_t kMaxTurnoutEvents = 64;
constexpr uint32_t kLongestAsciiLine = 62;
constexpr uint32_t kHighestTurnout = 2040;  // the documented range ends here

// Bytes of a P50 command by its first byte; reads answer 2 bytes per module.
size_t P50Length(uint8_t first) {
    if (first <= 31) return 2;                  // speed and light
    if (first == 33 || first == 34) return 2;   // turnout green or red
    if (first >= 64 && first <= 79) return 2;   // F1..F4
    return 1;
}

std::string Hex(std::span<const uint8_t> bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", v);
        s += b;
    }
    return s;
}

}  // namespace

P50xStation::P50xStation(SimLayout& layout) : P50xStation(layout, Options{}) {}

P50xStation::P50xStation(SimLayout& layout, const Options& options)
    : layout_(layout),
      options_(options),
      pc_(layout.NewOrigin()),
      mode_(options.mode),
      cursor_(layout.Cursor()) {}

void P50xStation::ForceStatus(uint8_t code, uint32_t count) {
    forcedCode_ = code;
    forcedCount_ = count;
}

void P50xStation::Restart() {
    mode_ = options_.mode;
    in_.clear();
    turnoutQueue_.clear();
    // It tells the PC with a short break, which a serial port without PARMRK reads as 00.
    out_.push_back(0x00);
}

void P50xStation::InjectOutput(std::span<const uint8_t> bytes) {
    injected_.insert(injected_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> P50xStation::TakeOutput() {
    std::vector<uint8_t> out;
    out.swap(out_);
    return out;
}

void P50xStation::Log(std::span<const uint8_t> command, const std::string& text) {
    if (log_) log_(command, text);
}

void P50xStation::Answer(const Bytes& bytes) {
    if (dropAnswers_ > 0) {
        --dropAnswers_;
        return;
    }
    out_.insert(out_.end(), injected_.begin(), injected_.end());
    injected_.clear();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
}

void P50xStation::AnswerStatus(uint8_t code) {
    if (forcedCount_ > 0) {
        --forcedCount_;
        code = forcedCode_;
    }
    Answer(Bytes{code});
}

// Collects what others did on the layout since the last look, as the event lists.
void P50xStation::Sync(Millis now) {
    layout_.Advance(now);
    std::vector<SimLayout::Change> changes;
    if (!layout_.ReadChanges(cursor_, changes)) {
        // Fell behind the journal: report everything as possibly changed.
        stateChanged_ = true;
        for (uint32_t m = 1; m * 2 <= options_.scanHalfModules; ++m) sensorEvents_.insert(m);
    }
    for (const SimLayout::Change& c : changes) {
        if (c.item == SimLayout::Item::Input) {
            uint32_t module = (c.number - 1) / kInputsPerModule + 1;
            // No event for an s88 module outside the scan range; from module 32 on the inputs
            // are LocoNet sensors, which always report.
            if (module > kLastS88Module || 2 * module <= options_.scanHalfModules) sensorEvents_.insert(module);
            continue;
        }
        if (c.origin == pc_) continue;  // the PC knows what it did itself
        switch (c.item) {
            case SimLayout::Item::Power:
                if (!layout_.PowerOn()) pwOff_ = true;
                stateChanged_ = true;
                break;
            case SimLayout::Item::Halt:
                stateChanged_ = true;
                break;
            case SimLayout::Item::Turnout:
                if (c.number > kMaxTurnout) break;
                if (turnoutEvents_.size() >= kMaxTurnoutEvents) turnoutEvents_.pop_front();
                turnoutEvents_.push_back({c.number, !layout_.TurnoutThrown(c.number), false});
                break;
            case SimLayout::Item::Loco:
            case SimLayout::Item::LocoFunctions:
                if (c.number > p50x::kMaxLocoAddress) break;
                if (std::find(locoEvents_.begin(), locoEvents_.end(), c.number) == locoEvents_.end())
                    locoEvents_.push_back(c.number);
                break;
            case SimLayout::Item::Input:
                break;
        }
    }
}

void P50xStation::Receive(std::span<const uint8_t> bytes, Millis now) {
    Sync(now);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    Process(now);
}

Millis P50xStation::Tick(Millis now) {
    Sync(now);
    // Nothing moves: every request syncs the layout anyway, so a rare look keeps the journal.
    return now + (layout_.Moving() ? 10 : 1000);
}

void P50xStation::Process(Millis now) {
    size_t at = 0;
    while (at < in_.size()) {
        std::span<const uint8_t> rest(in_.data() + at, in_.size() - at);
        uint8_t first = rest[0];
        if (options_.downloadMode) {
            if (first == kXNop) Answer(Bytes{'D'});
            ++at;
            continue;
        }
        bool p50x = mode_ == Mode::P50XOnly;
        size_t lead = 0;
        if (mode_ == Mode::Mixed && (first == kLeadIn || first == kLeadInLower)) {
            if (rest.size() < 2) break;
            p50x = true;
            lead = 1;
        }
        if (!p50x) {
            size_t length = P50Length(first);
            if (rest.size() < length) break;
            RunP50(rest.first(length));
            at += length;
            continue;
        }
        std::span<const uint8_t> body = rest.subspan(lead);
        if (body[0] >= 0x80) {
            size_t length = CommandLength(body[0]);
            if (length == 0) {
                // An opcode it does not know: dropped without an answer.
                Log(body.first(1), "unknown opcode, dropped");
                at += lead + 1;
                continue;
            }
            if (body.size() < length) break;
            RunBinary(body.first(length), now);
            at += lead + length;
            continue;
        }
        auto cr = std::find(body.begin(), body.end(), uint8_t{0x0D});
        if (cr == body.end()) {
            if (body.size() > kLongestAsciiLine + 1) {
                // A line this long is no command; forget it up to its end.
                in_.clear();
                Answer(Bytes{'E', 'r', 'r', 'o', 'r', 0x0D, kAsciiEnd});
                return;
            }
            break;
        }
        RunAscii(std::string(body.begin(), cr), rest.first(lead + static_cast<size_t>(cr - body.begin()) + 1));
        at += lead + static_cast<size_t>(cr - body.begin()) + 1;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
}

void P50xStation::RunAscii(const std::string& line, std::span<const uint8_t> raw) {
    auto reply = [&](const std::string& text) {
        Bytes b(text.begin(), text.end());
        b.push_back(0x0D);
        b.push_back(kAsciiEnd);
        Answer(b);
    };
    size_t before = out_.size();
    std::string upper = line;  // every command but ZzA is case-insensitive
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (line == "ZzA1") {
        mode_ = Mode::P50XOnly;
        reply("P50X only");
    } else if (line == "ZzA0") {
        mode_ = Mode::Mixed;
        reply("P50 and P50X");
    } else if (line.empty()) {
        reply("");
    } else if (upper.rfind("RT", 0) == 0) {
        reply("RT " + (line.size() > 2 ? line.substr(2) : std::string()));
    } else {
        reply("Unknown command");
    }
    std::string text = "ASCII \"" + line + "\"";
    if (out_.size() > before) text += " -> \"" + std::string(out_.begin() + static_cast<ptrdiff_t>(before), out_.end() - 2) + "\"";
    Log(raw, text);
}

void P50xStation::RunP50(std::span<const uint8_t> c) {
    uint8_t first = c[0];
    std::string text = "P50";
    if (first <= 31) {
        uint32_t address = c[1];
        const SimLoco& loco = layout_.Loco(address);
        uint32_t functions = (loco.functions & ~1u) | ((first & 0x10) ? 1u : 0u);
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
        uint32_t number = c[1] == 0 ? 256 : c[1];
        if (layout_.PowerOn()) layout_.SetTurnout(number, first == 34, pc_);
    } else if (first >= 64 && first <= 79) {
        const SimLoco& loco = layout_.Loco(c[1]);
        layout_.SetLocoFunctions(c[1], (loco.functions & ~0x1Eu) | (first & 0x0Fu) << 1, pc_);
    } else if (first == 96) {
        layout_.SetPower(true, pc_);
    } else if (first == 97) {
        layout_.SetPower(false, pc_);
    } else if (first >= 129 && first <= 159) {
        Bytes answer;
        for (uint32_t m = 1; m <= first - 128u; ++m) {
            uint16_t v = ModuleInputs(m);
            answer.push_back(static_cast<uint8_t>(v >> 8));
            answer.push_back(static_cast<uint8_t>(v & 0xFF));
        }
        Answer(answer);
    } else if (first >= 193 && first <= 223) {
        uint16_t v = ModuleInputs(first - 192u);
        Answer(Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
    }
    if (first >= 129 && first <= 223 && first != 192) text += " s88 read";
    Log(c, text);
}

uint16_t P50xStation::ModuleInputs(uint32_t module) const {
    uint16_t v = 0;
    uint32_t base = (module - 1) * kInputsPerModule;
    for (uint32_t i = 1; i <= kInputsPerModule; ++i)
        if (layout_.InputOn(base + i)) v = static_cast<uint16_t>(v | (0x8000u >> (i - 1)));
    return v;
}

uint32_t P50xStation::PendingTurnouts(Millis now) {
    while (!turnoutQueue_.empty() && turnoutQueue_.front() <= now) turnoutQueue_.pop_front();
    return static_cast<uint32_t>(turnoutQueue_.size());
}

bool P50xStation::TakeSlot(uint32_t address) {
    if (slots_.count(address) != 0) return true;
    if (slots_.size() >= options_.locoSlots) return false;
    slots_.insert(address);
    return true;
}

Bytes P50xStation::Version() const {
    // SPU 2.000, KPU 1.100, PPU 1.0, LIPU 1.0, DNG 1.0, serial 00 00 01 88 50.
    return {0x02, 0x00, 0x20, 0x02, 0x00, 0x11, 0x01, 0x10, 0x01, 0x10,
            0x01, 0x10, 0x05, 0x00, 0x00, 0x01, 0x88, 0x50, 0x00};
}

void P50xStation::RunBinary(std::span<const uint8_t> c, Millis now) {
    const uint8_t op = c[0];
    auto address = [&] { return static_cast<uint32_t>(c[1] | c[2] << 8); };
    std::string text = DescribeCommand(c);
    size_t before = out_.size();
    switch (op) {
        case kXLok: {
            uint32_t a = address();
            uint8_t speed = c[3];
            uint8_t flags = c[4];
            if (a > p50x::kMaxLocoAddress || (speed & 0x80)) {
                AnswerStatus(kXBadPrm);
                break;
            }
            if (!TakeSlot(a)) {
                AnswerStatus(kXNoSlot);
                break;
            }
            if (speed == kSpeedEmergencyStop) speed = 0;
            layout_.SetLoco(a, speed, (flags & kLokForward) != 0, pc_);
            uint32_t functions = layout_.Loco(a).functions & ~1u;
            if (flags & kLokLight) functions |= 1;
            if (flags & kLokChangeFunctions)
                functions = (functions & ~0x1Eu) | static_cast<uint32_t>(flags & 0x0F) << 1;
            layout_.SetLocoFunctions(a, functions, pc_);
            AnswerStatus(!layout_.PowerOn() ? kXLkPOff : layout_.Halted() ? kXLkHalt : kOk);
            break;
        }
        case kXLokSts: {
            uint32_t a = address();
            if (a > p50x::kMaxLocoAddress) {
                AnswerStatus(kXBadPrm);
            } else if (slots_.count(a) == 0) {
                AnswerStatus(kXNoData);
            } else {
                const SimLoco& loco = layout_.Loco(a);
                uint8_t flags = static_cast<uint8_t>((loco.forward ? kLokForward : 0) |
                                                     ((loco.functions & 1) ? kLokLight : 0) |
                                                     ((loco.functions >> 1) & 0x0F));
                Answer(Bytes{kOk, loco.speed, flags, loco.speed});
            }
            break;
        }
        case kXLokCfg:
            if (address() > p50x::kMaxLocoAddress) AnswerStatus(kXBadPrm);
            else Answer(Bytes{kOk, 0x02, 126, 0x00, 0x00});  // DCC, 126 steps
            break;
        case kXFunc: {
            uint32_t a = address();
            if (a > p50x::kMaxLocoAddress) {
                AnswerStatus(kXBadPrm);
            } else if (!TakeSlot(a)) {
                AnswerStatus(kXNoSlot);
            } else {
                uint32_t functions = (layout_.Loco(a).functions & ~0x1FEu) | static_cast<uint32_t>(c[3]) << 1;
                layout_.SetLocoFunctions(a, functions, pc_);
                AnswerStatus(kOk);
            }
            break;
        }
        case kXFuncSts: {
            uint32_t a = address();
            if (a > p50x::kMaxLocoAddress) AnswerStatus(kXBadPrm);
            else if (slots_.count(a) == 0) AnswerStatus(kXNoData);
            else Answer(Bytes{kOk, static_cast<uint8_t>((layout_.Loco(a).functions >> 1) & 0xFF)});
            break;
        }
        case kXFuncX:
        case kXFunc34:
            AnswerStatus(address() > p50x::kMaxLocoAddress ? kXBadPrm : kOk);
            break;
        case kXFuncXSts:
            Answer(Bytes{kOk, 0x00});
            break;
        case kXFunc34Sts:
            Answer(Bytes{kOk, 0x00, 0x00});
            break;
        case kXTrnt: {
            uint32_t number = c[1] | static_cast<uint32_t>(c[2] & 0x07) << 8;
            bool green = (c[2] & kTrntGreen) != 0;
            bool on = (c[2] & kTrntOn) != 0;
            bool noCommand = (c[2] & 0x10) != 0;
            if (number == 0) {
                AnswerStatus(kXBadPrm);
            } else if (number > kHighestTurnout) {
                AnswerStatus(kXBadTnp);
            } else if (!layout_.PowerOn()) {
                AnswerStatus(kXPwOff);
            } else if (noCommand) {
                AnswerStatus(kOk);
            } else {
                uint32_t pending = PendingTurnouts(now);
                if (pending >= options_.turnoutFifo) {
                    AnswerStatus(kXNoTSpc);
                    break;
                }
                if (options_.turnoutDrainMillis > 0) {
                    Millis start = turnoutQueue_.empty() ? now : std::max(now, turnoutQueue_.back());
                    turnoutQueue_.push_back(start + options_.turnoutDrainMillis);
                }
                if (on) layout_.SetTurnout(number, !green, pc_);
                AnswerStatus(pending + 1 >= options_.turnoutFifo * 3 / 4 ? kXLowTSp : kOk);
            }
            break;
        }
        case kXTrntFree:
            AnswerStatus(kOk);
            break;
        case kXTrntSts: {
            uint32_t number = address();
            if (number == 0 || number > kMaxTurnout) AnswerStatus(kXBadPrm);
            else if (number > kHighestTurnout) AnswerStatus(kXBadTnp);
            else Answer(Bytes{kOk, static_cast<uint8_t>(0x01 | (layout_.TurnoutThrown(number) ? 0 : 0x04))});
            break;
        }
        case kXTrntGrp: {
            uint32_t g = c[1];
            if (g == 0) {
                AnswerStatus(kXBadPrm);
                break;
            }
            uint8_t colours = 0;
            for (uint32_t i = 0; i < 8; ++i)
                if (!layout_.TurnoutThrown(8 * g - 7 + i)) colours = static_cast<uint8_t>(colours | 1u << i);
            Answer(Bytes{kOk, colours, 0x00});
            break;
        }
        case kXSensor: {
            uint32_t module = c[1];
            if (module == 0 || module > kMaxModule) {
                AnswerStatus(kXBadPrm);
                break;
            }
            sensorEvents_.erase(module);
            uint16_t v = ModuleInputs(module);
            Answer(Bytes{kOk, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
            break;
        }
        case kXSensOff:
            for (uint32_t m = 1; m * 2 <= options_.scanHalfModules; ++m)
                if (ModuleInputs(m) != 0) sensorEvents_.insert(m);
            AnswerStatus(kOk);
            break;
        case kX88PGet:
            if (c[1] != 0) AnswerStatus(kXBadPrm);
            else Answer(Bytes{kOk, options_.scanHalfModules});
            break;
        case kX88PSet:
            if (c[1] != 0 || c[2] > 62) {
                AnswerStatus(kXBadPrm);
            } else {
                options_.scanHalfModules = c[2];
                AnswerStatus(kOk);
            }
            break;
        case kXVer:
            Answer(Version());
            break;
        case kXP50XCh:
            AnswerStatus(c[1] == kLeadIn ? kOk : kXBadPrm);
            break;
        case kXStatus: {
            uint8_t bits = 0;
            if (layout_.PowerOn()) bits |= kStatusPower;
            if (layout_.Halted()) bits |= kStatusHalt;
            if (overheated_) bits |= kStatusHot;
            Answer(Bytes{bits});
            break;
        }
        case kXSOSet:
            AnswerStatus(kXSyErr);
            break;
        case kXSOGet: {
            uint32_t so = address();
            uint8_t value = 0;
            switch (so) {
                case 1: value = 3; break;  // 19200 baud
                case 2: value = options_.mode == Mode::P50Only ? 0 : options_.mode == Mode::P50XOnly ? 1 : 2; break;
                case 6: value = 254; break;
                case 7: value = kLeadIn; break;
                case 8: value = options_.scanHalfModules; break;
                default: AnswerStatus(kXBadPrm); so = 0; break;
            }
            if (so != 0) Answer(Bytes{kOk, value});
            break;
        }
        case kXHalt:
            layout_.Halt(pc_);
            AnswerStatus(kOk);
            break;
        case kXPwrOff:
            layout_.SetPower(false, pc_);
            AnswerStatus(kOk);
            break;
        case kXPwrOn:
            if (overheated_) {
                AnswerStatus(kXPwOff);
            } else {
                layout_.SetPower(true, pc_);
                AnswerStatus(kOk);
            }
            break;
        case kXNop:
            AnswerStatus(kOk);
            break;
        case kXP50Len1:
        case kXP50Len2:
            // Passed through to the P50 side, which answers nothing here.
            if (P50Length(c[1]) == c.size() - 1u && c[1] < 128) RunP50(c.subspan(1));
            break;
        case kXEvent: {
            EventFlags f;
            if (!locoEvents_.empty()) f.byte1 |= kEventLok;
            if (!sensorEvents_.empty()) f.byte1 |= kEventSen;
            if (pwOff_) f.byte1 |= kEventPwOff;
            if (!turnoutEvents_.empty()) f.byte1 |= kEventTrnt;
            if (stateChanged_) f.byte2 |= kEvent2Sts;
            if (overheated_) f.byte2 |= kEvent2Hot;
            pwOff_ = false;
            stateChanged_ = false;
            Answer(EncodeEventReply(f));
            break;
        }
        case kXEvtSen: {
            std::vector<SensorEntry> entries;
            for (uint32_t m : sensorEvents_) {
                uint16_t v = ModuleInputs(m);
                entries.push_back({static_cast<uint8_t>(m), static_cast<uint8_t>(v >> 8),
                                   static_cast<uint8_t>(v & 0xFF)});
            }
            sensorEvents_.clear();
            Answer(EncodeSensorEvents(entries));
            break;
        }
        case kXEvtLok: {
            std::vector<LocoEvent> events;
            size_t n = std::min<size_t>(locoEvents_.size(), kMaxLocoEvents);
            for (size_t i = 0; i < n; ++i) {
                uint32_t a = locoEvents_[i];
                const SimLoco& loco = layout_.Loco(a);
                events.push_back({a, loco.speed, loco.forward, (loco.functions & 1) != 0,
                                  static_cast<uint8_t>((loco.functions >> 1) & 0xFF), loco.speed});
            }
            locoEvents_.erase(locoEvents_.begin(), locoEvents_.begin() + static_cast<ptrdiff_t>(n));
            Answer(EncodeLocoEvents(events));
            break;
        }
        case kXEvtTrn: {
            std::vector<TurnoutEvent> events(turnoutEvents_.begin(), turnoutEvents_.end());
            turnoutEvents_.clear();
            Answer(EncodeTurnoutEvents(events));
            break;
        }
        default:
            break;
    }
    if (out_.size() > before) text += " -> " + Hex(std::span<const uint8_t>(out_).subspan(before));
    else if (op != kXP50Len1 && op != kXP50Len2) text += " -> (no answer)";
    Log(c, text);
}

}  // namespace tamo
