// Client side of the admin protocol for end-to-end tests.
//
// AdminClient speaks to the admin logon listener (or to the main port with an admin logon): greeting, start
// message, hello, then queries, commands, buffer requests and identification messages. Frames are compressed
// (LZO1X-1) when that makes them shorter and enciphered with the admin keys the way the server expects. The key
// material is the published default, not the server's settings.
#pragma once

#include <lzo/lzo1x.h>

#include <optional>
#include <string>
#include <vector>

#include "server/tests/support/test_client.h"

namespace talfm::testing_support {

constexpr uint64_t kAdminPublicFirst = 0xE6AB124F3CD27851ull;
constexpr uint64_t kAdminPublicSecond = 0x00F8444009EF1EEEull;
constexpr uint64_t kAdminUserSecond = 0x3FEAE47C083883CAull;

constexpr uint32_t kAdmStart = 4001;
constexpr uint32_t kAdmHello = 4002;
constexpr uint32_t kAdmQuery = 4003;
constexpr uint32_t kAdmData = 4004;
constexpr uint32_t kAdmOk = 4005;
constexpr uint32_t kAdmError = 4006;
constexpr uint32_t kAdmEnd = 4007;
constexpr uint32_t kAdmCommand = 4008;
constexpr uint32_t kAdmBufferSize = 4009;
constexpr uint32_t kAdmLogonStop = 4010;
constexpr uint32_t kAdmClientId = 4011;

// A user key file entry for an admin user key (keyed with the admin public key in the client key's place).
inline std::string AdminUserEntry(uint64_t userKey, const std::string& value = "1") {
  return UserEntryKey(userKey, kAdminPublicFirst) + "=" + value + "\n";
}

class AdminClient {
 public:
  AdminClient() = default;
  AdminClient(const AdminClient&) = delete;
  AdminClient& operator=(const AdminClient&) = delete;
  ~AdminClient() { Close(); }

  bool Connect(uint16_t port, const char* source = nullptr) {
    Close();
    keys_ = CipherKeys{};
    keys_.Load(kAdminPublicFirst, kAdminPublicSecond);
    return raw_.Connect(port, "127.0.0.1", source);
  }
  void Close() { raw_.Close(); }
  int fd() const { return raw_.fd(); }

  // The admin listener's greeting, MsgAdmOk.
  bool ReadGreeting() {
    auto m = Receive();
    return m && m->size() == 8 && GetU32(*m, 4) == kAdmOk;
  }

  static std::vector<uint8_t> StartMessage(uint64_t userKey, uint32_t version = 9106) {
    std::vector<uint8_t> m(24, 0);
    PutU32(m, 0, 24);
    PutU32(m, 4, kAdmStart);
    PutU32(m, 8, version);
    PutU32(m, 16, static_cast<uint32_t>(userKey >> 32));
    PutU32(m, 20, static_cast<uint32_t>(userKey));
    return m;
  }

  // Reads the hello; with a user key the client switches to it afterwards. True when the hello came.
  bool ReadHello(uint64_t userKey) {
    auto hello = Receive();
    if (!hello || GetU32(*hello, 4) != kAdmHello || hello->size() != 48 || GetU32(*hello, 8) != 9106 ||
        static_cast<int32_t>(GetU32(*hello, 12)) != -9107)
      return false;
    if (userKey) keys_.Load(userKey, kAdminUserSecond);
    return true;
  }

  // Connects to the admin port and logs on. False when the server did not greet or closed without a hello.
  bool Logon(uint16_t port, uint64_t userKey = 0, const char* source = nullptr) {
    if (!Connect(port, source) || !ReadGreeting()) return false;
    if (!Send(StartMessage(userKey))) return false;
    return ReadHello(userKey);
  }

