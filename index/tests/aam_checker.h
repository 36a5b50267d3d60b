// An independent reader of AAM files for the tests: it decodes the header and the slot maps with its own code (not
// the engine's) and checks them against the data file: every record of the data file has its slot bit; a slot
// with no record (beyond the data's end, or a deleted record of a fixed-length file) has no slot bit and no hash
// bit; the file is a header and whole groups, enough of them for every record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talfm::testing {

struct AamCheckReport {
  std::vector<std::string> errors;
  bool fixed = false;
  uint16_t recordLength = 0;
  uint32_t slotSize = 0;
  uint64_t groups = 0;
  uint64_t records = 0;  // records of the data file
  bool ok() const { return errors.empty(); }
  std::string Summary() const;
};

// Checks the AAM file (the current 768-byte header form) against its data file.
AamCheckReport CheckAamFile(const std::string& aamPath, const std::string& dataPath);

}  // namespace talfm::testing
