/*
 * Checks that the replication control file survives being written, read back and rewritten, and
 * that damaged, old or missing files give the expected return code. Some tests let RepWriteControl
 * produce the file from a configuration; others join an encoded header and hand-made records,
 * which spells out the record layout independently of the writer. The bytes then go through the
 * disk: the in-memory context is reset and RepReadControl rebuilds the catalogue that the
 * assertions look at.
 */
#include "replication/rep_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "fileio/bytes.h"
#include "replication/rep_file_io.h"
#include "replication/tests/support/rep_fixture.h"

namespace talfm {
namespace {

using Bytes = std::vector<uint8_t>;

// Offsets of the records after the header.
std::vector<size_t> RecordOffsets(const Bytes& file) {
  // Follows the length word at offset 2 of each record head to the next record. A zero length ends
  // the walk, since adding it would loop for ever, and so do fewer than four remaining bytes,
  // which cannot hold a head.
  std::vector<size_t> offsets;
  ByteView v(file.data(), file.size());
  for (size_t at = kRepHeaderSize; at + 4 <= file.size();) {
    uint16_t length = 0;
    v.GetU16(at + 2, length);
    if (length == 0) break;
    offsets.push_back(at);
    at += length;
  }
  return offsets;
}

uint16_t TypeAt(const Bytes& file, size_t at) {
  uint16_t type = 0;
  ByteView(file.data(), file.size()).GetU16(at, type);
  return type;
}

// One record: type, length rounded to words, content after the head.
Bytes Record(uint16_t type, const Bytes& content, size_t length = 0) {
  // Zero asks for the natural length: the 4-byte head plus the content, rounded up to a multiple
  // of four, so 5 content bytes give 9 and then 12. An explicit length must leave room for the
  // content and fit in 16 bits, the width of the field.
  if (length == 0) length = (4 + content.size() + 3) & ~size_t{3};
  Bytes out(length, 0);
  MutableByteView v(out.data(), out.size());
  v.PutU16(0, type);
  v.PutU16(2, static_cast<uint16_t>(length));
  v.PutBytes(4, content.data(), content.size());
  return out;
}

// The peer argument needs at least 7 characters, as exactly 7 are copied without a terminator.
// Behind the 4-byte head, the host length byte at content offset 87 sits at record offset 91,
// which a damage case overwrites.
Bytes HostRecord(const char* peer, const std::string& host) {
  Bytes c(88 + host.size(), 0);
  std::memcpy(c.data(), peer, 7);
  std::memcpy(c.data() + 7, "3934", 4);
  c[87] = static_cast<uint8_t>(host.size());
  std::memcpy(c.data() + 88, host.data(), host.size());
  return Record(kRepRecHost, c);
}

// The text length takes one byte, so the path must stay below 256 characters. In a sub-directory
// record the first word identifies the base, which the unknown-base damage case relies on; the
// tests pass 0 there for a base directory.
Bytes DirRecord(uint16_t type, uint32_t word, uint32_t id, const std::string& text) {
  Bytes c(9 + text.size(), 0);
  MutableByteView v(c.data(), c.size());
  v.PutU32(0, word);
  v.PutU32(4, id);
  v.PutU8(8, static_cast<uint8_t>(text.size()));
  v.PutBytes(9, text.data(), text.size());
  return Record(type, c);
}

// Carries no directory id: ChunkBoundaries finds such files under the directory whose record came
// before them, so the order of records in a hand-made file matters.
Bytes FileRecord(uint32_t id, const std::string& name) {
  Bytes c(37 + name.size(), 0);
  MutableByteView v(c.data(), c.size());
  v.PutU32(0, id);
  v.PutU32(4, 70);  // last entry
  v.PutU32(8, 71);
  v.PutU32(12, 1234);  // size low
  v.PutU8(36, static_cast<uint8_t>(name.size()));
  v.PutBytes(37, name.data(), name.size());
  return Record(kRepRecFile, c);
}

Bytes Header(uint32_t version) {
  RepMasterHeader h;
  h.Version = version;
  h.Flags = kRepCtlCleanHandOver;
  h.NextId = 100;
  h.Mark = 0x12345678;
  Bytes out(kRepHeaderSize);
  RepEncodeHeader(h, MutableByteView(out.data(), out.size()));
  return out;
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// CreateFromConfig leaves a filled catalogue in memory and the matching file on disk, so a test
// can either change records and write again, or spoil the bytes and read them.
class RepControlTest : public RepFixture {
 protected:
  void WriteControl(const Bytes& bytes) {
    WriteFile(kRepControlFileName, std::string(bytes.begin(), bytes.end()));
  }
  Bytes ControlBytes() const {
    std::string s = ReadFile(kRepControlFileName);
    return Bytes(s.begin(), s.end());
  }
  int ReadBack() {
    // Without the reset, records still in memory could satisfy the assertions. Tests look their
    // records up again afterwards instead of using earlier pointers.
    RepResetContext();
    return RepReadControl(true);
  }
  // A primary's configuration of two hosts and three kinds of directories, created as a fresh control file.
  void CreateFromConfig() {
    MakeDir("base");
    MakeDir("base/sub");
    WriteFile("base/one.dat", "1");
    WriteFile("base/two.dat", "22");
    WriteFile("base/sub/three.dat", "333");
    MakeDir("strict");
    WriteFile("strict/s.dat", "s");
    MakeDir("flat");
    Config("HOST00=PRIMARY:10.0.0.1:4000\nHOST01=SECOND1:10.0.0.2\nHOST02=BACKUP1:dynamic\nVALIDATE_ADDR=10.0.0.9\n"
           "TRANSACTION_WINDOW=50\nMANAGED_RECURS_DIR01=" + Path("base") + "|/alt/base\nUNMANAGED_RECURS_DIR01=" +
           Path("strict") + "\nMANAGED_DIR01=" + Path("flat") + "\n");
    // Code 7 is expected, as there is no content to read yet. The call creates the empty file;
    // RepWriteControl itself returns 7 when no control file is open.
    ASSERT_EQ(RepReadControl(true), 7);
    ASSERT_EQ(RepCreateControl(), 0);
    RepScanAll(true);
    ASSERT_EQ(RepWriteControl(true), 0);
  }
};

TEST_F(RepControlTest, WrittenAndReadBackByteExact) {
  CreateFromConfig();
  Bytes first = ControlBytes();
  struct stat st;
  EXPECT_NE(stat(Path("talfmrep.fm.new").c_str(), &st), 0);  // no temporary file left behind
  ASSERT_EQ(ReadBack(), 0);

  RepContext& rep = Rep();
  EXPECT_EQ(rep.Header.Version, 23u);
  EXPECT_EQ(rep.Header.Flags, kRepCtlCleanHandOver);
  EXPECT_EQ(rep.Header.ValidateAddr, "10.0.0.9");
  EXPECT_EQ(rep.Header.TransactionWindow, 50u);
  ASSERT_EQ(rep.HostCount, 3u);
  EXPECT_EQ(std::string(rep.Hosts[0].PeerId, 7), "PRIMARY");
  EXPECT_EQ(rep.Hosts[0].Port, "4000");
  EXPECT_TRUE(rep.Hosts[2].Dynamic);
  RepDirRecord* base = RepFindDirByPath(Path("base"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->Alternates[0], "/alt/base");
  RepDirRecord* sub = RepFindDirByPath(Path("base/sub"));
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->Base, base);
  RepFileRecord* three = RepFindFileByName(sub, "three.dat");
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->Info.SizeLow, 3u);
  EXPECT_EQ(RepFindFileById(three->Id), three);
  EXPECT_EQ(RepFindDirByPath(Path("strict"))->Flags, kRepDirBase | kRepDirStrict);
  EXPECT_EQ(RepFindDirByPath(Path("flat"))->Flags, kRepDirBase | kRepDirNoSubs);

  // The catalogue now comes from the file alone, so identical bytes from a second write show that
  // reading loses nothing the writer stores and that the records keep their order.
  ASSERT_EQ(RepWriteControl(true), 0);
  EXPECT_EQ(ControlBytes(), first);
  // The control file stays open on the new file.
  EXPECT_GE(rep.ControlFd, 0);
  char magic[4];
  ASSERT_EQ(pread(rep.ControlFd, magic, 4, 0), 4);
  EXPECT_EQ(std::memcmp(magic, "RPML", 4), 0);
}

TEST_F(RepControlTest, DamagedFilesAreRefused) {
  CreateFromConfig();
  const Bytes good = ControlBytes();
  std::vector<size_t> records = RecordOffsets(good);
  // Zero can stand for not found, since records start at kRepHeaderSize. The loop keeps the first
  // file record and the last sub-directory record.
  size_t fileAt = 0, subAt = 0;
  for (size_t at : records) {
    if (TypeAt(good, at) == kRepRecFile && fileAt == 0) fileAt = at;
    if (TypeAt(good, at) == kRepRecSubDir) subAt = at;
  }
  ASSERT_NE(fileAt, 0u);
  ASSERT_NE(subAt, 0u);
  // Offsets within a record are the content offset plus the 4-byte head: 40 is a file's name
  // length, 41 its first name byte, 13 the start of a directory's text. The codes separate the
  // stages: 2 for a header cut short, 3 for a wrong magic or version, 4 when the first record is
  // absent or not a host, 6 for a broken or inconsistent record.
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    int expected;
  } cases[] = {
      {"short header", [](Bytes& b) { b.resize(8000); }, 2},
      {"magic", [](Bytes& b) { b[1] = 'X'; }, 3},
      {"version", [](Bytes& b) { b[4] = 21; }, 3},
      {"first record not a host", [](Bytes& b) { b[kRepHeaderSize] = kRepRecBaseDir; }, 4},
      {"no records", [](Bytes& b) { b.resize(kRepHeaderSize); }, 4},
      {"cut inside the last record", [](Bytes& b) { b.resize(b.size() - 2); }, 6},
      {"zero record length", [](Bytes& b) { b[kRepHeaderSize + 2] = 0; b[kRepHeaderSize + 3] = 0; }, 6},
      {"length not in words", [](Bytes& b) { b[kRepHeaderSize + 2] += 1; }, 6},
      {"host length beyond the record", [](Bytes& b) { b[kRepHeaderSize + 91] = 200; }, 6},
      {"name length beyond the record", [fileAt](Bytes& b) { b[fileAt + 40] = 250; }, 6},
      {"name with a slash", [fileAt](Bytes& b) { b[fileAt + 41] = '/'; }, 6},
      {"sub-directory above its base",
       [subAt](Bytes& b) { std::memcpy(b.data() + subAt + 13, "\\..\\", 4); }, 6},
      {"sub-directory of an unknown base", [subAt](Bytes& b) { b[subAt + 4] = 0x7F; }, 6},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    c.damage(bad);
    WriteControl(bad);
    EXPECT_EQ(ReadBack(), c.expected) << c.what;
    EXPECT_EQ(Rep().Live.Dirs, nullptr) << c.what;  // nothing half-read is kept
  }
  EXPECT_TRUE(Logged("Replication error 6. Partial record in replication control file"));
  EXPECT_TRUE(Logged("Replication error 2. Invalid master header size (8000)"));
}

TEST_F(RepControlTest, ChunkBoundaries) {
  // Exactly 10240 bytes: the walk ends at the read that returns nothing.
  Bytes exact = Header(23);
  Append(exact, HostRecord("PRIMARY", "h0"));
  Append(exact, HostRecord("SECOND1", "h1"));
  Append(exact, DirRecord(kRepRecBaseDir, 0, 1, Path("b")));
  Append(exact, Record(99, {}, kRepChunkSize - exact.size()));  // an unknown record fills the chunk
  ASSERT_EQ(exact.size(), kRepChunkSize);
  WriteControl(exact);
  EXPECT_EQ(ReadBack(), 0);
  EXPECT_NE(RepFindDirByPath(Path("b")), nullptr);

  // A file record across the boundary reads as one record.
  Bytes across = Header(23);
  Append(across, HostRecord("PRIMARY", "h0"));
  Append(across, DirRecord(kRepRecBaseDir, 0, 1, Path("b")));
  // Ends the filler 20 bytes before the chunk does. The next file record has 4 + 37 + 10 = 51
  // bytes, rounded to 52, so 20 lie in the first chunk and 32 in the second, including the name,
  // which starts at 41.
  Append(across, Record(99, {}, kRepChunkSize - 20 - across.size()));
  Bytes file = FileRecord(7, "across.dat");
  ASSERT_GT(file.size(), 20u);
  Append(across, file);
  Append(across, FileRecord(8, "after.dat"));
  WriteControl(across);
  ASSERT_EQ(ReadBack(), 0);
  RepDirRecord* b = RepFindDirByPath(Path("b"));
  ASSERT_NE(b, nullptr);
  RepFileRecord* f = RepFindFileByName(b, "across.dat");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Id, 7u);
  EXPECT_EQ(f->Info.SizeLow, 1234u);
  EXPECT_EQ(f->LastSequence, 70u);
  EXPECT_NE(RepFindFileByName(b, "after.dat"), nullptr);