  // Connects to the main port and logs on with the admin logon 0xFA1: a compressed frame under the admin public key
  // (word 0 = 0x18000000 + length, which the main port also reads as the server's own byte order).
  bool LogonMainPort(uint16_t port, uint64_t userKey = 0, const char* source = nullptr) {
    if (!raw_.Connect(port, "127.0.0.1", source) || !raw_.ReadGreeting()) return false;
    keys_ = CipherKeys{};
    keys_.Load(kAdminPublicFirst, kAdminPublicSecond);
    std::vector<uint8_t> m = StartMessage(userKey);
    PutU32(m, 4, 0xFA1);
    std::vector<uint8_t> out(m.size() + m.size() / 16 + 64 + 3 + 4);
    std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
    lzo_uint packed = 0;
    if (lzo1x_1_compress(m.data() + 4, m.size() - 4, out.data() + 4, &packed, work.data()) != LZO_E_OK) return false;
    out.resize(packed + 4);
    PutU32(out, 0, 0x18000000u | static_cast<uint32_t>(packed + 4));
    keys_.Encipher(out.data() + 4, out.size() - 4);
    if (!raw_.SendRaw(out)) return false;
    return ReadHello(userKey);
  }

  // Sends a message (word 0 is set to its length): compressed when that is shorter, enciphered.
  bool Send(std::vector<uint8_t> m, bool allowCompression = true) {
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    std::vector<uint8_t> frame = m;
    if (allowCompression && m.size() > 8) {
      std::vector<uint8_t> out(m.size() + m.size() / 16 + 64 + 3 + 4);
      std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
      lzo_uint packed = 0;
      if (lzo1x_1_compress(m.data() + 4, m.size() - 4, out.data() + 4, &packed, work.data()) == LZO_E_OK &&
          packed + 4 < m.size()) {
        out.resize(packed + 4);
        PutU32(out, 0, 0x10000000u | static_cast<uint32_t>(packed + 4));
        frame = out;
      }
    }
    keys_.Encipher(frame.data() + 4, frame.size() - 4);
    return raw_.SendRaw(frame);
  }
  // Sends bytes as they are (no length fix-up, no compression, no cipher).
  bool SendRaw(const std::vector<uint8_t>& bytes) { return raw_.SendRaw(bytes); }
  // Enciphers bytes 4 to the end and sends them, word 0 as given.
  bool SendEnciphered(std::vector<uint8_t> frame) {
    keys_.Encipher(frame.data() + 4, frame.size() - 4);
    return raw_.SendRaw(frame);
  }

  // One frame: deciphered, decompressed, word 0 = the message length.
  std::optional<std::vector<uint8_t>> Receive(int timeoutMs = 10000) {
    std::vector<uint8_t> head(4);
    if (!ReadExactly(head.data(), 4, timeoutMs)) return std::nullopt;
    uint32_t word0 = GetU32(head, 0);
    uint32_t length = word0 & 0xFFFFFF;
    if (length < 8) return std::nullopt;
    std::vector<uint8_t> frame(length);
    std::memcpy(frame.data(), head.data(), 4);
    if (!ReadExactly(frame.data() + 4, length - 4, timeoutMs)) return std::nullopt;
    keys_.Decipher(frame.data() + 4, length - 4);
    lastCompressed_ = (word0 & 0x10000000u) != 0;
    if (!lastCompressed_) {
      PutU32(frame, 0, length);
      return frame;
    }
    std::vector<uint8_t> m(16u << 20);
    lzo_uint out = m.size() - 4;
    if (lzo1x_decompress_safe(frame.data() + 4, length - 4, m.data() + 4, &out, nullptr) != LZO_E_OK)
      return std::nullopt;
    m.resize(out + 4);
    PutU32(m, 0, static_cast<uint32_t>(m.size()));
    return m;
  }
  bool LastCompressed() const { return lastCompressed_; }

  static std::vector<uint8_t> QueryMessage(uint32_t selector, int32_t field, const std::string& fieldList,
                                           const std::string& filter) {
    std::vector<uint8_t> m(24, 0);
    PutU32(m, 4, kAdmQuery);
    PutU32(m, 8, selector);
    PutU32(m, 12, static_cast<uint32_t>(field));
    PutU32(m, 16, static_cast<uint32_t>(fieldList.size()));
    PutU32(m, 20, static_cast<uint32_t>(filter.size()));
    m.insert(m.end(), fieldList.begin(), fieldList.end());
    m.insert(m.end(), filter.begin(), filter.end());
    return m;
  }

