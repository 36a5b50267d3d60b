/*
 * Plugs the aamdex command-line builder into the file layer's index information hooks, merging its
 * slot into the set already registered.
 */
#include "utilities/utility_hooks.h"

#include <cstddef>

#include "fileio/data_file_desc.h"
#include "fileio/index_info_hooks.h"
#include "index/aam_engine.h"
#include "utilities/aamdex.h"

namespace talfm {

namespace {

int AamCommandLine(const DataFileDesc* desc, char* out, size_t size) {
  if (!out || size == 0) return -1;
  // IndexDesc is read as an AamDescriptor only after the kind bits say so; otherwise out is
  // emptied and -1 returned.
  const AamDescriptor* aam =
      desc && (desc->FlagsC & kFlagCKindMask) == kFlagCKindAam ? static_cast<const AamDescriptor*>(desc->IndexDesc)
                                                               : nullptr;
  if (!aam) {
    out[0] = 0;
    return -1;
  }
  return GetAamCommandLine(aam->Header, out, size);
}

}  // namespace

void InstallUtilityHooks() {
  IndexInfoHooks hooks = GetIndexInfoHooks();
  hooks.AamCommandLine = AamCommandLine;
  SetIndexInfoHooks(hooks);
}

}  // namespace talfm