  // The same file cut inside its last record.
  across.resize(across.size() - 8);
  // The last record is 52 bytes long, so 44 remain and its name is cut, this time in the second
  // chunk.
  WriteControl(across);
  EXPECT_EQ(ReadBack(), 6);
}

TEST_F(RepControlTest, ErrorCopyFilesAreSavedWithoutLastEntry) {
  CreateFromConfig();
  RepDirRecord* base = RepFindDirByPath(Path("base"));
  RepFileRecord* one = RepFindFileByName(base, "one.dat");
  RepFileRecord* two = RepFindFileByName(base, "two.dat");
  one->LastSequence = 5;
  one->LastPoster = 6;
  two->LastSequence = 7;
  two->LastPoster = 8;
  // The file on the error list comes back with zeroes although 5 and 6 were set in memory; two.dat
  // is not on the list and keeps its values.
  RepErrorListAdd(one);
  ASSERT_EQ(RepWriteControl(true), 0);
  ASSERT_EQ(ReadBack(), 0);
  base = RepFindDirByPath(Path("base"));
  one = RepFindFileByName(base, "one.dat");
  two = RepFindFileByName(base, "two.dat");
  EXPECT_EQ(one->LastSequence, 0u);
  EXPECT_EQ(one->LastPoster, 0u);
  EXPECT_EQ(two->LastSequence, 7u);
  EXPECT_EQ(two->LastPoster, 8u);
}

