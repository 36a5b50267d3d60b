// Text records of the index engines' data files.
#include "index/data_records.h"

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

}  // namespace talfm
