/*
 * Turns the key halves of each role into expanded Square keys and ciphers buffers with them. A
 * first half comes from the process state, the task's locals or the atomics here; RoleKeyBlock
 * joins it with the role's second half, and LoadKeySchedule expands the result into a context. A
 * new first half has no effect on ciphering until LoadKeySchedule runs for its role. Loading does
 * not switch a context on: its mode must be set separately, and CipherBuffer picks the set by that
 * mode.
 */
#include "core/key_context.h"

#include <atomic>
#include <cstring>

#include "core/process_state.h"
#include "core/task_locals.h"
#include "fileio/bytes.h"

namespace talfm {

namespace {

std::atomic<uint64_t> g_adminPublicFirstHalf{kDefaultAdminPublicFirstHalf};
std::atomic<uint64_t> g_adminUserFirstHalf{0};
std::atomic<uint64_t> g_replicationFirstHalf{kDefaultReplicationFirstHalf};
KeyContext g_replicationContext;

// Any mode other than 2 gives set 1, mode 0 too; CipherBuffer has returned before that matters.
const SquareRoundKeys& EncipherSet(const KeyContext& c) {
  return c.mode == kKeyModeSet2 ? c.set2Encipher : c.set1Encipher;
}
const SquareRoundKeys& DecipherSet(const KeyContext& c) {
  return c.mode == kKeyModeSet2 ? c.set2Decipher : c.set1Decipher;
}

// Its own inverse: a second call with the same sizes restores the bytes, which is how CipherBuffer
// undoes the turning.
void TurnForPeer(uint8_t* bytes, size_t blocks, size_t tail) {
  MutableByteView view(bytes, blocks * 16 + tail);
  for (size_t i = 0; i < blocks * 4; ++i) {
    uint32_t w = 0;
    view.GetU32(4 * i, w);
    view.PutU32(4 * i, SwapU32(w));
  }
  // Only full pairs are turned. With a tail of 5, bytes 0-1 and 2-3 are swapped and byte 4 stays
  // in place.
  for (size_t i = 0; i + 1 < tail; i += 2) {
    uint16_t u = 0;
    view.GetU16(blocks * 16 + i, u);
    view.PutU16(blocks * 16 + i, SwapU16(u));
  }
}

}  // namespace

uint16_t TailKey(const SquareRoundKeys& encipher) {
  // Bytes 0x34, 0x12 give 0x1234 on a host of either byte order.
  return static_cast<uint16_t>(encipher.key[0][12] | (encipher.key[0][13] << 8));
}

void LoadKeySet(KeyContext& context, int set, const uint8_t keyBlock[16]) {
  if (set == 2)
    SquareExpandKey(keyBlock, context.set2Encipher, context.set2Decipher);
  else
    SquareExpandKey(keyBlock, context.set1Encipher, context.set1Decipher);
}

uint64_t KeyFirstHalf(KeyRole role) {
  switch (role) {
    case KeyRole::kClientPublic: return Process().connectionKey;
    case KeyRole::kUser: return Task().UserKey;
    case KeyRole::kAdminPublic: return g_adminPublicFirstHalf.load(std::memory_order_relaxed);
    case KeyRole::kAdminUser: return g_adminUserFirstHalf.load(std::memory_order_relaxed);
    case KeyRole::kReplication: return g_replicationFirstHalf.load(std::memory_order_relaxed);
  }
  // Reached for a role value without a case above; 0 reads as no key.
  return 0;
}

void SetKeyFirstHalf(KeyRole role, uint64_t firstHalf) {
  switch (role) {
    case KeyRole::kClientPublic: break;  // the connection key of the process state
    case KeyRole::kUser: Task().UserKey = firstHalf; break;
    case KeyRole::kAdminPublic: g_adminPublicFirstHalf.store(firstHalf, std::memory_order_relaxed); break;
    case KeyRole::kAdminUser: g_adminUserFirstHalf.store(firstHalf, std::memory_order_relaxed); break;
    case KeyRole::kReplication: g_replicationFirstHalf.store(firstHalf, std::memory_order_relaxed); break;
  }
}

void RoleKeyBlock(KeyRole role, uint8_t out[16]) { MakeKeyBlock(KeyFirstHalf(role), KeySecondHalf(role), out); }

void LoadKeySchedule(int role) {
  KeyContext* context = nullptr;
  int set = 1;
  switch (role) {
    case 1: context = &Task().ConnectionKeys; set = 1; break;
    case 2: context = &Task().ConnectionKeys; set = 2; break;
    case 3: context = &Task().AdminKeys; set = 1; break;
    case 4: context = &Task().AdminKeys; set = 2; break;
    case 6: context = &g_replicationContext; set = 1; break;
    default: return;
  }
  // The cast relies on the values of KeyRole being the role numbers used in the switch above.
  KeyRole keyRole = static_cast<KeyRole>(role);
  // Keys expanded earlier stay in the set; a zero half does not clear them.
  if (KeyFirstHalf(keyRole) == 0) return;
  uint8_t block[16];
  RoleKeyBlock(keyRole, block);
  LoadKeySet(*context, set, block);
  std::memset(block, 0, sizeof block);
}

bool ParseHexWord(const char* text, uint64_t& value) {
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return false;
    // A 17th digit pushes the first one out at the top. For "1F", v goes from 1 to 0x1F, which is
    // 31.
    v = (v << 4) | d;
  }
  // Stored only after the whole text has parsed, so a bad character leaves the caller's value
  // alone.
  value = v;
  return true;
}