  // A query and its text. A MsgAdmBufferSize of the server is counted (bufferRequests) and answered with MsgAdmOk
  // when acceptGrowth is set, else with MsgAdmError (the server then sends no data).
  std::optional<std::string> Query(uint32_t selector, int32_t field, const std::string& filter = "",
                                   const std::string& fieldList = "", bool acceptGrowth = true) {
    if (!Send(QueryMessage(selector, field, fieldList, filter))) return std::nullopt;
    auto reply = Receive();
    if (reply && GetU32(*reply, 4) == kAdmBufferSize) {
      ++bufferRequests;
      lastBufferRequest = GetU32(*reply, 8);
      if (!acceptGrowth) {
        std::vector<uint8_t> no(12, 0);
        PutU32(no, 4, kAdmError);
        Send(no);
        return std::nullopt;
      }
      std::vector<uint8_t> ok(8, 0);
      PutU32(ok, 4, kAdmOk);
      if (!Send(ok)) return std::nullopt;
      reply = Receive();
    }
    if (!reply || GetU32(*reply, 4) != kAdmData) return std::nullopt;
    uint32_t n = GetU32(*reply, 8);
    if (GetU32(*reply, 0) != n + 16 || reply->size() < n + 13 || (*reply)[12 + n] != 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(reply->data() + 12), n);
  }
  std::optional<std::string> QueryList(uint32_t selector, const std::string& fieldList, const std::string& filter = "") {
    return Query(selector, 0, filter, fieldList);
  }

  static std::vector<uint8_t> CommandMessage(uint32_t command, uint32_t field, const std::string& filter,
                                             const std::string& argument) {
    std::vector<uint8_t> m(24, 0);
    PutU32(m, 4, kAdmCommand);
    PutU32(m, 8, command);
    PutU32(m, 12, field);
    PutU32(m, 16, static_cast<uint32_t>(filter.size()));
    PutU32(m, 20, static_cast<uint32_t>(argument.size()));
    m.insert(m.end(), filter.begin(), filter.end());
    m.insert(m.end(), argument.begin(), argument.end());
    return m;
  }

  // A command and its MsgAdmOk.
  bool Command(uint32_t command, uint32_t field, const std::string& filter, const std::string& argument = "") {
    if (!Send(CommandMessage(command, field, filter, argument))) return false;
    auto reply = Receive();
    return reply && GetU32(*reply, 4) == kAdmOk;
  }

  // Asks the server to grow its buffers: MsgAdmOk (true) or MsgAdmError 3.
  std::optional<uint32_t> BufferSize(uint32_t size) {
    std::vector<uint8_t> m(12, 0);
    PutU32(m, 4, kAdmBufferSize);
    PutU32(m, 8, size);
    if (!Send(m)) return std::nullopt;
    auto reply = Receive();
    if (!reply) return std::nullopt;
    return GetU32(*reply, 4);
  }

  static std::vector<uint8_t> ClientIdMessage(const std::string& first, const std::string& second) {
    std::vector<uint8_t> m(56, 0);
    PutU32(m, 4, kAdmClientId);
    PutU32(m, 8, first.empty() ? 0 : static_cast<uint32_t>(first.size() + 1));
    PutU32(m, 12, second.empty() ? 0 : static_cast<uint32_t>(second.size() + 1));
    if (!first.empty()) {
      m.insert(m.end(), first.begin(), first.end());
      m.push_back(0);
    }
    if (!second.empty()) {
      m.insert(m.end(), second.begin(), second.end());
      m.push_back(0);
    }
    return m;
  }
  bool ClientId(const std::string& first, const std::string& second) {
    if (!Send(ClientIdMessage(first, second))) return false;
    auto reply = Receive();
    return reply && GetU32(*reply, 4) == kAdmOk;
  }

  bool End() {
    std::vector<uint8_t> m(8, 0);
    PutU32(m, 4, kAdmEnd);
    return Send(m);
  }

  bool WaitClosed(int timeoutMs = 5000) { return raw_.WaitClosed(timeoutMs); }

  int bufferRequests = 0;
  uint32_t lastBufferRequest = 0;

 private:
  bool ReadExactly(uint8_t* p, size_t n, int timeoutMs) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{raw_.fd(), POLLIN, 0};
      if (::poll(&pf, 1, timeoutMs) <= 0) return false;
      ssize_t r = ::recv(raw_.fd(), p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  TestClient raw_;  // the socket, and the client side of the main port's greeting
  CipherKeys keys_;
  bool lastCompressed_ = false;
};

}  // namespace talfm::testing_support
