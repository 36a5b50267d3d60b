// The admin slot table and the settings of the admin interface that every task reads.
//
// Every task that the admin interface can see has a slot: 0 the main task (and every task without a slot of its
// own), 1 the admin logon listener, 2-100 admin children, 101 and up client children. Each slot has a
// SlotControlWord through which the admin interface steers the task; the task reads its own word without a lock.
// The table exists while the admin main task runs (AdmSlotTableExists); its storage is never released, so that a
// task that reads its word while the admin interface ends reads zero instead of freed memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace talfm {

constexpr uint32_t kAdminSlotCount = 2601;      // slots 0 to 2600
constexpr uint32_t kAdminMaxConnections = 2500;  // most client slots
constexpr uint32_t kFirstAdminChildSlot = 2;
constexpr uint32_t kLastAdminChildSlot = 100;
constexpr uint32_t kFirstClientSlot = 101;

// Bits of a SlotControlWord.
enum SlotControlBits : uint32_t {
  kSlotUserValue = 0x0000FFFF,  // a 16-bit value set by an admin command; the server does not act on it
  kSlotInUse = 0x00010000,
  kSlotSoftStop = 0x00020000,  // end at the next two-second check
  kSlotHardStop = 0x00040000,  // end at once: the task's socket has been shut down by the admin interface
  kSlotLogOff = 0x00100000,
  kSlotLogLevel1 = 0x01000000,
  kSlotLogLevel2 = 0x02000000,
};

// Kinds of AdmAllocSlot.
enum AdminSlotKind : int { kAdminChildSlot = 0, kClientChildSlot = 1 };

// The control word of a slot (0 for a slot beyond the table or while the table does not exist).
uint32_t SlotControlWord(uint32_t slot);
void SetSlotControlWord(uint32_t slot, uint32_t value);
// Sets or clears bits of a slot's word in one atomic step.
void SetSlotControlBits(uint32_t slot, uint32_t bits);
void ClearSlotControlBits(uint32_t slot, uint32_t bits);
// The calling task's soft or hard stop is requested in its control word.
bool SlotStopRequested(uint32_t slot);

bool AdmSlotTableExists();
// Zeroes every word and marks the table as existing (exists = true) or not.
void AdmSlotTableReset(bool exists);

// The first free slot of the kind, now marked in use with the default flags; 0 when none is free or the table does
// not exist. Safe to call from several tasks at once.
uint32_t AdmAllocSlot(int kind);

// Maximum client connections of the admin interface (the slot range 101 to 100 + max); raised by a table resize.
uint32_t AdmMaxConnections();
void SetAdmMaxConnections(uint32_t max);

// Flags given to every slot at allocation (ADMIN_LOGCHILD, ADMIN_LOGLEVEL) and the main flags word that stands for
// slots 0 and 1 (ADMIN_LOGLEVEL).
uint32_t AdmDefaultSlotFlags();
uint32_t AdmMainFlags();
void SetAdmLogFlags(uint32_t defaultSlotFlags, uint32_t mainFlags);

// Which item and field numbers 0 to 203 the data set collects. Numbers from 204 up always count as collected.
constexpr int kDataSetNumbers = 204;
bool AdmCollected(uint32_t number);
// Reads ADMIN_DATASET (collect only the numbers listed), else ADMIN_DATACLR (collect all but those), else collect
// all but 200 to 203. A list is entries separated by ',', each a number or a range "a-b"; blanks around the
// numbers and the '-' are allowed; a range end above 203 counts as 203, a single number above 203 is ignored.
void AdmSetDataSet(const char* collectList, const char* clearList);

// Settings read at start-up by AdmStartup.
struct AdminSettings {
  uint32_t serverType = 0;
  std::string serverName;      // ADMIN_SRVNAME, first 20 characters
  std::string keyFilePath;     // ADMIN_KEYFILE: the admin user key file, empty when none
  std::string ipFilterPath;    // ADMIN_IPFILE (default the key file) when it has an address filter section
  uint32_t ipFilterBits = 0;   // 1: Ip_NotAllowed section present, 2: Ip_Allowed section present
  bool mainPortLogon = true;   // admin logons accepted on the main port (ADMIN_MAINLOGON not "off")
};
AdminSettings& AdmSettings();

// The clock of the admin interface (seconds since the epoch). Tests replace it; null restores time().
using AdminClock = time_t (*)();
void SetAdminClock(AdminClock clock);
time_t AdminNow();

// Control word 1 (the admin logon listener): running, and asked to end.
constexpr uint32_t kAdmListenerSlot = 1;

}  // namespace talfm
