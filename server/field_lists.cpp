// Record field lists: reading a record into reply fields, writing a record from field data, empty fields, and the
// engine callbacks that find an open file and resolve a client's name.
#include "server/field_lists.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/open_file_lists.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"
#include "fileio/file_commands.h"
#include "fileio/file_names.h"
#include "fileio/record_locks.h"
#include "fileio/text_records.h"
#include "fileio/txt_open.h"

namespace talfm {

namespace {

constexpr ErrorCode kErrI21 = 0x4921;     // a column beyond the record length
constexpr ErrorCode kErrI11 = 0x4911;     // a name that cannot be completed
constexpr ErrorCode kErrF01 = 0x4601;     // a malformed numeric field
constexpr ErrorCode kErrU33 = 0x5533;     // no memory for a record lock
constexpr int kEnd = -1;                  // NextChar: the record has ended
constexpr uint8_t kFlagEListStopped = 0x04;  // the rest of the record stays unread
constexpr uint8_t kNoDelimiter = 255;
constexpr uint32_t kReplyGrowStep = 1024;

// Per-field flags.
constexpr uint32_t kFieldLeadingZeros = 0x04;
constexpr uint32_t kFieldOverpunch = 0x20;

// Condition bytes of the request, as the client numbers them (8-11).
uint8_t& Cond(int byteNumber) { return Task().FileState.ConditionBytes[byteNumber - 8]; }
// Mode bits of the list in progress, kept in the task. The read and write callbacks clear them at
// both ends of a list, control items set them, and the field routines test them.
uint32_t& Mode() { return Task().FileState.ReadListMode; }

// These are the items that open a field in the reply; a literal is not one of them.
bool IsDataItem(uint32_t tag) { return tag == kItemRaw || tag == kItemNumeric || tag == kItemText; }

// The reply fields of a read in the task's RecordBuffer. Positions are offsets into the data area, so that a grown
// buffer needs no re-basing.
class ReplyBuilder {
 public:
  ReplyBuilder() = default;
  // False when the buffer could not grow.
  bool StartField() {
    // A field is a 2-byte length, low byte first, followed by its characters. Writing the length
    // as 0 now leaves a valid empty field if nothing is added. "AB" ends up as 02 00 41 42.
    if (!Room()) return false;
    fieldStart_ = pos_;
    fieldLength_ = 0;
    RecordBufferData()[pos_++] = 0;
    RecordBufferData()[pos_++] = 0;
    open_ = true;
    return true;
  }
  bool Add(uint8_t c) {
    if (!open_) return true;
    if (fieldLength_ == 0xFFFF) {
      Cond(11) = 1;  // a field holds at most 65535 characters
      return true;
    }
    if (!Room()) return false;
    // Fetched only after Room(), because growing replaces the buffer and an older pointer would be
    // stale.
    uint8_t* data = RecordBufferData();
    data[pos_++] = c;
    ++fieldLength_;
    // The length is rewritten with each character, so the field is complete at whatever point the
    // read stops. A length of 300 is stored as 2C 01.
    data[fieldStart_] = static_cast<uint8_t>(fieldLength_ & 0xFF);
    data[fieldStart_ + 1] = static_cast<uint8_t>(fieldLength_ >> 8);
    return true;
  }
  uint32_t length() const { return pos_; }

