// The replication control file talfmrep.fm: the master header with the journal ring, then packed records of the
// host entries, the directories with their alternate names and the files of each directory.
//
// The writer builds the whole file, writes it under a temporary name, flushes it and renames it over the control
// file, so a crash while writing leaves the previous file whole. The reader checks every record length and every
// length inside a record against the data it has and refuses a damaged file with its result number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fileio/bytes.h"
#include "replication/rep_types.h"

namespace talfm {

constexpr const char* kRepControlFileName = "talfmrep.fm";
constexpr size_t kRepHeaderSize = 8192;
constexpr size_t kRepChunkSize = 10240;
constexpr uint32_t kRepControlVersion = 23;
constexpr uint32_t kRepControlOldVersion = 22;

// Record types of the control file.
enum RepControlRecordType : uint16_t {
  kRepRecHost = 2,
  kRepRecBaseDir = 3,
  kRepRecBaseDirStrict = 4,
  kRepRecSubDir = 5,
  kRepRecOldFile = 6,  // version 22, read only
  kRepRecSubDirStrict = 7,
  kRepRecAlternate = 8,
  kRepRecBaseDirNoSubs = 9,
  kRepRecBaseDirStrictNoSubs = 10,
  kRepRecFile = 11,
};

// The 8192 header bytes of a header, and the header of 8192 bytes (false unless the magic and the version 22 or 23
// are there).
void RepEncodeHeader(const RepMasterHeader& header, MutableByteView out);
bool RepDecodeHeader(ByteView in, RepMasterHeader& header);

// Where the reader takes the control information from: the file on disk, or the primary in chunks.
class RepControlSource {
 public:
  virtual ~RepControlSource() = default;
  // Reads the next chunk (at most kRepChunkSize bytes; a shorter chunk is the last): its size, or -1 with the
  // result number (already reported) in error.
  virtual int64_t NextChunk(uint8_t* buffer, size_t capacity, int& error) = 0;
  // True when the information comes from the primary.
  virtual bool FromPrimary() const { return false; }
  // Called at the first record after the host entries: 0, or the result number (already reported) that ends the
  // reading (the primary's source rebuilds the communication table and finds this server in it).
  virtual int HostsRead() { return 0; }
};

// Clears the header and the catalogue, reads the configuration into them and writes a new control file. 0 or the
// result of the step that failed.
int RepCreateControl();
// Writes the control information: 0; 7 when no control file is open; 24 when the new file cannot be made; 13 when
// it cannot be written whole (the previous file is kept then).
int RepWriteControl(bool noRestore);
// The whole control file as RepWriteControl writes it (for the writer and for tests).
std::vector<uint8_t> RepBuildControl(bool noRestore);
// Reads the control file from disk (creating it empty when it does not exist: result 7) into the header, the host
// entries and the catalogue. 0 or the result number.
int RepReadControl(bool fromDisk);
// Reads the control information from a source. From the primary the live catalogue is first set aside as the saved
// one. 0 or the result number; after a failure the live catalogue is empty.
int RepReadControlFrom(RepControlSource& source);
// Writes the readable dump talfmrep<n>.log into the working directory (n counts from 0 per run).
int RepDumpControl();

}  // namespace talfm
