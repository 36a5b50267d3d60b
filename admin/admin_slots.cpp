#include "admin/admin_slots.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "core/task_layer.h"

namespace talfm {

namespace {

// The slot table and what belongs with it; shared by every task (in talfm-fork: shared memory made by the first
// process that asks, before it starts other tasks).
struct SlotTable {
  std::atomic<uint32_t> words[kAdminSlotCount] = {};
  std::atomic<bool> exists{false};
  std::atomic<uint32_t> maxConnections{0};
};

SlotTable& Table() {
  static SlotTable* table = NewSharedObject<SlotTable>();
  return *table;
}
std::atomic<uint32_t> g_defaultSlotFlags{0};
std::atomic<uint32_t> g_mainFlags{0};
std::atomic<AdminClock> g_clock{nullptr};

// Written at start-up before the admin tasks exist, read by every task after.
bool g_collected[kDataSetNumbers];
bool g_collectedSet = false;

bool TryClaim(uint32_t slot) {
  uint32_t word = Table().words[slot].load(std::memory_order_acquire);
  if (word & kSlotInUse) return false;
  return Table().words[slot].compare_exchange_strong(word, g_defaultSlotFlags.load() | kSlotInUse,
                                                   std::memory_order_acq_rel);
}

void SkipBlanks(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
}

// Reads a decimal number; false when there is none.
bool ReadNumber(const char*& p, long& out) {
  SkipBlanks(p);
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (value < 100000) value = value * 10 + (*p - '0');
    ++p;
  }
  out = value;
  SkipBlanks(p);
  return true;
}

// Calls mark(n) for every number the list names.
template <typename Mark>
void ForEachListed(const char* list, Mark mark) {
  const char* p = list;
  while (*p) {
    long first = 0;
    bool ok = ReadNumber(p, first);
    if (ok && *p == '-') {
      ++p;
      long last = 0;
      if (ReadNumber(p, last)) {
        if (last > kDataSetNumbers - 1) last = kDataSetNumbers - 1;
        for (long n = first; n <= last; ++n) mark(static_cast<int>(n));
      }
    } else if (ok && first < kDataSetNumbers) {
      mark(static_cast<int>(first));
    }
    // Anything else up to the next ',' is not an entry.
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
}

}  // namespace

uint32_t SlotControlWord(uint32_t slot) {
  if (slot >= kAdminSlotCount || !Table().exists.load(std::memory_order_acquire)) return 0;
  return Table().words[slot].load(std::memory_order_acquire);
}

void SetSlotControlWord(uint32_t slot, uint32_t value) {
  if (slot >= kAdminSlotCount || !Table().exists.load(std::memory_order_acquire)) return;
  Table().words[slot].store(value, std::memory_order_release);
}

void SetSlotControlBits(uint32_t slot, uint32_t bits) {
  if (slot >= kAdminSlotCount || !Table().exists.load(std::memory_order_acquire)) return;
  Table().words[slot].fetch_or(bits, std::memory_order_acq_rel);
}

void ClearSlotControlBits(uint32_t slot, uint32_t bits) {
  if (slot >= kAdminSlotCount || !Table().exists.load(std::memory_order_acquire)) return;
  Table().words[slot].fetch_and(~bits, std::memory_order_acq_rel);
}

bool SlotStopRequested(uint32_t slot) { return (SlotControlWord(slot) & (kSlotSoftStop | kSlotHardStop)) != 0; }

bool AdmSlotTableExists() { return Table().exists.load(std::memory_order_acquire); }

void AdmSlotTableReset(bool exists) {
  Table().exists.store(false, std::memory_order_release);
  for (auto& word : Table().words) word.store(0, std::memory_order_relaxed);
  Table().exists.store(exists, std::memory_order_release);
}

uint32_t AdmAllocSlot(int kind) {
  if (!AdmSlotTableExists()) return 0;
  if (kind == kAdminChildSlot) {
    for (uint32_t slot = kFirstAdminChildSlot; slot <= kLastAdminChildSlot; ++slot)
      if (TryClaim(slot)) return slot;
    return 0;
  }
  uint32_t max = AdmMaxConnections();
  if (max == 0) return 0;
  // The search starts after the slot handed out last: the client slots are spread over the range, and in a rush of
  // logons the next free slot is found at once. (The processor clock that could spread them costs a walk over every
  // thread of the process.)
  static std::atomic<uint32_t> cursor{0};
  uint32_t start = cursor.load(std::memory_order_relaxed) % max + kFirstClientSlot;
  auto claim = [max](uint32_t slot) {
    if (!TryClaim(slot)) return false;
    cursor.store(slot - kFirstClientSlot + 1 < max ? slot - kFirstClientSlot + 1 : 0, std::memory_order_relaxed);
    return true;
  };
  for (uint32_t slot = start; slot < kFirstClientSlot + max; ++slot)
    if (claim(slot)) return slot;
  for (uint32_t slot = kFirstClientSlot; slot < start; ++slot)
    if (claim(slot)) return slot;
  return 0;
}

uint32_t AdmMaxConnections() { return Table().maxConnections.load(std::memory_order_acquire); }

void SetAdmMaxConnections(uint32_t max) {
  if (max > kAdminMaxConnections) max = kAdminMaxConnections;
  Table().maxConnections.store(max, std::memory_order_release);
}

uint32_t AdmDefaultSlotFlags() { return g_defaultSlotFlags.load(std::memory_order_acquire); }
uint32_t AdmMainFlags() { return g_mainFlags.load(std::memory_order_acquire); }

void SetAdmLogFlags(uint32_t defaultSlotFlags, uint32_t mainFlags) {
  g_defaultSlotFlags.store(defaultSlotFlags, std::memory_order_release);
  g_mainFlags.store(mainFlags, std::memory_order_release);
}

bool AdmCollected(uint32_t number) {
  if (number >= kDataSetNumbers) return true;
  if (!g_collectedSet) return number < 200;
  return g_collected[number];
}

void AdmSetDataSet(const char* collectList, const char* clearList) {
  if (collectList) {
    for (bool& c : g_collected) c = false;
    ForEachListed(collectList, [](int n) { g_collected[n] = true; });
  } else if (clearList) {
    for (bool& c : g_collected) c = true;
    ForEachListed(clearList, [](int n) { g_collected[n] = false; });
  } else {
    for (int n = 0; n < kDataSetNumbers; ++n) g_collected[n] = n < 200;
  }
  g_collectedSet = true;
}

AdminSettings& AdmSettings() {
  static AdminSettings settings;
  return settings;
}

void SetAdminClock(AdminClock clock) { g_clock.store(clock, std::memory_order_release); }

time_t AdminNow() {
  AdminClock clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock() : std::time(nullptr);
}

}  // namespace talfm
