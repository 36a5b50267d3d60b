// The child task's per-task buffers, reply builders and request item lists, as the request services see them: the
// one header through which a request handler reaches the message, record and key buffers of its task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/error_code.h"
#include "fileio/task_context.h"

namespace talfm {

constexpr uint32_t kMsgUtilityText = 0x5017;
constexpr uint32_t kMsgOkLength = 12;
constexpr ErrorCode kErrI81 = 0x4981;
constexpr ErrorCode kErrI82 = 0x4982;
// The largest message buffer a client may ask for (the frame length field has 24 bits).
constexpr uint32_t kMaxMessageBufferSize = 0xFFFFFF;
constexpr uint32_t kWorkBufferSize = 8347;
constexpr uint32_t kRecordBufferSize = 4096;
constexpr uint32_t kKeyBufferSize = 2048;

// Text of the calling child's debug entry (the file an open handler is looking for).
void SetChildStatusText(const char* text);
// The FILEPI debug setting in force.
bool FilepiDebug();
// Replaces the message buffer by one of the given size: 0 ok, 1 failed.
int GrowMessageBufferTo(uint32_t size);
// Large replies: after a handler has put the reply length in word 0 and before it copies the reply data. 0 ok (the
// buffer holds the reply length), 1 failed (the request then answers I81 "BufferSize Allocation Error!").
int NegotiateReplySize();
// Installed as the Progress slot during a utility run: sends the text as an interim MsgUtilityText and returns the
// client's cancel byte (0 when the exchange failed; further progress is then off).
int UtilityProgressMsg(uint32_t kind, const char* text, uint32_t value);
// Builds a short reply {length, code} with zeros after word 1 (the tail puts the tag in).
void BuildShortReply(uint32_t length, uint32_t code);
// The request message of the current turn: its length (word 0) bounded by the buffer.
size_t RequestLength();
// The task's record buffer: replaced by an allocation of at least size bytes (keep: the old data is copied), 1
// done, 0 no memory (the old buffer stays); its data area and capacity.
int ReallocRecordBuffer(uint32_t size, bool keep);
uint8_t* RecordBufferData();
uint32_t RecordBufferCapacity();

// Converts a list of a client of the other byte order in place: tags, the words of the column items, the first
// word of 0x601 and the lengths of 0x602 and 0x603; data and literal texts stay as they are. words is the list's
// length in words; the walk never goes past it. False when an item reaches past the end (what lies before it is
// converted).
bool SwapItemList(uint8_t* list, size_t words, bool carriesData);

// Checks a list that arrived in a request: every item within the list, numeric read widths at most 152. False when
// the list is malformed.
bool ValidateItemList(ItemListRef list, bool carriesData);

}  // namespace talfm