 private:
  // Makes sure 4 bytes remain; grows the buffer by 1024 bytes, keeping its contents, when they do not.
  bool Room() {
    // With a capacity of 252 and position 249, 253 is too much and the buffer grows to at least
    // 1276. The position is tested again after the growth.
    uint32_t capacity = RecordBufferCapacity();
    if (pos_ + 4 <= capacity) return true;
    return GrowRecordBuffer(capacity + kReplyGrowStep, true) == 1 && pos_ + 4 <= RecordBufferCapacity();
  }
  uint32_t pos_ = 0;
  uint32_t fieldStart_ = 0;
  uint16_t fieldLength_ = 0;
  bool open_ = false;
};

// Position of the descriptor at the start of a read, put back when a numeric field is malformed.
struct SavedPosition {
  uint64_t currentPosition = 0;
  uint64_t recordStart = 0;
  uint64_t bufferPosition = 0;
  uint16_t bufferOffset = 0;
  uint16_t recordChars = 0;
  uint8_t flagsB = 0;
  // True only while a read list has a position to go back to; ListFormatError restores nothing
  // otherwise.
  bool saved = false;
};

// One copy per thread, so that tasks reading at the same time do not overwrite each other's
// position.
thread_local SavedPosition t_saved;

void SavePosition(const DataFileDesc* d) {
  t_saved.currentPosition = d->CurrentPosition;
  t_saved.recordStart = d->RecordStart;
  t_saved.bufferPosition = d->BufferPosition;
  t_saved.bufferOffset = d->BufferOffset;
  t_saved.recordChars = d->RecordChars;
  t_saved.flagsB = d->FlagsB;
  t_saved.saved = true;
}

// The next character of the record: a character, kEnd at the end of the record, or a result code above 255.
int NextChar(DataFileDesc* d) {
  int c = TxtGetChar(d);
  if (c > 255) return c;
  // The character alone does not prove the end: without the flag in the descriptor it is returned
  // as data.
  if (c == kEndOfRecordChar && (d->FlagsB & kFlagBEndOfRecord)) return kEnd;
  return c;
}

// Moves back to the first character of the current record.
ErrorCode MoveToRecordStart(DataFileDesc* d) {
  // When the record start is still inside the buffer, moving the offset is enough: start 1050 with
  // a buffer at 1000 gives offset 50. Otherwise the buffer is filled again from the record start.
  if (d->RecordStart >= d->BufferPosition && d->RecordStart <= d->BufferPosition + d->BufferValid) {
    d->BufferOffset = static_cast<uint16_t>(d->RecordStart - d->BufferPosition);
  } else {
    d->BufferPosition = d->RecordStart;
    ErrorCode rc = TxtFillBufferAt(d, 0);
    if (rc) return rc;
    d->BufferOffset = 0;
  }
  d->CurrentPosition = d->RecordStart;
  d->RecordChars = 0;
  // Both flags describe the place just left. If they stayed set, the fields that follow would be
  // taken as past the end.
  d->FlagsB &= static_cast<uint8_t>(~(kFlagBEndOfRecord | kFlagBAtEof));
  return 0;
}

// Column of a column item (1-based in the list).
uint32_t ColumnOf(uint32_t word) { return word ? word - 1 : 0; }

// Positions by reading characters, not by arithmetic on the file position. Column 10 means that 9
// characters have been read; going back restarts at the record start and reads forward again. A
// record that ends before the column is no error, and the fields after it stay empty.
ErrorCode ReadColumn(DataFileDesc* d, uint32_t word) {
  if (d->FlagsB & kFlagBAtEof) return 0;
  uint32_t column = ColumnOf(word);
  if (column > d->RecordLength) return kErrI21;
  if (column < d->RecordChars) {
    ErrorCode rc = MoveToRecordStart(d);
    if (rc) return rc;
  }
  while (d->RecordChars < column) {
    int c = NextChar(d);
    if (c == kEnd) break;
    if (c > 255) return static_cast<ErrorCode>(c);
  }
  return 0;
}

ErrorCode ReadRawField(DataFileDesc* d, uint32_t count, ReplyBuilder& reply) {
  // Raw reading applies to this field only. The saved mode is put back after the loop, also after
  // an error, so an earlier kItemRawOn or its absence stays in force.
  uint32_t saved = Mode();
  Mode() |= kModeRawChars;
  ErrorCode result = 0;
  for (uint32_t i = 0; i < count; ++i) {
    int c = TxtGetChar(d);
    if (c < 256) {
      if (c == kEndOfRecordChar && (d->FlagsB & kFlagBEndOfRecord)) break;
      if (!reply.Add(static_cast<uint8_t>(c))) {
        result = kErrI81;
        break;
      }
    } else if (c == RecordBusy || c == kErrU33) {
      // These two codes end the list. Another code only sets condition byte 10; it uses up one of
      // the count positions and adds nothing to the field.
      result = static_cast<ErrorCode>(c);
      break;
    } else {
      Cond(10) = 1;
    }
  }
  Mode() = saved;
  return result;
}

// Reads one text field in CSV, delimited or fixed form. In the first two, count limits what is
// stored, not what is read: with count 3, "ABCDE," yields ABC, the rest is read up to the
// separator, and condition byte 11 reports the loss. In fixed form reading stops after count
// characters, so nothing is dropped.
ErrorCode ReadTextField(DataFileDesc* d, uint32_t count, uint8_t delimiter, ReplyBuilder& reply) {
  uint32_t copied = 0;
  bool dropped = false;
  auto put = [&](int c) -> bool {
    if (copied < count) {
      ++copied;
      return reply.Add(static_cast<uint8_t>(c));
    }
    dropped = true;
    return true;
  };
  uint32_t mode = Mode();
  if (mode & kModeCsv) {
    int c = NextChar(d);
    if (c > 255) return static_cast<ErrorCode>(c);
    if (c == kEnd) return 0;
    bool quoted = c == '"';
    if (quoted) {
      // On a read this bit is held while the quoted part of a field is being read. A write uses
      // the same bit to know that a field has already been written.
      Mode() |= kModeInRecord;
    } else if (c == ',') {
      // A separator as the first character means an empty field; it has been consumed, so the next
      // field starts behind it.
      return 0;
    } else if (!put(c)) {
      return kErrI81;
    }
    for (;;) {
      c = NextChar(d);
      if (c > 255) return static_cast<ErrorCode>(c);
      if (c == kEnd) break;
      if (quoted && c == '"') {
        // One more character tells a closing quote from a doubled one. For "a""b", the field is
        // a"b, and the separator after the closing quote is consumed here.
        int next = NextChar(d);
        if (next > 255) return static_cast<ErrorCode>(next);
        if (next == kEnd || next == ',') break;
        if (next == '"') {
          if (!put('"')) return kErrI81;
          continue;
        }
        // A closing quote followed by more characters: the rest of the field is unquoted.
        quoted = false;
        Mode() &= ~kModeInRecord;
        if (!put(next)) return kErrI81;
        continue;
      }
      if (!quoted && c == ',') break;
      if (!put(c)) return kErrI81;
    }
    // The error returns above may leave the bit set; ReadListCallback clears the whole mode word
    // before it returns.
    Mode() &= ~kModeInRecord;
  } else if (mode & kModeDelimited) {
    for (;;) {
      int c = NextChar(d);
      if (c > 255) return static_cast<ErrorCode>(c);
      if (c == kEnd || c == delimiter) break;
      if (!put(c)) return kErrI81;
    }
  } else {
    while (copied < count) {
      int c = NextChar(d);
      if (c > 255) return static_cast<ErrorCode>(c);
      if (c == kEnd) break;
      if (!put(c)) return kErrI81;
    }
  }
  if (dropped) Cond(11) = 1;
  return 0;
}

bool IsOverpunch(uint8_t c) { return (c >= 'J' && c <= 'R') || c == '}'; }

}  // namespace

// Rewrites the field in place at the same width: leading zeros become blanks, a sign moves right
// before the first significant character, and blanks after that character become zeros. So "-  12"
// turns into "  -12", and "12 " into "120". A point index at or beyond the width means there is no
// decimal point. False may leave the field partly changed.
bool ConvertNumeric(uint8_t* field, uint32_t width, uint32_t point) {
  bool hasPoint = point < width;
  bool significant = false;
  bool negative = false;
  bool integerEnded = false;
  bool overpunch = false;
  for (uint32_t i = 0; i < width; ++i) {
    uint8_t c = field[i];
    if (integerEnded) {
      // After a blank in the point's place only blanks may follow, and they become decimals. With
      // width 5 and point 2, "12   " becomes "12.00".
      if (c != ' ') return false;
      field[i] = '0';
      continue;
    }
    if (hasPoint && i == point) {
      if (c != '.' && c != ' ') return false;
      // The point is significant: a '-' seen before it goes right before it (a value between -1 and 0).
      if (!significant && negative) field[i - 1] = '-';  // the '-' came before, so i > 0
      if (c == ' ') {
        field[i] = '.';
        integerEnded = true;
      }
      significant = true;
      continue;
    }
    if (c == '0' || c == ' ') {
      // Before the first significant character a zero is only filler, after it a blank counts as a
      // digit: "0012" becomes "  12".
      field[i] = significant ? '0' : ' ';
    } else if (c == '-') {
      if (significant || negative) return false;
      negative = true;
      field[i] = ' ';
    } else if (c >= '1' && c <= '9') {
      if (!significant && negative) field[i - 1] = '-';  // a '-' came before, so i > 0
      significant = true;
    } else if (i == width - 1 && IsOverpunch(c)) {
      if (negative) return false;
      // The last character can carry digit and minus sign together: '}' is 0 and 'J' to 'R' are 1
      // to 9, so 'L' is 3. A separate '-' earlier in the field would be a second sign and is
      // refused.
      field[i] = c == '}' ? '0' : static_cast<uint8_t>('1' + (c - 'J'));
      overpunch = true;
    } else {
      return false;
    }
  }
  if (negative && !significant) return false;  // a sign without digits
  // A field of nothing but blanks or zeros has been blanked completely; this leaves one digit, so
  // that "000" becomes "  0".
  if (field[width - 1] == ' ') field[width - 1] = '0';
  if (overpunch) {
    // The sign needs a blank in front of the digits. " 12L" has become " 123" and ends as "-123";
    // "12L" has no room for the sign and is refused.
    uint32_t i = width - 1;
    while (i > 0 && field[i - 1] != ' ') --i;
    if (i == 0) return false;
    field[i - 1] = '-';
  }
  // Blanks, an optional '-', digits, an optional '.', digits.
  uint32_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  if (i < width && field[i] == '-') ++i;
  while (i < width && field[i] >= '0' && field[i] <= '9') ++i;
  if (i < width && field[i] == '.') ++i;
  while (i < width && field[i] >= '0' && field[i] <= '9') ++i;
  return i == width;
}

namespace {

ErrorCode ReadNumericField(DataFileDesc* d, uint32_t word, ReplyBuilder& reply) {
  // The word holds the width above its low byte and the index of the point in it: 0x0502 is width
  // 5 with the point at index 2.
  uint32_t width = word >> 8;
  uint32_t point = word & 0xFF;
  if (width == 0) return 0;
  // Checked before anything is read, because the local array holds kMaxNumericWidth characters.
  if (width > kMaxNumericWidth) return ListFormatError(d);
  uint8_t field[kMaxNumericWidth];
  bool hasPoint = point < width;
  uint32_t i = 0;
  for (; i < width; ++i) {
    int c = NextChar(d);
    if (c > 255) return static_cast<ErrorCode>(c);
    if (c == kEnd) break;
    field[i] = static_cast<uint8_t>(c);
  }
  for (; i < width; ++i) field[i] = (hasPoint && i > point) ? '0' : ' ';
  if (!ConvertNumeric(field, width, point)) return ListFormatError(d);
  // The reply gets the characters only after the whole field has been converted, so a malformed
  // number adds none of them.
  for (uint32_t k = 0; k < width; ++k)
    if (!reply.Add(field[k])) return kErrI81;
  return 0;
}

// Reads the rest of the record up to its end.
ErrorCode SkipRestOfRecord(DataFileDesc* d) {
  while (!(d->FlagsB & kFlagBEndOfRecord)) {
    int c = NextChar(d);
    if (c > 255) return static_cast<ErrorCode>(c);
    if (c == kEnd) break;
  }
  return 0;
}

ErrorCode EndReadList(DataFileDesc* d) {
  Mode() = 0;
  ErrorCode rc = 0;
  if ((d->FlagsA & kFlagAFixedRecords) && d->IndexDesc) {
    d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferHoldsRecord);
    if ((d->FlagsA & kFlagASequentialBegun) && !(d->FlagsB & kFlagBAtEof)) {
      // Sequential reading of fixed records: step over the rest of the window without reading it.
      d->FlagsE |= kFlagEListStopped;
      // The next record starts one window further on: from 1000 with a window of 80 it is 1080.
      // The buffered bytes belong to the old place, so the buffer is marked empty.
      d->CurrentPosition = d->RecordStart + d->WindowLength;
      d->RecordStart = d->CurrentPosition;
      d->BufferPosition = d->CurrentPosition;
      d->BufferValid = 0;
      d->BufferOffset = 0;
      d->FlagsD |= kFlagDRecordStartIsReadPos;
    } else {
      rc = SkipRestOfRecord(d);
      d->FlagsD |= kFlagDRecordStartIsReadPos;
      // The test keeps the position from going below 0 when the start is smaller than the
      // terminator.
      if (d->RecordStart >= d->TerminatorLength) d->RecordStart -= d->TerminatorLength;
    }
  } else {
    rc = SkipRestOfRecord(d);
    d->FlagsD |= kFlagDRecordStartIsReadPos;
  }
  d->FlagsB &= static_cast<uint8_t>(~kFlagBEndOfRecord);
  d->RecordChars = 0;
  // Condition byte 10 tells the client that the end of the file was reached; the result code stays
  // as it is.
  if (d->FlagsB & kFlagBAtEof) Cond(10) = 1;
  return rc;
}

// Start of a list: the record start becomes the read position when the descriptor says so.
void TakeRecordStart(DataFileDesc* d) {
  // The end of a list sets this flag, and clearing it here makes the move happen once for each
  // time it was set. Without the flag LastReadPosition stays where it was.
  if (d->FlagsD & kFlagDRecordStartIsReadPos) {
    d->LastReadPosition = d->RecordStart;
    d->FlagsD &= static_cast<uint8_t>(~kFlagDRecordStartIsReadPos);
  }
}

bool IsFixed(const DataFileDesc* d) { return (d->FlagsA & kFlagAFixedRecords) != 0; }

// --- Write ---

struct WriteState {
  DataFileDesc* d;
  uint8_t delimiter = kNoDelimiter;
  // Collected from kItemLeadingZeros and kItemOverpunch for the next data item; EndField clears
  // it, so that a later field has to ask again.
  uint32_t fieldFlags = 0;
};

ErrorCode Put(DataFileDesc* d, uint8_t c) { return TxtPutChar(d, c); }

// The separator is written before a field, not after it, so the record does not end with one.
// kModeInRecord tells whether a field came before: in CSV the first field A gives "A" and a second
// field B adds ,"B".
ErrorCode BeginField(WriteState& w) {
  uint32_t& mode = Mode();
  ErrorCode rc = 0;
  if (mode & kModeCsv) {
    if (mode & kModeInRecord) rc = Put(w.d, ',');
    if (!rc) rc = Put(w.d, '"');
    mode |= kModeInRecord;
  } else if (mode & kModeDelimited) {
    if (mode & kModeInRecord) rc = Put(w.d, w.delimiter);
    mode |= kModeInRecord;
  }
  return rc;
}

ErrorCode EndField(WriteState& w) {
  w.fieldFlags = 0;
  if (Mode() & kModeCsv) return Put(w.d, '"');
  return 0;
}

// A character of a text or literal: upper-cased when the descriptor says so, a quote doubled in a CSV record.
ErrorCode PutText(WriteState& w, uint8_t c) {
  // The flag has Read in its name, yet it also governs text and literals written here. Numeric and
  // raw items do not pass through this function.
  if (w.d->FlagsD & kFlagDUpperCaseRead) c = static_cast<uint8_t>(ToUpperChar(c));
  ErrorCode rc = Put(w.d, c);
  if (!rc && c == '"' && (Mode() & kModeCsv)) rc = Put(w.d, c);
  return rc;
}

// Going back only moves the position; the characters stay until they are overwritten. With 12
// characters done and word 6, column is 5 and the position moves back by 7. Going forward steps
// over the characters of an existing record and writes blanks in a new one.
ErrorCode WriteColumn(DataFileDesc* d, uint32_t word) {
  uint32_t column = ColumnOf(word);
  if (column > d->RecordLength) return kErrI21;
  if (column < d->RecordChars) {
    uint32_t back = d->RecordChars - column;
    if (back > d->BufferOffset) back = d->BufferOffset;  // never before the window
    d->BufferOffset = static_cast<uint16_t>(d->BufferOffset - back);
    d->CurrentPosition -= back;
    d->RecordChars = static_cast<uint16_t>(d->RecordChars - back);
    return 0;
  }
  bool keepOld = !(d->FlagsB & kFlagBNewRecord);
  while (d->RecordChars < column) {
    uint16_t before = d->RecordChars;
    ErrorCode rc = keepOld ? TxtSkipChar(d) : TxtPutChar(d, ' ');
    if (rc) return rc;
    // No progress means that the end of the old record or the limit of the new one was reached.
    // Without this test the loop would not end.
    if (d->RecordChars == before) {
      if (!keepOld) break;  // the record takes no more characters
      keepOld = false;      // the old record ends here: blanks up to the column
    }
  }
  return 0;
}

}  // namespace