int SetAdminKey(const char* text, int which) {
  if (text) {
    uint64_t value = 0;
    if (!ParseHexWord(text, value)) return 0;
    // Text that parses to 0, the empty text included, keeps the present key but still goes on to
    // the loading below.
    if (value != 0) SetKeyFirstHalf(which == 1 ? KeyRole::kAdminPublic : KeyRole::kAdminUser, value);
  }
  // Runs for a null text too, which lets a task bring the process-wide halves into its own admin
  // context. Contexts of other tasks keep their expanded keys until they load again.
  LoadKeySchedule(3);
  LoadKeySchedule(4);
  Task().AdminKeys.mode = kKeyModeSet1;
  return 1;
}

void CipherBuffer(uint8_t* bytes, size_t length, int operation, const KeyContext& context, bool otherOrder) {
  if (context.mode == kKeyModeOff || length == 0 || !bytes) return;
  if (operation != kEncipher && operation != kDecipher) return;
  // A length of 40 gives 2 blocks and a tail of 8 bytes.
  size_t blocks = length / 16, tail = length % 16;
  if (otherOrder) TurnForPeer(bytes, blocks, tail);
  // Taken from the enciphering set in both directions, so that deciphering works on the tail with
  // the same key as enciphering did.
  uint16_t tailKey = TailKey(EncipherSet(context));
  if (operation == kEncipher)
    SqEncryptBuffer(bytes, EncipherSet(context), blocks, tail, tailKey);
  else
    SqDecryptBuffer(bytes, DecipherSet(context), blocks, tail, tailKey);
  if (otherOrder) TurnForPeer(bytes, blocks, tail);
}

void SessionCipher(int operation, uint8_t* bytes, size_t length, const KeyContext& context) {
  // Maps the session codes 11 and 12 to 1 and 2; with any other code the bytes stay as they are.
  if (operation == kSessionEncipher) CipherBuffer(bytes, length, kEncipher, context, false);
  else if (operation == kSessionDecipher) CipherBuffer(bytes, length, kDecipher, context, false);
}

KeyContext& ReplicationKeyContext() { return g_replicationContext; }

void LoadIpFilterKeys(uint32_t sectionWord, IpFilterKeys& keys) {
  uint64_t second = KeySecondHalf(KeyRole::kClientPublic);
  uint8_t key[16];
  MutableByteView view(key, sizeof key);
  view.PutU32(0, sectionWord);
  // The second half goes in with its high word first, at offset 8, and its low word at 12.
  view.PutU32(8, static_cast<uint32_t>(second >> 32));
  view.PutU32(12, static_cast<uint32_t>(second));
  view.PutU32(4, kIpKindWordName);
  SquareExpandKey(key, keys.nameEncipher, keys.nameDecipher);
  // Only the word at offset 4 differs between the two keys, so the name keys must be expanded
  // before it is overwritten here.
  view.PutU32(4, kIpKindWordValue);
  SquareExpandKey(key, keys.valueEncipher, keys.valueDecipher);
  std::memset(key, 0, sizeof key);
}

void DecipherIpFilterBlock(uint8_t block[16], const SquareRoundKeys& decipher) { SquareDecryptBlock(block, decipher); }

}  // namespace talfm
