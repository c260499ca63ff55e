// An emulated Lenz command station with its PC interface (LI100, LI101F or LI-USB) on the
// simulated layout: the LI's own replies, the station's answers and broadcasts, locomotive
// information and take-over notices, accessories through a buffer that the rails empty at
// their own rate, feedback broadcasts as trains pass. A line at another rate than the LI's
// reads as garbage both ways.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/sim_layout.h"
#include "sim/station.h"
#include "sim/station_base.h"
#include "xpressnet/xpressnet_messages.h"

namespace tamo::xpressnet {

enum class Variant : uint8_t {
    Li100,   // 9600 baud, fixed
    Li101F,  // 19200 (factory), 38400, 57600 or 115200, as set
    LiUsb,   // 57600, every frame prefixed
};

struct StationOptions {
    Variant variant = Variant::Li101F;
    uint32_t rate = 19200;       // the LI101F's set rate; the other two have their own
    size_t accessoryBuffer = 4;  // accessory commands waiting for the rails
    Millis railRate = 18;        // one accessory packet on the rails per this
    // The bus's configuration, fixed as a real one is: addresses 0..feedbackModules-1 hold
    // feedback modules (inputs 1..8 * feedbackModules), every address above a turnout decoder
    // (turnouts 4 * address + 1..4). By default the modules are those of the layout's loop.
    static constexpr uint32_t kModulesOfTheLoop = UINT32_MAX;
    uint32_t feedbackModules = kModulesOfTheLoop;
    Millis quietFlush = 50;  // a frame cut off for this long is given up
};

// The rate an interface variant listens at.
uint32_t RateOf(Variant variant, uint32_t setRate);

class XpressnetStation final : public StationBase {
  public:
    explicit XpressnetStation(SimLayout& layout, StationOptions options = {});

    void Receive(std::span<const uint8_t> bytes, Millis now) override;
    Millis Tick(Millis now) override;
    void SetLineRate(uint32_t baud) override { pcRate_ = baud; }
    // As after the station's reset keys: the locomotives it drove for the PC stop, what it
    // knew of them and the accessories waiting for the rails are gone, and its next status
    // answer says it is powering up.
    bool Restart() override;
    bool SetCommandLog(CommandLog log) override {
        log_ = std::move(log);
        return true;
    }

    // Test hooks (and those of StationBase): the next n requests are answered "command
    // station busy", or "buffer overflow" by the LI; a locomotive kept in another speed step
    // mode; a frame sent as if from the station (unsolicited when asked).
    void AnswerBusy(uint32_t n) { busyAnswers_ = n; }
    void AnswerOverflow(uint32_t n) { overflowAnswers_ = n; }
    void SetStepMode(uint32_t address, Steps steps) { modes_[address] = steps; }
    void Inject(const Message& message, bool unsolicited);

    // Accessory commands the station took for the rails, and what reached them (the layout's
    // rail outputs), for tests and the sweep figure.
    uint32_t AccessoryPackets() const { return accessoryCommands_; }
    uint32_t OutputsOn() const { return layout_.Outputs().OnNow(); }
    Millis LongestOutputOn() const { return layout_.Outputs().Totals().longestOn; }
    uint32_t BusyAnswers() const { return busyGiven_; }
    uint32_t BadFrames() const { return framer_.BadChecks() + framer_.CutOff(); }
    uint32_t Requests() const { return requests_; }

  private:
    enum class Owner : uint8_t { None, Pc, Other };

    uint32_t Rate() const { return RateOf(options_.variant, options_.rate); }
    bool Prefixed() const { return options_.variant == Variant::LiUsb; }
    void Handle(const Message& message, Millis now);
    void HandleLoco(const Message& message);
    void HandleAccessory(const Message& message, Millis now);
    void Send(const Message& message, bool unsolicited = false);
    void Sent() { Send(InterfaceReply{li::kSent}); }
    void PowerBroadcast();
    uint8_t StatusByte();
    LocoInfo InfoOf(uint32_t address) const;
    bool IsModule(uint8_t address) const;
    AccessoryPair PairOf(uint8_t address, bool upper) const;
    uint8_t TurnoutState(uint32_t n) const;
    void AnswerBadFrames();
    void ReportChanges();
    void ReportInputs(const std::vector<uint32_t>& inputs);
    std::vector<uint8_t> Garble(std::span<const uint8_t> bytes, uint32_t sentAt, uint32_t readAt);

    StationOptions options_;
    uint32_t modules_;  // addresses below hold feedback modules, the others turnout decoders
    Framer framer_;
    uint32_t pcRate_;
    uint32_t garbleAccumulator_ = 0;
    uint32_t garbleCounter_ = 0;
    Millis lastByteAt_ = 0;

    std::map<uint32_t, Steps> modes_;
    std::map<uint32_t, Owner> owners_;

    uint32_t accessoryCommands_ = 0;

    CommandLog log_;
    bool coldStart_ = false;
    uint32_t busyAnswers_ = 0;
    uint32_t overflowAnswers_ = 0;
    uint32_t busyGiven_ = 0;
    uint32_t requests_ = 0;
    uint32_t badAnswered_ = 0;  // bad or cut-off frames answered with 01 01 00
    // Turnouts switched since the station's power-up, by anyone; the others read unknown.
    std::vector<bool> operated_ = std::vector<bool>(kMaxTurnoutNumber + 2, false);
};

}  // namespace tamo::xpressnet
