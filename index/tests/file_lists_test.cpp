/*
 * Checks that a write, update or delete given to the head of a file list reaches the indexes
 * linked over one data file, and that a refusal by one of them leaves the data and the other
 * indexes as they were. ListFile puts ISI and AAM files behind the same Create, Open and Find; the
 * fixture creates them one after another, reopens them and links their descriptors. Update and
 * delete act on the record a preceding read made current, so the tests call Find first. Outcomes
 * are judged by searching the indexes, comparing the data file's bytes and running the ISI
 * checker.
 */
#include "index/file_lists.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fileio/file_handle.h"
#include "fileio/tests/record_test_support.h"
#include "index/aam_ops.h"
#include "index/isam_keys.h"
#include "index/isi_records.h"
#include "index/tests/isi_checker.h"

namespace talfm::testing {
namespace {

// Records: 39 characters and LF. Columns 0-9 key A, 10-19 key B, 20-29 key C, column 30 a selection mark.
constexpr uint16_t kRecordLength = 39;
// One more than the record for its LF, so fixed record n starts at n * 40: the second at 40, the
// third at 80.
constexpr uint16_t kSlot = kRecordLength + 1;

// The resize both pads and cuts, so each key fills exactly ten columns: "alpha" gets five blanks.
// The mark therefore lands in column 30, and dots fill columns 31-38.
std::string Rec(const std::string& a, const std::string& b, const std::string& c, char mark = 'Y') {
  auto field = [](std::string s) {
    s.resize(10, ' ');
    return s;
  };
  std::string r = field(a) + field(b) + field(c) + mark;
  r.resize(kRecordLength, '.');
  return r;
}

// Returns a reference so that callers can clear the byte before a read as well as test it
// afterwards.
uint8_t& Cond3() { return CurrentFileHandlerState()->ConditionBytes[3]; }
// The pointer refers to the string's own buffer, so the string must outlive its use and stay
// unchanged meanwhile.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

enum class Kind { kIsi, kAam };

// One index of the data file: which kind, which key columns, and its options.
struct IndexSpec {
  Kind kind = Kind::kIsi;
  int keyColumn = 0;          // 0, 10 or 20: key A, B or C
  bool noDuplicates = false;  // ISI
  // Zero means no selection: Create then leaves the selection fields alone and ExpectEveryIndex
  // skips no record.
  char selectMark = 0;        // records whose column 30 holds this character are indexed
  bool variable = false;      // records of their own length (all files of a list alike)
};

// An open ISI or AAM file of the list.
struct ListFile {
  IndexSpec spec;
  std::string path;
  // Fresh replaces this descriptor, so a list pointer to it is stale after Open; Link has to run
  // once the files are open.
  std::unique_ptr<DataFileDesc> d = std::make_unique<DataFileDesc>();
  std::unique_ptr<IsiFd> isi;
  std::unique_ptr<AamDescriptor> aam;
  ~ListFile() { Close(); }
  void Close() {
    // Either handle is reason enough to close, so an ISI file with just one of the two open is
    // closed as well.
    if (isi && (isi->IsiHandle || d->Handle)) FhCloseI(d.get(), kIsiCloseNormal);
    if (aam && aam->Handle.valid()) AamCloseFile(*d, 0);
  }
  // Gives the file blank descriptors, and only the index descriptor of its own kind. An open file
  // has to be closed first, because the old descriptors, handles included, are dropped here.
  void Fresh() {
    d = std::make_unique<DataFileDesc>();
    if (spec.kind == Kind::kIsi) {
      isi = std::make_unique<IsiFd>();
      d->IndexDesc = isi.get();
    } else {
      aam = std::make_unique<AamDescriptor>();
      d->IndexDesc = aam.get();
    }
  }
  ErrorCode Create(const std::string& data, bool keepData) {
    Fresh();
    // Fresh has just cleared the flags, so a variable file simply stays without this one.
    if (!spec.variable) d->FlagsA |= kFlagAFixedRecords;
    d->RecordLength = kRecordLength;
    if (spec.kind == Kind::kIsi) {
      if (spec.noDuplicates) d->FlagsD |= kFlagDIsiCreate08;
      // The segment is a start column followed by a length of 10; key B, for example, is stored as
      // 10 and 10.
      isi->SetH16(isih::kKeySegment, static_cast<uint16_t>(spec.keyColumn));
      isi->SetH16(isih::kKeySegment + 2, 10);
      if (spec.selectMark) {
        // The ISI position counts from 1 while the AAM one below counts from 0: 31 here and 30
        // there both mean column 30, the mark written by Rec.
        isi->SetH16(isih::kSelectEntry, 31);
        isi->Control[isih::kSelectEntry + 2] = 0x20;
        isi->Control[isih::kSelectEntry + 3] = static_cast<uint8_t>(spec.selectMark);
      }
      // Without the keep-data flag a second index would not be built over the existing data file,
      // so Build sets it for each index after the first.
      uint32_t flags = kOpenAskLf | kOpenModeExclusive | (keepData ? kIsiCreateKeepData : 0);
      return FhPrepNoSpecI(d.get(), data.c_str(), path.c_str(), flags, 10);
    }
    d->Terminator = kTermLf;
    AamHeader& h = aam->Header;
    h.RecordLength = kRecordLength;
    h.KeyStart[0] = static_cast<int16_t>(spec.keyColumn);
    h.KeyLength[0] = 10;
    if (spec.selectMark) {
      h.SelectLength = 1;
      h.SelectPosition = 30;
      h.SelectOperator = '=';
      h.SelectValue[0] = static_cast<uint8_t>(spec.selectMark);
    }
    // The same keep-data choice as in the ISI branch, expressed with the AAM option.
    return AamPrepFile(*d, data.c_str(), path.c_str(), 0x10 | (keepData ? kAamOptKeepData : 0));
  }
  ErrorCode Open(uint8_t role, uint32_t mode) {
    Close();
    Fresh();
    // The role has to be set after Fresh, which starts with an empty descriptor.
    d->FlagsC = role;
    if (spec.kind == Kind::kIsi) {
      // Fresh dropped the flag that Create had set, so it is given again for the open.
      if (spec.noDuplicates) d->FlagsD |= kFlagDIsiCreate08;
      return FhOpenI(d.get(), path.c_str(), kOpenAskLf | mode);
    }
    ErrorCode rc = AamOpenFile(*d, path.c_str(), 0, mode);
    // Adds the role once more after the open, so that it is present whatever the open did to
    // FlagsC.
    d->FlagsC |= role;
    return rc;
  }
  // Finds a key: the record text, or "" when the index does not find it.
  std::string Find(const std::string& key) {
    // The ISI read is given a key of the full ten bytes, so "bravo" is padded with five blanks;
    // the AAM query below uses the key unpadded.
    std::string k = key;
    k.resize(10, ' ');
    Cond3() = 0;
    if (spec.kind == Kind::kIsi) {
      // Cleared first, so that text left from an earlier search cannot pass for the result of this
      // one.
      LastRecordRead() = "";
      EXPECT_EQ(FhReadI(d.get(), Items(""), false, false, Bytes(k), 10), 0);
      return Cond3() ? std::string() : LastRecordRead();
    }
    // Each AAM index built here has a single key, so the query names key 01 whatever column it
    // covers. X asks for an exact match: key "charlie" gives "01Xcharlie".
    std::string query = "01X" + key;
    EXPECT_EQ(AamRead(*d, kAamForward, {}, false, false, query.c_str()), 0);
    if (Cond3()) return "";
    ByteView v = AamCurrentRecord(*aam);
    return std::string(reinterpret_cast<const char*>(v.data()), v.size());
  }
};

// The order of the members matters: they are destroyed from last to first, so the list files close
// while the task still exists, and the directory goes last.
class FileLists : public ::testing::Test {
 protected:
  ScratchDir dir;
  RecordTask task;
  std::string data = dir / "data.txt";
  std::vector<std::unique_ptr<ListFile>> files;

