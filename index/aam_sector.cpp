// Sector layer and scans of the associative index.
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "fileio/file_handler_state.h"
#include "fileio/task_context.h"
#include "index/aam_engine.h"
#include "index/aam_io.h"

namespace talfm {

namespace {

void CountTraffic(int counter) {
  if (TaskContext* ctx = CurrentTaskContext()) ++ctx->TrafficCounters[counter];
}

// I45, or I27 when the task is inside a transaction and the failure is one of the transaction layer's own.
ErrorCode BitFailure() {
  TaskContext* ctx = CurrentTaskContext();
  if (ctx && ctx->TxLevel != 0 && errno > 100) return kAamErrTransaction;
  return kAamErrBitWrite;
}

void SetEndCondition() {
  if (FileHandlerState* st = CurrentFileHandlerState()) st->ConditionBytes[3] = 1;
}

bool AnyBit(const uint8_t* map) {
  for (int i = 0; i < 256; ++i)
    if (map[i]) return true;
  return false;
}

// Loads the slot map of the current group and ANDs the query's sectors into it: 1 candidates are left, 0 none,
// -1 the group is not in the file.
int LoadGroupCandidates(AamDescriptor& aam) {
  uint8_t map[kAamSectorSize];
  if (AamReadSector(aam, aam.GroupBase + aam.HeaderSectors, map) != 0) return -1;
  std::memcpy(aam.Candidates, map, sizeof map);
  if (!AnyBit(aam.Candidates)) return 0;
  bool left = true;
  for (int h = 1; h < 256 && left; ++h)
    if (aam.HashFlags[h] & kAamHashQuery) left = AamAndSector(aam, h);
  if (left) {
    AamPrefilterCandidates(aam);
    left = AnyBit(aam.Candidates);
  }
  return left ? 1 : 0;
}

// One record's change of its slot's bits in the current group: for each sector h (0 = the slot map) nothing, set
// or clear.
constexpr uint8_t kBitSet = 1;
constexpr uint8_t kBitClear = 2;

void MarkHashes(const AamDescriptor& aam, uint8_t mask, uint8_t value, uint8_t op, uint8_t* change) {
  for (int h = 1; h < 256; ++h)
    if ((aam.HashFlags[h] & mask) == value) change[h] = op;
}

// The slot's bytes of a group's sectors lie 256 bytes apart: a change reads those of the sectors it touches in one
// transfer (with the bytes between them) and writes each run of changed sectors back in one transfer. A run never
// carries more than this many unchanged sectors between two changed ones.
constexpr int kAamMergeGap = 32;

// Applies the change to the slot's bytes of the current group. Every byte read counts one sector read and every
// byte written one sector write, however the bytes are grouped into transfers. Set: stops at the first sector
// whose byte cannot be read or written (the sectors before it keep their new bits) and returns I45 (I27 in a
// transaction); clear: passes over what cannot be read or written.
ErrorCode ChangeSlotBits(AamDescriptor& aam, const uint8_t* change) {
  int first = 0, last = 255;
  while (first < 256 && change[first] == 0) ++first;
  if (first == 256) return kOk;
  while (change[last] == 0) --last;
  // The bytes from the first to the last sector the change touches, in the task's group buffer.
  uint8_t* column = AamGroupBuffer();
  uint8_t one[1];
  const uint64_t base = (aam.GroupBase + aam.HeaderSectors + static_cast<uint64_t>(first)) * kAamSectorSize +
                        aam.SlotByte;
  const uint64_t span = static_cast<uint64_t>(last - first) * kAamSectorSize + 1;
  // Without the buffer every sector is its own transfer.
  const int64_t got = column ? AamIoReadAt(aam.Handle, base, column, span) : -1;
  bool changed[kAamGroupSectors] = {};
  int failedAt = 256;  // the first sector whose set failed
  for (int h = first; h <= last; ++h) {
    if (change[h] == 0) continue;
    CountTraffic(kAamSectorReads);
    const uint64_t at = static_cast<uint64_t>(h - first) * kAamSectorSize;
    uint8_t* byte = column ? column + at : one;
    bool readable = column ? got > static_cast<int64_t>(at) : AamIoReadAt(aam.Handle, base + at, one, 1) == 1;
    if (!readable) {
      if (change[h] == kBitSet) {
        failedAt = h;
        break;
      }
      continue;
    }
    const uint8_t now = change[h] == kBitSet ? static_cast<uint8_t>(*byte | aam.SlotMask)
                                             : static_cast<uint8_t>(*byte & ~aam.SlotMask);
    if (now == *byte) continue;
    *byte = now;
    if (!column) {
      CountTraffic(kAamSectorWrites);
      if (AamIoWriteAt(aam.Handle, base + at, one, 1) != 1 && change[h] == kBitSet) return BitFailure();
      continue;
    }
    changed[h] = true;
  }
  // Inside a transaction the writes become the transaction's pieces, which the commit writes over the file as they
  // are: each changed byte is written on its own, so that no piece carries bytes this task did not change (and
  // that other tasks may change before the commit).
  TaskContext* ctx = CurrentTaskContext();
  const bool merge = !(ctx && ctx->TxLevel != 0);
  for (int h = first; column && h <= last && h < failedAt;) {
    if (!changed[h]) {
      ++h;
      continue;
    }
    int end = h, unchanged = 0;
    for (int k = h + 1; merge && k <= last && k < failedAt && unchanged <= kAamMergeGap; ++k) {
      if (changed[k]) {
        end = k;
        unchanged = 0;
      } else {
        ++unchanged;
      }
    }
    bool setInRun = false;
    for (int k = h; k <= end; ++k) {
      if (!changed[k]) continue;
      CountTraffic(kAamSectorWrites);
      if (change[k] == kBitSet) setInRun = true;
    }
    const uint64_t at = static_cast<uint64_t>(h - first) * kAamSectorSize;
    const uint64_t length = static_cast<uint64_t>(end - h) * kAamSectorSize + 1;
    if (AamIoWriteAt(aam.Handle, base + at, column + at, length) != static_cast<int64_t>(length) && setInRun)
      return BitFailure();
    h = end + 1;
  }
  return failedAt < 256 ? BitFailure() : kOk;
}
}  // namespace

uint8_t* AamGroupBuffer() {
  static thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new (std::nothrow) uint8_t[kAamGroupBytes]);
  // Whatever a scan read ahead into the buffer is gone.
  AamSpanBatchForget();
  return buffer.get();
}

