// What the file information items and the reopen of a suspended file learn from the ISI and AAM descriptors.
#pragma once

#include "fileio/index_info_hooks.h"

namespace talfm {

// The index engine's slots of the file layer's index information hooks: every slot but the aamdex command line,
// which the utility library provides.
IndexInfoHooks IndexEngineInfoHooks();

}  // namespace talfm
