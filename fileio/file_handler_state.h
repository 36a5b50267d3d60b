// The second per-task engine record of the file layer, beside the TaskContext.
#pragma once

#include <cstdint>

namespace talfm {

struct DataFileDesc;

struct FileHandlerState {
  // The four condition bytes of the current request: the dispatcher copies the request's bytes 8-11 here before
  // the handler runs and copies them back into the reply.
  uint8_t ConditionBytes[4] = {};
  // Client option: file names are folded to lower case.
  uint8_t LowerCaseNames = 0;
  // Descriptor named in the error report of the last failed operation.
  DataFileDesc* ErrorDesc = nullptr;
};

}  // namespace talfm
