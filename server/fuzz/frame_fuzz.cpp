// Fuzz target: arbitrary bytes as a received frame (unpacking) and as a message (byte-order conversion).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fileio/bytes.h"
#include "server/byte_order.h"
#include "server/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talfm;
  if (size < 1) return 0;
  const bool other = data[0] & 1;
  const int direction = (data[0] >> 1) & 1;
  const uint32_t maxMessageSize = (data[0] & 4) ? 64 : kInitialMessageSize;
  std::vector<uint8_t> frame(data + 1, data + size);

  // Unpacking, as the receive does it once the frame's bytes are in.
  if (frame.size() >= 4) {
    uint32_t word0 = 0;
    ByteView(frame.data(), frame.size()).GetU32(0, word0);
    if (other) word0 = SwapU32(word0);
    size_t length = word0 & kFrameLengthMask;
    if (length <= frame.size()) {
      std::vector<uint8_t> message(kInitialMessageSize);
      int r = UnpackClientMsg(ByteView(frame.data(), length), message, (word0 & kFrameCompressed) != 0,
                              (word0 & kFrameSealed) != 0, other, maxMessageSize);
      if (r == 0) ConvertMessageByteOrder(message.data(), message.size(), direction);
    }
  }

  // Conversion of the bytes as a message buffer of exactly their size.
  ConvertMessageByteOrder(frame.data(), frame.size(), direction);
  return 0;
}
