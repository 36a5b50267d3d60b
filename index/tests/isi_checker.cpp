/*
 * Loads a whole index file into memory, decodes its header and walks the tree, the free chain and
 * the deleted-record chain, recording problems as text in a report instead of stopping at the
 * first. Run drives this in a fixed order: the header sets byte order, id mode and layout, then
 * the three walks claim sectors in one shared map, and a last sweep over the file reports sectors
 * nobody claimed. The byte-order converter first runs the same check, then uses the claimed roles
 * to decide which fields of a sector to swap.
 */
#include "index/tests/isi_checker.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "fileio/bytes.h"

namespace talfm::testing {

namespace {

// Ends both the free chain and the DDR chain. Tree links use 0 for "no child" instead.
constexpr uint32_t kEnd = 0xFFFFFFFFu;
constexpr uint32_t kSector = 512;

enum Role { kTree = 1, kFree = 2, kDdr = 3 };

// The file image, its decoded header and the state the walks share. ParseHeader must succeed
// before a walk starts, because the walks depend on swapped, numberMode, cbTotal and the layout
// places it sets.
struct Reader {
  std::vector<uint8_t> file;
  bool swapped = false;
  bool oldFormat = false;
  bool numberMode = false;
  uint16_t cbKey = 0, cbTotal = 0, perSector = 0, recLen = 0;
  uint8_t flag1 = 0;
  uint32_t next = 0, ddr = 0, freeHead = 0, records = 0, deleted = 0, spin = 0;
  // These defaults fit a TISI file, whose 2048-byte control area contains the root at 1024 and the
  // DDR head at 1536. ParseHeader replaces them for the 8.x layout.
  uint32_t controlSize = 2048, rootPlace = 1024, ddrPlace = 1536;
  // Keyed by byte offset in the file. The root and the DDR head lie inside the control area and
  // are not entered here, so code that loops over roles has to treat those two separately.
  std::map<uint64_t, Role> roles;
  IsiCheckReport* report = nullptr;

  ByteView View() const { return ByteView(file.data(), file.size(), swapped); }
  uint16_t U16(size_t off) const {
    uint16_t v = 0;
    View().GetU16(off, v);
    return v;
  }
  uint32_t U32(size_t off) const {
    uint32_t v = 0;
    View().GetU32(off, v);
    return v;
  }
  uint8_t U8(size_t off) const { return off < file.size() ? file[off] : 0; }
  void Error(const std::string& text) { report->errors.push_back(text); }
  // In number mode an id counts sectors, so id 4 is byte 2048; otherwise the id is already the
  // byte offset.
  uint64_t Lfa(uint32_t id) const { return numberMode ? static_cast<uint64_t>(id) * kSector : id; }
  // The DDR head goes by fixed ids that need not equal its offset, so a chain walk must test for
  // them before it converts an id with Lfa.
  bool IsHeadId(uint32_t id) const {
    if (numberMode) return id == 3;
    if (oldFormat) return id == 1024;
    return id == 1024 || id == 516 || id == 1536;
  }
  bool IsRootId(uint32_t id) const { return numberMode ? id == 2 : (id == 512 || id == 4); }
  // Accepts an offset only if it is sector-aligned, lies past the control area and has its full
  // 512 bytes in the file. The walks call this before reading a linked sector.
  bool ValidSector(uint64_t lfa, const char* what, uint32_t id) {
    char text[160];
    if (lfa % kSector != 0 || lfa < controlSize || lfa + kSector > file.size()) {
      std::snprintf(text, sizeof text, "%s: bad sector id 0x%08x (lfa 0x%llx, file 0x%zx)", what, id,
                    static_cast<unsigned long long>(lfa), file.size());
      Error(text);
      return false;
    }
    return true;
  }
  // The first role stays when a sector is claimed again. The false result makes the caller stop
  // there, which is also what ends a walk through links that form a cycle.
  bool Claim(uint64_t lfa, Role role) {
    auto [it, fresh] = roles.emplace(lfa, role);
    if (!fresh) {
      char text[96];
      std::snprintf(text, sizeof text, "sector at 0x%llx used twice (roles %d and %d)",
                    static_cast<unsigned long long>(lfa), it->second, role);
      Error(text);
    }
    return fresh;
  }

