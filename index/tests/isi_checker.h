// An independent reader of ISI files for the tests: it decodes the file with its own code (not the engine's)
// and verifies the header, every tree sector (key order across the whole tree, entry counts, levels, links),
// the free-sector chain and the deleted-record list, and that every sector of the file is used exactly once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talfm::testing {

struct CheckedEntry {
  std::string key;
  uint32_t drn = 0;
  uint16_t dup = 0;
  uint16_t recordLength = 0;
};

struct IsiCheckReport {
  std::vector<std::string> errors;
  bool swapped = false;
  bool oldFormat = false;
  bool numberMode = false;
  uint16_t keyLength = 0;
  uint16_t rootLevel = 0;
  uint32_t recordCount = 0;
  uint32_t deletedCount = 0;
  uint32_t nextSeqDrn = 0;
  uint32_t spinCounter = 0;
  uint32_t treeSectors = 0;
  std::vector<CheckedEntry> entries;  // in key order
  std::vector<uint32_t> freeChain;    // sector ids, head first
  std::vector<uint32_t> deletedDrns;  // newest first
  uint32_t ddrSectors = 0;            // DDR sectors outside the control area
  bool ok() const { return errors.empty(); }
  std::string Summary() const;
};

// Checks the file. With countsExact the header's RecordCount must equal the number of keys.
IsiCheckReport CheckIsiFile(const std::string& path, bool countsExact = true);

// Rewrites a TISI file in the other byte order (header, tree, free and DDR sectors), as a machine of that order
// would have written it.
bool ConvertIsiFileByteOrder(const std::string& path);

}  // namespace talfm::testing