  FileLists() { InstallIndexHooks(); }

  // Creates the indexes (the first one creates the data file) and opens them as a list, the first the head.
  void Build(const std::vector<IndexSpec>& specs, uint32_t mode = kOpenModeExclusive) {
    // A failed ASSERT in here returns from Build only; the calling test goes on unless it checks
    // for the failure itself.
    for (size_t i = 0; i < specs.size(); ++i) {
      auto f = std::make_unique<ListFile>();
      f->spec = specs[i];
      f->path = dir / ("index" + std::to_string(i) + (specs[i].kind == Kind::kIsi ? ".isi" : ".aam"));
      // Create opens exclusively, so each file is closed again before the next index is created
      // over the same data.
      ASSERT_EQ(f->Create(data, i > 0), 0) << i;
      f->Close();
      files.push_back(std::move(f));
    }
    for (size_t i = 0; i < files.size(); ++i)
      ASSERT_EQ(files[i]->Open(i == 0 ? kFlagCListHead : kFlagCListMember, mode), 0) << i;
    // Linking comes last because each Open allocates a new descriptor; links made earlier would
    // point at freed ones.
    Link();
  }
  void Link() {
    for (size_t i = 0; i < files.size(); ++i) {
      // Three files give 0 -> 1 -> 2 -> null, and members 1 and 2 also point back to the head. The
      // head's own FlistOther is left as it is.
      files[i]->d->FlistNext = i + 1 < files.size() ? files[i + 1]->d.get() : nullptr;
      if (i > 0) files[i]->d->FlistOther = Head();
    }
  }
  DataFileDesc* Head() { return files[0]->d.get(); }
  ListFile& F(size_t i) { return *files[i]; }

