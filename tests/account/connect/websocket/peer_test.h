#pragma once
// What a test against a loopback peer starts from: the peer process, the
// runtime, and a fixture giving the test a home folder of its own, its log
// captured and a service with the scripted parser.

#include <gtest/gtest.h>

#include <utility>

#include "core/async/runtime.h"
#include "peer_process.h"
#include "support/temp_home.h"
#include "websocket_test_support.h"

namespace quintavo::wstest {

class PeerTest : public ::testing::Test {
protected:
    // `setup` is handed to the service fixture as it stands.
    template <typename... Setup>
    explicit PeerTest(Setup&&... setup) : f(std::forward<Setup>(setup)...) {}

    testing::TempHome home;
    LogCapture log;
    ServiceFixture f;
};

}  // namespace quintavo::wstest