void AamSetExtended(int extended) {
  TaskContext* ctx = CurrentTaskContext();
  if (ctx && ctx->Callbacks.ErrnoPtr) *ctx->Callbacks.ErrnoPtr = extended;
}

int AamReadByte(AamDescriptor& aam, uint64_t offset, uint8_t* byte) {
  CountTraffic(kAamSectorReads);
  return AamIoReadAt(aam.Handle, offset, byte, 1) == 1 ? 0 : 1;
}

int AamWriteByte(AamDescriptor& aam, uint64_t offset, const uint8_t* byte) {
  CountTraffic(kAamSectorWrites);
  return AamIoWriteAt(aam.Handle, offset, byte, 1) == 1 ? 0 : 1;
}

int AamReadSector(AamDescriptor& aam, uint64_t sector, uint8_t* buffer) {
  CountTraffic(kAamSectorReads);
  if (sector > (~uint64_t{0} >> 8)) return 1;
  return AamIoReadAt(aam.Handle, sector * kAamSectorSize, buffer, kAamSectorSize) ==
                 static_cast<int64_t>(kAamSectorSize)
             ? 0
             : 1;
}

int AamWriteSector(AamDescriptor& aam, uint64_t sector, const uint8_t* buffer) {
  CountTraffic(kAamSectorWrites);
  if (sector > (~uint64_t{0} >> 8)) return 1;
  return AamIoWriteAt(aam.Handle, sector * kAamSectorSize, buffer, kAamSectorSize) ==
                 static_cast<int64_t>(kAamSectorSize)
             ? 0
             : 1;
}