  ErrorCode Write(const std::string& record) { return FlistWrite(Head(), Items(record)); }

  // The key of a record for index i.
  std::string KeyOf(size_t i, const std::string& record) { return record.substr(F(i).spec.keyColumn, 10); }

  // Every index finds the record by its own key (or, found false, none finds it).
  void ExpectEveryIndex(const std::string& record, bool found) {
    for (size_t i = 0; i < files.size(); ++i) {
      // An index whose selection rejects the record is skipped even when found is false, so tests
      // of rejected records call Find themselves. With a selection the record must reach column
      // 30.
      if (F(i).spec.selectMark && record[30] != F(i).spec.selectMark) continue;
      // The key is cut to ten columns and then loses its trailing blanks: "bravo     " is searched
      // as "bravo".
      std::string key = KeyOf(i, record);
      while (!key.empty() && key.back() == ' ') key.pop_back();
      EXPECT_EQ(F(i).Find(key), found ? record : "") << "index " << i << " key " << key;
    }
  }
  void CheckIsiIndexes() {
    for (auto& f : files) {
      if (f->spec.kind != Kind::kIsi) continue;
      // The checker reads the file by its path, so changes still held in buffers have to be
      // written out first.
      ASSERT_EQ(IsamFlushBuffers(*f->isi), 0);
      IsiCheckReport report = CheckIsiFile(f->path);
      EXPECT_TRUE(report.ok()) << f->path << ": " << report.Summary();
    }
  }
  IsiCheckReport Report(size_t i) {
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(IsamFlushBuffers(*F(i).isi), 0);
    return CheckIsiFile(F(i).path);
  }
  std::string DataFile() { return ReadWholeFile(data); }
};

// Lists of every shape: ISI or AAM head, ISI and AAM members.
struct Shape {
  const char* name;
  std::vector<IndexSpec> specs;
  uint32_t mode;
};

// Within a shape each index has its own key column, so a hit in one says nothing about the others.
// Both kinds appear as head, which also means both get to create the data file.
const Shape kShapes[] = {
    {"isi head, isi and aam members", {{Kind::kIsi, 0}, {Kind::kIsi, 10}, {Kind::kAam, 20}}, kOpenModeExclusive},
    {"aam head, two isi members", {{Kind::kAam, 0}, {Kind::kIsi, 10}, {Kind::kIsi, 20}}, kOpenModeExclusive},
    {"isi head, aam and isi members, shared", {{Kind::kIsi, 0}, {Kind::kAam, 10}, {Kind::kIsi, 20}},
     kOpenModeShared},
    {"aam head, aam member, shared", {{Kind::kAam, 0}, {Kind::kAam, 10}}, kOpenModeShared},
};

TEST_F(FileLists, WriteUpdateAndDeleteReachEveryIndexOfEveryShape) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    // Clearing closes the files of the previous shape; only then is the data file removed, so that
    // the next shape starts from a new one.
    files.clear();
    std::remove(data.c_str());
    Build(shape.specs, shape.mode);
    std::vector<std::string> records = {Rec("alpha", "bravo", "charlie"), Rec("delta", "echo", "foxtrot"),
                                        Rec("golf", "hotel", "india")};
    for (const auto& r : records) ASSERT_EQ(Write(r), 0) << r;
    for (const auto& r : records) ExpectEveryIndex(r, true);
    EXPECT_EQ(DataFile(), records[0] + "\n" + records[1] + "\n" + records[2] + "\n");
    CheckIsiIndexes();

