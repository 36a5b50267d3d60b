// Linked only into the test build of the server programs: the server runs with the short pauses and periods that
// the end-to-end tests rely on. The production programs are built without this file.
#include "adminwire/admin_protocol.h"
#include "replication/rep_catalogue.h"
#include "server/listener.h"

namespace {
[[maybe_unused]] const bool g_shortTimings = (talfm::UseShortTestTimings(), talfm::UseShortAdminTimings(),
                                              talfm::UseShortReplicationTimings(), true);
}  // namespace
