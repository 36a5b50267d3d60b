#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/key_context.h"
#include "core/process_state.h"
#include "core/square_cipher.h"
#include "core/task_locals.h"

namespace talfm {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(SquareCipher, KnownAnswer) {
  std::vector<uint8_t> key = FromHex("000102030405060708090A0B0C0D0E0F");
  std::vector<uint8_t> block = FromHex("000102030405060708090A0B0C0D0E0F");
  SquareRoundKeys enc, dec;
  SquareExpandKey(key.data(), enc, dec);
  SquareEncryptBlock(block.data(), enc);
  EXPECT_EQ(block, FromHex("7C3491D94994E70F0EC2E7A5CCB5A14F"));
  SquareDecryptBlock(block.data(), dec);
  EXPECT_EQ(block, FromHex("000102030405060708090A0B0C0D0E0F"));
}

TEST(SquareCipher, RoundKeyShape) {
  // The last enciphering key is the evolved key as it stands and the first deciphering key is the same; the last
  // deciphering key is the first enciphering key (theta of the cipher key), which differs from the key itself.
  std::vector<uint8_t> key = FromHex("000102030405060708090A0B0C0D0E0F");
  SquareRoundKeys enc, dec;
  SquareExpandKey(key.data(), enc, dec);
  EXPECT_EQ(0, std::memcmp(enc.key[8], dec.key[0], 16));
  EXPECT_EQ(0, std::memcmp(enc.key[0], dec.key[8], 16));
  EXPECT_NE(0, std::memcmp(enc.key[0], key.data(), 16));
}

class CipherBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint8_t block[16];
    MakeKeyBlock(0x0123456789ABCDEFull, 0x1122334455667788ull, block);
    LoadKeySet(context_, 1, block);
    context_.mode = kKeyModeSet1;
    tailKey_ = TailKey(context_.set1Encipher);
  }
  KeyContext context_;
  uint16_t tailKey_ = 0;
};

TEST_F(CipherBufferTest, RoundTripEveryLength) {
  for (bool other : {false, true}) {
    for (size_t length = 0; length <= 64; ++length) {
      std::vector<uint8_t> data(length), original;
      for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
      original = data;
      CipherBuffer(data.data(), length, kEncipher, context_, other);
      if (length > 0) {
        EXPECT_NE(data, original) << length;
      }
      CipherBuffer(data.data(), length, kDecipher, context_, other);
      EXPECT_EQ(data, original) << "length " << length << " other order " << other;
    }
  }
}

