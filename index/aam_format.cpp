// Header forms of the associative index file.
#include "index/aam_format.h"

#include <cstring>

namespace talfm {

// Converts the index header between its 768-byte and 512-byte images and the in-memory AamHeader,
// and checks its geometry. On opening, the signature test selects AamDecodeHeader or
// AamHeaderFromOld; if Marker then reads as swapped, the caller runs AamSwapHeader and resets
// Marker before AamValidateHeader, which needs native values. The call order in each reader and
// writer is the file layout, so matching functions must change together.
int AamHeader::KeyCount() const {
  int n = 0;
  while (n < kAamMaxKeys && KeyLength[n] != 0) ++n;
  return n;
}

bool AamHasSignature(ByteView image) {
  uint8_t sig[4];
  return image.GetBytes(0, sig, 4) && std::memcmp(sig, "TAAM", 4) == 0;
}

bool AamDecodeHeader(ByteView image, AamHeader& h) {
  if (image.size() < kAamHeaderSize) return false;
  // The view is cut to 768 bytes, so a longer image, such as the 1024 bytes read on opening,
  // decodes the same.
  ByteReader r(ByteView(image.data(), kAamHeaderSize));
  r.Bytes(h.Signature, 4);
  h.Marker = r.U16();
  h.Flags = r.U8();
  h.OsType = r.U8();
  h.RecordLength = r.U16();
  h.SelectPosition = r.U16();
  h.SelectLength = r.U8();
  h.SelectOperator = r.U8();
  r.Bytes(h.SelectValue, 8);
  h.BuilderFlags = r.U8();
  h.Reserved23 = r.U8();
  h.DontCare = r.U8();
  r.Bytes(h.Reserved25, 7);
  for (int k = 0; k < kAamMaxKeys; ++k) h.KeyStart[k] = static_cast<int16_t>(r.U16());
  for (int k = 0; k < kAamMaxKeys; ++k) h.KeyLength[k] = r.U16();
  r.Bytes(h.DataName, kAamNameSize);
  r.Bytes(h.Reserved672, 96);
  return r.ok();
}

void AamEncodeHeader(const AamHeader& h, MutableByteView image) {
  ByteWriter w(image);
  w.Bytes(h.Signature, 4);
  w.U16(h.Marker);
  w.U8(h.Flags);
  w.U8(h.OsType);
  w.U16(h.RecordLength);
  w.U16(h.SelectPosition);
  w.U8(h.SelectLength);
  w.U8(h.SelectOperator);
  w.Bytes(h.SelectValue, 8);
  w.U8(h.BuilderFlags);
  w.U8(h.Reserved23);
  w.U8(h.DontCare);
  w.Bytes(h.Reserved25, 7);
  for (int k = 0; k < kAamMaxKeys; ++k) w.U16(static_cast<uint16_t>(h.KeyStart[k]));
  for (int k = 0; k < kAamMaxKeys; ++k) w.U16(h.KeyLength[k]);
  w.Bytes(h.DataName, kAamNameSize);
  w.Bytes(h.Reserved672, 96);
}

// Marker keeps its swapped value here; the caller must reset it, or a second call would undo the
// swap.
void AamSwapHeader(AamHeader& h) {
  h.RecordLength = SwapU16(h.RecordLength);
  h.SelectPosition = SwapU16(h.SelectPosition);
  for (int k = 0; k < kAamMaxKeys; ++k) {
    h.KeyStart[k] = static_cast<int16_t>(SwapU16(static_cast<uint16_t>(h.KeyStart[k])));
    h.KeyLength[k] = SwapU16(h.KeyLength[k]);
  }
}

bool AamHeaderFromOld(ByteView old, AamHeader& h) {
  if (old.size() < kAamOldHeaderSize) return false;
  // Resetting first leaves the 96th key length zero, so KeyCount stops at 95 or earlier, and keeps
  // DataName NUL-terminated after the copy below.
  h = AamHeader{};
  ByteReader r(ByteView(old.data(), kAamOldHeaderSize));
  uint8_t nameLength = r.U8();
  char name[47] = {};
  // All 47 name bytes are consumed whatever the stored length, which puts the next field at offset
  // 48.
  r.Bytes(name, 47);
  size_t n = nameLength < kAamOldNameMax ? nameLength : kAamOldNameMax;
  size_t i = 0;
  while (i < n && name[i] != 0) {
    h.DataName[i] = name[i];
    ++i;
  }
  h.DontCare = r.U8();
  h.Flags = r.U8();
  h.RecordLength = r.U16();
  h.SelectPosition = r.U16();
  h.SelectLength = r.U8();
  h.SelectOperator = r.U8();
  r.Bytes(h.SelectValue, 8);
  for (int k = 0; k < kAamOldMaxKeys; ++k) h.KeyStart[k] = static_cast<int16_t>(r.U16());
  uint16_t marker = r.U16();
  for (int k = 0; k < kAamOldMaxKeys; ++k) h.KeyLength[k] = r.U16();
  h.BuilderFlags = r.U8();
  h.Reserved23 = r.U8();
  h.OsType = 0;
  // 0x03FC is kAamOldMarker (0xFC03) with its bytes exchanged.
  h.Marker = (marker == 0x03FC || marker == 0x02FD) ? kAamMarkerSwapped : kAamMarker;
  return r.ok();
}

void AamHeaderToOld(AamHeader& h, MutableByteView old) {
  old.Fill(0, 0, old.size() < kAamOldHeaderSize ? old.size() : kAamOldHeaderSize);
  size_t nameLength = strnlen(h.DataName, kAamNameSize);
  if (nameLength > kAamOldNameMax) nameLength = kAamOldNameMax;
  ByteWriter w(old);
  w.U8(static_cast<uint8_t>(nameLength));
  w.Bytes(h.DataName, nameLength);
  // Pads the name field to 47 bytes: a 10-character name takes 1 + 10 + 37 = 48 bytes with its
  // length byte.
  w.Zeros(47 - nameLength);
  w.U8(h.DontCare);
  w.U8(h.Flags);
  w.U16(h.RecordLength);
  w.U16(h.SelectPosition);
  w.U8(h.SelectLength);
  w.U8(h.SelectOperator);
  w.Bytes(h.SelectValue, 8);
  for (int k = 0; k < kAamOldMaxKeys; ++k) w.U16(static_cast<uint16_t>(h.KeyStart[k]));
  w.U16(kAamOldMarker);
  for (int k = 0; k < kAamOldMaxKeys; ++k) w.U16(h.KeyLength[k]);
  w.U8(h.BuilderFlags);
  w.U8(h.Reserved23);
  w.Zeros(64);
  h.Marker = kAamMarker;
}

ErrorCode AamValidateHeader(const AamHeader& h, int maxKeys) {
  const ErrorCode bad = MakeError('I', 0x80);
  if (h.RecordLength == 0) return bad;
  int keys = h.KeyCount();
  if (keys > maxKeys) return bad;
  for (int k = 0; k < keys; ++k) {
    uint32_t start = h.KeyColumn(k);
    // The sum is 32-bit, so start 32767 plus length 65535 gives 98302 instead of wrapping past the
    // check.
    if (start + h.KeyLength[k] > h.RecordLength) return bad;
  }
  // Length zero means no selection, so its operator and position go unchecked.
  if (h.SelectLength != 0) {
    if (h.SelectLength > sizeof h.SelectValue) return bad;
    if (h.SelectOperator != '=' && h.SelectOperator != '#') return bad;
    if (static_cast<uint32_t>(h.SelectPosition) + h.SelectLength > h.RecordLength) return bad;
  }
  // A result of 256 means no NUL within the array, which later strlen calls on the name depend on.
  if (strnlen(h.DataName, kAamNameSize) >= kAamNameSize) return bad;
  return kOk;
}

}  // namespace talfm
