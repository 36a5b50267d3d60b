// The request table: one entry per request code the child serves. The request services add their entries here.
#include "server/request_table.h"

#include <algorithm>
#include <array>

namespace talfm {

namespace {

// Sorted by code.
constexpr RequestEntry kRequests[] = {
    {0x5003, ChildCmdLogoff, 12, 0},
    {0x5007, ChildCmdLogon, 100, kRequestBeforeLogon},
    {0x5009, ChildCmdSetProgramName, 12, 0},
    {0x500A, ChildCmdNoop, 12, 0},
    {0x5010, ChildCmdLongKeepalive, 12, 0},
    {0x5014, ChildCmdGetTime, 12, 0},
    {0x5104, ChildCmdBufferSize, 16, 0},
};

// Compares each entry with its predecessor using >=, so a duplicate code breaks the build just as
// a misplaced one does.
constexpr bool Sorted() {
  for (size_t i = 1; i < std::size(kRequests); ++i)
    if (kRequests[i - 1].code >= kRequests[i].code) return false;
  return true;
}
static_assert(Sorted(), "the request table must be sorted by code");

// Null until InstallServiceRequests runs; until then only the child's own codes are found.
const RequestEntry* g_serviceRequests = nullptr;
size_t g_serviceRequestCount = 0;
const SessionHooks* g_serviceHooks = nullptr;

const RequestEntry* FindIn(const RequestEntry* begin, const RequestEntry* end, uint32_t code) {
  // lower_bound stops at the first entry not below the code: 0x5008 lands on 0x5009, so the
  // equality test below is what rejects unknown codes.
  const RequestEntry* it =
      std::lower_bound(begin, end, code, [](const RequestEntry& e, uint32_t c) { return e.code < c; });
  return it != end && it->code == code ? it : nullptr;
}

}  // namespace

const RequestEntry* FindRequest(uint32_t code) {
  // The child's own table is searched first and would win over a service entry with the same code.
  if (const RequestEntry* e = FindIn(kRequests, kRequests + std::size(kRequests), code)) return e;
  if (!g_serviceRequests) return nullptr;
  return FindIn(g_serviceRequests, g_serviceRequests + g_serviceRequestCount, code);
}

const SessionHooks& GetSessionHooks() {
  static const SessionHooks none{};
  return g_serviceHooks ? *g_serviceHooks : none;
}

void InstallServiceRequests(const RequestEntry* entries, size_t count, const SessionHooks* hooks) {
  // Only the pointers are kept, so the caller's array and hooks must outlive every lookup.
  g_serviceRequests = entries;
  g_serviceRequestCount = count;
  g_serviceHooks = hooks;
}

}  // namespace talfm
