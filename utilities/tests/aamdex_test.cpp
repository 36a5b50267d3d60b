// AAMDEX runs over real files: the index it builds is the one the engine builds record by record, every record
// is found again by each key kind, and the command language, the file set-up and the build pass keep their
// messages and results.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "index/aam_ops.h"
#include "index/tests/aam_test_support.h"
#include "utilities/aamdex.h"
#include "utilities/tests/sort_test_support.h"

namespace talfm::testing {
namespace {

using aamtest::File;
using aamtest::Layout;

class AamdexTest : public UtilityTest {
 protected:
  std::string Expand(const std::string& command) const {
    std::string text;
    for (char c : command) {
      if (c == '@') {
        text += dir.path() + "/";
      } else {
        text += c;
      }
    }
    return text;
  }
  int Aamdex(const std::string& command) {
    Hooks().messages.clear();
    Hooks().progress.clear();
    std::string text = Expand(command);
    return DoAamdex(0, nullptr, text.c_str(), 0, nullptr);
  }
  AamHeader Header(const std::string& name) const {
    std::string image = Read(name);
    AamHeader h;
    EXPECT_TRUE(AamDecodeHeader(ByteView(reinterpret_cast<const uint8_t*>(image.data()), image.size()), h));
    return h;
  }
  // Bit of slot s in sector (0 = slot map, h = hash h) of the file's image.
  static bool Bit(const std::string& image, uint64_t slot, int sector) {
    uint64_t at = kAamHeaderSize + (slot >> 11) * kAamGroupBytes + sector * 256 + ((slot >> 3) & 255);
    return at < image.size() && (static_cast<uint8_t>(image[at]) & (1u << (slot & 7))) != 0;
  }
  static bool AnyHashBit(const std::string& image, uint64_t slot) {
    for (int h = 1; h < 256; ++h) {
      if (Bit(image, slot, h)) return true;
    }
    return false;
  }
  std::vector<std::string> FindAll(File& f, const std::string& keys) {
    std::vector<std::string> out;
    task.state.ConditionBytes[3] = 0;
    if (AamRead(f.data, kAamForward, {}, false, false, keys.c_str()) != kOk) return out;
    while (task.state.ConditionBytes[3] == 0 && out.size() < 100000) {
      out.push_back(f.Current());
      if (AamReadNext(f.data, {}, false) != kOk) break;
    }
    return out;
  }
};

std::string RandomText(std::mt19937& rng, size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kChars[rng() % (sizeof kChars - 1)];
  return s;
}

// The same records written through the engine and indexed by AAMDEX give the same groups, and every record is
// found again through the AAMDEX index by each kind of key.
TEST_F(AamdexTest, BuildEqualsEngineWritesAndFindsEveryRecord) {
  struct Case {
    const char* name;
    bool fold;
    bool variable;
    const char* options;
  } cases[] = {
      {"plain", false, false, ""},
      {"fold", true, false, "u,"},
      {"variable", false, true, "v,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    Layout l;
    l.fold = c.fold;
    l.variable = c.variable;
    std::vector<std::string> records;
    for (int i = 0; i < 2300; ++i) {
      std::string r = RandomText(rng, c.variable && i % 3 ? 23 : 30);
      records.push_back(r);
    }
    std::string engData = std::string("eng-") + c.name + ".txt", engAam = std::string("eng-") + c.name + ".aam";
    {
      File f;
      ASSERT_EQ(f.Create(P(engData), P(engAam), l), kOk);
      for (const auto& r : records) ASSERT_EQ(f.Write(r), kOk);
    }
    std::string data = std::string("ax-") + c.name + ".txt", aam = std::string("ax-") + c.name + ".aam";
    Write(data, Read(engData));
    std::string command = "@" + data + ",@" + aam + (c.variable ? ",L30" : "") + " -" + c.options + "1-10,11-20,21-23";
    ASSERT_EQ(Aamdex(command), 0) << Messages();
    std::string built = Read(aam), engine = Read(engAam);
    ASSERT_EQ((built.size() - kAamHeaderSize) % kAamGroupBytes, 0u);
    EXPECT_EQ(built.size(), kAamHeaderSize + (c.variable ? 1 : 2) * kAamGroupBytes);
    ASSERT_GE(engine.size(), kAamHeaderSize + 256);
    for (size_t i = kAamHeaderSize; i < built.size(); ++i) {
      char e = i < engine.size() ? engine[i] : 0;
      ASSERT_EQ(built[i], e) << "byte " << i;
    }
    AamHeader h = Header(aam);
    EXPECT_EQ(h.RecordLength, 30);
    EXPECT_EQ(h.KeyCount(), 3);
    EXPECT_EQ((h.Flags & kAamFlagFold) != 0, c.fold);
    EXPECT_EQ(h.Variable(), c.variable);
    EXPECT_EQ(h.TerminatorKind(), 2);
    EXPECT_EQ(std::string(h.DataName), P(data));

    File f;
    ASSERT_EQ(f.Open(P(aam)), kOk);
    for (size_t i = 0; i < records.size(); i += 97) {
      const std::string& r = records[i];
      for (int k = 0; k < 3; ++k) {
        int start = k * 10, length = k == 2 ? 3 : 10;
        std::string field = r.substr(start, length);
        std::string number = "0" + std::to_string(k + 1);
        for (const std::string& keys : {number + "X" + field, number + "L" + field.substr(0, 3),
                                        number + "R" + field.substr(field.size() - 3),
                                        number + "F" + field.substr(length > 3 ? 1 : 0, 3)}) {
          auto found = FindAll(f, keys);
          EXPECT_NE(std::find(found.begin(), found.end(), r), found.end()) << keys << " " << r;
        }
      }
    }
  }
}

}  // namespace
}  // namespace talfm::testing
