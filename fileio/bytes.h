// Bounded byte coding of wire messages and file layouts.
//
// Every fixed layout of the system (message headers, file headers, sectors, queue records) is read and written
// field by field through these views. A view knows its length: a get or put that would cross the end fails and
// touches nothing outside the buffer. Multi-byte values are little-endian unless the view is told to swap, in
// which case they are taken in the opposite byte order (clients of the other byte order, foreign index files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace talfm {

constexpr uint16_t SwapU16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }
constexpr uint32_t SwapU32(uint32_t v) {
  return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}
constexpr uint64_t SwapU64(uint64_t v) {
  return (static_cast<uint64_t>(SwapU32(static_cast<uint32_t>(v))) << 32) | SwapU32(static_cast<uint32_t>(v >> 32));
}

// Read-only view of bytes with bounds-checked gets at absolute offsets.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const uint8_t* data, size_t size, bool swapped = false) : data_(data), size_(size), swapped_(swapped) {}
  ByteView(std::span<const uint8_t> s, bool swapped = false) : data_(s.data()), size_(s.size()), swapped_(swapped) {}

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool swapped() const { return swapped_; }
  void set_swapped(bool s) { swapped_ = s; }

  // True when [offset, offset + length) lies inside the view (no overflow).
  bool Fits(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }

  bool GetU8(size_t offset, uint8_t& out) const;
  bool GetU16(size_t offset, uint16_t& out) const;
  bool GetU32(size_t offset, uint32_t& out) const;
  bool GetU64(size_t offset, uint64_t& out) const;
  bool GetBytes(size_t offset, void* out, size_t length) const;
  // A sub-view of [offset, offset + length); an empty view with ok = false when it does not fit.
  ByteView Sub(size_t offset, size_t length, bool* ok = nullptr) const;
  // Length of the NUL-terminated text at offset, found within the view; false when no NUL ends it inside.
  bool TextLength(size_t offset, size_t& length) const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool swapped_ = false;
};

// Writable view of bytes with bounds-checked puts at absolute offsets.
class MutableByteView {
 public:
  MutableByteView() = default;
  MutableByteView(uint8_t* data, size_t size, bool swapped = false) : data_(data), size_(size), swapped_(swapped) {}
  MutableByteView(std::span<uint8_t> s, bool swapped = false) : data_(s.data()), size_(s.size()), swapped_(swapped) {}

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool swapped() const { return swapped_; }
  void set_swapped(bool s) { swapped_ = s; }
  ByteView view() const { return ByteView(data_, size_, swapped_); }

  bool Fits(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }

  bool PutU8(size_t offset, uint8_t v) const;
  bool PutU16(size_t offset, uint16_t v) const;
  bool PutU32(size_t offset, uint32_t v) const;
  bool PutU64(size_t offset, uint64_t v) const;
  bool PutBytes(size_t offset, const void* src, size_t length) const;
  bool Fill(size_t offset, uint8_t value, size_t length) const;

  // Gets of a writable view, so that read-modify-write code needs one view only.
  bool GetU16(size_t offset, uint16_t& out) const { return view().GetU16(offset, out); }
  bool GetU32(size_t offset, uint32_t& out) const { return view().GetU32(offset, out); }
  bool GetU64(size_t offset, uint64_t& out) const { return view().GetU64(offset, out); }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool swapped_ = false;
};

// Sequential reader over a ByteView: each get advances the cursor. The first failing get sets ok() to false and
// every later get fails too, so a decoder may read all its fields and test ok() once at the end.
class ByteReader {
 public:
  explicit ByteReader(ByteView v, size_t start = 0) : v_(v), pos_(start) {}
  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return pos_ <= v_.size() ? v_.size() - pos_ : 0; }
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  bool Bytes(void* out, size_t length);
  bool Skip(size_t length);

 private:
  ByteView v_;
  size_t pos_;
  bool ok_ = true;
};

// Sequential writer over a MutableByteView, with the same sticky failure rule as ByteReader.
class ByteWriter {
 public:
  explicit ByteWriter(MutableByteView v, size_t start = 0) : v_(v), pos_(start) {}
  bool ok() const { return ok_; }
  size_t position() const { return pos_; }
  void U8(uint8_t v);
  void U16(uint16_t v);
  void U32(uint32_t v);
  void U64(uint64_t v);
  void Bytes(const void* src, size_t length);
  void Zeros(size_t length);

 private:
  MutableByteView v_;
  size_t pos_;
  bool ok_ = true;
};

}  // namespace talfm
