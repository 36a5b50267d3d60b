/*
 * Implements the checked gets and puts of the byte views and the cursor classes on top of them.
 * Multi-byte values pass through the templates Get and Put, which check the range, convert between
 * little-endian bytes and a number, and swap if the view asks for it. ByteReader and ByteWriter
 * call the views at their position and advance only on success; after a failure their ok_ flag
 * stays false and blocks further access.
 */
#include "fileio/bytes.h"

namespace talfm {

namespace {

// Builds the value byte by byte, so neither the host's byte order nor the alignment of p matters:
// bytes 34 12 give 0x1234.
template <typename T>
T LoadLittle(const uint8_t* p) {
  T v = 0;
  // The cast to T comes before the shift; a byte promoted to int could not be shifted by 32 or
  // more for a 64-bit value.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

template <typename T>
void StoreLittle(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Swapping twice restores the value, so the same function serves both reading and writing.
template <typename T>
T Order(T v, bool swapped) {
  if (!swapped) return v;
  if constexpr (sizeof(T) == 2) return SwapU16(v);
  if constexpr (sizeof(T) == 4) return SwapU32(v);
  if constexpr (sizeof(T) == 8) return SwapU64(v);
  return v;
}

// On failure out keeps its old value.
template <typename T>
bool Get(const ByteView& v, size_t offset, T& out) {
  if (!v.Fits(offset, sizeof(T))) return false;
  out = Order(LoadLittle<T>(v.data() + offset), v.swapped());
  return true;
}

template <typename T>
bool Put(const MutableByteView& v, size_t offset, T value) {
  if (!v.Fits(offset, sizeof(T))) return false;
  // The swap happens before the store: 0x1234 in a swapped view becomes 0x3412 and is laid down as
  // 12 34.
  StoreLittle<T>(v.data() + offset, Order(value, v.swapped()));
  return true;
}

}  // namespace

bool ByteView::GetU8(size_t offset, uint8_t& out) const {
  if (!Fits(offset, 1)) return false;
  out = data_[offset];
  return true;
}
bool ByteView::GetU16(size_t offset, uint16_t& out) const { return Get(*this, offset, out); }
bool ByteView::GetU32(size_t offset, uint32_t& out) const { return Get(*this, offset, out); }
bool ByteView::GetU64(size_t offset, uint64_t& out) const { return Get(*this, offset, out); }

bool ByteView::GetBytes(size_t offset, void* out, size_t length) const {
  if (!Fits(offset, length)) return false;
  // A default view has a null pointer, which memcpy must not receive even for zero bytes. An empty
  // get within range still succeeds.
  if (length) std::memcpy(out, data_ + offset, length);
  return true;
}

// The sub-view shares the bytes and inherits the swap setting. A valid sub-view of length 0 is
// empty too, so only ok tells it from a failure.
ByteView ByteView::Sub(size_t offset, size_t length, bool* ok) const {
  bool fits = Fits(offset, length);
  if (ok) *ok = fits;
  if (!fits) return ByteView();
  return ByteView(data_ + offset, length, swapped_);
}

bool ByteView::TextLength(size_t offset, size_t& length) const {
  // An offset equal to the size also fails, since no byte is left that could hold the NUL.
  if (offset >= size_) return false;
  const void* nul = std::memchr(data_ + offset, 0, size_ - offset);
  if (!nul) return false;
  // The NUL is not counted: "ab" with its NUL gives 2.
  length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (data_ + offset));
  return true;
}

bool MutableByteView::PutU8(size_t offset, uint8_t v) const {
  if (!Fits(offset, 1)) return false;
  data_[offset] = v;
  return true;
}
bool MutableByteView::PutU16(size_t offset, uint16_t v) const { return Put(*this, offset, v); }
bool MutableByteView::PutU32(size_t offset, uint32_t v) const { return Put(*this, offset, v); }
bool MutableByteView::PutU64(size_t offset, uint64_t v) const { return Put(*this, offset, v); }

bool MutableByteView::PutBytes(size_t offset, const void* src, size_t length) const {
  if (!Fits(offset, length)) return false;
  // memmove allows src to overlap the target, as when bytes are shifted within one buffer.
  if (length) std::memmove(data_ + offset, src, length);
  return true;
}

bool MutableByteView::Fill(size_t offset, uint8_t value, size_t length) const {
  if (!Fits(offset, length)) return false;
  if (length) std::memset(data_ + offset, value, length);
  return true;
}

// A failed read returns 0, which a stored zero also gives, so only ok() tells them apart.
uint8_t ByteReader::U8() {
  uint8_t v = 0;
  if (ok_ && v_.GetU8(pos_, v)) {
    pos_ += 1;
    return v;
  }
  ok_ = false;
  return 0;
}

uint16_t ByteReader::U16() {
  uint16_t v = 0;
  if (ok_ && v_.GetU16(pos_, v)) {
    pos_ += 2;
    return v;
  }
  ok_ = false;
  return 0;
}

// With 3 bytes left this fails and leaves the position alone; a following U8 returns 0 as well,
// although a byte would fit.
uint32_t ByteReader::U32() {
  uint32_t v = 0;
  if (ok_ && v_.GetU32(pos_, v)) {
    pos_ += 4;
    return v;
  }
  ok_ = false;
  return 0;
}

uint64_t ByteReader::U64() {
  uint64_t v = 0;
  if (ok_ && v_.GetU64(pos_, v)) {
    pos_ += 8;
    return v;
  }
  ok_ = false;
  return 0;
}

bool ByteReader::Bytes(void* out, size_t length) {
  if (ok_ && v_.GetBytes(pos_, out, length)) {
    pos_ += length;
    return true;
  }
  ok_ = false;
  return false;
}

// Skipping exactly to the end succeeds; one byte more fails without moving.
bool ByteReader::Skip(size_t length) {
  if (ok_ && v_.Fits(pos_, length)) {
    pos_ += length;
    return true;
  }
  ok_ = false;
  return false;
}

// ok_ is tested first, so nothing is written after a failure and the output has no later fields
// behind a gap.
void ByteWriter::U8(uint8_t v) {
  if (ok_ && v_.PutU8(pos_, v)) pos_ += 1;
  else ok_ = false;
}
void ByteWriter::U16(uint16_t v) {
  if (ok_ && v_.PutU16(pos_, v)) pos_ += 2;
  else ok_ = false;
}
void ByteWriter::U32(uint32_t v) {
  if (ok_ && v_.PutU32(pos_, v)) pos_ += 4;
  else ok_ = false;
}
void ByteWriter::U64(uint64_t v) {
  if (ok_ && v_.PutU64(pos_, v)) pos_ += 8;
  else ok_ = false;
}
void ByteWriter::Bytes(const void* src, size_t length) {
  if (ok_ && v_.PutBytes(pos_, src, length)) pos_ += length;
  else ok_ = false;
}
// Writes real zero bytes instead of just moving the cursor, so old buffer contents do not remain
// in the gap.
void ByteWriter::Zeros(size_t length) {
  if (ok_ && v_.Fill(pos_, 0, length)) pos_ += length;
  else ok_ = false;
}

}  // namespace talfm
