// The container component against the bytes of its file: header, entry
// headers, stored names, capacities and chain links after each kind of write.

#include "Stowbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <functional>
#include <string>

#include "HxStream.h"
#include "HxVariant.h"
#include "StowboxTestUtil.h"

namespace {

using hx::TStowbox;
using hx::Variant;
using namespace hx::stowbox;
using namespace stowbox_test;

// A cipher that changes the length and the bytes: a marker byte, then every
// byte XOR 0x5A. Decrypt refuses input without the marker, so a read that
// decompresses before deciphering (or the reverse on write) fails.
class TestCrypt : public hx::TStowboxCrypt {
 public:
  // IsActive returns this flag. When it is switched off, reads must hand back the stored bytes
  // unchanged. The counters record each call the store makes.
  bool active = true;
  int opens = 0, closes = 0, encrypts = 0, decrypts = 0;

  void DoOpen() override { ++opens; }
  void DoClose() override { ++closes; }
  bool IsActive() override { return active; }
  // The output is one byte longer than the input: the 'C' marker, then each byte XOR 0x5A. A
  // 13-byte value is therefore stored as 14 bytes.
  void Encrypt(hx::TStream& source, hx::TStream& destination) override {
    ++encrypts;
    destination.WriteValue<uint8_t>('C');
    uint8_t b;
    while (source.Read(&b, 1) == 1) destination.WriteValue<uint8_t>(b ^ 0x5A);
  }
  // Reads the marker first and throws on anything else, then undoes the XOR byte by byte.
  void Decrypt(hx::TStream& source, hx::TStream& destination) override {
    ++decrypts;
    uint8_t b;
    if (source.Read(&b, 1) != 1 || b != 'C') throw hx::Exception("not enciphered");
    while (source.Read(&b, 1) == 1) destination.WriteValue<uint8_t>(b ^ 0x5A);
  }
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// The size of the variant encoding of a single-byte string: tag, length, bytes.
int32_t StringSize(const std::string& s) { return static_cast<int32_t>(8 + s.size()); }

// Each test owns a temporary folder and a store aimed at lumora.vfg inside it. SetUp turns
// AutoFlush off, and nothing is opened until OpenStore. File returns the bytes on disk so tests
// can check the layout directly.
class StowboxTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.File("lumora.vfg");
  TStowbox store;

  void SetUp() override {
    store.SetFileName(path);
    store.SetAutoFlush(false);
  }
  void OpenStore() { store.Open(false); }
  Bytes File() const { return ReadFile(path); }
  // Reads a value as a string, with a null default for absent keys.
  std::string Text(const std::string& key) { return store.ReadValue(key, Variant::Null()).AsString(); }
};

// ---- Creating and opening --------------------------------------------------------

TEST_F(StowboxTest, NewFileIsABare356ByteHeader) {
  OpenStore();
  ASSERT_TRUE(store.IsOpen());
  Bytes b = File();
  // An empty store is the header alone, with no entries behind it.
  ASSERT_EQ(b.size(), 356u);
  // A length byte of 30 comes first, then the 30-character signature.
  EXPECT_EQ(b[0], 30);
  EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 31), "Stowbox v1.0.0 container store");
  HeaderView h(b);
  // With no entries, both the last-entry offset and the end offset point at 356, the first byte
  // behind the header.
  EXPECT_EQ(h.Last, 356);
  EXPECT_EQ(h.End, 356);
  EXPECT_EQ(h.Count, 0);
  EXPECT_EQ(h.BlockSize, 128);
  // Reserved bytes, the unused note field and the last byte are zeros.
  for (int i = 31; i < 65 + 256 + 10; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  EXPECT_EQ(b[355], 0);
  // The creation time is today's OLE date (days since 30 December 1899).
  double created;
  // The creation time is an 8-byte double at offset 347, copied out with memcpy because the offset
  // is unaligned.
  std::memcpy(&created, b.data() + 347, 8);
  // Divides Unix seconds into days and adds 25569, the OLE day number of the Unix epoch. The check
  // allows 1.5 days either way.
  double today = static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;
  EXPECT_LT(std::fabs(created - today), 1.5);
}

