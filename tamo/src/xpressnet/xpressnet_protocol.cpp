// The factories the protocol table calls for Lenz Digital Plus (XpressNet).
#include "xpressnet/xpressnet_protocol.h"

#include "xpressnet/xpressnet_station.h"

namespace tamo::xpressnet {

std::unique_ptr<Station> MakeXpressnetStation(SimLayout& layout) {
    return std::make_unique<XpressnetStation>(layout);
}

}  // namespace tamo::xpressnet
