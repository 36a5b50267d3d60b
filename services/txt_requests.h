// Request handlers of text data files: open, prepare, close, read, write, update, delete, end of file, positions,
// flush and unlock. Each works on the request in the task's MessageBuffer and returns an ErrorCode; the handlers
// with a reply of their own build it in place and clear TaskLocals::ReplyStandard.
#pragma once

#include <cstdint>

#include "fileio/error_code.h"
#include "services/open_files.h"
#include "services/request_view.h"

namespace talfm {

constexpr uint32_t kMsgTxtOpen = 0x5050;
constexpr uint32_t kMsgTxtClose = 0x5051;
constexpr uint32_t kMsgTxtRead = 0x5052;
constexpr uint32_t kMsgTxtWrite = 0x5053;
constexpr uint32_t kMsgTxtUpdate = 0x5054;
constexpr uint32_t kMsgTxtDelete = 0x5055;
constexpr uint32_t kMsgTxtSetEof = 0x5056;
constexpr uint32_t kMsgTxtSeekEof = 0x5057;
constexpr uint32_t kMsgTxtGetPosition = 0x5058;
constexpr uint32_t kMsgTxtReposition = 0x5059;
constexpr uint32_t kMsgTxtFlush = 0x505A;
constexpr uint32_t kMsgTxtUnlock = 0x505B;
constexpr uint32_t kMsgTxtPrep = 0x505C;

constexpr uint32_t kMsgTxtOpenReply = 0x5150;
constexpr uint32_t kMsgTxtReadReply = 0x5151;
constexpr uint32_t kMsgTxtPositionReply = 0x5152;
constexpr uint32_t kMsgTxtPrepReply = 0x5153;
constexpr uint32_t kMsgTxtSeekEofReply = 0x5154;

constexpr uint32_t kTxtOpenReplyLength = 24;
constexpr uint32_t kTxtSeekEofReplyLength = 20;
constexpr uint32_t kTxtPositionReplyLength = 28;
constexpr uint32_t kTxtReadReplyExtra = 18;  // reply length = data length + 18

// The reply of a record read (TXT, ISI and AAM alike): the record data that the read left in the RecordBuffer, after
// the large-reply handshake when it does not fit the message buffer.
ErrorCode BuildRecordReadReply(uint32_t code);

// Offsets of the open request.
constexpr size_t kOpenNameOffset = 36;
constexpr size_t kOpenOptionsOffset = 336;
constexpr size_t kOpenRequestLength = 346;

constexpr ErrorCode kErrUnknownFile = 0x4905;  // I05
constexpr ErrorCode kErrNoMemory = 0x5509;     // U09

// A request on an open file other than open and close: the entry named by word 3, found by its id through find
// (OnFile: any TXT, ISI or AAM entry); work(request, descriptor) runs on it.
template <typename Work>
ErrorCode OnFileFoundBy(OpenFileEntry* (*find)(FileId), Work work) {
  RequestView request;
  uint32_t id = 0;
  if (!request.U32(12, id)) return RequestView::Refuse();
  OpenFileEntry* e = find(id);
  if (!e) return kErrUnknownFile;
  return work(request, e->desc);
}
template <typename Work>
ErrorCode OnFile(Work work) {
  return OnFileFoundBy(TxtFindFromId, work);
}

ErrorCode TxtCmdOpen();
ErrorCode TxtCmdPrep();
ErrorCode TxtCmdClose();
ErrorCode TxtCmdRead();
ErrorCode TxtCmdWrite();
ErrorCode TxtCmdUpdate();
ErrorCode TxtCmdDelete();
ErrorCode TxtCmdSetEof();
ErrorCode TxtCmdSeekEof();
ErrorCode TxtCmdGetPosition();
ErrorCode TxtCmdReposition();
ErrorCode TxtCmdFlush();
ErrorCode TxtCmdUnlock();

// Closes every TXT entry of the task (end of session).
void CloseAllTxtFiles();

}  // namespace talfm