TEST_F(RepControlTest, DeletedFilesAreNotWritten) {
  CreateFromConfig();
  RepDirRecord* base = RepFindDirByPath(Path("base"));
  // Just the flag is set and the file stays on disk, so its absence after the read-back also shows
  // that reading does not pick files up from the directory.
  RepFindFileByName(base, "one.dat")->Flags |= kRepFileDeleted;
  ASSERT_EQ(RepWriteControl(true), 0);
  ASSERT_EQ(ReadBack(), 0);
  base = RepFindDirByPath(Path("base"));
  EXPECT_EQ(RepFindFileByName(base, "one.dat"), nullptr);
  EXPECT_NE(RepFindFileByName(base, "two.dat"), nullptr);
}

TEST_F(RepControlTest, OldVersionIsReadAndKeepsItsVersion) {
  MakeDir("b");
  // The file really exists with the 10 bytes its record claims, because the attributes checked at
  // the end come from disk; the old record sets none.
  WriteFile("b/old.dat", "0123456789");
  Bytes old = Header(22);
  Append(old, HostRecord("PRIMARY", "h0"));
  Append(old, HostRecord("SECOND1", "h1"));
  Append(old, DirRecord(kRepRecBaseDirStrict, 0, 1, Path("b")));
  Bytes c(25 + 7, 0);
  MutableByteView v(c.data(), c.size());
  v.PutU32(0, 9);        // file id
  v.PutU32(4, 10);       // size low
  v.PutU32(12, 33);      // last entry
  v.PutU32(16, 44);
  v.PutU32(20, 123456);  // mtime
  v.PutU8(24, 7);
  v.PutBytes(25, "old.dat", 7);
  Append(old, Record(kRepRecOldFile, c));
  WriteControl(old);
  ASSERT_EQ(ReadBack(), 0);
  RepDirRecord* b = RepFindDirByPath(Path("b"));
  ASSERT_NE(b, nullptr);
  RepFileRecord* f = RepFindFileByName(b, "old.dat");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Id, 9u);
  EXPECT_EQ(f->Info.SizeLow, 10u);
  EXPECT_EQ(f->Info.ModifyTime, 123456u);
  EXPECT_EQ(f->Info.Attributes, 0u);
  EXPECT_EQ(f->LastSequence, 33u);
  EXPECT_EQ(f->LastPoster, 44u);

  ASSERT_EQ(RepWriteControl(true), 0);
  Bytes written = ControlBytes();
  uint32_t version = 0;
  ByteView(written.data(), written.size()).GetU32(4, version);
  EXPECT_EQ(version, 22u);
  bool sawFile = false;
  for (size_t at : RecordOffsets(written)) {
    // The header keeps version 22 while the file record is written in the current form, and the
    // read below has to accept that mix.
    EXPECT_NE(TypeAt(written, at), kRepRecOldFile);
    if (TypeAt(written, at) == kRepRecFile) sawFile = true;
  }
  EXPECT_TRUE(sawFile);
  ASSERT_EQ(ReadBack(), 0);
  f = RepFindFileByName(RepFindDirByPath(Path("b")), "old.dat");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Info.Attributes & 0xF0000000u, kAttrKindRegular);  // information read again from disk
}