TEST_F(CipherBufferTest, TailRule) {
  // 21 bytes: one block, two units rotated right by 2 and 1 bits, one byte XORed with the low byte of the key.
  std::vector<uint8_t> data(21);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> expected = data;
  SquareEncryptBlock(expected.data(), context_.set1Encipher);
  auto unit = [&](size_t at, unsigned rot) {
    uint16_t v = static_cast<uint16_t>(expected[at] | expected[at + 1] << 8);
    v = static_cast<uint16_t>(((v >> rot) | (v << (16 - rot))) ^ tailKey_);
    expected[at] = static_cast<uint8_t>(v);
    expected[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  unit(16, 2);
  unit(18, 1);
  expected[20] ^= static_cast<uint8_t>(tailKey_);
  CipherBuffer(data.data(), data.size(), kEncipher, context_, false);
  EXPECT_EQ(data, expected);

  uint8_t one = 0x5A;
  CipherBuffer(&one, 1, kEncipher, context_, false);
  EXPECT_EQ(one, static_cast<uint8_t>(0x5A ^ tailKey_));

  // 16 bytes: exactly one block, no tail.
  std::vector<uint8_t> block(16, 7), blockExpected(16, 7);
  SquareEncryptBlock(blockExpected.data(), context_.set1Encipher);
  CipherBuffer(block.data(), 16, kEncipher, context_, false);
  EXPECT_EQ(block, blockExpected);
}

TEST_F(CipherBufferTest, ModeOffPassesDataUnchanged) {
  context_.mode = kKeyModeOff;
  std::vector<uint8_t> data(40, 0x33), original = data;
  CipherBuffer(data.data(), data.size(), kEncipher, context_, false);
  EXPECT_EQ(data, original);
}

TEST_F(CipherBufferTest, OtherOrderTurnsWordsAroundTheCipher) {
  // A peer of the other order enciphers its words as numbers: turning the buffer, enciphering it as this host
  // does, and turning back gives what the peer produces.
  std::vector<uint8_t> data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> turned = data;
  for (size_t w = 0; w < 16; w += 4) std::swap(turned[w], turned[w + 3]), std::swap(turned[w + 1], turned[w + 2]);
  std::swap(turned[16], turned[17]);
  std::swap(turned[18], turned[19]);
  CipherBuffer(turned.data(), turned.size(), kEncipher, context_, false);
  for (size_t w = 0; w < 16; w += 4) std::swap(turned[w], turned[w + 3]), std::swap(turned[w + 1], turned[w + 2]);
  std::swap(turned[16], turned[17]);
  std::swap(turned[18], turned[19]);
  CipherBuffer(data.data(), data.size(), kEncipher, context_, true);
  EXPECT_EQ(data, turned);
}

TEST(KeyContext, SetAdminKey) {
  TaskLocals& task = Task();
  task.AdminKeys = KeyContext{};
  uint64_t before = KeyFirstHalf(KeyRole::kAdminPublic);
  EXPECT_EQ(0, SetAdminKey("12g4", 1));
  EXPECT_EQ(before, KeyFirstHalf(KeyRole::kAdminPublic));
  EXPECT_EQ(kKeyModeOff, task.AdminKeys.mode);

  // 17 digits: the first one is shifted out.
  EXPECT_EQ(1, SetAdminKey("F0123456789abcdef", 1));
  EXPECT_EQ(0x0123456789ABCDEFull, KeyFirstHalf(KeyRole::kAdminPublic));
  EXPECT_EQ(kKeyModeSet1, task.AdminKeys.mode);

  // An absent text keeps the key; the schedule is that of the key.
  EXPECT_EQ(1, SetAdminKey(nullptr, 1));
  EXPECT_EQ(0x0123456789ABCDEFull, KeyFirstHalf(KeyRole::kAdminPublic));
  uint8_t block[16];
  RoleKeyBlock(KeyRole::kAdminPublic, block);
  KeyContext expected;
  LoadKeySet(expected, 1, block);
  EXPECT_EQ(0, std::memcmp(&expected.set1Encipher, &task.AdminKeys.set1Encipher, sizeof expected.set1Encipher));

  // which != 1: the admin user key, loaded into set 2.
  EXPECT_EQ(1, SetAdminKey("abcdef", 2));
  EXPECT_EQ(0xABCDEFull, KeyFirstHalf(KeyRole::kAdminUser));
  RoleKeyBlock(KeyRole::kAdminUser, block);
  LoadKeySet(expected, 2, block);
  EXPECT_EQ(0, std::memcmp(&expected.set2Encipher, &task.AdminKeys.set2Encipher, sizeof expected.set2Encipher));

  SetKeyFirstHalf(KeyRole::kAdminPublic, kDefaultAdminPublicFirstHalf);
  SetKeyFirstHalf(KeyRole::kAdminUser, 0);
}

TEST(KeyContext, LoadKeyScheduleRoles) {
  TaskLocals& task = Task();
  task.ConnectionKeys = KeyContext{};
  uint64_t saved = Process().connectionKey;
  Process().connectionKey = kDefaultClientPublicFirstHalf;
  task.UserKey = 0;
  LoadKeySchedule(2);  // no user key: left alone
  SquareRoundKeys zero{};
  EXPECT_EQ(0, std::memcmp(&zero, &task.ConnectionKeys.set2Encipher, sizeof zero));
  LoadKeySchedule(1);
  EXPECT_NE(0, std::memcmp(&zero, &task.ConnectionKeys.set1Encipher, sizeof zero));
  for (int role : {0, 5, 7}) LoadKeySchedule(role);  // nothing happens

  uint8_t block[16];
  MakeKeyBlock(kDefaultClientPublicFirstHalf, DefaultSecondHalf(KeyRole::kClientPublic), block);
  // KeyBlock layout: high word of the first half first, in host order.
  EXPECT_EQ(0x0F738FAAu, block[0] | block[1] << 8 | block[2] << 16 | uint32_t(block[3]) << 24);
  KeyContext expected;
  LoadKeySet(expected, 1, block);
  EXPECT_EQ(0, std::memcmp(&expected.set1Encipher, &task.ConnectionKeys.set1Encipher, sizeof zero));
  Process().connectionKey = saved;
}

TEST(KeyContext, IpFilterKeysDiffer) {
  IpFilterKeys a, b;
  LoadIpFilterKeys(kIpSectionWordNotAllowed, a);
  LoadIpFilterKeys(kIpSectionWordAllowed, b);
  EXPECT_NE(0, std::memcmp(&a.nameEncipher, &a.valueEncipher, sizeof a.nameEncipher));
  EXPECT_NE(0, std::memcmp(&a.nameEncipher, &b.nameEncipher, sizeof a.nameEncipher));
  uint8_t entry[16] = "entry-name-text";
  uint8_t copy[16];
  std::memcpy(copy, entry, 16);
  SquareEncryptBlock(entry, a.nameEncipher);
  DecipherIpFilterBlock(entry, a.nameDecipher);
  EXPECT_EQ(0, std::memcmp(entry, copy, 16));
}

}  // namespace
}  // namespace talfm
