#include "fileio/pending_passthrough.h"

#include "fileio/data_file_desc.h"
#include "fileio/file_handler_state.h"
#include "fileio/file_names.h"
#include "fileio/task_context.h"

namespace talfm {

uint16_t PassThroughTxtFlushBuffer(DataFileDesc* desc) {
  if (desc) desc->FlagsB &= static_cast<uint8_t>(~kFlagBBufferChanged);
  return 0;
}

int PassThroughIsamFlushBuffers(void*) { return 0; }

int64_t PassThroughTxSeek(DataFileDesc* desc, uint64_t offset, int whence) {
  return FileSeek(desc->Handle, offset, whence);
}

void PassThroughFilepiRemove(DataFileDesc* desc) {
  FileHandlerState* state = CurrentFileHandlerState();
  if (!state || !desc) return;
  for (DataFileDesc** link = &state->FilepiChain; *link; link = &(*link)->FilepiNext) {
    if (*link == desc) {
      *link = desc->FilepiNext;
      desc->FilepiNext = nullptr;
      return;
    }
  }
}

void PassThroughIsiLogInit() {}

void PassThroughFreeFileListRecord(DataFileDesc* desc) {
  if (desc && desc->ListRecord) HookFree(desc->ListRecord);
}

const char* PassThroughUtlGetEnv(const char* name) { return HookGetEnv(name); }

}  // namespace talfm
