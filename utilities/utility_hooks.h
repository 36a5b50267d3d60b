// Registration of what the utility library adds to the file layer's hooks.
#pragma once

namespace talfm {

// Sets the aamdex command line slot of the index information hooks (the file information item that tells how to
// rebuild an AAM file), keeping the other slots as registered. Programs that link the utility library call it
// once at start-up, before or after InstallIndexHooks.
void InstallUtilityHooks();

}  // namespace talfm
