// First signal set-up: a broken connection never kills the process, and an interrupt or terminate signal asks the
// listener to stop.
#include <csignal>

#include "server/process_state.h"
#include "server/signals.h"

namespace talfm {

namespace {

void StopOnSignal(int) { Process().force.store(1); }

}  // namespace

void ServerSignalsInit() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction stop {};
  stop.sa_handler = StopOnSignal;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
}

}  // namespace talfm
