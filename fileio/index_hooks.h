// Calls of the file layer into the index engines. The file layer does not depend on them: an index library
// registers its functions here when the program starts, and every slot does nothing until then.
#pragma once

namespace talfm {

struct DataFileDesc;

struct IndexHooks {
  // Writes the dirty parts of the index over a data file descriptor: 0 or a negative internal code.
  int (*IsamFlushBuffers)(DataFileDesc* desc) = nullptr;
  // Reads the control area of the index over a data file descriptor again and drops what was cached from it, dirty
  // parts included (a multi-file lock and the end of a transaction start from the index as it is on disk): 0 or a
  // negative internal code.
  int (*IndexReread)(DataFileDesc* desc) = nullptr;
  // Initialises the index diagnostic log of the task that is starting.
  void (*IsiLogInit)() = nullptr;
};

// Replaces the registered slots (process-wide; called once at start-up, before tasks run).
void SetIndexHooks(const IndexHooks& hooks);

// The slots as the file layer calls them; an empty slot gives 0 or does nothing.
int IndexHookFlushBuffers(DataFileDesc* desc);
int IndexHookReread(DataFileDesc* desc);
void IndexHookLogInit();

}  // namespace talfm