// Builds the characters to write from the client's number; the length does not change. Leading
// zeros apply when either the field's flag or the list's all-zeros mode asks for them. Without
// zeros or overpunch the data goes out as it came.
void FormatNumeric(const uint8_t* data, uint32_t length, uint32_t fieldFlags, std::vector<uint8_t>& out) {
  bool zeros = (fieldFlags & kFieldLeadingZeros) || (Mode() & kModeAllZeros);
  out.assign(data, data + length);
  if (length == 0) return;
  // The sign moves into the last digit, the reverse of what ConvertNumeric reads: "-12" becomes "
  // 1K", or "01K" with leading zeros. A number without '-' keeps its last digit plain.
  if (fieldFlags & kFieldOverpunch) {
    uint8_t fill = zeros ? '0' : ' ';
    bool negative = false;
    for (uint32_t i = 0; i + 1 < length; ++i) {
      if (out[i] == '-') negative = true;
      if (out[i] == '-' || out[i] == ' ') out[i] = fill;
    }
    uint8_t& last = out[length - 1];
    if (negative) {
      if (last == '0') last = '}';
      else if (last >= '1' && last <= '9') last = static_cast<uint8_t>('J' + (last - '1'));
    }
    return;
  }
  if (zeros) {
    uint32_t i = 0;
    bool negative = false;
    while (i < length && (out[i] == ' ' || out[i] == '-')) {
      if (out[i] == '-') negative = true;
      ++i;
    }
    // The sign goes first, then zeros up to the old length, then the digits: " -5" becomes "-05".
    std::vector<uint8_t> result;
    result.reserve(length);
    if (negative) result.push_back('-');
    while (result.size() + (length - i) < length) result.push_back('0');
    result.insert(result.end(), out.begin() + i, out.end());
    out.swap(result);
  }
}

