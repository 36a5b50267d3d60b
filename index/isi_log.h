// The ISI diagnostic log: one text file per process (CR LF lines) that receives an entry for every failure of
// the ISI engine while the task's diagnostics option is on, with the state of the descriptor, the header and a
// hex dump of a sector that failed its sanity check. Writing to it never changes an operation's result nor the
// task's error state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talfm {

struct IsiFd;

// Entry modes of IsiLogWrite and IsiLogReport.
constexpr int kIsiLogNewEntry = 0x01;  // the entry header (separator, date, process, file)
constexpr int kIsiLogCopyLine = 0x02;  // the "Copy of ISI FILE" line
constexpr int kIsiLogNoDump = 0x04;    // no descriptor dump
// The modes the sector layer uses.
constexpr int kIsiLogEntryWithDump = 3;
constexpr int kIsiLogEntryNoDump = 5;

// The largest size of the log file: an entry that would pass it empties the file first.
constexpr uint64_t kIsiLogMaxBytes = uint64_t{8} << 20;

// True when the task's options ask for the log and the sector check.
bool IsiLogEnabled();

void IsiLogInit();
int IsiLogOpen(const char* name);
int IsiLogOpenIfEnabled(const char* name);
void IsiLogClose(bool keepErrorState);
// Appends to the open log (-1 when it is not open). fd may be null.
int IsiLogWrite(IsiFd* fd, const char* text, int mode);
// Opens the log with the process-id name when needed (only with the option on), then writes.
int IsiLogReport(IsiFd* fd, const char* text, int mode);
int IsiLogReportRead(IsiFd* fd, const char* text, int mode, uint64_t lfa, uint32_t size);
int IsiLogHexDump(IsiFd* fd, const char* text, const uint8_t* data, size_t length);
// printf forms of the above.
int IsiLogWritef(IsiFd* fd, int mode, const char* format, ...) __attribute__((format(printf, 3, 4)));
int IsiLogReportf(IsiFd* fd, int mode, const char* format, ...) __attribute__((format(printf, 3, 4)));

// While one lives the calling thread logs nothing: for reads whose result may be thrown away and made again (their
// failures are those of a read that overlapped a change, and the read made again reports its own).
struct IsiLogQuietScope {
  IsiLogQuietScope();
  ~IsiLogQuietScope();
  IsiLogQuietScope(const IsiLogQuietScope&) = delete;
  IsiLogQuietScope& operator=(const IsiLogQuietScope&) = delete;
};

// Sanity check of a tree sector read at lfa: 0, or the number of the failed check (the bad offset is kept).
int IsiCheckSector(IsiFd* fd, const uint8_t* sector, uint64_t lfa);
uint32_t IsiLogBadOffset();

// The log file of this process ("<dir><pid as %4.4x>.log"), for tests and the admin view.
const char* IsiLogFileName();

}  // namespace talfm
