#pragma once
// The test binary's one set of connection lanes, made on first use and never
// stopped: a service a test leaves behind may still hold its lane at exit.
// Fixtures of the connection commands put it into their AppServices.
//
// Header-only: a test binary that uses it links the lanes through its area's
// connection library.

#include <memory>

#include "account/connect/websocket/network_lanes.h"

namespace quintavo::testing {

inline const std::shared_ptr<connect::NetworkLanes>& network_lanes() {
    static const auto* lanes = new std::shared_ptr<connect::NetworkLanes>(std::make_shared<connect::NetworkLanes>());
    return *lanes;
}

}  // namespace quintavo::testing