namespace {

ErrorCode WriteDataItem(WriteState& w, const ListItem& item) {
  ErrorCode rc = BeginField(w);
  if (rc) return rc;
  DataFileDesc* d = w.d;
  switch (item.tag) {
    case kItemText: {
      // The low half of the word is the text length and the high half the field width: 0x000A0003
      // writes 3 characters and then 7 blanks. A text longer than the width is not cut.
      uint32_t length = item.word & 0xFFFF;
      uint32_t width = item.word >> 16;
      // Never more than the bytes the item really carries.
      length = std::min(length, item.dataLength);
      for (uint32_t i = 0; i < length && !rc; ++i) rc = PutText(w, item.data[i]);
      if (!rc && !(Mode() & (kModeNoPad | kModeNoPadOnly)))
        for (uint32_t i = length; i < width && !rc; ++i) rc = Put(d, ' ');
      break;
    }
    case kItemNumeric: {
      std::vector<uint8_t> text;
      FormatNumeric(item.data, item.dataLength, w.fieldFlags, text);
      for (size_t i = 0; i < text.size() && !rc; ++i) rc = Put(d, text[i]);
      break;
    }
    case kItemRaw:
      for (uint32_t i = 0; i < item.dataLength && !rc; ++i) rc = Put(d, item.data[i]);
      break;
    case kItemLiteral:
      for (uint32_t i = 0; i < item.dataLength && !rc; ++i) rc = PutText(w, item.data[i]);
      break;
    default:
      break;
  }
  if (rc) return rc;
  return EndField(w);
}

// Control items that read and write lists treat alike: true when the tag was one of them.
bool ApplySharedModeItem(DataFileDesc* d, uint32_t tag) {
  switch (tag) {
      case kItemCompressOff:
        d->FlagsA &= static_cast<uint8_t>(~kFlagASpaceCompressionOn);
        return true;
      case kItemUpperOn:
        // Kept in the descriptor, so the end of a list does not reset it. The mode bits set below
        // go away with the list.
        d->FlagsD |= kFlagDUpperCaseRead;
        return true;
      case kItemUpperOff:
        d->FlagsD &= static_cast<uint8_t>(~kFlagDUpperCaseRead);
        return true;
      case kItemRawOn:
        Mode() |= kModeRawChars;
        return true;
      case kItemRawOff:
        Mode() &= ~kModeRawChars;
        return true;
      case kItemNoPad:
        Mode() |= kModeNoPad;
        return true;
      case kItemPadOn:
        Mode() &= ~(kModeNoPad | kModeNoPadOnly);
        return true;
    default:
      return false;
  }
}

// The field-separation items that read and write lists treat alike (CSV, a delimiter, all zeros); a list's
// condition byte (11 for a read, 9 for a write) is cleared where one starts. True when the item was one of them.
bool ApplySeparationItem(const ListItem& item, uint8_t& delimiter, int conditionByte) {
  switch (item.tag) {
    case kItemCsvOn:
      // CSV and a delimiter exclude each other, so starting one switches the other off. Clearing
      // kModeInRecord makes the next written field count as the first, without a separator before
      // it.
      Mode() = (Mode() | kModeCsv) & ~(kModeDelimited | kModeInRecord);
      Cond(conditionByte) = 0;
      return true;
    case kItemCsvOff:
      Mode() &= ~(kModeCsv | kModeDelimited | kModeInRecord);
      delimiter = kNoDelimiter;
      return true;
    case kItemAllZerosOn:
      Mode() |= kModeAllZeros;
      return true;
    case kItemAllZerosOff:
      Mode() &= ~kModeAllZeros;
      return true;
    case kItemDelimiter:
      Mode() = (Mode() | kModeDelimited) & ~(kModeCsv | kModeInRecord);
      delimiter = static_cast<uint8_t>(item.word & 0xFF);
      Cond(conditionByte) = 0;
      return true;
    default:
      return false;
  }
}

}  // namespace