    // Update the second record through what the last member found: every key changes.
    ASSERT_EQ(F(files.size() - 1).Find(KeyOf(files.size() - 1, records[1])), records[1]);
    // Each old key is a prefix of its new one, "delta" of "delta2", so the later search for the
    // old key also shows that the match is on the whole key.
    std::string updated = Rec("delta2", "echo2", "foxtrot2");
    // The update goes to the head although the last member did the reading: the list takes the
    // record from the member last read.
    ASSERT_EQ(FlistUpdate(Head(), Items(updated)), 0);
    ExpectEveryIndex(records[1], false);
    ExpectEveryIndex(updated, true);
    EXPECT_EQ(DataFile(), records[0] + "\n" + updated + "\n" + records[2] + "\n");
    CheckIsiIndexes();

    // Delete the first record, found through the head.
    ASSERT_EQ(F(0).Find(KeyOf(0, records[0])), records[0]);
    ASSERT_EQ(FlistDelete(Head()), 0);
    ExpectEveryIndex(records[0], false);
    ExpectEveryIndex(updated, true);
    ExpectEveryIndex(records[2], true);
    // A deleted fixed record keeps its place as 40 NUL bytes, its LF included, so the records
    // behind it do not move.
    EXPECT_EQ(DataFile().substr(0, kSlot), std::string(kSlot, '\0'));
    CheckIsiIndexes();

    // The slot of the deleted record is written again, and found through every index.
    std::string again = Rec("juliet", "kilo", "lima");
    ASSERT_EQ(Write(again), 0);
    ExpectEveryIndex(again, true);
    CheckIsiIndexes();
    // Still three slots, 120 bytes: the new record went into the freed place and the file did not
    // grow.
    EXPECT_EQ(DataFile().size(), 3u * kSlot);
  }
}

TEST_F(FileLists, DuplicateInTheSecondMemberLeavesTheFileAndEveryIndexAsBefore) {
  for (Kind head : {Kind::kIsi, Kind::kAam}) {
    SCOPED_TRACE(head == Kind::kIsi ? "isi head" : "aam head");
    files.clear();
    std::remove(data.c_str());
    // The no-duplicate index stands last, behind the head and an AAM member. The two records
    // differ in keys A and C and share key B, so index 2 alone has a reason to refuse.
    Build({{head, 0}, {Kind::kAam, 20}, {Kind::kIsi, 10, true}});
    std::string first = Rec("one", "same", "first");
    ASSERT_EQ(Write(first), 0);
    IsiCheckReport before = Report(2);
    std::string second = Rec("two", "same", "second");
    ErrorCode rc = Write(second);
    EXPECT_EQ(rc, IsiCodeToError(kIsiDuplicate));
    // The error names the member that refused, not the head the write was given to.
    EXPECT_EQ(task.state.ErrorDesc, F(2).d.get());
    EXPECT_FALSE(Head()->FlagsB & kFlagBCurrentRecord);
    // No index finds the second record; the first is whole.
    EXPECT_EQ(F(0).Find("two"), "");
    EXPECT_EQ(F(1).Find("second"), "");
    ExpectEveryIndex(first, true);
    std::string content = DataFile();
    EXPECT_EQ(content.substr(0, kSlot), first + "\n");
    // The refused record may leave no bytes at all or a cleared slot; both are accepted, but text
    // left after offset 40 is not.
    if (content.size() > kSlot) EXPECT_EQ(content.substr(kSlot), std::string(content.size() - kSlot, '\0'));
    CheckIsiIndexes();
    IsiCheckReport after = Report(2);
    EXPECT_EQ(after.entries.size(), before.entries.size());
    // Equal entry counts alone would not show a slot used up by the failed insert; the deleted
    // list and the next free number have to match as well.
    EXPECT_EQ(after.deletedDrns, before.deletedDrns);
    EXPECT_EQ(after.nextSeqDrn, before.nextSeqDrn);
    // The record after it takes the same place and is found everywhere.
    std::string third = Rec("three", "other", "third");
    ASSERT_EQ(Write(third), 0);
    ExpectEveryIndex(third, true);
    // Offset 40 is the place right behind the first record, so the refused write cost no space in
    // the data file.
    EXPECT_EQ(DataFile().substr(kSlot, kSlot), third + "\n");
    CheckIsiIndexes();
  }
}

