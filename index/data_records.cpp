// Text records of the index engines' data files.
#include "index/data_records.h"

#include <sys/stat.h>

#include "fileio/text_records.h"

namespace talfm {

ErrorCode ZeroDataRecord(DataFileDesc* d, uint64_t position, uint32_t span) {
  if (span == 0) return 0;
  if (span > 0xFFFF) span = 0xFFFF;
  const uint16_t window = d->WindowLength, recordLength = d->RecordLength;
  d->TargetPosition = position;
  // The text layer zeroes one window of a fixed file and record length + terminator of a variable one: both are
  // the span here.
  d->WindowLength = static_cast<uint16_t>(span);
  d->RecordLength = static_cast<uint16_t>(span > d->TerminatorLength ? span - d->TerminatorLength : 0);
  d->FlagsD &= static_cast<uint8_t>(~kFlagDRecordWritten);
  d->FlagsB &= static_cast<uint8_t>(~(kFlagBBufferHoldsRecord | kFlagBBufferChanged));
  ErrorCode rc = TxtDeleteCurrent(d);
  d->WindowLength = window;
  d->RecordLength = recordLength;
  return rc;
}

bool NamesDataFile(const char* path, const DataFileDesc* d) {
  struct stat st;
  if (!path || !d || !d->Handle || stat(path, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_ino) == d->Inode && static_cast<uint64_t>(st.st_dev) == d->Device;
}

}  // namespace talfm