int AamWriteSectorByte(AamDescriptor& aam, uint64_t sector, const uint8_t* buffer) {
  return AamWriteByte(aam, sector * kAamSectorSize + aam.SlotByte, buffer + aam.SlotByte);
}

ErrorCode AamSetBit(AamDescriptor& aam, int h) {
  uint8_t change[kAamGroupSectors] = {};
  change[h & 255] = kBitSet;
  return ChangeSlotBits(aam, change);
}

void AamClearBit(AamDescriptor& aam, int h) {
  uint8_t change[kAamGroupSectors] = {};
  change[h & 255] = kBitClear;
  ChangeSlotBits(aam, change);
}

ErrorCode AamSetBits(AamDescriptor& aam, uint8_t mask, uint8_t value) {
  uint8_t change[kAamGroupSectors] = {};
  MarkHashes(aam, mask, value, kBitSet, change);
  return ChangeSlotBits(aam, change);
}

ErrorCode AamSetSlotAndBits(AamDescriptor& aam, uint8_t mask, uint8_t value) {
  uint8_t change[kAamGroupSectors] = {};
  change[0] = kBitSet;
  MarkHashes(aam, mask, value, kBitSet, change);
  return ChangeSlotBits(aam, change);
}

void AamClearBits(AamDescriptor& aam, uint8_t mask, uint8_t value, bool keepSlotBit) {
  uint8_t change[kAamGroupSectors] = {};
  if (!keepSlotBit) {
    change[0] = kBitClear;
    // The group has a free slot now.
    if (aam.GroupBase < aam.FullBelow) aam.FullBelow = aam.GroupBase;
  }
  MarkHashes(aam, mask, value, kBitClear, change);
  ChangeSlotBits(aam, change);
}

bool AamAndSector(AamDescriptor& aam, int h) {
  uint8_t sector[kAamSectorSize];
  if (AamReadSector(aam, aam.GroupBase + aam.HeaderSectors + static_cast<uint64_t>(h), sector) != 0)
    std::memset(sector, 0, sizeof sector);
  bool left = false;
  for (size_t i = 0; i < kAamSectorSize; ++i) {
    aam.Candidates[i] &= sector[i];
    if (aam.Candidates[i]) left = true;
  }
  return left;
}

ErrorCode AamExtendGroup(DataFileDesc& data, AamDescriptor& aam) {
  const uint64_t mapSector = aam.GroupBase + aam.HeaderSectors;
  errno = 0;
  if (AamReadSector(aam, mapSector, aam.Candidates) == 0) return kOk;
  TaskContext* ctx = CurrentTaskContext();
  if (ctx && ctx->TxLevel != 0 && errno > 100) return kAamErrTransaction;
  // Grow the file by as many zero groups as the slot needs.
  int64_t size = AamIoSize(aam.Handle);
  if (size < 0) return BitFailure();
  const uint64_t needed = (aam.GroupBase + aam.HeaderSectors + kAamGroupSectors) * kAamSectorSize;
  static const uint8_t zeros[1024] = {};
  uint64_t at = static_cast<uint64_t>(size);
  while (at < needed) {
    uint64_t n = needed - at < sizeof zeros ? needed - at : sizeof zeros;
    if (AamIoWriteAt(aam.Handle, at, zeros, n) != static_cast<int64_t>(n)) return BitFailure();
    at += n;
  }
  if (AamReadSector(aam, mapSector, aam.Candidates) != 0) return BitFailure();
  return kOk;
}

