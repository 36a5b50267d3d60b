/*
 * Maps sector places to 512-byte images through an open-addressing hash table whose entries are
 * slot numbers; places, flags and images are stored per slot. Put finds or claims a slot, growing
 * the slot arrays one chunk at a time against a process-wide count, and Unlink returns a slot to
 * the free list. Dirty images are only tracked here: the owner lists them with DirtyPlaces, writes
 * them and calls MarkClean. The dirty and entry counters must follow each change of flags and
 * places.
 */
#include "index/isi_cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace talfm {

namespace {

constexpr uint8_t kDirty = 0x01;
constexpr uint8_t kInterior = 0x02;

// Sectors held by all descriptors of the process.
std::atomic<size_t> g_heldSectors{0};

bool Reserve(size_t sectors) {
  size_t held = g_heldSectors.load(std::memory_order_relaxed);
  // A failed exchange reloads held, so the limit is tested again against the current count before
  // the next try.
  do {
    if (held + sectors > IsiSectorCache::kProcessLimit) return false;
  } while (!g_heldSectors.compare_exchange_weak(held, held + sectors, std::memory_order_relaxed));
  return true;
}

}  // namespace

IsiSectorCache::~IsiSectorCache() { Release(); }

// The reservation is computed from chunks_, so it must be given back before chunks_ is cleared. A
// second call subtracts 0, which lets the destructor run after an explicit Release.
void IsiSectorCache::Release() {
  g_heldSectors.fetch_sub(chunks_.size() * kChunk, std::memory_order_relaxed);
  table_.clear();
  chunks_.clear();
  places_.clear();
  flags_.clear();
  free_.clear();
  count_ = dirty_ = hand_ = 0;
}

// Dirty entries are dropped unwritten, so the owner flushes first if it still needs them. The
// chunks stay reserved, and all slots go back on the free list with slot 0 on top.
void IsiSectorCache::Clear() {
  std::fill(table_.begin(), table_.end(), kEmpty);
  std::fill(places_.begin(), places_.end(), static_cast<uint32_t>(kNoPlace));
  std::fill(flags_.begin(), flags_.end(), 0);
  free_.clear();
  for (size_t s = places_.size(); s-- > 0;) free_.push_back(static_cast<uint32_t>(s));
  count_ = dirty_ = hand_ = 0;
}

size_t IsiSectorCache::Position(uint64_t place) const {
  // The count test also covers the table that has no elements yet, where the mask would be
  // meaningless.
  if (count_ == 0 || place >= kNoPlace) return kEmpty;
  size_t mask = table_.size() - 1;
  for (size_t i = Hash(place) & mask;; i = (i + 1) & mask) {
    uint32_t slot = table_[i];
    if (slot == kEmpty) return kEmpty;
    if (places_[slot] == place) return i;
  }
}

bool IsiSectorCache::IsDirty(uint64_t place) {
  size_t i = Position(place);
  return i != kEmpty && (flags_[table_[i]] & kDirty);
}

// Removes the table entry at a position and moves later entries of its probe run back into the gap, so that
// every entry stays reachable from its home position.
void IsiSectorCache::Unlink(size_t position) {
  uint32_t slot = table_[position];
  if (flags_[slot] & kDirty) --dirty_;
  flags_[slot] = 0;
  places_[slot] = static_cast<uint32_t>(kNoPlace);
  free_.push_back(slot);
  --count_;
  size_t mask = table_.size() - 1;
  size_t gap = position;
  // The table is at most half full, so the run ends at an empty position. With the gap at 5, an
  // entry at 7 with home 6 stays, while one with home 4 moves to 5 and leaves the new gap at 7.
  for (size_t i = (gap + 1) & mask; table_[i] != kEmpty; i = (i + 1) & mask) {
    size_t home = Hash(places_[table_[i]]) & mask;
    // The entry at i may fill the gap when its home does not lie cyclically in (gap, i].
    bool between = gap <= i ? (home > gap && home <= i) : (home > gap || home <= i);
    if (!between) {
      table_[gap] = table_[i];
      gap = i;
    }
  }
  table_[gap] = kEmpty;
}