TEST_F(FileLists, MembersWhoseSelectionRejectsTheRecordGetNoKey) {
  // The head has no selection and takes both records, while the two members accept only those
  // marked 'Y'.
  Build({{Kind::kIsi, 0}, {Kind::kIsi, 10, false, 'Y'}, {Kind::kAam, 20, false, 'Y'}});
  std::string kept = Rec("kept", "kb", "kc", 'Y');
  std::string rejected = Rec("rejected", "rb", "rc", 'N');
  ASSERT_EQ(Write(kept), 0);
  ASSERT_EQ(Write(rejected), 0);
  EXPECT_EQ(F(0).Find("rejected"), rejected);
  EXPECT_EQ(F(1).Find("rb"), "");
  EXPECT_EQ(F(2).Find("rc"), "");
  ExpectEveryIndex(kept, true);
  // One entry, that of "kept": the rejected record left nothing in the member, not even a key the
  // search would miss.
  EXPECT_EQ(Report(1).entries.size(), 1u);
  // An update that makes the record selected gives it its keys there; the other way round takes them away.
  ASSERT_EQ(F(0).Find("rejected"), rejected);
  std::string selected = Rec("rejected", "rb", "rc", 'Y');
  // The keys stay the same and only the mark changes, so the members must add keys because of the
  // selection alone.
  ASSERT_EQ(FlistUpdate(Head(), Items(selected)), 0);
  ExpectEveryIndex(selected, true);
  // Read through a member that is about to lose the record, which must not hinder the update.
  ASSERT_EQ(F(1).Find("kb"), kept);
  std::string unselected = Rec("kept", "kb", "kc", 'N');
  ASSERT_EQ(FlistUpdate(Head(), Items(unselected)), 0);
  EXPECT_EQ(F(0).Find("kept"), unselected);
  EXPECT_EQ(F(1).Find("kb"), "");
  EXPECT_EQ(F(2).Find("kc"), "");
  CheckIsiIndexes();
  // A delete of a record that a member never indexed is no failure.
  ASSERT_EQ(F(0).Find("kept"), unselected);
  // The record is now marked 'N', so the head is the only index that has a key to remove.
  ASSERT_EQ(FlistDelete(Head()), 0);
  EXPECT_EQ(F(0).Find("kept"), "");
  ExpectEveryIndex(selected, true);
  CheckIsiIndexes();
}