  bool ParseHeader() {
    if (file.size() >= 4 && std::memcmp(file.data(), "TISI", 4) == 0) {
      // The version is assembled low byte first, without U16, because swapped is not known yet.
      // Bytes 03 FC give 0xFC03 and mean unswapped; FC 03 give 0x03FC and mean swapped.
      uint16_t version = static_cast<uint16_t>(file[4] | (file[5] << 8));
      if (version == 0xFC03) swapped = false;
      else if (version == 0x03FC) swapped = true;
      else return Error("bad I_Version"), false;
      flag1 = U8(6);
      numberMode = U8(7) & 1;
      if (U8(7) & 0x06) Error("sector size code not 0");
      recLen = U16(8);
      cbKey = U16(10);
      next = U32(12);
      ddr = U32(16);
      freeHead = U32(24);
      spin = U32(32);
      records = U32(44);
      deleted = U32(48);
      if (file.size() < 2048) Error("TISI file shorter than its control area");
    } else {
      // An 8.x file is recognised by lacking the TISI mark, and 1536 bytes is its control area
      // alone: header, root at 512 and DDR head at 1024.
      if (file.size() < 1536) return Error("file too short for an 8.x control area"), false;
      uint16_t word = static_cast<uint16_t>(file[52] | (file[53] << 8));
      if (word == 0xFD02 || word == 0xFE01) swapped = false;
      else if (word == 0x02FD || word == 0x01FE) swapped = true;
      else return Error("bad 8.x version word"), false;
      oldFormat = true;
      controlSize = 1536;
      rootPlace = 512;
      ddrPlace = 1024;
      recLen = U16(48);
      cbKey = U16(50);
      flag1 = U8(54);
      numberMode = U8(55) & 1;
      next = U32(56);
      ddr = U32(60);
      freeHead = U32(68);
      spin = U32(76);
    }
    if (cbKey < 1 || cbKey > 152) return Error("key length out of range"), false;
    // An entry is 12 bytes of numbers plus the key, rounded up to a multiple of 4. A 10-byte key
    // gives 25 & ~3 = 24 bytes, so 500 / 24 = 20 entries fit before the count byte at offset 500.
    cbTotal = static_cast<uint16_t>((cbKey + 15) & ~3u);
    perSector = static_cast<uint16_t>(500 / cbTotal);
    if ((file.size() - controlSize) % kSector != 0) Error("file size not a whole number of sectors");
    return true;
  }

  // Emit compares neighbours across sector borders, so the previous entry is kept here and not in
  // Visit.
  bool havePrev = false;
  CheckedEntry prev;

  // Takes entries in key order and checks each against the one before. Equal keys need rising
  // duplicate ids, and a new key restarts at 0: A/0, A/1, B/0 passes, while A/0, B/1 is an error.
  void Emit(const CheckedEntry& e) {
    if (havePrev) {
      int c = prev.key.compare(e.key);
      if (c > 0) Error("keys out of order: '" + prev.key + "' before '" + e.key + "'");
      else if (c == 0 && e.dup <= prev.dup) Error("duplicate ids not ascending for key '" + e.key + "'");
      else if (c < 0 && e.dup != 0) Error("first duplicate of key '" + e.key + "' has a non-zero id");
    } else if (e.dup != 0) {
      Error("first key has a non-zero duplicate id");
    }
    if (e.drn >= next && next != 0) Error("record number at or beyond NextSeqDRN");
    if (next == 0) Error("entries present while NextSeqDRN is 0");
    prev = e;
    havePrev = true;
    report->entries.push_back(e);
  }

