// Record field lists: the engine callbacks that move a record's fields between the text record layer and a
// client's ItemList, and the other engine callbacks of the server (find an open file, resolve a name).
//
// An ItemList is a run of 32-bit words (host order) of tagged items. Read lists carry no data; write lists carry
// the field data after the 0x601, 0x602 and 0x603 tags. A read fills the task's RecordBuffer with one reply field
// per data item: a 16-bit length (low byte first, whatever the client's byte order) and that many characters;
// ReplyDataLength is the number of bytes written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio/data_file_desc.h"
#include "fileio/error_code.h"
#include "fileio/task_context.h"
#include "server/request_buffers.h"

namespace talfm {

// Item tags.
enum ItemTag : uint32_t {
  kItemEnd = 0,              // end of list, whole record
  kItemEndHere = 1,          // end of list, the rest of the record stays (read) or gets no terminator (write)
  kItemCompressOn = 3,
  kItemCompressOff = 4,
  kItemUpperOn = 5,
  kItemUpperOff = 6,
  kItemRawOn = 7,
  kItemRawOff = 8,
  kItemNoPad = 9,
  kItemPadOn = 10,
  kItemLeadingZeros = 11,
  kItemOverpunch = 12,
  kItemNoPadOnly = 15,
  kItemCsvOn = 17,
  kItemCsvOff = 18,
  kItemAllZerosOn = 35,
  kItemAllZerosOff = 36,
  kItemDelimiter = 0x101,
  kItemColumn = 0x102,
  kItemLiteral = 0x502,
  kItemColumn2 = 0x501,
  kItemNothing = 0x600,
  kItemRaw = 0x601,
  kItemNumeric = 0x602,
  kItemText = 0x603,
};

// Bits of the list mode word (FileHandlerState::ReadListMode).
constexpr uint32_t kModeRawChars = 0x10;
constexpr uint32_t kModeNoPad = 0x20;
constexpr uint32_t kModeNoPadOnly = 0x40;
constexpr uint32_t kModeCsv = 0x2000;
constexpr uint32_t kModeDelimited = 0x4000;
constexpr uint32_t kModeInRecord = 0x8000;  // a field was written (write), a quoted field is open (read)
constexpr uint32_t kModeAllZeros = 0x10000;

// The widest numeric read field.
constexpr uint32_t kMaxNumericWidth = 152;

// A numeric field read from a record, checked against its template of width characters with the point at point
// (no point when point is not below width) and converted in place to what the client gets: blanks, an optional '-'
// right before the first significant character, digits, the point, digits. False when it is malformed (F01).
bool ConvertNumeric(uint8_t* field, uint32_t width, uint32_t point);
// The length characters of a numeric write item as they go into the record, with the per-field flags (0x04
// leading zeros, 0x20 sign as an overpunch on the last digit) and the list mode's leading zeros.
void FormatNumeric(const uint8_t* data, uint32_t length, uint32_t fieldFlags, std::vector<uint8_t>& out);

// The end of a literal text.
constexpr uint8_t kLiteralEnd = 0xFF;

// One item of a list.
struct ListItem {
  uint32_t tag = 0;
  uint32_t word = 0;                // the word after the tag, where the tag has one
  const uint8_t* data = nullptr;    // field data of a write list; the text of a literal
  uint32_t dataLength = 0;
};

// Walks an ItemList. Every word is read inside the list; an item whose words or data would reach past the end
// makes the reader fail (ok() false) and end.
class ItemListReader {
 public:
  ItemListReader(ItemListRef list, bool carriesData) : list_(list), carriesData_(carriesData) {}
  // The next item; false at the end of the list or on a malformed item.
  bool Next(ListItem& item);
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ >= list_.size; }

 private:
  bool Word(uint32_t& out);
  ItemListRef list_;
  bool carriesData_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The callbacks of the TaskCallbacks slots.
ErrorCode ReadListCallback(DataFileDesc* desc, ItemListRef items);
ErrorCode WriteListCallback(DataFileDesc* desc, ItemListRef items);
ErrorCode EmptyListCallback(DataFileDesc* desc, ItemListRef items);
// The first open data file of the task that matches: by name (when given) or by handle value (selector1), only
// with mode (selector2) 1; searched in the AAM, then the ISI, then the TXT list. Suspended and closed files never
// match.
DataFileDesc* FindOpenFileCallback(const char* name, uint32_t handle, uint32_t mode);
// Completes a client's name into the NameBuffer of the task with the client's default extension of data files,
// ISI files (isi) or AAM files (aam): 0, or I11 when the name cannot be completed.
ErrorCode ResolveNameCallback(DataFileDesc* desc, const char* clientName, int isi, int aam, int create,
                              uint32_t flags);
// Puts the position saved at the start of the read back and answers F01.
ErrorCode ListFormatError(DataFileDesc* desc);

// Installs the five callbacks above in a task context.
void InstallFieldListCallbacks(TaskContext& context);

// The task's RecordBuffer: its data area lies 4 bytes into the allocation. GrowRecordBuffer replaces it by an
// allocation of size + 4 rounded up to 256 bytes (keep: the old data is copied). 1 done, 0 no memory (the old
// buffer stays). The reply builder keeps offsets, so nothing needs re-basing.
int GrowRecordBuffer(uint32_t size, bool keep);

}  // namespace talfm
