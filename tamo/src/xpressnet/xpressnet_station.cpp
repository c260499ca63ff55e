// The emulated Lenz command station and its PC interface.
#include "xpressnet/xpressnet_station.h"

#include <algorithm>
#include <set>
#include <string>

namespace tamo::xpressnet {

namespace {

// Gives a pointer into m when it holds a T and null otherwise, so a chain of ifs can both test and
// unpack. The pointer is good only as long as m lives.
template <class T>
const T* As(const Message& m) {
    return std::get_if<T>(&m);
}

// What a UART at the wrong rate makes of a byte: framing errors, mostly runs of ones or
// zeros. None of these bytes starts a frame the station or the driver would act on.
constexpr uint8_t kGarbage[] = {0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

constexpr uint8_t kLiHardware = 0x01;
constexpr uint8_t kLiSoftware = 0x36;
constexpr uint8_t kStationVersion = 0x36;  // XpressNet 3.6, LZV100

// What a command from the PC asks for, as the station's log shows it.
std::string Describe(const Message& m) {
    auto n = [](uint32_t v) { return std::to_string(v); };
    if (As<ResumeOperations>(m)) return "resume operations";
    if (As<TrackPowerOff>(m)) return "track power off";
    if (As<StopAllLocos>(m)) return "stop all locomotives";
    if (As<StatusRequest>(m)) return "status request";
    if (As<VersionRequest>(m)) return "version request";
    if (As<InterfaceVersionRequest>(m)) return "interface version request";
    if (const auto* r = As<LocoInfoRequest>(m))
        return "loco " + n(r->address) + " information request";
    // A step of 10 in 28-step mode gives "loco 3 step 10 of 28 forward". kEmergency is tested
    // first, or it would be logged as step 255.
    if (const auto* s = As<LocoSpeed>(m))
        return "loco " + n(s->address) +
               (s->step == kEmergency ? " emergency stop" : " step " + n(s->step)) + " of " +
               n(static_cast<uint32_t>(s->steps)) + (s->forward ? " forward" : " reverse");
    // The functions appear as their bit mask in decimal: F0 and F2 on give 5.
    if (const auto* f = As<LocoFunctions>(m))
        return "loco " + n(f->address) + " functions F0-F4 " + n(f->functions);
    if (const auto* e = As<LocoEmergencyStop>(m))
        return "loco " + n(e->address) + " emergency stop";
    if (const auto* a = As<AccessoryOperation>(m))
        return "turnout " + n(a->number) + (a->thrown ? " thrown" : " straight") +
               (a->on ? " on" : " off");
    if (const auto* i = As<AccessoryInfoRequest>(m))
        return "accessory information " + n(i->address) + (i->upper ? " upper" : " lower");
    if (As<InterfaceSetting>(m)) return "interface setting";
    // OtherMessage ends here: a frame whose check was good but whose layout or field values the
    // codec does not take.
    return "not understood";
}

}  // namespace

// Only the LI101F follows setRate; the other two variants ignore it. The return after the switch
// covers a value outside the enumerators, so control cannot run off the end.
uint32_t RateOf(Variant variant, uint32_t setRate) {
    switch (variant) {
        case Variant::Li100:
            return 9600;
        case Variant::LiUsb:
            return 57600;
        case Variant::Li101F:
            return setRate;
    }
    return setRate;
}

namespace {

// The switch queue holds the command on the rails as well as those waiting for them.
SwitchQueue::Options QueueOf(const StationOptions& o) {
    SwitchQueue::Options q;
    // At least one waiting place is kept, plus one for the command on the rails: a buffer of 0
    // gives capacity 2, a buffer of 4 gives 5.
    q.capacity = static_cast<uint32_t>(std::max<size_t>(o.accessoryBuffer, 1) + 1);
    q.perCommand = o.railRate;
    return q;
}

}  // namespace

namespace {

// The module addresses of the configuration: those up to the loop's last input by default.
uint32_t ModulesOf(const SimLayout& layout, const StationOptions& o) {
    uint32_t n = o.feedbackModules;
    if (n == StationOptions::kModulesOfTheLoop) {
        const SimLayout::Options& lo = layout.Settings();
        n = lo.loopInputs == 0 ? 0 : (lo.loopFirstInput + lo.loopInputs - 2) / 8 + 1;
    }
    return std::min(n, kMaxFeedbackAddress + 1);
}

}  // namespace

XpressnetStation::XpressnetStation(SimLayout& layout, StationOptions options)
    : StationBase(layout, QueueOf(options)),
      options_(options),
      modules_(ModulesOf(layout, options)),
      framer_(options.variant == Variant::LiUsb),
      pcRate_(RateOf(options.variant, options.rate)) {}

// Works for both directions: Send passes the station's rate as sentAt, Receive passes the PC's.
// The remainder stays in garbleAccumulator_ between calls, so the ratio also holds over bytes that
// arrive one at a time.
std::vector<uint8_t> XpressnetStation::Garble(std::span<const uint8_t> bytes, uint32_t sentAt,
                                              uint32_t readAt) {
    std::vector<uint8_t> out;
    // A receiver at readAt baud sees about readAt / sentAt characters per character sent.
    for (uint8_t b : bytes) {
        // Sent at 19200 and read at 57600, each byte adds 57600 and yields three characters. The
        // other way round, it takes three bytes to yield one, and a short call may return nothing.
        garbleAccumulator_ += readAt;
        while (garbleAccumulator_ >= sentAt) {
            garbleAccumulator_ -= sentAt;
            // The counter makes equal bytes come out differently, yet the same run repeats
            // exactly. For byte 0x21 with the counter at 1: (4323 + 29) >> 3 = 544, and 544 % 8 =
            // 0 picks the first entry.
            uint32_t h = (b * 131u + ++garbleCounter_ * 29u) >> 3;
            out.push_back(kGarbage[h % std::size(kGarbage)]);
        }
    }
    return out;
}

// The unsolicited flag chooses both the prefix byte and the way out, Emit or Answer. Garbling
// comes last, so it spoils the prefix and the check byte along with the rest.
void XpressnetStation::Send(const Message& message, bool unsolicited) {
    WireBytes w =
        OnWire(Encode(message), Prefixed(), unsolicited ? kPrefixUnsolicited : kPrefixAnswer);
    std::vector<uint8_t> bytes(w.bytes.begin(), w.bytes.begin() + w.size);
    if (pcRate_ != Rate()) bytes = Garble(w.View(), Rate(), pcRate_);
    if (unsolicited)
        Emit(bytes);
    else
        Answer(bytes);
}

// Takes the same path as real traffic, garbling included, but leaves the layout, the owners and
// the request count alone.
void XpressnetStation::Inject(const Message& message, bool unsolicited) {
    Send(message, unsolicited);
}

void XpressnetStation::Receive(std::span<const uint8_t> bytes, Millis now) {
    AdvanceTo(now);
    ReportChanges();
    std::vector<uint8_t> heard(bytes.begin(), bytes.end());
    if (pcRate_ != Rate()) heard = Garble(bytes, pcRate_, Rate());
    if (!heard.empty()) lastByteAt_ = now;
    for (uint8_t b : heard) {
        for (auto r = framer_.Push(b); r; r = framer_.Next()) {
            std::optional<Message> m = Decode(r->frame.View(), From::Pc);
            if (!m) continue;
            if (log_) log_(r->frame.View(), Describe(*m));
            Handle(*m, now);
        }
        AnswerBadFrames();
    }
    // A switch command whose turn is now reaches the rails at once.
    AdvanceTo(now);
}

// A frame from the PC with a bad check byte, or cut off, gets the LI's "error between PC and
// LI" (01 01 00), once each.
void XpressnetStation::AnswerBadFrames() {
    uint32_t bad = framer_.BadChecks() + framer_.CutOff();
    for (; badAnswered_ < bad; ++badAnswered_) Send(InterfaceReply{li::kPcError});
}

bool XpressnetStation::Restart() {
    operated_.assign(operated_.size(), false);  // "not switched since power-up" again
    for (const auto& [address, owner] : owners_)
        if (owner == Owner::Pc) layout_.SetLoco(address, 0, layout_.Loco(address).forward, pc_);
    owners_.clear();
    modes_.clear();
    Switches().Clear();
    framer_ = Framer(Prefixed());
    badAnswered_ = 0;
    coldStart_ = true;
    return true;
}

// Reading has a side effect: the powering-up bit is given once per cold start. After a restart
// with the power off, the first answer is 0x40 | 0x01 = 0x41 and the next 0x01. Power off hides a
// halt, as in PowerBroadcast.
uint8_t XpressnetStation::StatusByte() {
    uint8_t s = coldStart_ ? status::kPoweringUp : 0;
    coldStart_ = false;
    if (!layout_.PowerOn()) return s | status::kEmergencyOff;
    if (layout_.Halted()) return s | status::kEmergencyStop;
    return s;
}

void XpressnetStation::PowerBroadcast() {
    if (!layout_.PowerOn())
        Send(StationMessage{cs::kTrackPowerOff}, true);
    else if (layout_.Halted())
        Send(EmergencyStopBroadcast{}, true);
    else
        Send(StationMessage{cs::kNormalOperation}, true);
}

void XpressnetStation::Handle(const Message& m, Millis now) {
    ++requests_;
    if (overflowAnswers_ > 0) {
        --overflowAnswers_;
        Send(InterfaceReply{li::kBufferOverflow});
        return;
    }
    if (busyAnswers_ > 0) {
        --busyAnswers_;
        ++busyGiven_;
        Send(StationMessage{cs::kBusy});
        return;
    }
    if (As<ResumeOperations>(m)) {
        layout_.SetPower(true, pc_);
        Sent();
        PowerBroadcast();
    } else if (As<TrackPowerOff>(m)) {
        layout_.SetPower(false, pc_);
        Sent();
        PowerBroadcast();
    } else if (As<StopAllLocos>(m)) {
        layout_.Halt(pc_);
        Sent();
        PowerBroadcast();
    } else if (As<StatusRequest>(m)) {
        Send(StatusReply{StatusByte()});
    } else if (As<VersionRequest>(m)) {
        Send(VersionReply{kStationVersion, 0x00, true});
    } else if (As<InterfaceVersionRequest>(m)) {
        Send(InterfaceVersion{kLiHardware, kLiSoftware});
    } else if (const InterfaceSetting* s = As<InterfaceSetting>(m)) {
        // Rate and address stay as they are; the answer says what they are (rate codes 1..4:
        // 19200, 38400, 57600, 115200).
        uint8_t rate = Rate() == 38400 ? 2 : Rate() == 57600 ? 3 : Rate() == 115200 ? 4 : 1;
        Send(InterfaceSetting{s->what, s->what == 0x01 ? uint8_t{1} : rate});
    } else if (As<LocoInfoRequest>(m) || As<LocoSpeed>(m) || As<LocoFunctions>(m) ||
               As<LocoEmergencyStop>(m)) {
        HandleLoco(m);
    } else if (As<AccessoryOperation>(m) || As<AccessoryInfoRequest>(m)) {
        HandleAccessory(m, now);
    } else {
        Send(StationMessage{cs::kNotSupported});
    }
}

// Looks up with find, so asking about a locomotive creates no entry. One without an entry reads as
// 128 steps and not driven elsewhere.
LocoInfo XpressnetStation::InfoOf(uint32_t address) const {
    const SimLoco& loco = layout_.Loco(address);
    auto mode = modes_.find(address);
    auto owner = owners_.find(address);
    LocoInfo info;
    info.steps = mode != modes_.end() ? mode->second : Steps::S128;
    info.elsewhere = owner != owners_.end() && owner->second == Owner::Other;
    info.forward = loco.forward;
    // Needs info.steps set first, as the same speed is a different step in each mode.
    info.step = StepOfSpeed(info.steps, loco.speed);
    info.functions = loco.functions & 0x1F;
    // F5 moves to bit 0 and F12 to bit 7: functions 0x21 (F0 and F5) become 0x01 here and 0x01 in
    // info.functions.
    info.f5to12 = static_cast<uint8_t>((loco.functions >> 5) & 0xFF);
    return info;
}

// An information request leaves the owner as it is. The three commands make the PC the owner,
// which is what later lets ReportChanges send a take-over notice.
void XpressnetStation::HandleLoco(const Message& m) {
    if (const LocoInfoRequest* r = As<LocoInfoRequest>(m)) {
        Send(InfoOf(r->address));
        return;
    }
    if (const LocoSpeed* s = As<LocoSpeed>(m)) {
        // Remembered so that InfoOf answers in the step mode the PC last used for this address.
        modes_[s->address] = s->steps;
        owners_[s->address] = Owner::Pc;
        layout_.SetLoco(s->address, static_cast<uint8_t>(SpeedOfStep(s->steps, s->step)),
                        s->forward, pc_);
    } else if (const LocoFunctions* f = As<LocoFunctions>(m)) {
        owners_[f->address] = Owner::Pc;
        // The frame carries F0 to F4 only, so the higher functions are taken from the layout. With
        // 0x3F set, a command of 0x02 leaves 0x20 | 0x02 = 0x22.
        uint32_t others = layout_.Loco(f->address).functions & ~0x1Fu;
        layout_.SetLocoFunctions(f->address, others | (f->functions & 0x1F), pc_);
    } else if (const LocoEmergencyStop* e = As<LocoEmergencyStop>(m)) {
        owners_[e->address] = Owner::Pc;
        layout_.SetLoco(e->address, 0, layout_.Loco(e->address).forward, pc_);
    }
    Sent();
}

// Feedback modules and turnout decoders share the addresses; a layout has one device on each,
// fixed by its configuration, whatever is set or on.
bool XpressnetStation::IsModule(uint8_t address) const {
    return address < modules_;
}

AccessoryPair XpressnetStation::PairOf(uint8_t address, bool upper) const {
    if (IsModule(address)) {
        uint32_t first = 8u * address + (upper ? 5u : 1u);
        uint8_t inputs = 0;
        for (uint32_t i = 0; i < 4; ++i)
            if (layout_.InputOn(first + i)) inputs = static_cast<uint8_t>(inputs | (1u << i));
        return InputPair(address, upper, inputs);
    }
    uint32_t first = 4u * address + (upper ? 3u : 1u);
    return TurnoutPair(first, TurnoutState(first), TurnoutState(first + 1), false);
}

// 0: not switched since the station's power-up; 1 closed, 2 thrown, as last switched. A
// turnout the layout has thrown was switched by someone (the layout starts all straight).
uint8_t XpressnetStation::TurnoutState(uint32_t n) const {
    if (layout_.TurnoutThrown(n)) return 2;
    return n < operated_.size() && operated_[n] ? 1 : 0;
}

void XpressnetStation::HandleAccessory(const Message& m, Millis now) {
    if (const AccessoryInfoRequest* r = As<AccessoryInfoRequest>(m)) {
        Feedback f;
        f.pairs[0] = PairOf(r->address, r->upper);
        Send(f);
        return;
    }
    const AccessoryOperation& op = std::get<AccessoryOperation>(m);
    if (!Switches().Push({op.number, op.thrown, op.on}, now)) {
        // The rails have not caught up: the LI passes the station's "busy" on.
        ++busyGiven_;
        Send(StationMessage{cs::kBusy});
        return;
    }
    ++accessoryCommands_;
    if (op.number < operated_.size()) operated_[op.number] = true;
    Sent();
}

void XpressnetStation::ReportInputs(const std::vector<uint32_t>& inputs) {
    // One pair per nibble that changed, up to seven pairs a broadcast.
    std::set<std::pair<uint8_t, bool>> nibbles;
    for (uint32_t n : inputs) {
        uint32_t address = (n - 1) / 8;
        if (address <= kMaxFeedbackAddress && IsModule(static_cast<uint8_t>(address)))
            nibbles.insert({static_cast<uint8_t>(address), ((n - 1) % 8) >= 4});
    }
    Feedback f;
    f.count = 0;
    for (const auto& [address, upper] : nibbles) {
        f.pairs[f.count++] = PairOf(address, upper);
        if (f.count == kMaxPairs) {
            Send(f, true);
            f.count = 0;
        }
    }
    if (f.count > 0) Send(f, true);
}

void XpressnetStation::ReportChanges() {
    std::vector<SimLayout::Change> changes;
    bool complete = CatchUp(changes);
    bool power = !complete;
    std::vector<uint32_t> inputs;
    for (const SimLayout::Change& c : changes) {
        if (c.item == SimLayout::Item::Input) {
            inputs.push_back(c.number);  // trains are nobody's PC
            continue;
        }
        if (c.origin == pc_) continue;  // our PC's commands were answered already
        switch (c.item) {
            case SimLayout::Item::Power:
            case SimLayout::Item::Halt:
                power = true;
                break;
            case SimLayout::Item::Turnout: {
                uint32_t first = ((c.number - 1) & ~1u) + 1;
                // A turnout on a module's address has no decoder there to report it.
                const bool decoder = !IsModule(static_cast<uint8_t>((c.number - 1) / 4));
                if (c.number <= kMaxTurnoutNumber && decoder) {
                    operated_[c.number] = true;
                    Feedback f;
                    f.pairs[0] =
                        TurnoutPair(first, TurnoutState(first), TurnoutState(first + 1), false);
                    Send(f, true);
                }
                break;
            }
            case SimLayout::Item::Loco:
            case SimLayout::Item::LocoFunctions: {
                // Another device drives it now; the PC that had it is told once.
                Owner& owner = owners_[c.number];
                if (owner == Owner::Pc) Send(LocoTakenOver{c.number}, true);
                owner = Owner::Other;
                break;
            }
            case SimLayout::Item::Input:
                break;
        }
    }
    if (power) PowerBroadcast();
    if (!complete) {
        for (uint32_t n = 1; n <= 8 * modules_; ++n) inputs.push_back(n);
    }
    if (!inputs.empty()) ReportInputs(inputs);
}

Millis XpressnetStation::Tick(Millis now) {
    AdvanceTo(now);
    ReportChanges();
    if (framer_.InFrame() && now >= lastByteAt_ + options_.quietFlush) {
        while (framer_.InFrame())
            for (auto r = framer_.Flush(); r; r = framer_.Next())
                if (std::optional<Message> m = Decode(r->frame.View(), From::Pc)) Handle(*m, now);
        AnswerBadFrames();
    }
    Millis next = NextTick(now, 20, 1000);
    if (framer_.InFrame()) next = std::min(next, lastByteAt_ + options_.quietFlush);
    return std::max(next, now + 1);
}

}  // namespace tamo::xpressnet