TEST_F(StowboxTest, NewFileIsReadableByItsOwnerOnly) {
  OpenStore();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Compares the permission bits only: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Each refusal runs in its own folder with a fresh store. The prepare step changes the store or
// writes the file. Open must then throw with exactly the given message, and the store must stay
// closed.
TEST_F(StowboxTest, OpenRefusals) {
  struct Case {
    const char* name;
    std::function<void(TStowbox&, const std::string&)> prepare;
    std::string message;
  };
  const std::string missing = dir.File("missing.vfg");
  std::vector<Case> cases = {
      {"empty file name", [](TStowbox& s, const std::string&) { s.SetFileName(""); }, "Invalid filename"},
      {"missing without AutoCreate",
       [&](TStowbox& s, const std::string&) {
         s.SetFileName(missing);
         s.SetAutoCreate(false);
       },
       "Can not find/create " + missing},
      {"wrong signature",
       [](TStowbox&, const std::string& p) { WriteFile(p, Bytes(400, 'x')); },
       "Invalid file type"},
      {"too short for a header",
       [](TStowbox&, const std::string& p) { WriteFile(p, Bytes{30, 'S', 't'}); },
       "Invalid file type"},
      {"empty file", [](TStowbox&, const std::string& p) { WriteFile(p, Bytes{}); }, "Invalid file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    std::string p = local.File("x.vfg");
    TStowbox s;
    s.SetFileName(p);
    c.prepare(s, p);
    // For the missing-file cases this is empty, because ReadFile yields no bytes when the file
    // cannot be opened. The later comparison then checks that Open created nothing.
    Bytes before = ReadFile(p);
    try {
      s.Open(false);
      ADD_FAILURE() << "Open succeeded";
    } catch (const hx::Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(ReadFile(p), before);  // a refused file is left alone
  }
  // With AutoCreate off, Open must not have created the file.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(StowboxTest, RemoveInvalidFileReplacesAWrongSignature) {
  // Writes 1000 bytes that do not start with the signature.
  WriteFile(path, Bytes(1000, 'x'));
  store.SetRemoveInvalidFile(true);
  OpenStore();
  Bytes b = File();
  // With RemoveInvalidFile set, the invalid file is replaced by a fresh 356-byte header instead of
  // being refused.
  ASSERT_EQ(b.size(), 356u);
  EXPECT_EQ(HeaderView(b).Count, 0);
  store.WriteValue("password", "secret", false);
  EXPECT_EQ(Text("password"), "secret");
}

TEST_F(StowboxTest, PropertySettersAreRefusedWhileOpen) {
  OpenStore();
  const std::string refused = "Can not perform this operation on open file";
  std::vector<std::pair<const char*, std::function<void()>>> setters = {
      {"FileName", [&] { store.SetFileName(dir.File("other")); }},
      {"Exclusive", [&] { store.SetExclusive(true); }},
      {"AutoCreate", [&] { store.SetAutoCreate(false); }},
      {"InMemory", [&] { store.SetInMemory(true); }},
      {"RemoveInvalidFile", [&] { store.SetRemoveInvalidFile(true); }},
      {"ReadOnly", [&] { store.SetReadOnly(true); }},
  };
  // Every listed setter must throw the same message. The checks after the loop confirm for three
  // of them that the property kept its value.
  for (auto& [name, set] : setters) {
    SCOPED_TRACE(name);
    try {
      set();
      ADD_FAILURE() << "setter accepted";
    } catch (const hx::Exception& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
  }
  EXPECT_EQ(store.FileName(), path);
  EXPECT_FALSE(store.Exclusive());
  EXPECT_TRUE(store.AutoCreate());

  TestCrypt crypt;
  try {
    store.SetCrypt(&crypt);
    ADD_FAILURE() << "Crypt accepted";
  } catch (const hx::Exception& e) {
    // Changing the cipher while open is refused with a message of its own, and the store keeps no
    // cipher.
    EXPECT_EQ(std::string(e.what()), "Can not change Cryption on active");
  }
  EXPECT_EQ(store.Crypt(), nullptr);

  // These may change at any time.
  store.SetBlockSize(16);
  store.SetRemoveClose(false);
  store.SetCompressLevel(hx::TZCompressionLevel::zcMax);
  store.SetAutoFlush(true);
  EXPECT_EQ(store.BlockSize(), 16);

  store.Close(false);
  // Once the store is closed, the Exclusive setter that was refused before now works.
  store.SetExclusive(true);
  EXPECT_TRUE(store.Exclusive());
}

TEST_F(StowboxTest, DefaultsAsPublished) {
  TStowbox s;
  EXPECT_EQ(s.CompressLevel(), hx::TZCompressionLevel::zcNone);
  EXPECT_FALSE(s.Exclusive());
  EXPECT_FALSE(s.ReadOnly());
  EXPECT_EQ(s.FileName(), "");
  EXPECT_EQ(s.BlockSize(), 128);
  EXPECT_TRUE(s.AutoCreate());
  EXPECT_FALSE(s.InMemory());
  EXPECT_FALSE(s.RemoveInvalidFile());
  EXPECT_TRUE(s.AutoFlush());
  EXPECT_FALSE(s.RemoveClose());
  EXPECT_EQ(s.FileNote(), "");
  EXPECT_EQ(s.Crypt(), nullptr);
  EXPECT_FALSE(s.IsOpen());
}

// ---- Stored names and entries ----------------------------------------------------------

TEST_F(StowboxTest, StoredNamesAreReversedUpperCaseHex) {
  struct Case {
    std::string key, name;
  };
  // The stored name is the key's bytes in reverse order, each written as two upper-case hex
  // digits. "password" reversed is "drowssap", so 'd' gives 64 first and 'p' gives 70 last. Bytes
  // above 0x7F are encoded the same way, so \x01\xff gives FF01.
  for (const Case& c : {Case{"password", "64726F7773736170"}, Case{"CONNECT", "5443454E4E4F43"},
                        Case{"SCRRECT", "54434552524353"}, Case{"\x01\xff", "FF01"}}) {
    SCOPED_TRACE(c.key);
    TempDir local;
    TStowbox s;
    s.SetFileName(local.File("n.vfg"));
    s.Open(false);
    s.WriteValue(c.key, "v", false);
    // A store's first entry starts at 356.
    EntryView e(ReadFile(local.File("n.vfg")), 356);
    EXPECT_EQ(e.Name, c.name);
    EXPECT_EQ(e.NameLength, static_cast<int32_t>(c.name.size()));
    EXPECT_EQ(s.ReadValue(c.key, Variant()).AsString(), "v");
  }
}

TEST_F(StowboxTest, FirstEntryHeaderAndValueBytes) {
  OpenStore();
  store.WriteValue("password", "abc", false);
  Bytes b = File();
  // The file holds the header, one 25-byte entry header and one 128-byte slot. The 16 name bytes
  // plus 11 data bytes fit in a single block.
  ASSERT_EQ(b.size(), 356u + 25 + 128);
  HeaderView h(b);
  EXPECT_EQ(h.Count, 1);
  EXPECT_EQ(h.Last, 356);
  EXPECT_EQ(h.End, 356 + 25 + 128);
  EntryView e(b, 356);
  EXPECT_EQ(e.Previous, -1);
  EXPECT_EQ(e.Next, -1);
  EXPECT_EQ(e.Compressed, 0);
  EXPECT_EQ(e.Capacity, 128);
  // 8 bytes of tag and length plus the 3 characters. Nothing is compressed, so the stored and raw
  // lengths agree.
  EXPECT_EQ(e.DataLength, 11);
  EXPECT_EQ(e.RawLength, 11);
  // A single-byte string: tag 0x100, length 3, the bytes.
  EXPECT_EQ(e.Data, (Bytes{0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));
  // The free rest of the slot is zeros.
  for (size_t i = 356 + 25 + 16 + 11; i < b.size(); ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
}

TEST_F(StowboxTest, ConsoleRectangleIs16BytesInA128ByteSlot) {
  OpenStore();
  const int32_t rect[4] = {10, 20, 810, 620};
  // WriteBuffer stores the bytes without a variant tag, so DataLength is exactly 16.
  store.WriteBuffer("SCRRECT", rect, 16, false);
  EXPECT_TRUE(store.Exists("SCRRECT"));
  EntryView e(File(), 356);
  EXPECT_EQ(e.Capacity, 128);
  EXPECT_EQ(e.DataLength, 16);
  // The numbers are little-endian: 810 = 0x32A gives 2A 03 00 00, and 620 = 0x26C gives 6C 02 00
  // 00.
  EXPECT_EQ(e.Data, (Bytes{10, 0, 0, 0, 20, 0, 0, 0, 0x2A, 3, 0, 0, 0x6C, 2, 0, 0}));

  int32_t back[4] = {};
  // ReadBuffer returns the number of bytes it copied.
  EXPECT_EQ(store.ReadBuffer("SCRRECT", back, sizeof back), 16);
  EXPECT_EQ(std::memcmp(back, rect, 16), 0);
}

TEST_F(StowboxTest, ReadBufferCopiesAtMostTheBufferSize) {
  OpenStore();
  const uint8_t stored[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  store.WriteBuffer("SCRRECT", stored, sizeof stored, false);
  uint8_t buffer[18];
  std::memset(buffer, 0xEE, sizeof buffer);
  // The stored value has 20 bytes, but only the 16 asked for are copied and counted.
  EXPECT_EQ(store.ReadBuffer("SCRRECT", buffer, 16), 16);
  EXPECT_EQ(std::memcmp(buffer, stored, 16), 0);
  EXPECT_EQ(buffer[16], 0xEE);  // nothing written past the size given
  EXPECT_EQ(buffer[17], 0xEE);

  // Absent: 0, and the buffer is left alone.
  EXPECT_EQ(store.ReadBuffer("nothing", buffer, 16), 0);
  // buffer[0] still holds the 1 copied there by the earlier read.
  EXPECT_EQ(buffer[0], 1);
  // A shorter value fills only its own length.
  store.WriteBuffer("short", stored, 3, false);
  std::memset(buffer, 0xEE, sizeof buffer);
  // The count is the value's own length, 3, not the 16 the buffer could take.
  EXPECT_EQ(store.ReadBuffer("short", buffer, 16), 3);
  EXPECT_EQ(buffer[3], 0xEE);
}

TEST_F(StowboxTest, KeysIgnoreAsciiCase) {
  OpenStore();
  store.WriteValue("Password", "one", false);
  EXPECT_TRUE(store.Exists("password"));
  EXPECT_TRUE(store.Exists("PASSWORD"));
  EXPECT_EQ(Text("password"), "one");
  store.WriteValue("password", "two", false);
  Bytes b = File();
  // A key in another case replaces the existing entry instead of adding one.
  EXPECT_EQ(HeaderView(b).Count, 1);
  EXPECT_EQ(EntryView(b, 356).Name, "64726F7773736170");  // the rewrite's own spelling
  EXPECT_EQ(Text("Password"), "two");
  store.WriteValue("PassWord", "three", false);
  EXPECT_EQ(HeaderView(File()).Count, 1);
  EXPECT_EQ(Text("PASSWORD"), "three");
}

TEST_F(StowboxTest, EmptyKeyHasANameLengthOfZero) {
  OpenStore();
  store.WriteValue("a", 1, false);
  // Writes an empty key next to a normal one.
  store.WriteValue("", "empty", false);
  EXPECT_TRUE(store.Exists(""));
  EXPECT_EQ(Text(""), "empty");
  Bytes b = File();
  // Last names the second entry, which holds the empty key.
  EntryView e(b, HeaderView(b).Last);
  EXPECT_EQ(e.NameLength, 0);
  // With no name, only the data remains: 8 + 5 = 13 bytes.
  EXPECT_EQ(e.DataLength, StringSize("empty"));
}

TEST_F(StowboxTest, AbsentKeysGiveTheDefault) {
  OpenStore();
  EXPECT_FALSE(store.Exists("password"));
  EXPECT_EQ(store.ReadValue("password", "").AsString(), "");
  // The default comes back with its own type.
  EXPECT_TRUE(store.ReadValue("SCRFULL", true).AsBoolean());
  EXPECT_TRUE(store.ReadValue("CONNECT", Variant::Null()).IsNull());
  hx::TMemoryStream out;
  // ReadStream reports an absent key with false and writes nothing to the stream.
  EXPECT_FALSE(store.ReadStream("x", out));
  EXPECT_EQ(out.Size(), 0);
}

TEST_F(StowboxTest, ValuesOfEveryKindReadBack) {
  OpenStore();
  // An array, a Boolean, a negative integer and a wide string must each read back equal to what
  // was written.
  Variant connect = Variant::ArrayOf({"127.0.0.1", "admin", "pw"});
  store.WriteValue("CONNECT", connect, false);
  store.WriteValue("SCRFULL", false, false);
  store.WriteValue("n", int32_t{-7}, false);
  store.WriteValue("w", Variant(u"wide"), false);
  EXPECT_EQ(store.ReadValue("CONNECT", Variant::Null()), connect);
  EXPECT_FALSE(store.ReadValue("SCRFULL", true).AsBoolean());
  EXPECT_EQ(store.ReadValue("n", 0).AsInteger(), -7);
  EXPECT_EQ(store.ReadValue("w", Variant()).AsWideString(), u"wide");
}

// ---- Rewrites ------------------------------------------------------------------------------

TEST_F(StowboxTest, RewriteThatFitsStaysInPlaceAndZeroesTheOldTail) {
  OpenStore();
  // A 68-byte value, so the slot holds 2 + 68 bytes before the rewrite.
  store.WriteValue("a", Repeat('x', 60), false);
  store.WriteValue("b", "second", false);
  Bytes before = File();
  store.WriteValue("a", "y", false);
  Bytes after = File();
  // A value that still fits is written in place. The file keeps its size, and the second entry
  // stays at 356 + 25 + 128 = 509.
  ASSERT_EQ(after.size(), before.size());
  EntryView e(after, 356);
  EXPECT_EQ(e.Capacity, 128);
  EXPECT_EQ(e.DataLength, StringSize("y"));
  EXPECT_EQ(e.Next, 356 + 25 + 128);
  EXPECT_EQ(EntryView(after, e.Next).Previous, 356);
  // No byte of the old, longer value stays in the slot.
  for (size_t i = 356 + 25 + 2 + StringSize("y"); i < 356 + 25 + 128; ++i) EXPECT_EQ(after[i], 0) << i;
  EXPECT_EQ(Text("a"), "y");
  EXPECT_EQ(Text("b"), "second");
}

TEST_F(StowboxTest, OnlyEntryOutgrowingItsSlotStaysAt356) {
  OpenStore();
  store.WriteValue("a", "small", false);
  // 2 + 308 = 310 bytes no longer fit in 128.
  std::string big = Repeat('z', 300);
  store.WriteValue("a", big, false);
  Bytes b = File();
  HeaderView h(b);
  EXPECT_EQ(h.Count, 1);
  // An entry with no neighbours is not moved, only widened where it stands.
  EXPECT_EQ(h.Last, 356);
  // name 2 + data 308 = 310 bytes, rounded up to 384.
  EntryView e(b, 356);
  EXPECT_EQ(e.Capacity, 384);
  EXPECT_EQ(e.Previous, -1);
  EXPECT_EQ(e.Next, -1);
  EXPECT_EQ(h.End, 356 + 25 + 384);
  EXPECT_EQ(b.size(), static_cast<size_t>(h.End));
  EXPECT_EQ(Text("a"), big);
}

TEST_F(StowboxTest, FirstOfThreeOutgrowingMovesTheSecondTo356) {
  OpenStore();
  store.WriteValue("a", "first", false);
  store.WriteValue("b", "second", false);
  store.WriteValue("c", "third", false);
  // Three 153-byte slots (a 25-byte header plus 128) sit at 356, 509 and 662.
  const int32_t third = 356 + 2 * 153;
  ASSERT_EQ(File().size(), 356u + 3 * 153);

  std::string big = Repeat('q', 200);
  // a's new size, 2 + 208 = 210 bytes, no longer fits its slot.
  store.WriteValue("a", big, false);
  Bytes b = File();
  HeaderView h(b);
  EXPECT_EQ(h.Count, 3);

  // The second entry, name and data intact, now first, with both capacities.
  EntryView moved(b, 356);
  EXPECT_EQ(moved.Name, "62");
  EXPECT_EQ(moved.Previous, -1);
  EXPECT_EQ(moved.Next, third);
  // b, moved to 356, gets a capacity of 256, its own 128 plus a's 128.
  EXPECT_EQ(moved.Capacity, 256);
  EXPECT_EQ(moved.DataLength, StringSize("second"));
  // Its old header and the first value's bytes are gone.
  for (size_t i = 356 + 25 + 2 + StringSize("second"); i < static_cast<size_t>(third); ++i) {
    EXPECT_EQ(b[i], 0) << "byte " << i;
  }

  // The third links back to 356 and on to the rewritten entry at the old end.
  const int32_t appended = 356 + 3 * 153;
  EntryView last(b, third);
  EXPECT_EQ(last.Name, "63");
  EXPECT_EQ(last.Previous, 356);
  EXPECT_EQ(last.Next, appended);

  EntryView rewritten(b, appended);
  EXPECT_EQ(rewritten.Name, "61");
  EXPECT_EQ(rewritten.Previous, third);
  EXPECT_EQ(rewritten.Next, -1);
  EXPECT_EQ(rewritten.Capacity, 256);  // 2 + 208 rounded up
  EXPECT_EQ(h.Last, appended);
  EXPECT_EQ(h.End, appended + 25 + 256);
  EXPECT_EQ(b.size(), static_cast<size_t>(h.End));

  EXPECT_EQ(Text("a"), big);
  EXPECT_EQ(Text("b"), "second");
  EXPECT_EQ(Text("c"), "third");
  // Check returns the list of problems it finds; an empty list means the chain holds together.
  EXPECT_TRUE(store.Check().empty());
}

TEST_F(StowboxTest, FirstOfTwoOutgrowingMovesTheLastTo356) {
  OpenStore();
  store.WriteValue("a", "first", false);
  store.WriteValue("b", "second", false);
  store.WriteValue("a", Repeat('q', 200), false);
  Bytes b = File();
  HeaderView h(b);
  EXPECT_EQ(h.Count, 2);
  // b moves to 356, and a is written right behind it at 509, where b's slot began. The file
  // therefore ends at 509 + 25 + 256.
  EntryView moved(b, 356);
  EXPECT_EQ(moved.Name, "62");
  EXPECT_EQ(moved.Capacity, 128);  // the last entry keeps its own capacity
  EXPECT_EQ(moved.Next, 356 + 153);
  EntryView rewritten(b, 356 + 153);
  EXPECT_EQ(rewritten.Name, "61");
  EXPECT_EQ(rewritten.Previous, 356);
  EXPECT_EQ(h.Last, 356 + 153);
  EXPECT_EQ(h.End, 356 + 153 + 25 + 256);
  EXPECT_EQ(b.size(), static_cast<size_t>(h.End));
  EXPECT_EQ(Text("b"), "second");
  EXPECT_TRUE(store.Check().empty());
}

TEST_F(StowboxTest, MiddleOfThreeOutgrowingIsAbsorbedByThePrevious) {
  OpenStore();
  store.WriteValue("a", "first", false);
  store.WriteValue("b", "second", false);
  store.WriteValue("c", "third", false);
  store.WriteValue("b", Repeat('q', 200), false);
  Bytes b = File();
  EntryView first(b, 356);
  // The first entry's capacity grows to take in b's 128 bytes, and b goes to the end at 815.
  EXPECT_EQ(first.Capacity, 256);
  EXPECT_EQ(first.Next, 356 + 2 * 153);
  EntryView third(b, 356 + 2 * 153);
  EXPECT_EQ(third.Previous, 356);
  EXPECT_EQ(third.Next, 356 + 3 * 153);
  EXPECT_EQ(EntryView(b, 356 + 3 * 153).Name, "62");
  // b's whole old slot, its header included, is zeroed.
  for (size_t i = 356 + 153; i < 356 + 2 * 153; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  EXPECT_EQ(Text("a"), "first");
  EXPECT_EQ(Text("c"), "third");
  EXPECT_TRUE(store.Check().empty());
}

TEST_F(StowboxTest, LastOfThreeOutgrowingIsAppendedWhereItWas) {
  OpenStore();
  store.WriteValue("a", "first", false);
  store.WriteValue("b", "second", false);
  store.WriteValue("c", "third", false);
  store.WriteValue("c", Repeat('q', 200), false);
  Bytes b = File();
  HeaderView h(b);
  EXPECT_EQ(h.Count, 3);
  // Nothing follows the last entry, so it grows where it stands: it stays at 662 with a capacity
  // of 256, and the file ends right behind it.
  EXPECT_EQ(h.Last, 356 + 2 * 153);
  EntryView last(b, 356 + 2 * 153);
  EXPECT_EQ(last.Name, "63");
  EXPECT_EQ(last.Capacity, 256);
  EXPECT_EQ(last.Previous, 356 + 153);
  EXPECT_EQ(b.size(), static_cast<size_t>(356 + 2 * 153 + 25 + 256));
  EXPECT_TRUE(store.Check().empty());
}

TEST_F(StowboxTest, RepeatedGrowthKeepsEveryValueAndASoundChain) {
  OpenStore();
  // Blocks of 16 make the slots tight, so most length changes move or grow an entry.
  store.SetBlockSize(16);
  std::map<std::string, std::string> expected;
  for (int round = 0; round < 12; ++round) {
    for (const char* key : {"a", "b", "c", "d"}) {
      // Lengths depend on the round and the key. In round 0, 'a' (97) gives 47, 'b' 48, 'c' 49 and
      // 'd' 0. Each later round adds 7, modulo 50.
      std::string value = Repeat(key[0], static_cast<size_t>((round * 7 + key[0]) % 50));
      store.WriteValue(key, value, false);
      expected[key] = value;
    }
    // The chain is checked after every round, not only at the end.
    ASSERT_TRUE(store.Check().empty()) << "round " << round << ": " << store.Check().front();
  }
  for (auto& [key, value] : expected) EXPECT_EQ(Text(key), value);
  EXPECT_EQ(store.Entries().size(), 4u);
}

// ---- Capacity rule -----------------------------------------------------------------------------

TEST_F(StowboxTest, CapacityFollowsTheBlockSize) {
  struct Case {
    int32_t blockSize;
    int32_t dataSize;  // stored bytes; the name "k" adds 2
    int32_t capacity;
  };
  // Capacity is the name plus the data, rounded up to a multiple of the block size. With blocks of
  // 128, 2 + 127 = 129 gives 256; with blocks of 10, 2 + 23 = 25 gives 30. A block size of 0 or
  // below leaves exactly 18, and blocks of 1 give 7.
  const Case cases[] = {
      {128, 16, 128}, {128, 126, 128}, {128, 127, 256}, {10, 23, 30},
      {0, 16, 18},    {-5, 16, 18},    {1, 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("block " + std::to_string(c.blockSize) + ", data " + std::to_string(c.dataSize));
    TempDir local;
    TStowbox s;
    s.SetFileName(local.File("c.vfg"));
    s.SetBlockSize(c.blockSize);
    s.Open(false);
    Bytes data(static_cast<size_t>(c.dataSize), 7);
    s.WriteBuffer("k", data.data(), c.dataSize, false);
    Bytes b = ReadFile(local.File("c.vfg"));
    EXPECT_EQ(EntryView(b, 356).Capacity, c.capacity);
    // The file ends exactly at the end of that slot.
    EXPECT_EQ(b.size(), static_cast<size_t>(356 + 25 + c.capacity));
  }
}

// ---- Compression and cipher ------------------------------------------------------------------------

TEST_F(StowboxTest, CompressedValuesReadBack) {
  store.SetCompressLevel(hx::TZCompressionLevel::zcMax);
  OpenStore();
  std::string text = Repeat('a', 5000);
  // 5000 repeated bytes compress to well under 200.
  store.WriteValue("big", text, true);
  EntryView e(File(), 356);
  EXPECT_EQ(e.Compressed, 1);
  // RawLength keeps the uncompressed size, 8 + 5000.
  EXPECT_EQ(e.RawLength, StringSize(text));
  EXPECT_LT(e.DataLength, 200);
  EXPECT_EQ(e.Data[0], 0x78);  // a zlib stream
  EXPECT_EQ(Text("big"), text);
}

TEST_F(StowboxTest, CompressionAndCipherReadBack) {
  TestCrypt crypt;
  store.SetCrypt(&crypt);
  store.SetCompressLevel(hx::TZCompressionLevel::zcDefault);
  // After Open(true), the cipher's DoOpen has been called once.
  store.Open(true);
  EXPECT_EQ(crypt.opens, 1);
  std::string text = Repeat('b', 3000);
  store.WriteValue("both", text, true);
  store.WriteValue("cipher only", "plain", false);
  Bytes b = File();
  EntryView both(b, 356);
  EXPECT_EQ(both.Compressed, 1);
  // The stored bytes begin with the marker, so compression ran first and the cipher second.
  EXPECT_EQ(both.Data[0], 'C');  // enciphered after compressing
  EXPECT_EQ(both.RawLength, StringSize(text));
  EntryView cipherOnly(b, both.Next);
  EXPECT_EQ(cipherOnly.Compressed, 0);
  // The cipher still runs without compression: 13 variant bytes plus the marker.
  EXPECT_EQ(cipherOnly.DataLength, StringSize("plain") + 1);

  EXPECT_EQ(Text("both"), text);
  EXPECT_EQ(Text("cipher only"), "plain");
  // One Encrypt per write and one Decrypt per read.
  EXPECT_EQ(crypt.encrypts, 2);
  EXPECT_EQ(crypt.decrypts, 2);

  // Switched off, the stored bytes come back as they are.
  crypt.active = false;
  hx::TMemoryStream raw;
  ASSERT_TRUE(store.ReadStream("cipher only", raw));
  // With the cipher inactive, ReadStream returns the stored bytes, marker first.
  EXPECT_EQ(raw.Memory()[0], 'C');

  // After Close(true), DoClose has been called once.
  store.Close(true);
  EXPECT_EQ(crypt.closes, 1);
}

TEST_F(StowboxTest, DestroyedCipherIsDropped) {
  {
    // The cipher goes out of scope while it is still set, and the store must stop naming it.
    TestCrypt crypt;
    store.SetCrypt(&crypt);
    EXPECT_EQ(store.Crypt(), &crypt);
  }
  EXPECT_EQ(store.Crypt(), nullptr);
  OpenStore();
  store.WriteValue("k", "v", false);  // no cipher is called
  EXPECT_EQ(Text("k"), "v");
}

TEST_F(StowboxTest, CipherOpenIsNotCalledInMemoryMode) {
  TestCrypt crypt;
  store.SetCrypt(&crypt);
  store.SetInMemory(true);
  // In memory, Open(true) does not call DoOpen, yet a compressed write still reads back.
  store.Open(true);
  EXPECT_EQ(crypt.opens, 0);
  store.WriteValue("k", "v", true);
  EXPECT_EQ(Text("k"), "v");
}

// ---- File note, memory mode, close, sharing -------------------------------------------------------

TEST_F(StowboxTest, FileNoteLivesInTheHeader) {
  store.SetFileNote("settings of the classroom server");
  OpenStore();
  Bytes b = File();
  // Byte 65 holds the note's length, 32, and the note itself starts at 66.
  EXPECT_EQ(b[65], 32);
  EXPECT_EQ(std::string(b.begin() + 66, b.begin() + 66 + 32), "settings of the classroom server");

  // Changed while open: rewritten at once; shorter notes leave zeros behind them.
  store.SetFileNote("short");
  b = File();
  EXPECT_EQ(b[65], 5);
  EXPECT_EQ(std::string(b.begin() + 66, b.begin() + 71), "short");
  // The rest of the note area, up to byte 320, is zero.
  for (int i = 71; i < 65 + 256; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;

  // Cut to 255 bytes.
  store.SetFileNote(Repeat('n', 300));
  // Notes longer than 255 bytes are cut to fit the single length byte.
  EXPECT_EQ(store.FileNote().size(), 255u);
  EXPECT_EQ(File()[65], 255);

  // On open, the note comes from the file.
  store.Close(false);
  TStowbox other;
  // The other store's own note is replaced by the one read from the file.
  other.SetFileNote("mine");
  other.SetFileName(path);
  other.Open(false);
  EXPECT_EQ(other.FileNote(), Repeat('n', 255));
}

TEST_F(StowboxTest, MemoryModeKeepsNoFile) {
  store.SetInMemory(true);
  store.SetFileNote("in memory");
  OpenStore();
  // A memory store reports itself as exclusive.
  EXPECT_TRUE(store.Exclusive());
  store.WriteValue("a", "1", false);
  store.WriteValue("a", Repeat('x', 500), true);
  EXPECT_EQ(Text("a"), Repeat('x', 500));
  EXPECT_EQ(store.FileNote(), "in memory");
  // Nothing is written under the file name set in SetUp.
  EXPECT_FALSE(std::filesystem::exists(path));
  store.Close(false);
  // Close discards the contents, so reopening starts empty.
  store.Open(false);  // a new, empty store
  EXPECT_FALSE(store.Exists("a"));
}

TEST_F(StowboxTest, RemoveCloseSparesTheFirstOpen) {
  store.SetRemoveClose(true);
  OpenStore();
  // The file exists while the store is open and is removed on close.
  EXPECT_TRUE(std::filesystem::exists(path));
  store.WriteValue("a", "1", false);
  store.Close(false);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StowboxTest, ValuesSurviveReopening) {
  OpenStore();
  store.WriteValue("password", "kept", false);
  store.Close(false);
  TStowbox again;
  again.SetFileName(path);
  again.Open(false);
  EXPECT_EQ(again.ReadValue("password", "").AsString(), "kept");
}

TEST_F(StowboxTest, ReadOnlyReadsButRefusesWrites) {
  OpenStore();
  store.WriteValue("a", "1", false);
  store.Close(false);
  Bytes before = File();

  TStowbox reader;
  reader.SetFileName(path);
  reader.SetReadOnly(true);
  reader.Open(false);
  EXPECT_EQ(reader.ReadValue("a", "").AsString(), "1");
  // Both writes and note changes throw, and the file bytes stay as they were.
  EXPECT_THROW(reader.WriteValue("a", "2", false), hx::Exception);
  EXPECT_THROW(reader.SetFileNote("note"), hx::Exception);
  EXPECT_EQ(File(), before);
}

TEST_F(StowboxTest, AnEmptyStoreIsCutToItsHeaderUnlessReadOnly) {
  OpenStore();
  store.Close(false);
  Bytes image = File();
  // Adds 44 bytes of 0xAB past the 356-byte header of an empty store.
  image.resize(400, 0xAB);  // stray bytes behind an empty store
  WriteFile(path, image);

  TStowbox reader;
  reader.SetFileName(path);
  reader.SetReadOnly(true);
  reader.Open(false);
  // A read-only open leaves the stray bytes in place.
  EXPECT_EQ(File().size(), 400u);
  reader.Close(false);

  store.Open(false);
  // A writable open of the same empty store cuts the file back to 356 bytes.
  EXPECT_EQ(File().size(), 356u);
}

TEST_F(StowboxTest, ExclusiveLocksOutOtherOpeners) {
  store.SetExclusive(true);
  OpenStore();
  // While an exclusive store is open, other stores can open the file neither writable nor
  // read-only. After Close, a shared open works again.
  for (bool readOnly : {false, true}) {
    TStowbox other;
    other.SetFileName(path);
    other.SetReadOnly(readOnly);
    EXPECT_THROW(other.Open(false), hx::Exception) << "read-only " << readOnly;
    EXPECT_FALSE(other.IsOpen());
  }
  store.Close(false);
  TStowbox later;
  later.SetFileName(path);
  later.Open(false);
  EXPECT_TRUE(later.IsOpen());
}

TEST_F(StowboxTest, SharedOpenersSeeEachOthersWrites) {
  OpenStore();
  TStowbox other;
  other.SetFileName(path);
  other.SetAutoFlush(false);
  other.Open(false);
  // A shared opener blocks an exclusive one.
  TStowbox exclusive;
  exclusive.SetFileName(path);
  exclusive.SetExclusive(true);
  EXPECT_THROW(exclusive.Open(false), hx::Exception);

  // The write goes through the first store; other sees it only after reopening.
  store.WriteValue("a", "from one", false);
  other.Close(false);
  other.Open(false);  // the header is read at open
  EXPECT_EQ(other.ReadValue("a", "").AsString(), "from one");
}

TEST_F(StowboxTest, OperationsOnAClosedStoreAreRefused) {
  // Writes, reads and lookups on a closed store throw, but Flush does not.
  EXPECT_THROW(store.WriteValue("a", 1, false), hx::Exception);
  EXPECT_THROW(store.ReadValue("a", 1), hx::Exception);
  EXPECT_THROW(store.Exists("a"), hx::Exception);
  EXPECT_NO_THROW(store.Flush());
}

TEST_F(StowboxTest, AutoFlushWritesThrough) {
  store.SetAutoFlush(true);
  OpenStore();
  store.WriteValue("a", "1", false);
  store.Flush();
  EXPECT_EQ(Text("a"), "1");
}

// ---- Files written by hand -------------------------------------------------------------------------

// A two-entry file assembled from the layout alone: the store must read it.
Bytes HandMadeFile() {
  // The header starts as 356 zero bytes, so the reserved fields, the note and the creation time
  // are all zero.
  Bytes b(356, 0);
  b[0] = 30;
  std::memcpy(b.data() + 1, "Stowbox v1.0.0 container store", 30);
  // Appends one entry at the current end. It writes a 25-byte header field by field at offsets 0,
  // 4, 8, 12, 13, 17 and 21, then the name and the data, and leaves the rest of the capacity zero.
  // Nothing is compressed, so the stored and raw lengths are equal.
  auto entry = [&](int32_t previous, int32_t next, const std::string& name, const Bytes& data, int32_t capacity) {
    size_t at = b.size();
    b.resize(at + 25 + capacity, 0);
    PutI32(b, at + 0, previous);
    PutI32(b, at + 4, next);
    PutI32(b, at + 8, static_cast<int32_t>(name.size()));
    b[at + 12] = 0;
    PutI32(b, at + 13, static_cast<int32_t>(data.size()));
    PutI32(b, at + 17, capacity);
    PutI32(b, at + 21, static_cast<int32_t>(data.size()));
    std::memcpy(b.data() + at + 25, name.data(), name.size());
    std::memcpy(b.data() + at + 25 + name.size(), data.data(), data.size());
  };
  // "password" = single-byte string "pw"; "SCRFULL" = Boolean false, capacity 40.
  entry(-1, 356 + 25 + 64, "64726F7773736170", Bytes{0, 1, 0, 0, 2, 0, 0, 0, 'p', 'w'}, 64);
  // The second entry's stored name is the bytes of SCRFULL in reverse order, written in hex.
  entry(356, -1, "4C4C5546524353", Bytes{0x0B, 0, 0, 0, 0}, 40);
  PutI32(b, kLastEntryOffset, 356 + 25 + 64);
  // End is 445 + 25 + 40 = 510, which is also the file size.
  PutI32(b, kEndOffset, static_cast<int32_t>(b.size()));
  PutI32(b, kCountOffset, 2);
  // The header records a block size of 64.
  PutI32(b, kBlockSizeOffset, 64);
  return b;
}

TEST_F(StowboxTest, ReadsAFileAssembledFromTheLayout) {
  WriteFile(path, HandMadeFile());
  OpenStore();
  EXPECT_EQ(Text("PASSWORD"), "pw");
  EXPECT_FALSE(store.ReadValue("scrfull", true).AsBoolean());
  EXPECT_TRUE(store.Check().empty());
  // A write that fits keeps the hand-made capacity.
  store.WriteValue("password", "longer pw", false);
  // The 17 data bytes of "longer pw" plus the 16-byte name fit in 64, so the entry is rewritten in
  // place.
  EXPECT_EQ(EntryView(File(), 356).Capacity, 64);
  EXPECT_EQ(Text("password"), "longer pw");
}

// ---- Damaged files ----------------------------------------------------------------------------------

TEST_F(StowboxTest, DamagedFilesAreRefusedCleanly) {
  // In HandMadeFile's image, the second entry starts at 445.
  const int32_t second = 356 + 25 + 64;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  // Each case damages one field of a valid image. The damage covers links that loop or leave the
  // file, lengths out of range, names that are not even-length hex, and header fields that
  // disagree with the entries.
  const Case cases[] = {
      {"cycle back to the first entry", [&](Bytes& b) { PutI32(b, second + 4, 356); }},
      {"link to itself", [&](Bytes& b) { PutI32(b, second + 4, second); }},
      {"next offset beyond the end", [&](Bytes& b) { PutI32(b, 356 + 4, 1 << 30); }},
      {"next offset negative", [&](Bytes& b) { PutI32(b, 356 + 4, -200); }},
      {"truncated entry", [&](Bytes& b) { b.resize(second + 20); }},
      {"data length beyond the file", [&](Bytes& b) { PutI32(b, second + 13, 1 << 30); }},
      {"name length beyond the capacity", [&](Bytes& b) { PutI32(b, 356 + 8, 60); }},
      {"negative data length", [&](Bytes& b) { PutI32(b, 356 + 13, -1); }},
      {"negative name length", [&](Bytes& b) { PutI32(b, 356 + 8, -16); }},
      {"stored name not hexadecimal", [&](Bytes& b) { b[356 + 25] = 'Z'; }},
      {"odd stored name", [&](Bytes& b) { PutI32(b, 356 + 8, 15); }},
      {"previous link wrong", [&](Bytes& b) { PutI32(b, second, 999); }},
      {"negative count", [&](Bytes& b) { PutI32(b, kCountOffset, -3); }},
      {"end beyond the file", [&](Bytes& b) { PutI32(b, kEndOffset, 1 << 30); }},
      {"last entry beyond the end", [&](Bytes& b) { PutI32(b, kLastEntryOffset, 1 << 30); }},
      {"empty store with entries behind it", [&](Bytes& b) { PutI32(b, kCountOffset, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    std::string p = local.File("d.vfg");
    Bytes image = HandMadeFile();
    c.damage(image);
    WriteFile(p, image);
    TStowbox s;
    s.SetFileName(p);
    s.SetAutoFlush(false);
    bool refused = false;
    try {
      s.Open(false);
      // Damage may only show when the chain is walked, so a lookup, a listing and a read follow
      // the open; any of them may throw.
      s.Exists("nothing");
      s.Entries();
      s.ReadValue("SCRFULL", 0);
    } catch (const hx::EStowboxDamaged& e) {
      refused = true;
      // The message must begin with the damaged-file prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Damaged container file: ", 0), 0u) << e.what();
    }
    EXPECT_TRUE(refused);
    // A write on the damaged chain fails before changing anything.
    if (s.IsOpen()) {
      // If the open succeeded, writes to a new key and to a growing one must both throw, and Check
      // must report something.
      EXPECT_THROW(s.WriteValue("new key", "v", false), hx::Exception);
      EXPECT_THROW(s.WriteValue("SCRFULL", Repeat('x', 100), false), hx::Exception);
      EXPECT_FALSE(s.Check().empty());
    }
    // Neither the refused open nor the refused writes change a byte of the file.
    EXPECT_EQ(ReadFile(p), image);
  }
}

TEST_F(StowboxTest, WriteRefusesAHeaderThatDoesNotNameTheLastEntry) {
  Bytes image = HandMadeFile();
  PutI32(image, kLastEntryOffset, 356);  // the first entry, which links on
  WriteFile(path, image);
  OpenStore();
  EXPECT_EQ(Text("password"), "pw");  // reads still work
  // The header's last-entry offset names an entry that links on, so the write throws the damaged
  // error and leaves the file untouched.
  EXPECT_THROW(store.WriteValue("new", "v", false), hx::EStowboxDamaged);
  EXPECT_EQ(File(), image);
  std::vector<std::string> problems = store.Check();
  ASSERT_EQ(problems.size(), 1u);
  // Check reports exactly this one problem.
  EXPECT_NE(problems[0].find("last entry"), std::string::npos) << problems[0];
}

TEST_F(StowboxTest, CheckReportsEachKindOfInconsistency) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* words;
  };
  // Each damaged file still opens read-only, and Check must name the problem in its first message.
  const Case cases[] = {
      {"count too high", [](Bytes& b) { PutI32(b, kCountOffset, 3); }, "counts 3 entries"},
      {"stray bytes", [](Bytes& b) { b.resize(b.size() + 7, 1); }, "7 stray bytes"},
      {"bad compressed value", [](Bytes& b) { b[356 + 12] = 1; }, "cannot be read"},
      {"duplicate key",
       [](Bytes& b) {
         // The second entry's name becomes "password" too (its data moves behind it).
         const int32_t second = 356 + 25 + 64;
         const std::string pw = "64726F7773736170";
         // The 5 data bytes sit behind the 14-character name. They are saved before the
         // 16-character name overwrites them, then placed after it. 16 + 5 = 21 still fits the
         // capacity of 40.
         Bytes data(b.begin() + second + 25 + 14, b.begin() + second + 25 + 14 + 5);
         PutI32(b, second + 8, 16);
         std::memcpy(b.data() + second + 25, pw.data(), 16);
         std::memcpy(b.data() + second + 25 + 16, data.data(), 5);
       },
       "same key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    std::string p = local.File("k.vfg");
    Bytes image = HandMadeFile();
    c.damage(image);
    WriteFile(p, image);
    TStowbox s;
    s.SetFileName(p);
    // Check works on a store opened read-only.
    s.SetReadOnly(true);
    s.Open(false);
    std::vector<std::string> problems = s.Check();
    ASSERT_FALSE(problems.empty());
    EXPECT_NE(problems[0].find(c.words), std::string::npos) << problems[0];
  }
}

}  // namespace