// Slots keep their numbers and images; only the table is rebuilt, because a new mask changes the
// home positions.
void IsiSectorCache::Grow() {
  size_t size = table_.empty() ? 1024 : table_.size() * 2;
  std::vector<uint32_t> old;
  old.swap(table_);
  table_.assign(size, kEmpty);
  size_t mask = size - 1;
  for (uint32_t slot : old) {
    if (slot == kEmpty) continue;
    size_t i = Hash(places_[slot]) & mask;
    while (table_[i] != kEmpty) i = (i + 1) & mask;
    table_[i] = slot;
  }
}

bool IsiSectorCache::NewSlot(uint32_t* slot) {
  if (free_.empty()) {
    // The descriptor's own limit is tested first, so that a refusal there takes nothing from the
    // process count.
    if (places_.size() + kChunk > kPerFileLimit || !Reserve(kChunk)) return false;
    chunks_.emplace_back(new uint8_t[kChunk * kIsiSectorSize]);
    size_t first = places_.size();
    places_.resize(first + kChunk, static_cast<uint32_t>(kNoPlace));
    flags_.resize(first + kChunk, 0);
    for (size_t s = first + kChunk; s-- > first;) free_.push_back(static_cast<uint32_t>(s));
  }
  *slot = free_.back();
  free_.pop_back();
  return true;
}

// Gives up a clean leaf for an interior sector: a short search from where the last one ended.
bool IsiSectorCache::EvictLeafFor(uint32_t* slot) {
  size_t slots = places_.size();
  for (size_t tries = 0; tries < 64 && slots > 0; ++tries) {
    size_t s = hand_++ % slots;
    // Dirty sectors are passed over because their bytes are not in the file yet; interior ones are
    // never given up here.
    if (places_[s] == kNoPlace || (flags_[s] & (kDirty | kInterior))) continue;
    Unlink(Position(places_[s]));
    return NewSlot(slot);
  }
  return false;
}

bool IsiSectorCache::Put(uint64_t place, const uint8_t* image, bool dirty, bool interior) {
  if (place >= kNoPlace) return false;
  uint32_t slot;
  size_t at = Position(place);
  if (at != kEmpty) {
    slot = table_[at];
  } else {
    if (!NewSlot(&slot) && !(interior && EvictLeafFor(&slot))) return false;
    // Growth keeps the table at most half full: the 513th entry turns 1024 positions into 2048.
    // The probe below must come after eviction and growth, since both move entries.
    if ((count_ + 1) * 2 > table_.size()) Grow();
    size_t mask = table_.size() - 1;
    size_t i = Hash(place) & mask;
    while (table_[i] != kEmpty) i = (i + 1) & mask;
    table_[i] = slot;
    places_[slot] = static_cast<uint32_t>(place);
    flags_[slot] = 0;
    ++count_;
  }
  std::memcpy(Image(slot), image, kIsiSectorSize);
  // The new image decides the state: a clean image put over a dirty one also cancels the pending
  // write.
  if (dirty && !(flags_[slot] & kDirty)) ++dirty_;
  if (!dirty && (flags_[slot] & kDirty)) --dirty_;
  flags_[slot] = static_cast<uint8_t>((dirty ? kDirty : 0) | (interior ? kInterior : 0));
  return true;
}

void IsiSectorCache::Forget(uint64_t first, uint64_t last) {
  if (count_ == 0 || last < first) return;
  // The cheaper way is chosen: with 10 entries and the range 0..99 the slots are scanned, with 500
  // entries the 100 places are looked up.
  if (last - first >= count_) {
    for (size_t s = 0; s < places_.size(); ++s) {
      if (places_[s] != kNoPlace && places_[s] >= first && places_[s] <= last) Unlink(Position(places_[s]));
    }
    return;
  }
  for (uint64_t place = first; place <= last; ++place) {
    size_t i = Position(place);
    if (i != kEmpty) Unlink(i);
  }
}

std::vector<uint64_t> IsiSectorCache::DirtyPlaces() const {
  std::vector<uint64_t> places;
  places.reserve(dirty_);
  for (size_t s = 0; s < places_.size(); ++s) {
    // Free slots have flags 0, so the flag alone is enough to skip them.
    if (flags_[s] & kDirty) places.push_back(places_[s]);
  }
  std::sort(places.begin(), places.end());
  return places;
}

void IsiSectorCache::MarkClean(uint64_t place) {
  size_t i = Position(place);
  if (i == kEmpty) return;
  uint8_t& f = flags_[table_[i]];
  if (f & kDirty) --dirty_;
  f = static_cast<uint8_t>(f & ~kDirty);
}

}  // namespace talfm
