// The server's pauses and periods: the library (and so the production programs) keeps the server's own values
// whatever the environment says; only the test build shortens them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "adminwire/admin_protocol.h"
#include "server/listener.h"
#include "server/recovery.h"
#include "server/transport.h"

namespace talfm {
namespace {

TEST(ServerTimings, EnvironmentDoesNotShortenThem) {
  // The switch that earlier builds of the server honoured.
  setenv("TALFM_TEST_DELAYS", "short", 1);
  const ListenerDelays& listener = GetListenerDelays();
  EXPECT_EQ(listener.startPauseMs, 4000u);
  EXPECT_EQ(listener.acceptWaitMs, 2000u);
  EXPECT_EQ(listener.childWaitMs, 1000u);
  const RecoveryDelays& recovery = GetRecoveryDelays();
  EXPECT_EQ(recovery.parkedLifetimeSeconds, 181u);
  EXPECT_EQ(recovery.watchdogMinuteSeconds, 60u);
  EXPECT_EQ(GetAdminProtocolDelays().acceptPollMs, 500u);
  EXPECT_EQ(ReceiveCheckInterval(), 2000);
  unsetenv("TALFM_TEST_DELAYS");
}

}  // namespace
}  // namespace talfm