  // Visits the subtree at lfa in key order. parentLevel bounds the sector's level from above.
  void Visit(uint64_t lfa, bool root, int parentLevel, int depth) {
    // Bounds the recursion on a damaged file. Level errors below are recorded without stopping the
    // descent, so they cannot serve as the bound.
    if (depth > 80) return Error("tree deeper than 80 levels (cycle?)");
    uint8_t count = U8(lfa + 500);
    uint16_t level = U16(lfa + 506);
    uint32_t greater = U32(lfa + 508);
    report->treeSectors++;
    if (root) report->rootLevel = level;
    // Stops here because more entries than fit would make the loop read the sector's own trailer
    // as entries.
    if (count > perSector) return Error("entry count above the sector's capacity");
    if (!root && count == 0) Error("empty tree sector that is not the root");
    // Levels must fall on the way down but may skip values. Run passes 0x10000 as the root's
    // parent level, above what a 16-bit level can hold.
    if (!root && level >= parentLevel) Error("child level not below its parent's");
    if (root && count == 0 && (level != 0 || greater != 0)) Error("empty root with a level or a link");
    // Follows one link. The sector is claimed before it is visited, so one that is linked twice is
    // reported and its entries are emitted once.
    auto child = [&](uint32_t id, const char* what) {
      if (id == 0) return;
      if (level == 0) return Error(std::string("leaf with a ") + what + " link");
      if (IsRootId(id) || IsHeadId(id)) return Error(std::string(what) + " link names a fixed id");
      uint64_t c = Lfa(id);
      if (!ValidSector(c, what, id) || !Claim(c, kTree)) return;
      Visit(c, false, level, depth + 1);
    };
    // In-order walk: with entries B and D the order is B's less-than subtree, B, D's less-than
    // subtree, D, then the greater-than subtree. Emit relies on this order.
    for (int i = 0; i < count; ++i) {
      size_t off = lfa + static_cast<size_t>(i) * cbTotal;
      CheckedEntry e;
      e.drn = U32(off);
      uint32_t less = U32(off + 4);
      e.dup = U16(off + 8);
      e.recordLength = U16(off + 10);
      e.key.assign(reinterpret_cast<const char*>(file.data() + off + 12), cbKey);
      child(less, "less-than");
      Emit(e);
    }
    child(greater, "greater-than");
  }

  void WalkFree() {
    uint32_t id = freeHead;
    size_t guard = 0;
    while (id != kEnd) {
      // Claim already stops at a repeated sector; this count is a second bound on the number of
      // steps.
      if (++guard > file.size() / kSector + 1) return Error("free chain loops");
      uint64_t lfa = Lfa(id);
      if (!ValidSector(lfa, "free chain", id) || !Claim(lfa, kFree)) return;
      if (U32(lfa + 4) != 0xFEFEFEFEu) Error("free sector without its marker");
      if (U8(lfa + 500) != 0) Error("free sector with a non-zero count byte");
      report->freeChain.push_back(id);
      id = U32(lfa);
    }
  }

