// The bounded request view.
#include "services/request_view.h"

#include "core/task_locals.h"
#include "server/request_buffers.h"

namespace talfm {

// Takes the current request's bytes in place, without a copy, so views, texts and item lists taken
// from it hold only until the MessageBuffer is rebuilt or resized.
RequestView::RequestView() {
  TaskLocals& task = Task();
  bytes_ = task.MessageBuffer.data();
  length_ = RequestLength();
}

bool RequestView::Text(size_t offset, const char*& out) const {
  size_t n = 0;
  if (!View().TextLength(offset, n)) return false;
  out = reinterpret_cast<const char*>(bytes_ + offset);
  return true;
}

bool RequestView::Items(size_t offset, uint32_t words, bool carriesData, bool swap, ItemListRef& out) const {
  // Widened first, so that a huge word count cannot wrap to a small size and pass the check.
  uint64_t size = static_cast<uint64_t>(words) * 4;
  if (offset % 4 != 0 || !View().Fits(offset, static_cast<size_t>(size))) return false;
  uint8_t* list = bytes_ + offset;
  // Swaps the request's own bytes, so a list must be converted only once.
  if (swap && !SwapItemList(list, words, carriesData)) return false;
  ItemListRef ref{list, static_cast<size_t>(size)};
  if (!ValidateItemList(ref, carriesData)) return false;
  out = ref;
  return true;
}

ErrorCode RequestView::Refuse() {
  Task().Errno = kErrnoRequestDoesNotFit;
  return kErrRequestDoesNotFit;
}

}  // namespace talfm
