// Stand-in until the simulated layout and the station registry are in the tree.
#include "sim_transport.h"

namespace tamo {

std::unique_ptr<Transport> OpenSimTransport(uint32_t protocol, const LineSettings& line,
                                            std::string& why) {
    (void)line;
    why = "there is no simulated station for protocol " + std::to_string(protocol);
    return nullptr;
}

}  // namespace tamo
