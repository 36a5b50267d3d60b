#include "server/byte_order.h"

#include <algorithm>
#include <array>

#include "core/task_locals.h"
#include "fileio/bytes.h"

namespace talfm {

namespace {

// How the fields of a code beyond words 0 and 1 are laid out.
enum class Layout : uint8_t {
  kNone,
  kWords,          // runs of 32-bit words and 16-bit values, fixed
  kCountedWords,   // word 3 = n; n words from byte 16
  kFilepi,         // word 3: n in its low 24 bits; n words from byte 16
  kFlistWrite,     // word 3 = n; n words from byte 20; word 4
  kOdbcSelect,     // word 3; byte 16 = n; n entries of 8 bytes from byte 20: 16-bit values at 0, 2, 4
  kOdbcSort,       // words 3, 4 (n = word 4); n entries of 48 bytes from byte 20: words at 0, 4, 8, 12
  kOdbcAttachIsi,  // words 3, 4, 6 (n = word 6); 2n 16-bit values from byte 28
  kOdbcAttachAamReply,  // byte 13 = n; 2n 16-bit values from byte 16
  kSqlExecParams,  // words 3, 4, 5 (n = word 4); 3n words from byte 24
  kSqlRow,         // words 3, 4 (n = word 4); 2n words from byte 20
};

// A run of `count` fields of `width` bytes (4 or 2) from byte `offset`.
struct Run {
  uint16_t offset;
  uint16_t count;
  uint8_t width;
};

struct Row {
  uint16_t code;
  Layout layout;
  Run runs[4];
};

constexpr Run W(int firstWord, int lastWord) {
  return Run{static_cast<uint16_t>(4 * firstWord), static_cast<uint16_t>(lastWord - firstWord + 1), 4};
}
constexpr Run H(int offset) { return Run{static_cast<uint16_t>(offset), 1, 2}; }

#define WORDS_3_4 Layout::kWords, {W(3, 4)}
#define WORDS_3_5 Layout::kWords, {W(3, 5)}
#define WORD_3 Layout::kWords, {W(3, 3)}
#define WORDS_3_6 Layout::kWords, {W(3, 6)}
#define WORDS_3_7 Layout::kWords, {W(3, 7)}
#define WORDS_3_8 Layout::kWords, {W(3, 8)}

// The message codes of the client vocabulary whose fields are turned.
constexpr Row kRows[] = {
    {0x5002, WORDS_3_4},  // MsgStartChild
    {0x5007, Layout::kWords, {W(3, 10)}},  // MsgLogon
    {0x5015, WORDS_3_5},  // MsgTimeReply
    {0x5017, WORD_3},     // MsgUtilityText
    {0x5020, Layout::kCountedWords, {W(3, 3)}},  // MsgTxBegin
    {0x5022, WORD_3},     // MsgTxRollback
    {0x5024, WORDS_3_4},  // MsgTxCommit
    {0x5026, WORDS_3_4},  // MsgTxJoin
    {0x5030, WORDS_3_7},  // MsgAamOpen
    {0x5031, WORDS_3_4},  // MsgAamClose
    {0x5032, WORDS_3_8},  // MsgAamRead
    {0x5033, WORDS_3_6},  // MsgAamReadNext
    {0x5034, WORDS_3_6},  // MsgAamReadPrior
    {0x5035, WORDS_3_4},  // MsgAamWrite
    {0x5036, WORDS_3_4},  // MsgAamUpdate
    {0x5037, WORD_3},     // MsgAamInsert
    {0x5038, WORD_3},     // MsgAamDelete
    {0x5039, Layout::kWords, {W(3, 203)}},  // MsgAamPrep: words 3-11 and two arrays of 96 words
    {0x503a, WORDS_3_4},  // MsgAamSaveState
    {0x503b, WORDS_3_5},  // MsgAamRestoreState
    {0x5040, WORDS_3_8},  // MsgIsiOpen
    {0x5041, WORDS_3_4},  // MsgIsiClose
    {0x5042, WORDS_3_8},  // MsgIsiRead
    {0x5043, Layout::kWords, {W(3, 4), W(6, 6)}},  // MsgIsiReadNext
    {0x5044, Layout::kWords, {W(3, 4), W(6, 6)}},  // MsgIsiReadPrior
    {0x5045, WORDS_3_4},  // MsgIsiWrite
    {0x5046, WORDS_3_4},  // MsgIsiUpdate
    {0x5047, WORD_3},     // MsgIsiInsert
    {0x5048, WORD_3},     // MsgIsiDelete
    {0x5049, Layout::kWords, {W(3, 81)}},  // MsgIsiPrep
    {0x504a, Layout::kWords, {W(3, 84)}},  // MsgIsiPrepEx
    {0x5050, WORDS_3_8},  // MsgTxtOpen
    {0x5051, WORDS_3_4},  // MsgTxtClose
    {0x5052, Layout::kWords, {W(3, 3), W(5, 7)}},  // MsgTxtRead
    {0x5053, Layout::kWords, {W(3, 3), W(5, 7)}},  // MsgTxtWrite
    {0x5054, Layout::kWords, {W(3, 3), W(5, 5)}},  // MsgTxtUpdate
    {0x5055, WORDS_3_5},  // MsgTxtDelete
    {0x5056, Layout::kWords, {W(3, 3), W(5, 6)}},  // MsgTxtSetEof
    {0x5057, WORD_3},     // MsgTxtSeekEof
    {0x5058, WORDS_3_5},  // MsgTxtGetPosition
    {0x5059, WORDS_3_6},  // MsgTxtReposition
    {0x505a, WORD_3},     // MsgTxtFlush
    {0x505b, WORD_3},     // MsgTxtUnlock
    {0x505c, WORDS_3_8},  // MsgTxtPrep
    {0x5060, WORDS_3_4},  // MsgTxtSetTerminator
    {0x5061, WORDS_3_4},  // MsgTxtGetInfo
    {0x5062, WORD_3},     // MsgTxtReleaseSharedLocks
    {0x5063, WORD_3},     // MsgTxtReleaseLocks
    {0x5065, WORD_3},     // MsgFileRename
    {0x5066, WORD_3},     // MsgFileList
    {0x5067, Layout::kFilepi, {W(3, 3)}},  // MsgFilepi
    {0x5070, Layout::kFlistWrite, {W(3, 4)}},  // MsgFlistWrite
    {0x5071, Layout::kFlistWrite, {W(3, 4)}},  // MsgFlistUpdate
    {0x5072, Layout::kCountedWords, {W(3, 3)}},  // MsgFlistDelete
    {0x5079, WORD_3},     // MsgTxtReopen
    {0x5090, WORD_3},     // MsgFileCopy
    {0x5091, WORD_3},     // MsgFileBlockOpen
    {0x5093, WORD_3},     // MsgFileBlockWrite
    {0x5101, WORDS_3_4},  // MsgError
    {0x5102, WORD_3},     // MsgShutdownAck
    {0x5103, WORDS_3_5},  // MsgHello (keepalive and reconnect identifiers travel unturned)
    {0x5104, WORD_3},     // MsgBufferSize
    {0x5130, WORDS_3_4},  // MsgAamOpenReply
    {0x5131, WORD_3},     // MsgAamReadReply
    {0x5132, WORDS_3_4},  // MsgAamPrepReply
    {0x5133, WORD_3},     // MsgAamSaveStateReply
    {0x5140, WORDS_3_4},  // MsgIsiOpenReply
    {0x5141, WORD_3},     // MsgIsiReadReply
    {0x5142, WORDS_3_4},  // MsgIsiPrepReply
    {0x5150, WORDS_3_4},  // MsgTxtOpenReply
    {0x5151, WORD_3},     // MsgTxtReadReply
    {0x5152, WORDS_3_6},  // MsgTxtPositionReply
    {0x5153, WORDS_3_4},  // MsgTxtPrepReply
    {0x5154, WORDS_3_4},  // MsgTxtSeekEofReply
    {0x5160, WORD_3},     // MsgInfoValue
    {0x5161, WORD_3},     // MsgInfoText
    {0x5162, WORD_3},     // MsgFileListReply
    {0x5163, Layout::kWords, {W(3, 5), H(24), H(26), H(28)}},  // MsgInfoBlock290
    {0x5164, Layout::kWords, {W(3, 8), H(36), H(38), H(40)}},  // MsgInfoBlock309
    {0x5190, WORD_3},     // MsgFileBlockData
    {0x5200, WORDS_3_5},  // MsgOdbcOpen
    {0x5202, Layout::kOdbcSelect, {W(3, 3)}},  // MsgOdbcSelect
    {0x5203, WORD_3},     // MsgOdbcNext
    {0x5204, WORDS_3_5},  // MsgOdbcReadAt
    {0x5205, WORDS_3_4},  // MsgOdbcWriteRow
    {0x5206, WORD_3},     // MsgOdbcDeleteRow
    {0x5207, WORD_3},     // MsgOdbcClose
    {0x5208, Layout::kOdbcSort, {W(3, 4)}},  // MsgOdbcSort
    {0x5209, WORDS_3_4},  // MsgOdbcAttachAam
    {0x520a, Layout::kOdbcAttachIsi, {W(3, 4), W(6, 6)}},  // MsgOdbcAttachIsi
    {0x5250, WORD_3},     // MsgOdbcOpenReply
    {0x5251, Layout::kOdbcAttachAamReply, {}},  // MsgOdbcAttachAamReply (word 3 is not turned)
    {0x5253, WORDS_3_5},  // MsgOdbcRow
    {0x5300, WORD_3},     // MsgSqlBreak
    {0x5301, WORD_3},     // MsgSqlDisconnect
    {0x5302, WORD_3},     // MsgSqlExec
    {0x5303, WORD_3},     // MsgSqlState
    {0x5304, WORDS_3_7},  // MsgSqlConnect
    {0x5305, WORD_3},     // MsgSqlError
    {0x5306, WORDS_3_4},  // MsgSqlFetchNext
    {0x5307, WORDS_3_7},  // MsgSqlOpenStmt
    {0x5308, WORD_3},     // MsgSqlCloseStmt
    {0x5309, Layout::kSqlExecParams, {W(3, 5)}},  // MsgSqlExecParams
    {0x530a, WORD_3},     // MsgSqlPrepare
    {0x530b, WORDS_3_4},  // MsgSqlTrans
    {0x530c, WORD_3},     // MsgSqlFetchResult
    {0x530d, WORDS_3_4},  // MsgSqlFetchPrior
    {0x5310, WORD_3},     // MsgSqlConnectReply
    {0x5311, WORD_3},     // MsgSqlValue
    {0x5312, WORD_3},     // MsgSqlErrorReply
    {0x5313, Layout::kSqlRow, {W(3, 4)}},  // MsgSqlRow
    {0x5314, WORD_3},     // MsgSqlOpenStmtReply
    {0x5400, WORD_3},     // MsgRawOpen
    {0x5401, WORDS_3_6},  // MsgRawSeek
    {0x5402, WORDS_3_6},  // MsgRawRead
    {0x5403, WORDS_3_6},  // MsgRawWrite
    {0x5404, WORDS_3_4},  // MsgRawClose
    {0x5450, WORDS_3_6},  // MsgRawOpenReply
    {0x5451, WORDS_3_5},  // MsgRawSeekReply
    {0x5452, WORDS_3_4},  // MsgRawReadReply
    {0x5453, WORDS_3_4},  // MsgRawWriteReply
    {0x5455, WORDS_3_4},  // MsgRawCloseReply
    {0x5500, WORDS_3_4},  // MsgXferReadBlock
    {0x5501, WORDS_3_4},  // MsgXferCopyBlock
    {0x5502, WORDS_3_4},  // MsgXferBlockData
    {0x5503, WORDS_3_5},  // MsgXferWriteBlock
    {0x5504, WORD_3},     // MsgXferResult
    {0x5505, WORDS_3_4},  // MsgXferClose
    {0x5506, WORDS_3_5},  // MsgXferOpenSource
    {0x5507, Layout::kWords, {W(3, 11)}},  // MsgXferOpenDest
    {0x5508, Layout::kWords, {W(3, 9)}},   // MsgXferOpenReply
    {0x5509, WORDS_3_5},  // MsgXferSourceDigests
    {0x550a, WORDS_3_5},  // MsgXferCompareDigests
    {0x550b, WORDS_3_5},  // MsgXferCompareBlocks
    {0x550c, WORDS_3_4},  // MsgXferDigests
    {0x550d, WORDS_3_4},  // MsgXferDiffers
    {0x5510, WORDS_3_4},  // MsgDirFirstPage
    {0x5511, WORD_3},     // MsgDirNextPage
    {0x5512, WORDS_3_4},  // MsgDirPage
};

#undef WORDS_3_4
#undef WORDS_3_5
#undef WORD_3
#undef WORDS_3_6
#undef WORDS_3_7
#undef WORDS_3_8

constexpr size_t kTableSize = kLastConvertedCode - kFirstConvertedCode + 1;  // 1297

// Index of each code's row in kRows, or -1.
struct RowIndex {
  std::array<int16_t, kTableSize> index{};
};

constexpr RowIndex MakeIndex() {
  RowIndex r;
  for (auto& i : r.index) i = -1;
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) r.index[kRows[i].code - kFirstConvertedCode] = int16_t(i);
  return r;
}

constexpr RowIndex kIndex = MakeIndex();

static_assert(sizeof kRows / sizeof kRows[0] == 139, "every code with a field list has a row");

// Turns fields within the first `limit` bytes of the message.
class Turner {
 public:
  Turner(uint8_t* bytes, size_t limit) : view_(bytes, limit) {}

