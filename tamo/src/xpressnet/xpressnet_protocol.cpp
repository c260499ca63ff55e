// The factories the protocol table calls for Lenz Digital Plus (XpressNet).
#include "xpressnet/xpressnet_protocol.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "xpressnet/xpressnet_station.h"

namespace tamo::xpressnet {

// Builds an emulated station on the caller's layout, with default options or with the interface
// picked by name. The name settles only the variant and, for an LI101F, the line rate; the other
// StationOptions keep their defaults.
std::unique_ptr<Station> MakeXpressnetStation(SimLayout& layout) {
    return std::make_unique<XpressnetStation>(layout);
}

std::unique_ptr<Station> MakeXpressnetStationFor(SimLayout& layout, const std::string& name) {
    StationOptions options;
    if (name == "LI100") {
        // The rate stays at its default 19200 but has no effect, as RateOf gives 9600 for this
        // variant.
        options.variant = Variant::Li100;
    } else if (name == "LI-USB") {
        options.variant = Variant::LiUsb;
    } else if (name == "LI101F") {
        options.variant = Variant::Li101F;
    } else {
        // An LI101F at one of the rates it can be set to.
        const std::pair<const char*, uint32_t> rates[] = {{"LI101F:19200", 19200},
                                                          {"LI101F:38400", 38400},
                                                          {"LI101F:57600", 57600},
                                                          {"LI101F:115200", 115200}};
        auto it = std::find_if(std::begin(rates), std::end(rates),
                               [&](const auto& r) { return name == r.first; });
        // Names match whole and by case, so "LI101F:9600" or "li100" ends here and the caller must
        // check for null.
        if (it == std::end(rates)) return nullptr;
        options.variant = Variant::Li101F;
        options.rate = it->second;
    }
    return std::make_unique<XpressnetStation>(layout, options);
}

}  // namespace tamo::xpressnet