TEST_F(FileLists, UpdateRefusedByAMemberRestoresTheRecordAndEveryKey) {
  Build({{Kind::kIsi, 0}, {Kind::kAam, 20}, {Kind::kIsi, 10, true}});
  std::string a = Rec("first", "fb", "fc");
  std::string b = Rec("second", "sb", "sc");
  ASSERT_EQ(Write(a), 0);
  ASSERT_EQ(Write(b), 0);
  std::string before = DataFile();
  IsiCheckReport headBefore = Report(0), memberBefore = Report(2);
  ASSERT_EQ(F(1).Find("sc"), b);
  // The new key B of the second record is the first record's: the no-duplicate member refuses it.
  std::string clash = Rec("second2", "fb", "sc2");
  // Keys "second2" and "sc2" are free, so the head and the AAM member have no objection; "fb"
  // clashes in index 2, and changes made elsewhere have to be taken back.
  EXPECT_EQ(FlistUpdate(Head(), Items(clash)), IsiCodeToError(kIsiDuplicate));
  EXPECT_EQ(task.state.ErrorDesc, F(2).d.get());
  EXPECT_EQ(DataFile(), before);
  ExpectEveryIndex(a, true);
  ExpectEveryIndex(b, true);
  EXPECT_EQ(F(0).Find("second2"), "");
  EXPECT_EQ(F(1).Find("sc2"), "");
  CheckIsiIndexes();
  EXPECT_EQ(Report(0).entries.size(), headBefore.entries.size());
  EXPECT_EQ(Report(2).entries.size(), memberBefore.entries.size());
  // The deleted list is compared too, since an insert that was undone could leave the entry count
  // right and still change it.
  EXPECT_EQ(Report(2).deletedDrns, memberBefore.deletedDrns);
}

TEST_F(FileLists, UpdateThatKeepsAMembersKeyLeavesThatIndexUntouched) {
  Build({{Kind::kIsi, 0}, {Kind::kIsi, 10}});
  std::string r = Rec("head", "member", "x1");
  ASSERT_EQ(Write(r), 0);
  // The counter stands for changes to the index file: the same value before and after the update
  // shows that the member was not written.
  uint32_t spin = Report(1).spinCounter;
  ASSERT_EQ(F(0).Find("head"), r);
  std::string changed = Rec("head2", "member", "x2");
  ASSERT_EQ(FlistUpdate(Head(), Items(changed)), 0);
  EXPECT_EQ(Report(1).spinCounter, spin);
  // The member finds the new text through its old key because the record was rewritten at the same
  // place in the data file.
  EXPECT_EQ(F(1).Find("member"), changed);
  EXPECT_EQ(F(0).Find("head"), "");
  EXPECT_EQ(F(0).Find("head2"), changed);
  CheckIsiIndexes();
}