  void Word(size_t offset) {
    uint32_t v;
    if (view_.GetU32(offset, v)) view_.PutU32(offset, SwapU32(v));
  }
  void Half(size_t offset) {
    uint16_t v;
    if (view_.GetU16(offset, v)) view_.PutU16(offset, SwapU16(v));
  }
  // n fields of the width from offset, stopping at the message's end.
  void Fields(size_t offset, uint64_t count, size_t width) {
    for (uint64_t i = 0; i < count; ++i) {
      size_t at = offset + size_t(i) * width;
      if (!view_.Fits(at, width)) return;
      width == 4 ? Word(at) : Half(at);
    }
  }
  void Apply(const Run& run) { Fields(run.offset, run.count, run.width); }
  uint32_t ReadWord(size_t offset) const {
    uint32_t v = 0;
    view_.GetU32(offset, v);
    return v;
  }
  uint8_t ReadByte(size_t offset) const {
    uint8_t v = 0;
    view_.view().GetU8(offset, v);
    return v;
  }
  size_t size() const { return view_.size(); }

 private:
  MutableByteView view_;
};

void ApplyRuns(Turner& t, const Row& row) {
  for (const Run& run : row.runs)
    if (run.count) t.Apply(run);
}

// A count read from a word that the row turns, taken in the server's order: before turning when sending, after
// turning when receiving.
uint32_t CountWord(Turner& t, size_t offset, int direction, const Row& row) {
  if (direction == kBeforeSend) {
    uint32_t n = t.ReadWord(offset);
    ApplyRuns(t, row);
    return n;
  }
  ApplyRuns(t, row);
  return t.ReadWord(offset);
}

}  // namespace