// --- Item lists ---

bool ItemListReader::Word(uint32_t& out) {
  // Next() returns false both at the end of the list and on a truncated one; ok_ is what tells the
  // two apart.
  if (!list_.data || pos_ + 4 > list_.size) {
    ok_ = false;
    return false;
  }
  // Copied bytewise, since the list need not be aligned for a 32-bit read.
  std::memcpy(&out, list_.data + pos_, 4);  // host order
  pos_ += 4;
  return true;
}

// Hands out one item at a time. item.data points into the list and is not a copy, so the list must
// stay in place while the item is used. After a malformed item each further call returns false.
bool ItemListReader::Next(ListItem& item) {
  if (!ok_ || atEnd()) return false;
  item = ListItem{};
  if (!Word(item.tag)) return false;
  switch (item.tag) {
    case kItemDelimiter:
    case kItemColumn:
    case kItemColumn2:
      return Word(item.word);
    case kItemLiteral: {
      const uint8_t* text = list_.data + pos_;
      size_t room = list_.size - pos_;
      const void* end = std::memchr(text, kLiteralEnd, room);
      if (!end) {
        ok_ = false;
        return false;
      }
      size_t length = static_cast<const uint8_t*>(end) - text;
      item.data = text;
      item.dataLength = static_cast<uint32_t>(length);
      // The end mark takes part in the rounding: 3 characters and the mark fill 4 bytes, while 4
      // characters need 8.
      pos_ += (length / 4 + 1) * 4;  // continue after the word that holds the 0xFF
      return true;
    }
    case kItemRaw:
      if (!Word(item.word)) return false;
      if (carriesData_) {
        if (pos_ + 4 > list_.size) {
          ok_ = false;
          return false;
        }
        item.data = list_.data + pos_;
        // Raw data takes one full word in the list however few bytes are used: a count of 2 uses 2
        // bytes and steps over 4, and a larger count is cut to 4.
        item.dataLength = std::min<uint32_t>(item.word & 0xFFFF, 4);
        pos_ += 4;
      }
      return true;
    case kItemNumeric:
    case kItemText: {
      if (!Word(item.word)) return false;
      if (!carriesData_) return true;
      // A numeric item uses the whole word as its length, a text item only the low half, because
      // the high half is the width. With 64 bits the rounding below cannot wrap; a length of 5
      // takes 8 bytes.
      uint64_t length = item.tag == kItemNumeric ? item.word : (item.word & 0xFFFF);
      uint64_t padded = (length + 3) & ~uint64_t{3};
      if (padded > list_.size - pos_) {
        ok_ = false;
        return false;
      }
      item.data = list_.data + pos_;
      item.dataLength = static_cast<uint32_t>(length);
      pos_ += static_cast<size_t>(padded);
      return true;
    }
    default:
      // Other tags have no operand here, so an unknown one takes up just its own word.
      return true;
  }
}

