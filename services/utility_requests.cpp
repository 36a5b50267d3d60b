// The utility requests of a client: the command text is copied out of the message buffer (the interim replies
// reuse it), logged, and run by the utility in the calling task; the final MsgUtilityText carries the result.
#include "services/utility_requests.h"

#include <cstring>
#include <string>

#include "admin/server_log.h"
#include "core/task_locals.h"
#include "server/request_buffers.h"
#include "services/request_view.h"
#include "utilities/aamdex.h"
#include "utilities/sort_index.h"

namespace talfm {

namespace {

// The command text at byte 14: up to the frame's end or a NUL. False when it is longer than the server takes.
bool CommandText(const RequestView& view, std::string& text) {
  text.clear();
  for (size_t at = kUtilityRequestLength; at < view.length(); ++at) {
    uint8_t c = 0;
    view.U8(at, c);
    if (c == 0) break;
    if (text.size() >= kUtilityTextMax) return false;
    text.push_back(static_cast<char>(c));
  }
  return true;
}

void FinalReply(int result) {
  BuildShortReply(20, kMsgUtilityText);
  TaskLocals& task = Task();
  MutableByteView v(task.MessageBuffer.data(), task.MessageBuffer.size());
  v.PutU32(12, static_cast<uint32_t>(result));
  v.PutU8(16, 1);
  v.PutU8(17, 0);
  task.ReplyStandard = 0;
}

ErrorCode RunUtility(bool aamdex) {
  RequestView view;
  uint8_t sortFlag = 0, progress = 0;
  view.U8(12, sortFlag);
  view.U8(13, progress);
  TaskLocals& task = Task();
  std::string text;
  bool fits = CommandText(view, text);
  task.Context.Callbacks.Progress = progress ? UtilityProgressMsg : nullptr;
  ServerLog(aamdex ? "AAMDEX Invoked" : (sortFlag ? "SORT Invoked" : "INDEX Invoked"), kLogLevel0);
  std::snprintf(task.LogTextBuffer, sizeof task.LogTextBuffer, "%s", text.c_str());
  ServerLog(task.LogTextBuffer, kLogLevel0);
  int result;
  if (!fits) {
    result = kUtilityTextTooLong;
  } else {
    SetProgressInterval(task.UtilityProgressInterval);
    result = aamdex ? DoAamdex(0, nullptr, text.c_str(), 0, nullptr)
                    : DoSortIndex(0, nullptr, text.c_str(), 0, nullptr, sortFlag ? 1 : 0);
  }
  task.Context.Callbacks.Progress = nullptr;
  if (task.ConnectionFailed) return 0;
  FinalReply(result);
  return 0;
}

}  // namespace

ErrorCode UtilityCmdSortIndex() { return RunUtility(false); }
ErrorCode UtilityCmdAamdex() { return RunUtility(true); }
void ReleaseUtilityWork() { FreeUtilityWork(); }

}  // namespace talfm
