// The independent AAM checker of the tests.
#include "index/tests/aam_checker.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace talfm::testing {

namespace {

// Reads an index file and its data file whole into memory and compares them. The header yields the
// slot size, the data is walked to find the slots where records lie, and each slot's bits in the
// index are then held against that set. Header faults that leave nothing to measure end the check
// at once, while later mismatches gather in the report.
constexpr size_t kSector = 256;
constexpr size_t kHeader = 768;
constexpr uint64_t kGroupBytes = 256 * kSector;
// One bit per slot in a 256-byte sector: 256 * 8 = 2048.
constexpr uint64_t kSlotsPerGroup = 2048;

std::string Slurp(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint16_t Le16(const std::string& s, size_t at) {
  // The casts to uint8_t keep bytes of 0x80 and above from sign-extending into the other half.
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

}  // namespace

std::string AamCheckReport::Summary() const {
  std::ostringstream out;
  out << (fixed ? "fixed" : "variable") << " records of " << recordLength << ", slot " << slotSize << ", "
      << groups << " groups, " << records << " records";
  for (const std::string& e : errors) out << "\n  " << e;
  return out.str();
}

AamCheckReport CheckAamFile(const std::string& aamPath, const std::string& dataPath) {
  AamCheckReport report;
  auto error = [&](const std::string& text) {
    // Capped at 50 so that a badly broken file keeps the report readable; ok() is false from the
    // first one.
    if (report.errors.size() < 50) report.errors.push_back(text);
  };
  bool found = false;
  const std::string aam = Slurp(aamPath, &found);
  if (!found) return error("no AAM file " + aamPath), report;
  const std::string data = Slurp(dataPath, &found);
  if (!found) return error("no data file " + dataPath), report;
  if (aam.size() < kHeader || aam.compare(0, 4, "TAAM") != 0) return error("no current header"), report;
  const uint16_t marker = Le16(aam, 4);
  const bool swapped = marker == 0x04FB;
  if (marker != 0xFB04 && !swapped) return error("bad byte-order marker"), report;
  const uint8_t flags = static_cast<uint8_t>(aam[6]);
  uint16_t recordLength = Le16(aam, 8);
  if (swapped) recordLength = static_cast<uint16_t>(recordLength >> 8 | recordLength << 8);
  const unsigned terminatorKind = flags >> 6;                        // CR, CR LF, LF, LF CR
  const uint32_t terminatorLength = (terminatorKind == 1 || terminatorKind == 3) ? 2 : 1;
  report.fixed = !(flags & 0x02);
  report.recordLength = recordLength;
  report.slotSize = recordLength + terminatorLength;
  if (recordLength == 0) return error("record length 0"), report;
  if ((aam.size() - kHeader) % kGroupBytes != 0) error("the file is not a header and whole groups");
  report.groups = (aam.size() - kHeader) / kGroupBytes;
  if (report.groups == 0) error("no group");

  // The slots that hold records of the data file.
  std::set<uint64_t> live;
  if (report.fixed) {
    for (uint64_t p = 0; p < data.size(); p += report.slotSize) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(report.slotSize, data.size() - p));
      // A slot is live if at least one of its bytes is not NUL. The search may run past the slot,
      // or return npos, so its result is compared with the slot's end.
      if (data.find_first_not_of('\0', p) < p + n) live.insert(p / report.slotSize);
    }
  } else {
    const char t1 = terminatorKind <= 1 ? '\r' : '\n';
    uint64_t p = 0;
    while (p < data.size()) {
      if (data[p] == '\0') {
        ++p;
        continue;
      }
      // A record belongs to the slot its first byte falls in: with slots of 31 bytes, one starting
      // at 40 marks slot 1. Records starting in the same slot count once.
      live.insert(p / report.slotSize);
      size_t end = data.find(t1, p);
      p = end == std::string::npos ? data.size() : end + terminatorLength;
    }
  }
  report.records = live.size();

  auto bitOf = [&](uint64_t slot, unsigned sector) {
    const uint64_t group = slot / kSlotsPerGroup;
    // Slot 5000 is in group 2 at bit 904 of the sector, so byte 113, bit 0; in sector 0 that is
    // offset 768 + 2 * 65536 + 113 = 131953.
    const uint64_t at = kHeader + group * kGroupBytes + sector * kSector + (slot % kSlotsPerGroup) / 8;
    return (static_cast<uint8_t>(aam[at]) >> (slot % 8)) & 1;
  };
  const uint64_t dataSlots = (data.size() + report.slotSize - 1) / report.slotSize;
  // Reported here because the loop below stops at the last whole group, which keeps bitOf inside
  // the file.
  for (uint64_t slot : live)
    if (slot / kSlotsPerGroup >= report.groups) error("slot " + std::to_string(slot) + " has no group");
  for (uint64_t slot = 0; slot < report.groups * kSlotsPerGroup; ++slot) {
    const bool hasRecord = live.count(slot) != 0;
    const bool slotBit = bitOf(slot, 0);
    if (hasRecord && !slotBit) error("slot " + std::to_string(slot) + " holds a record but has no slot bit");
    // No record can be there: beyond the data file, or a deleted record of a fixed-length file.
    const bool empty = slot >= dataSlots || (report.fixed && !hasRecord);
    // In a variable file, a slot within the data where no record starts is not judged.
    if (!empty) continue;
    if (slotBit) error("slot " + std::to_string(slot) + " holds no record but has its slot bit");
    for (unsigned h = 1; h < 256; ++h) {
      if (bitOf(slot, h)) {
        error("slot " + std::to_string(slot) + " holds no record but has hash bit " + std::to_string(h));
        break;
      }
    }
  }
  return report;
}

}  // namespace talfm::testing