TEST_F(FileLists, RecordChangedOrDeletedByAnotherTask) {
  Build({{Kind::kIsi, 0}, {Kind::kAam, 10}});
  std::string r = Rec("rec", "recb", "recc");
  ASSERT_EQ(Write(r), 0);
  ASSERT_EQ(F(1).Find("recb"), r);
  // Another task rewrites the record (through a handle of its own): the update is refused, nothing changes.
  auto otherTaskWrites = [&](const std::string& bytes) {
    // Writing through a separate handle goes past the list, so its descriptors and indexes learn
    // nothing of the change.
    FileHandle h = FileOpenPath(data.c_str(), O_RDWR, 0);
    ASSERT_TRUE(h);
    ASSERT_EQ(FileSeek(h, 0, SEEK_SET), 0);
    ASSERT_EQ(FileWrite(h, bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(FileClose(h), 0);
  };
  // Only byte 0 changes, "rec" to "Zec". Key B is untouched, so the AAM member can still find the
  // record for the next step.
  otherTaskWrites("Z");
  EXPECT_EQ(FlistUpdate(Head(), Items(Rec("new", "newb", "newc"))), MakeError('I', 0x57));
  EXPECT_EQ(task.errnoValue, 22);
  EXPECT_EQ(F(0).Find("new"), "");
  // Deleted meanwhile (NUL bytes) after the client read it: the delete succeeds with the end-of-file condition.
  ASSERT_EQ(F(1).Find("recb"), "Z" + r.substr(1));
  // Forty NUL bytes cover the whole slot with its LF, the same state a delete through the list
  // leaves.
  otherTaskWrites(std::string(kSlot, '\0'));
  EXPECT_EQ(FlistUpdate(Head(), Items(r)), MakeError('I', 0x57));
  EXPECT_EQ(task.errnoValue, 22);
  Cond3() = 0;
  // Unlike the update just refused for the same record, the delete reports no error: the condition
  // byte tells the caller that the record was already gone.
  EXPECT_EQ(FlistDelete(Head()), 0);
  EXPECT_EQ(Cond3(), 1);
  EXPECT_EQ(task.errnoValue, 0);
  // A record past the end of the file.
  Head()->FlistOther = nullptr;
  Head()->FlagsB |= kFlagBCurrentRecord;
  // Position 400 is set by hand; the file holds a single slot of 40 bytes, so nothing can be read
  // there.
  Head()->BufferPosition = 10 * kSlot;
  EXPECT_EQ(FlistDelete(Head()), MakeError('I', 0x57));
  // The error code is the same as for a changed record; the extended value tells the two apart, 21
  // here and 22 there.
  EXPECT_EQ(task.errnoValue, 21);
}

TEST_F(FileLists, ChecksOfTheList) {
  Build({{Kind::kIsi, 0}, {Kind::kAam, 10}});
  struct Case {
    const char* name;
    // A plain function pointer takes only lambdas without captures, which is why the transaction
    // case reaches the context through CurrentTaskContext.
    void (*spoil)(DataFileDesc* head, DataFileDesc* member);
    ErrorCode rc;
    // -1 is the value errnoValue is preset to, so it means that the check must leave the extended
    // error untouched.
    int extended;
    bool memberReported;
  };
  const Case cases[] = {
      {"head read-only", [](DataFileDesc* h, DataFileDesc*) { h->OpenMode = kModeReadOnly; },
       MakeError('I', 0x26), -1, false},
      {"member read-only", [](DataFileDesc*, DataFileDesc* m) { m->OpenMode = kModeReadOnly; },
       MakeError('I', 0x26), -1, true},
      {"member of another file", [](DataFileDesc*, DataFileDesc* m) { m->Inode += 1; }, MakeError('I', 0x23), 39,
       true},
      {"member not fixed", [](DataFileDesc*, DataFileDesc* m) { m->FlagsA &= ~kFlagAFixedRecords; },
       MakeError('I', 0x23), 33, true},
      {"old format differs", [](DataFileDesc*, DataFileDesc* m) { m->FlagsF |= kFlagFIndex8x; },
       MakeError('I', 0x23), 42, true},
      {"member outside the transaction",
       [](DataFileDesc* h, DataFileDesc*) {
         // With a transaction level set, the head is marked as outside it and the member is not;
         // the member is the one reported.
         CurrentTaskContext()->TxLevel = 1;
         h->FlagsF |= kFlagFNoTransaction;
       },
       MakeError('I', 0x27), -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both descriptors are saved and put back around each case, so one case's damage does not
    // reach the next.
    DataFileDesc headCopy = *Head(), memberCopy = *F(1).d;
    c.spoil(Head(), F(1).d.get());
    task.errnoValue = -1;
    EXPECT_EQ(Write(Rec("x", "y", "z")), c.rc);
    EXPECT_EQ(task.errnoValue, c.extended);
    EXPECT_EQ(task.state.ErrorDesc, c.memberReported ? F(1).d.get() : Head());
    *Head() = headCopy;
    *F(1).d = memberCopy;
    // The level lives in the task context and not in the saved descriptors, so it is reset
    // separately.
    task.context.TxLevel = 0;
  }
  // The checks come before any output: after all the refused writes the data file is still empty.
  EXPECT_EQ(DataFile(), "");
  // Without a current record there is nothing to update or delete.
  EXPECT_EQ(FlistUpdate(Head(), Items(Rec("x", "y", "z"))), MakeError('I', 0x40));
  EXPECT_EQ(FlistDelete(Head()), MakeError('I', 0x40));
  F(1).d->FlagsB |= kFlagBCurrentRecord;
  // Names the member as the last one read though it has no current record; the error is then
  // reported on it and not on the head.
  task.state.FlistLastRead = F(1).d.get();
  F(1).d->FlagsB &= ~kFlagBCurrentRecord;
  EXPECT_EQ(FlistDelete(Head()), MakeError('I', 0x40));
  EXPECT_EQ(task.state.ErrorDesc, F(1).d.get());
}

TEST_F(FileLists, RecordsOfTheirOwnLength) {
  Build({{Kind::kIsi, 0, false, 0, true}, {Kind::kIsi, 10, true, 0, true}});
  // Twelve characters, so key B has just two of its ten columns in the record; searches pad "sb"
  // with blanks and must still find it.
  std::string a = "short     sb";
  std::string b = "longer rec" "lb        and more text";
  ASSERT_EQ(Write(a), 0);
  ASSERT_EQ(Write(b), 0);
  // The records lie back to back with one LF each: 12 + 1 and 33 + 1 make 47 bytes.
  EXPECT_EQ(DataFile(), a + "\n" + b + "\n");
  EXPECT_EQ(F(1).Find("lb"), b);
  EXPECT_EQ(F(0).Find("short"), a);
  // A duplicate in the member: the record written for it is deleted again.
  EXPECT_EQ(Write("third     sb"), IsiCodeToError(kIsiDuplicate));
  EXPECT_EQ(F(0).Find("third"), "");
  // Compares the first 47 bytes only; what the withdrawn third record leaves behind them is not
  // fixed by this test.
  EXPECT_EQ(DataFile().substr(0, a.size() + b.size() + 2), a + "\n" + b + "\n");
  ASSERT_EQ(F(1).Find("sb"), a);
  // Same length as the old record, with one letter of each key changed in case, so the search for
  // "sb" must not accept "sB".
  std::string a2 = "shorT     sB";
  ASSERT_EQ(FlistUpdate(Head(), Items(a2)), 0);
  EXPECT_EQ(F(0).Find("shorT"), a2);
  EXPECT_EQ(F(1).Find("sB"), a2);
  EXPECT_EQ(F(1).Find("sb"), "");
  ASSERT_EQ(F(1).Find("lb"), b);
  ASSERT_EQ(FlistDelete(Head()), 0);
  EXPECT_EQ(F(0).Find("longer rec"), "");
  EXPECT_EQ(F(1).Find("lb"), "");
  EXPECT_EQ(F(0).Find("shorT"), a2);
  CheckIsiIndexes();
}

TEST_F(FileLists, ReadsKeepTheCurrentMemberAndTheSavedRecord) {
  Build({{Kind::kIsi, 0}, {Kind::kIsi, 10}, {Kind::kAam, 20}});
  std::string r = Rec("a1", "b1", "c1");
  std::string s = Rec("a2", "b2", "c2");
  ASSERT_EQ(Write(r), 0);
  ASSERT_EQ(Write(s), 0);
  F(1).Find("b1");
  // Each search moves this pointer to the index that was read, ISI or AAM; update and delete use
  // it to find their record.
  EXPECT_EQ(CurrentFileHandlerState()->FlistLastRead, F(1).d.get());
  F(2).Find("c2");
  EXPECT_EQ(CurrentFileHandlerState()->FlistLastRead, F(2).d.get());
  F(0).Find("a1");
  EXPECT_EQ(CurrentFileHandlerState()->FlistLastRead, Head());
  // A sequential read through a member keeps the record it stood on: the delete acts on that one.
  ASSERT_EQ(F(1).Find("b1"), r);
  // A read by key saves no record; the flag is expected only after the sequential read below.
  EXPECT_FALSE(F(1).d->FlagsF & kFlagFListRecordValid);
  ASSERT_EQ(FhReadI(F(1).d.get(), Items(""), true, false, nullptr, 0), 0);
  EXPECT_TRUE(F(1).d->FlagsF & kFlagFListRecordValid);
  ASSERT_NE(F(1).d->ListRecord, nullptr);
  // Record r was written first and so lies at offset 0, which shows that the saved copy is the
  // record stood on before the read.
  EXPECT_EQ(F(1).d->ListRecord->BufferPosition, 0u);
  // Removes r at the saved position and leaves s alone, though the read has moved on from r.
  ASSERT_EQ(FlistDelete(Head()), 0);
  ExpectEveryIndex(r, false);
  ExpectEveryIndex(s, true);
  CheckIsiIndexes();
}

}  // namespace
}  // namespace talfm::testing