  // Starts at the id in the header, which may name the head in the control area or a sector
  // outside it. The head is accepted as the first sector of the chain and nowhere later.
  void WalkDdr() {
    uint32_t id = ddr;
    size_t guard = 0;
    while (id != kEnd) {
      if (++guard > file.size() / kSector + 2) return Error("DDR chain loops");
      uint64_t lfa;
      if (IsHeadId(id)) {
        lfa = ddrPlace;
        if (guard > 1) return Error("DDR chain returns to its head");
      } else {
        lfa = Lfa(id);
        if (!ValidSector(lfa, "DDR chain", id) || !Claim(lfa, kDdr)) return;
        report->ddrSectors++;
      }
      if (!oldFormat && (U8(lfa + 510) != 0xF9 || U8(lfa + 511) != 0xFD)) Error("DDR sector without its markers");
      uint16_t count = U16(lfa + 508);
      if (count < 1 || count > 126) return Error("DDR sector count out of range");
      // Read from the last slot down, since the report lists the newest deletion first: slots 5, 9
      // with count 2 are reported as 9, 5.
      for (int i = count - 1; i >= 0; --i) {
        uint32_t drn = U32(lfa + 4 * static_cast<size_t>(i));
        if (drn > next) Error("deleted record number beyond NextSeqDRN");
        report->deletedDrns.push_back(drn);
      }
      id = U32(lfa + 504);
    }
  }
};

bool ReadFile(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// False means the file could not be read or its header not decoded. Structural errors still return
// true, so callers must look at report.errors as well.
bool Run(Reader& r, const std::string& path, IsiCheckReport& report, bool countsExact) {
  r.report = &report;
  if (!ReadFile(path, r.file)) {
    report.errors.push_back("cannot read " + path);
    return false;
  }
  if (!r.ParseHeader()) return false;
  report.swapped = r.swapped;
  report.oldFormat = r.oldFormat;
  report.numberMode = r.numberMode;
  report.keyLength = r.cbKey;
  report.recordCount = r.records;
  report.deletedCount = r.deleted;
  report.nextSeqDrn = r.next;
  report.spinCounter = r.spin;
  r.Visit(r.rootPlace, true, 0x10000, 0);
  r.WalkFree();
  r.WalkDdr();
  // Runs after the three walks. A walk that stopped early leaves the rest of its sectors
  // unclaimed, so one broken link can also produce several of these messages.
  for (uint64_t lfa = r.controlSize; lfa + kSector <= r.file.size(); lfa += kSector) {
    if (!r.roles.count(lfa)) {
      char text[64];
      std::snprintf(text, sizeof text, "sector at 0x%llx is not used", static_cast<unsigned long long>(lfa));
      report.errors.push_back(text);
    }
  }
  // ParseHeader reads no record count from an 8.x header, so records is still 0 there and cannot
  // be compared.
  if (countsExact && !r.oldFormat && r.records != report.entries.size()) {
    report.errors.push_back("RecordCount " + std::to_string(r.records) + " but " +
                            std::to_string(report.entries.size()) + " keys");
  }
  std::map<uint32_t, int> inTree;
  for (const auto& e : report.entries) inTree[e.drn]++;
  for (uint32_t d : report.deletedDrns) {
    if (inTree.count(d)) report.errors.push_back("record number both indexed and deleted");
  }
  return true;
}

void Swap16(std::vector<uint8_t>& f, size_t off) { std::swap(f[off], f[off + 1]); }
void Swap32(std::vector<uint8_t>& f, size_t off) {
  std::swap(f[off], f[off + 3]);
  std::swap(f[off + 1], f[off + 2]);
}

}  // namespace

std::string IsiCheckReport::Summary() const {
  std::string out;
  // Prints at most ten messages: 12 errors give ten lines and "... 2 more".
  for (size_t i = 0; i < errors.size() && i < 10; ++i) out += errors[i] + "\n";
  if (errors.size() > 10) out += "... " + std::to_string(errors.size() - 10) + " more\n";
  return out;
}

IsiCheckReport CheckIsiFile(const std::string& path, bool countsExact) {
  IsiCheckReport report;
  Reader r;
  Run(r, path, report, countsExact);
  return report;
}

bool ConvertIsiFileByteOrder(const std::string& path) {
  IsiCheckReport report;
  Reader r;
  // A file with any reported error is refused, because the swaps below index by counts and offsets
  // that this check has verified.
  if (!Run(r, path, report, false) || !report.ok() || r.oldFormat) return false;
  // Swaps go into this copy. r.file keeps the old byte order, so r.U16 can still decode counts
  // while f changes.
  std::vector<uint8_t> f = r.file;
  // Key segments end at the first zero length, read before the swap.
  for (int i = 0; i < 32; ++i) {
    size_t off = 112 + 4 * i;
    if (f[off + 2] == 0 && f[off + 3] == 0) break;
    Swap16(f, off);
    Swap16(f, off + 2);
  }
  std::swap(f[4], f[5]);
  Swap16(f, 8);
  Swap16(f, 10);
  for (size_t off = 12; off < 52; off += 4) Swap32(f, off);
  for (int i = 0; i < 10; ++i) Swap16(f, 64 + 4 * i);
  // The count is a single byte and reads the same in both orders. Key bytes are left alone, as
  // keys are compared as byte strings.
  auto swapTree = [&](uint64_t lfa) {
    uint8_t count = f[lfa + 500];
    Swap16(f, lfa + 506);
    Swap32(f, lfa + 508);
    for (int i = 0; i < count; ++i) {
      size_t off = lfa + static_cast<size_t>(i) * r.cbTotal;
      Swap32(f, off);
      Swap32(f, off + 4);
      Swap16(f, off + 8);
      Swap16(f, off + 10);
    }
  };
  auto swapDdr = [&](uint64_t lfa) {
    uint16_t count = r.U16(lfa + 508);
    Swap32(f, lfa + 504);
    Swap16(f, lfa + 508);
    for (int i = 0; i < count && i < 126; ++i) Swap32(f, lfa + 4 * static_cast<size_t>(i));
  };
  // The root and the DDR head are not in roles, so they are converted here and not by the loop
  // below.
  swapTree(r.rootPlace);
  if (r.ddr != kEnd) swapDdr(r.ddrPlace);
  for (auto [lfa, role] : r.roles) {
    if (role == kTree) swapTree(lfa);
    else if (role == kFree) Swap32(f, lfa);
    else swapDdr(lfa);
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
  std::fclose(out);
  return ok;
}

}  // namespace talfm::testing