TEST_F(RepControlTest, MissingEmptyAndUnwritableControlFiles) {
  EXPECT_EQ(RepWriteControl(true), 7);  // no control file open
  EXPECT_EQ(RepReadControl(true), 7);   // none on disk: an empty one is created
  struct stat st;
  ASSERT_EQ(stat(Path("talfmrep.fm").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(Logged("Replication information 7. Unable to open replication control file " + Path("talfmrep.fm")));
  EXPECT_EQ(ReadBack(), 7);  // empty

  CreateFromConfig();
  Bytes good = ControlBytes();
  // When the new file cannot be made the old one stays as it was.
  MakeDir("talfmrep.fm.new");
  // A directory occupies the temporary file's name, so the write fails with 24. Once rmdir frees
  // the name the next write succeeds, so the failure leaves no lasting state.
  EXPECT_EQ(RepWriteControl(true), 24);
  EXPECT_EQ(ControlBytes(), good);
  ASSERT_EQ(rmdir(Path("talfmrep.fm.new").c_str()), 0);
  EXPECT_EQ(RepWriteControl(true), 0);
}

TEST_F(RepControlTest, ConfigurationErrorsStopTheCreation) {
  // This configuration, one host and no directories, is turned down by the creation; the read
  // before it reports the usual 7.
  Config("HOST00=PRIMARY:10.0.0.1\n");
  ASSERT_EQ(RepReadControl(true), 7);
  EXPECT_EQ(RepCreateControl(), 25);
}

TEST_F(RepControlTest, DumpFile) {
  CreateFromConfig();
  ASSERT_EQ(RepDumpControl(), 0);
  std::string dump = ReadFile("talfmrep0.log");
  EXPECT_NE(dump.find("Version........: 23\n"), std::string::npos);
  EXPECT_NE(dump.find("Verify ip......: 10.0.0.9\n"), std::string::npos);
  EXPECT_NE(dump.find("Comm Entry 1 Host name: 10.0.0.2 Port Num: 3934\n"), std::string::npos);
  EXPECT_NE(dump.find("Base directory 1 Type: 3 Name: " + Path("base") + "\n"), std::string::npos);
  EXPECT_NE(dump.find("Alternate name 0 /alt/base\n"), std::string::npos);
  EXPECT_NE(dump.find("Trans 255 File: 0"), std::string::npos);
}

}  // namespace
}  // namespace talfm
