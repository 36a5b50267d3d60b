// Byte-order conversion of client messages.
//
// A client of the other byte order sends and expects its messages in its own order. Its messages are converted in
// place: after they were received, deciphered and decompressed, and before they are compressed, enciphered and
// sent. Only whole numeric fields are turned; the table knows which fields of each message code are numbers. A code
// it does not know gets only its first two words turned.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talfm {

enum ByteOrderDirection : int {
  kAfterReceive = 0,  // the message is in the client's order and becomes the server's
  kBeforeSend = 1,    // the reverse
};

// Converts the message in the calling task's MessageBuffer.
void ConvertMsgByteOrder(int direction);

// Converts the message at bytes, of which `size` bytes may be touched. Nothing outside [bytes, bytes + size) is
// read or written: the fields are taken within the message's length (word 0, in the server's order, bounded by
// size), and a field that would reach past it is left as it is, whatever a count in the message says.
void ConvertMessageByteOrder(uint8_t* bytes, size_t size, int direction);

// Number of codes of the table (0x5002 to 0x5512) and whether a code has a field list.
constexpr uint32_t kFirstConvertedCode = 0x5002;
constexpr uint32_t kLastConvertedCode = 0x5512;
bool HasByteOrderFields(uint32_t code);

}  // namespace talfm