bool HasByteOrderFields(uint32_t code) {
  if (code < kFirstConvertedCode || code > kLastConvertedCode) return false;
  return kIndex.index[code - kFirstConvertedCode] >= 0;
}

void ConvertMessageByteOrder(uint8_t* bytes, size_t size, int direction) {
  if (!bytes || size < 4) return;
  MutableByteView whole(bytes, size);
  // Word 0: the length, in the server's order before turning when sending, after turning when receiving.
  uint32_t word0 = 0;
  whole.GetU32(0, word0);
  uint32_t serverWord0 = direction == kBeforeSend ? word0 : SwapU32(word0);
  whole.PutU32(0, SwapU32(word0));
  size_t length = std::min<size_t>(serverWord0 & 0x00FFFFFFu, size);
  if (length < 8) return;
  uint32_t word1 = 0;
  whole.GetU32(4, word1);
  uint32_t code = direction == kBeforeSend ? word1 : SwapU32(word1);
  whole.PutU32(4, SwapU32(word1));
  if (code - kFirstConvertedCode > kLastConvertedCode - kFirstConvertedCode) return;
  int rowIndex = kIndex.index[code - kFirstConvertedCode];
  if (rowIndex < 0) return;
  const Row& row = kRows[rowIndex];
  Turner t(bytes, length);
  switch (row.layout) {
    case Layout::kNone:
      break;
    case Layout::kWords:
      ApplyRuns(t, row);
      break;
    case Layout::kCountedWords:
      t.Fields(16, CountWord(t, 12, direction, row), 4);
      break;
    case Layout::kFilepi:
      t.Fields(16, CountWord(t, 12, direction, row) & 0x00FFFFFFu, 4);
      break;
    case Layout::kFlistWrite:
      t.Fields(20, CountWord(t, 12, direction, row), 4);
      break;
    case Layout::kOdbcSelect: {
      ApplyRuns(t, row);
      uint8_t n = t.ReadByte(16);
      for (size_t e = 0; e < n; ++e)
        for (size_t f : {0, 2, 4}) t.Fields(20 + 8 * e + f, 1, 2);
      break;
    }
    case Layout::kOdbcSort: {
      uint32_t n = CountWord(t, 16, direction, row);
      for (uint64_t e = 0; e < n && 20 + 48 * e < t.size(); ++e)
        for (size_t f : {0, 4, 8, 12}) t.Fields(20 + 48 * size_t(e) + f, 1, 4);
      break;
    }
    case Layout::kOdbcAttachIsi:
      t.Fields(28, 2ull * CountWord(t, 24, direction, row), 2);
      break;
    case Layout::kOdbcAttachAamReply:
      t.Fields(16, 2u * t.ReadByte(13), 2);
      break;
    case Layout::kSqlExecParams:
      t.Fields(24, 3ull * CountWord(t, 16, direction, row), 4);
      break;
    case Layout::kSqlRow:
      t.Fields(20, 2ull * CountWord(t, 16, direction, row), 4);
      break;
  }
}

void ConvertMsgByteOrder(int direction) {
  TaskLocals& task = Task();
  std::vector<uint8_t>& buffer = task.Connection.buffer ? *task.Connection.buffer : task.MessageBuffer;
  ConvertMessageByteOrder(buffer.data(), buffer.size(), direction);
}

}  // namespace talfm
