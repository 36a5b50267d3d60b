// The sector cache of an ISI descriptor: tree sector images by their place in the file (byte offset / 512), so
// that keyed reads and inserts find the sectors of the tree in memory. Entries are clean (the file holds the same
// bytes) or dirty (owed to the file: written back by the owner's flush).
//
// Memory is bounded per descriptor and for the whole process. When a descriptor's share is used up, a new
// interior sector may take the place of a clean leaf; a leaf then simply stays uncached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/isi_format.h"

namespace talfm {

class IsiSectorCache {
 public:
  // Sectors one descriptor may hold, and sectors all descriptors of the process may hold together.
  static constexpr size_t kPerFileLimit = 131072;  // 64 MB
  static constexpr size_t kProcessLimit = 524288;  // 256 MB

  IsiSectorCache() = default;
  ~IsiSectorCache();
  IsiSectorCache(const IsiSectorCache&) = delete;
  IsiSectorCache& operator=(const IsiSectorCache&) = delete;

  // The image cached for a place, or null.
  uint8_t* Find(uint64_t place) {
    if (count_ == 0 || place >= kNoPlace) return nullptr;
    size_t mask = table_.size() - 1;
    for (size_t i = Hash(place) & mask;; i = (i + 1) & mask) {
      uint32_t slot = table_[i];
      if (slot == kEmpty) return nullptr;
      if (places_[slot] == place) return Image(slot);
    }
  }
  // Keeps an image for a place (replacing what it held). False when there is no room: nothing is kept then.
  bool Put(uint64_t place, const uint8_t* image, bool dirty, bool interior);
  // Drops the entries of the places first..last (dirty ones too: the caller writes over them).
  void Forget(uint64_t first, uint64_t last);
  // Drops every entry; the memory stays for the entries to come.
  void Clear();
  // Gives the memory back.
  void Release();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t DirtyCount() const { return dirty_; }
  bool IsDirty(uint64_t place);

  // The dirty places in ascending order.
  std::vector<uint64_t> DirtyPlaces() const;
  // The place's entry reached the file.
  void MarkClean(uint64_t place);

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr uint64_t kNoPlace = 0xFFFFFFFFu;
  static constexpr size_t kChunk = 256;  // slots allocated at a time

  static size_t Hash(uint64_t place) { return static_cast<size_t>(place * 0x9E3779B97F4A7C15ull >> 20); }
  uint8_t* Image(uint32_t slot) { return chunks_[slot / kChunk].get() + static_cast<size_t>(slot % kChunk) * kIsiSectorSize; }
  // The table position of a place, or kEmpty.
  size_t Position(uint64_t place) const;
  void Unlink(size_t position);
  void Grow();
  bool NewSlot(uint32_t* slot);
  bool EvictLeafFor(uint32_t* slot);

  std::vector<uint32_t> table_;  // open addressing, linear probing: slot numbers
  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
  std::vector<uint32_t> places_;  // per slot; kNoPlace when free
  std::vector<uint8_t> flags_;    // per slot: kDirty, kInterior
  std::vector<uint32_t> free_;
  size_t count_ = 0;
  size_t dirty_ = 0;
  size_t hand_ = 0;  // where the search for a leaf to give up goes on
};

}  // namespace talfm