// Must step through the list exactly as ItemListReader::Next does, or data bytes would be swapped
// as if they were tags. Works in place and does not stop at an end item; when it returns false,
// the part already passed stays swapped.
bool SwapItemList(uint8_t* list, size_t words, bool carriesData) {
  size_t size = words * 4;
  size_t pos = 0;
  auto swapWord = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, list + at, 4);
    v = SwapU32(v);
    std::memcpy(list + at, &v, 4);
    return v;
  };
  while (pos + 4 <= size) {
    uint32_t tag = swapWord(pos);
    pos += 4;
    switch (tag) {
      case kItemDelimiter:
        if (pos + 4 > size) return false;
        // Left unswapped, unlike the other operand words; ApplySeparationItem takes its low byte.
        pos += 4;
        break;
      case kItemColumn:
      case kItemColumn2:
        if (pos + 4 > size) return false;
        swapWord(pos);
        pos += 4;
        break;
      case kItemLiteral: {
        const void* end = std::memchr(list + pos, kLiteralEnd, size - pos);
        if (!end) return false;
        size_t length = static_cast<const uint8_t*>(end) - (list + pos);
        pos += (length / 4 + 1) * 4;
        break;
      }
      case kItemRaw:
        if (pos + 4 > size) return false;
        swapWord(pos);
        pos += 4;
        if (carriesData) {
          if (pos + 4 > size) return false;
          pos += 4;
        }
        break;
      case kItemNumeric:
      case kItemText: {
        if (pos + 4 > size) return false;
        // The swapped value is needed at once, since it gives the length of the data to step over.
        // Those bytes are characters and keep their order.
        uint32_t word = swapWord(pos);
        pos += 4;
        if (carriesData) {
          uint64_t length = tag == kItemNumeric ? word : (word & 0xFFFF);
          uint64_t padded = (length + 3) & ~uint64_t{3};
          if (padded > size - pos) return false;
          pos += static_cast<size_t>(padded);
        }
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool ValidateItemList(ItemListRef list, bool carriesData) {
  // With whole words only, the rounding after a literal cannot carry the reader past the end of
  // the list.
  if (list.size % 4 != 0) return false;
  ItemListReader reader(list, carriesData);
  ListItem item;
  while (reader.Next(item)) {
    // Applies to read lists only, where the word holds width and point; in a write list the same
    // word is the data length.
    if (!carriesData && item.tag == kItemNumeric && (item.word >> 8) > kMaxNumericWidth) return false;
    // Whatever follows an end item is not examined, as the callbacks stop there too. A list
    // without an end item also passes if it is well formed.
    if (item.tag == kItemEnd || item.tag == kItemEndHere) return true;
  }
  return reader.ok();
}

// --- Record buffer ---

uint8_t* RecordBufferData() {
  std::vector<uint8_t>& b = Task().RecordBuffer;
  // The data area begins after 4 reserved bytes. The pointer is valid only until the buffer is
  // replaced.
  return b.size() >= 4 ? b.data() + 4 : nullptr;
}

uint32_t RecordBufferCapacity() {
  TaskLocals& task = Task();
  return task.RecordBuffer.size() >= 4 ? task.RecordBufferSize : 0;
}

int ReallocRecordBuffer(uint32_t size, bool keep) {
  TaskLocals& task = Task();
  // Adds the 4 reserved bytes and rounds up to a multiple of 256: size 1000 gives 1024 bytes and a
  // capacity of 1020. The 64-bit sum cannot wrap for sizes near the 32-bit limit.
  uint64_t allocation = (static_cast<uint64_t>(size) + 4 + 255) / 256 * 256;
  if (allocation > 0x7FFFFFFFu) return 0;
  std::vector<uint8_t> fresh;
  try {
    // The new block is obtained before the old one is given up, so on failure the old buffer and
    // its contents remain usable.
    fresh.assign(static_cast<size_t>(allocation), 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (keep && !task.RecordBuffer.empty())
    std::memcpy(fresh.data(), task.RecordBuffer.data(), std::min(fresh.size(), task.RecordBuffer.size()));
  task.RecordBuffer.swap(fresh);
  task.RecordBufferSize = static_cast<uint32_t>(allocation - 4);
  return 1;
}

int GrowRecordBuffer(uint32_t size, bool keep) { return ReallocRecordBuffer(size, keep); }

// --- Callbacks ---

ErrorCode ListFormatError(DataFileDesc* d) {
  // Undoes the whole read, not just the bad field: the descriptor returns to where it stood at the
  // start of the list.
  if (t_saved.saved) {
    bool moved = d->BufferPosition != t_saved.bufferPosition;
    d->CurrentPosition = t_saved.currentPosition;
    d->RecordStart = t_saved.recordStart;
    d->BufferPosition = t_saved.bufferPosition;
    d->RecordChars = t_saved.recordChars;
    d->FlagsB = t_saved.flagsB;
    if (moved) {
      if (d->FlagsB & kFlagBBufferChanged) d->FlagsB &= static_cast<uint8_t>(~kFlagBBufferChanged);
      TxtFillBufferAt(d, 0);
      // The refill works on the same flags, so the two end flags are taken from the saved state
      // once more.
      d->FlagsB = static_cast<uint8_t>((d->FlagsB & ~(kFlagBAtEof | kFlagBEndOfRecord)) |
                                       (t_saved.flagsB & (kFlagBAtEof | kFlagBEndOfRecord)));
    }
    // Restored last, after a possible refill, so that it is the saved offset that counts.
    d->BufferOffset = t_saved.bufferOffset;
  }
  Mode() = 0;
  return kErrF01;
}

// Runs a read list against the current record and builds one reply field per data item in the
// RecordBuffer. ReplyDataLength counts the 2-byte lengths too: "AB" and an empty field make 6
// bytes. It is set after an error as well, for the fields built so far.
ErrorCode ReadListCallback(DataFileDesc* d, ItemListRef items) {
  TaskLocals& task = Task();
  ReplyBuilder reply;
  task.ReplyDataLength = 0;
  Mode() = 0;
  task.FileState.ReadModeChar = ' ';
  uint8_t delimiter = kNoDelimiter;
  TakeRecordStart(d);
  // Taken before the first item, so a malformed number in a later field also brings the position
  // back to here.
  SavePosition(d);
  d->FlagsE &= static_cast<uint8_t>(~kFlagEListStopped);
  d->FlagsA &= static_cast<uint8_t>(~kFlagASpaceCompressionOn);
  Cond(8) = 0;

  ItemListReader reader(items, false);
  ListItem item;
  ErrorCode rc = 0;
  bool ended = false;
  while (!rc && !ended && reader.Next(item)) {
    if (IsDataItem(item.tag)) {
      if (!reply.StartField()) {
        rc = kErrI81;
        break;
      }
      // The field has been opened before this test, so the client still finds one field for each
      // data item it asked for.
      if (d->FlagsB & kFlagBEndOfRecord) continue;  // the record has ended: the field stays empty
      if (item.tag == kItemRaw) rc = ReadRawField(d, item.word, reply);
      else if (item.tag == kItemText) rc = ReadTextField(d, item.word, delimiter, reply);
      else rc = ReadNumericField(d, item.word, reply);
      continue;
    }
    if (ApplySharedModeItem(d, item.tag) || ApplySeparationItem(item, delimiter, 11)) continue;
    switch (item.tag) {
      case kItemEnd:
        rc = EndReadList(d);
        ended = true;
        break;
      case kItemEndHere:
        // Unlike kItemEnd, this does not skip the rest of the record, so the descriptor stays
        // behind the last character read.
        d->FlagsE |= kFlagEListStopped;
        Mode() = 0;
        if (d->FlagsB & kFlagBAtEof) Cond(10) = 1;
        ended = true;
        break;
      case kItemCompressOn:
        if (!IsFixed(d)) d->FlagsA |= kFlagASpaceCompressionOn;
        break;
      case kItemColumn:
      case kItemColumn2:
        rc = ReadColumn(d, item.word);
        break;
      default:  // 11, 12, 15, literals, 0x600 and unknown tags change nothing in a read
        break;
    }
  }
  // A well-formed list without an end item finishes like kItemEnd; a truncated one gives an error
  // and does not move on.
  if (!rc && !ended) rc = reader.ok() ? EndReadList(d) : kErrI81;
  Mode() = 0;
  t_saved.saved = false;
  task.ReplyDataLength = reply.length();
  return rc;
}

// Runs a write list. Characters go to the record as each item is handled, so an error in a later
// item does not take back earlier ones. Leading zeros and overpunch are noted in w and apply to
// the next data item only.
ErrorCode WriteListCallback(DataFileDesc* d, ItemListRef items) {
  Mode() = 0;
  TakeRecordStart(d);
  d->FlagsA &= static_cast<uint8_t>(~kFlagASpaceCompressionOn);
  WriteState w{d};
  ItemListReader reader(items, true);
  ListItem item;
  ErrorCode rc = 0;
  bool ended = false;
  while (!rc && !ended && reader.Next(item)) {
    if (IsDataItem(item.tag) || item.tag == kItemLiteral) {
      rc = WriteDataItem(w, item);
      continue;
    }
    if (ApplySharedModeItem(d, item.tag) || ApplySeparationItem(item, w.delimiter, 9)) continue;
    switch (item.tag) {
      case kItemEnd:
        rc = TxtEndRecord(d, (d->FlagsD & kFlagDUpdateModeOther) ? 0 : 1);
        d->FlagsD |= kFlagDRecordStartIsReadPos;
        ended = true;
        break;
      case kItemEndHere:
        // The last argument is 0 whatever the update mode, and the record-start flag is not set,
        // unlike for kItemEnd.
        rc = TxtEndRecord(d, 0);
        ended = true;
        break;
      case kItemCompressOn:
        // Has an effect only when the descriptor marks the file as one with compressed blanks;
        // otherwise the item is ignored.
        if (d->FlagsA & kFlagASpaceCompressedFile) d->FlagsA |= kFlagASpaceCompressionOn;
        break;
      case kItemLeadingZeros:
        w.fieldFlags |= kFieldLeadingZeros;
        break;
      case kItemOverpunch:
        w.fieldFlags |= kFieldOverpunch;
        break;
      case kItemNoPadOnly:
        Mode() |= kModeNoPadOnly;
        break;
      case kItemColumn:
      case kItemColumn2:
        rc = WriteColumn(d, item.word);
        break;
      default:
        break;
    }
  }
  if (!rc && !ended) {
    // A list without its end item ends the record as item 0 does; a malformed one writes nothing more.
    if (!reader.ok()) {
      rc = kErrI81;
    } else {
      rc = TxtEndRecord(d, (d->FlagsD & kFlagDUpdateModeOther) ? 0 : 1);
      d->FlagsD |= kFlagDRecordStartIsReadPos;
    }
  }
  Mode() = 0;
  return rc;
}

// Answers a read list without touching the file: each data item up to the end item becomes an
// empty field. Three data items give 6 zero bytes and a ReplyDataLength of 6. If the buffer cannot
// grow, the length stays 0.
ErrorCode EmptyListCallback(DataFileDesc* d, ItemListRef items) {
  TaskLocals& task = Task();
  ReplyBuilder reply;
  task.ReplyDataLength = 0;
  ItemListReader reader(items, false);
  ListItem item;
  while (reader.Next(item)) {
    if (item.tag == kItemEnd || item.tag == kItemEndHere) break;
    if (IsDataItem(item.tag) && !reply.StartField()) return kErrI81;
  }
  task.ReplyDataLength = reply.length();
  return 0;
}

namespace {

// Without a name the handle slot decides; with one, the name alone decides and the handle is
// ignored. Files that are not open or are suspended never match, and a mode other than 1 finds
// nothing.
DataFileDesc* MatchDesc(DataFileDesc* d, const char* name, uint32_t handle, uint32_t mode) {
  if (!d || mode != 1) return nullptr;
  if (!(d->FlagsC & kFlagCOpened) || (d->OpenMode & kModeSuspended) || !d->Handle.valid()) return nullptr;
  if (!name) return d->Handle.slot() == handle ? d : nullptr;
  return CompareFileNames(d->Name, name) == 0 ? d : nullptr;
}

}  // namespace

// Searches the calling task's own lists in the order aam, isi, txt, and the first match wins. The
// result points into the list entry, so it is valid only as long as that entry exists.
DataFileDesc* FindOpenFileCallback(const char* name, uint32_t handle, uint32_t mode) {
  OpenFileLists& lists = TaskOpenFiles();
  for (OpenFileEntry* head : {lists.aam, lists.isi, lists.txt}) {
    for (OpenFileEntry* e = head; e; e = e->next)
      if (DataFileDesc* d = MatchDesc(&e->desc, name, handle, mode)) return d;
  }
  return nullptr;
}

ErrorCode ResolveNameCallback(DataFileDesc*, const char* clientName, int isi, int aam, int, uint32_t flags) {
  TaskContext& context = Task().Context;
  char extension[8] = {};
  // isi is tested first, so it wins when both are set; with neither the type is 1.
  int fileType = isi ? 2 : aam ? 3 : 1;
  const char* defaultExtension = nullptr;
  // An empty or blank extension counts as none, and the name is then completed without a default.
  if (CopyClientExtension(extension, fileType) && extension[0] && extension[0] != ' ') defaultExtension = extension;
  if (!clientName || CompleteFileName(clientName, defaultExtension, static_cast<uint8_t>(flags), context.NameBuffer,
                                      sizeof context.NameBuffer) == 0) {
    // The client's name is recorded as it was given, since no completed name exists; a null name
    // is recorded as empty text.
    SetErrorFileName(nullptr, clientName ? clientName : "", true);
    return kErrI11;
  }
  return 0;
}

// Fills the slots of one context. The functions themselves work on the calling task's own buffers
// and lists through Task(), so the same five serve different tasks.
void InstallFieldListCallbacks(TaskContext& context) {
  TaskCallbacks& slots = context.Callbacks;
  slots.ReadList = ReadListCallback;
  slots.WriteList = WriteListCallback;
  slots.EmptyList = EmptyListCallback;
  slots.FindOpenFile = FindOpenFileCallback;
  slots.ResolveName = ResolveNameCallback;
}

OpenFileLists& TaskOpenFiles() { return Task().OpenFiles; }

}  // namespace talfm
