/*
 * Forwards both calls to the Hook functions; a null descriptor or record frees nothing, and
 * ListRecord keeps its old pointer afterwards.
 */
#include "fileio/pending_passthrough.h"

#include "fileio/data_file_desc.h"
#include "fileio/file_handler_state.h"
#include "fileio/file_names.h"
#include "fileio/task_context.h"

namespace talfm {

void PassThroughFreeFileListRecord(DataFileDesc* desc) {
  if (desc && desc->ListRecord) HookFree(desc->ListRecord);
}

const char* PassThroughUtlGetEnv(const char* name) { return HookGetEnv(name); }

}  // namespace talfm
