// The bounded view of a request that every request handler of the services reads through.
//
// The view covers the current request in the task's MessageBuffer, no further than its frame length. Every offset,
// count and length that the request carries is checked against the frame before it is used: a field that does not
// lie inside the frame, a name without its terminating NUL, an item list that a count or a length carries past the
// end, or a numeric read field wider than the widest template makes the view fail, and the handler answers I81 with
// errno 22 (RequestView::Refuse). Nothing is ever read past the frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fileio/bytes.h"
#include "fileio/error_code.h"
#include "fileio/task_context.h"

namespace talfm {

constexpr ErrorCode kErrRequestDoesNotFit = 0x4981;  // I81
constexpr int kErrnoRequestDoesNotFit = 22;           // EINVAL

class RequestView {
 public:
  // The current request of the calling task.
  RequestView();
  // A view over given bytes (tests); length is the frame length.
  RequestView(uint8_t* bytes, size_t length) : bytes_(bytes), length_(length) {}

  size_t length() const { return length_; }

  bool U8(size_t offset, uint8_t& out) const { return View().GetU8(offset, out); }
  bool U16(size_t offset, uint16_t& out) const { return View().GetU16(offset, out); }
  bool U32(size_t offset, uint32_t& out) const { return View().GetU32(offset, out); }
  // A 64-bit value of two words, low word first.
  bool U64(size_t offset, uint64_t& out) const { return View().GetU64(offset, out); }
  // The NUL-terminated text at offset; false when it does not end inside the frame.
  bool Text(size_t offset, const char*& out) const;
  // The ItemList of `words` words at offset. For a client of the other byte order (swap) the list is converted in
  // place first. False when the words do not lie inside the frame or an item is malformed.
  bool Items(size_t offset, uint32_t words, bool carriesData, bool swap, ItemListRef& out) const;

  // The answer to a request that does not fit: errno 22 and I81.
  static ErrorCode Refuse();

 private:
  ByteView View() const { return ByteView(bytes_, length_); }
  uint8_t* bytes_ = nullptr;
  size_t length_ = 0;
};

}  // namespace talfm