void AamSetSlot(AamDescriptor& aam, uint64_t position) {
  const uint64_t slot = AamSlotOf(position, aam.SlotSize);
  aam.SlotMask = AamSlotMaskOf(slot);
  aam.SlotByte = AamSlotByteOf(slot);
  aam.GroupBase = AamGroupBaseOf(slot);
}

int AamNextGroup(AamDescriptor& aam) {
  aam.CandByte = 0;
  aam.SlotMask = 0;
  for (;;) {
    aam.GroupBase += kAamGroupSectors;
    int found = LoadGroupCandidates(aam);
    if (found < 0) break;
    if (found > 0) return 0;
  }
  // Past the last candidate of the last group: a further forward step finds nothing again, a backward one starts
  // from that group's last candidate.
  aam.CachedPosition = kAamNoPosition;
  aam.CandByte = kAamPastLastByte;
  aam.GroupBase -= kAamGroupSectors;
  SetEndCondition();
  return 1;
}

int AamPriorGroup(AamDescriptor& aam) {
  aam.SlotMask = 0;
  while (aam.GroupBase != 0) {
    aam.GroupBase -= kAamGroupSectors;
    if (LoadGroupCandidates(aam) > 0) {
      aam.CandByte = 255;
      return 0;
    }
  }
  aam.CachedPosition = kAamNoPosition;
  aam.CandByte = 0;
  SetEndCondition();
  return 1;
}

int AamNextCandidate(AamDescriptor& aam) {
  for (;;) {
    if (aam.SlotMask != 0) {
      const uint8_t byte = aam.Candidates[aam.CandByte];
      for (int bit = aam.CandBit + 1; bit < 8; ++bit) {
        if (byte & (1u << bit)) {
          aam.CandBit = static_cast<uint16_t>(bit);
          aam.SlotMask = static_cast<uint8_t>(1u << bit);
          return 1;
        }
      }
      aam.CandBit = 0;
      aam.SlotMask = 0;
      ++aam.CandByte;
    }
    while (aam.CandByte < 256 && aam.Candidates[aam.CandByte] == 0) ++aam.CandByte;
    if (aam.CandByte >= 256) {
      if (AamNextGroup(aam) != 0) return 0;
      continue;  // from byte 0 of the new group
    }
    const uint8_t byte = aam.Candidates[aam.CandByte];
    for (int bit = 0; bit < 8; ++bit) {
      if (byte & (1u << bit)) {
        aam.CandBit = static_cast<uint16_t>(bit);
        aam.SlotMask = static_cast<uint8_t>(1u << bit);
        return 1;
      }
    }
  }
}

int AamPriorCandidate(AamDescriptor& aam) {
  if (aam.CandByte >= kAamPastLastByte) {
    aam.CandByte = 255;
    aam.SlotMask = 0;
  }
  for (;;) {
    int index = aam.CandByte;
    if (aam.SlotMask != 0) {
      const uint8_t byte = aam.Candidates[index];
      for (int bit = static_cast<int>(aam.CandBit) - 1; bit >= 0; --bit) {
        if (byte & (1u << bit)) {
          aam.CandBit = static_cast<uint16_t>(bit);
          aam.SlotMask = static_cast<uint8_t>(1u << bit);
          return 1;
        }
      }
      aam.CandBit = 0;
      aam.SlotMask = 0;
      --index;
    }
    while (index >= 0 && aam.Candidates[index] == 0) --index;
    if (index < 0) {
      aam.CandByte = 0;
      if (AamPriorGroup(aam) != 0) return 0;
      continue;  // from byte 255 of the new group
    }
    aam.CandByte = static_cast<uint16_t>(index);
    const uint8_t byte = aam.Candidates[index];
    for (int bit = 7; bit >= 0; --bit) {
      if (byte & (1u << bit)) {
        aam.CandBit = static_cast<uint16_t>(bit);
        aam.SlotMask = static_cast<uint8_t>(1u << bit);
        return 1;
      }
    }
  }
}

}  // namespace talfm
