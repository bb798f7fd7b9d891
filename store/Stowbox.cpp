/*
 * Keeps a key-value store in one file, or in a memory stream: a fixed header, then a chain of
 * entries linked both ways by file offsets. Each entry holds a header, its key as hex text, and
 * its data in a slot whose size is rounded to the block size. Writes find the key by walking the
 * chain. A value that fits its slot is rewritten in place; otherwise the old entry is unlinked and
 * a new one is appended at the chain's end, and a freed slot is merged into a neighbour. Values
 * may be compressed and then enciphered through a TStowboxCrypt, and reads undo both. Public
 * methods take FLock, while the private helpers expect it to be held and the stream to be open.
 */
#include "Stowbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "HxLocalTime.h"
#include "HxStream.h"
#include "StowboxFile.h"

namespace hx {

using namespace stowbox;

// In-memory copy of one entry's stored header. Previous and Next are file offsets of the
// neighbouring entries, or kNoEntry at the chain's ends. Capacity counts the slot bytes behind the
// header, and name plus data must fit in it. RawLength is the source length before compression or
// ciphering.
struct TStowbox::EntryHeader {
  int32_t Previous = kNoEntry;
  int32_t Next = kNoEntry;
  int32_t NameLength = 0;
  bool Compressed = false;
  int32_t DataLength = 0;
  int32_t Capacity = 0;
  int32_t RawLength = 0;
};

// Result of Find: where the matching entry's header starts and what it holds.
struct TStowbox::Found {
  int32_t Offset = 0;
  EntryHeader Entry;
};

namespace {

// Little-endian on every host: bytes 01 02 00 00 give 0x0201 = 513.
int32_t GetInt32(const uint8_t* p) {
  uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return static_cast<int32_t>(v);
}

// Inverse of GetInt32. Negative values such as kNoEntry are stored as their two's-complement bits
// and read back unchanged.
void PutInt32(uint8_t* p, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

const char kHexDigits[] = "0123456789ABCDEF";

// The stored name: the key's bytes in reverse order, two upper-case hex digits each.
std::string EncodeKey(std::string_view key) {
  std::string name;
  name.reserve(key.size() * 2);
  // Example: key "ab" (0x61, 0x62) is walked from its end and becomes "6261".
  for (auto it = key.rbegin(); it != key.rend(); ++it) {
    auto b = static_cast<uint8_t>(*it);
    name += kHexDigits[b >> 4];
    name += kHexDigits[b & 15];
  }
  return name;
}

// Lower-case digits are accepted although EncodeKey writes only upper case. -1 lets DecodeName
// reject any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the digit pairs from the end of the stored name towards its start.
// False when the name is not a whole number of hex digit pairs.
bool DecodeName(std::string_view name, std::string& key) {
  if (name.size() % 2 != 0) return false;
  key.clear();
  key.reserve(name.size() / 2);
  // i starts at an even size and steps down by two, so the loop ends at 0; an empty name gives an
  // empty key. "6261" is read as "61", then "62", giving "ab".
  for (size_t i = name.size(); i >= 2; i -= 2) {
    int high = HexValue(name[i - 2]);
    int low = HexValue(name[i - 1]);
    if (high < 0 || low < 0) return false;
    key += static_cast<char>(high << 4 | low);
  }
  return true;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII A-Z are folded, so "Key" and "KEY" find the same entry while other bytes must match
// exactly. Check folds keys the same way to report duplicates.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Keys in messages: printable ASCII as is, everything else as \xNN.
std::string Printable(std::string_view key) {
  std::string out;
  for (char c : key) {
    auto b = static_cast<uint8_t>(c);
    // The backslash is escaped too, so a literal "\x41" in a key cannot be mistaken for an escaped
    // byte.
    if (b >= 0x20 && b < 0x7F && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 15];
    }
  }
  return out;
}

// Cuts a note to the field's 255 bytes without leaving half a UTF-8 sequence.
std::string CutNote(const std::string& note) {
  if (note.size() <= static_cast<size_t>(kMaxFileNote)) return note;
  size_t n = kMaxFileNote;
  while (n > 0 && (static_cast<uint8_t>(note[n]) & 0xC0) == 0x80) --n;
  return note.substr(0, n);
}

// Any stat failure other than ENOENT or ENOTDIR counts as existing, so Open does not try to create
// a file over a path it cannot examine.
bool FileExists(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

std::string At(int64_t offset) { return "at offset " + std::to_string(offset); }

}  // namespace

// ---- The cipher hook -----------------------------------------------------------

TStowboxCrypt::~TStowboxCrypt() {
  // Every store that still uses this cipher forgets it.
  std::vector<TStowbox*> users;
  // Swapping first empties FUsers, so the loop runs over a private copy while each store drops its
  // pointer.
  users.swap(FUsers);
  for (TStowbox* store : users) store->CryptDestroyed(this);
}

// ---- Construction and properties ---------------------------------------------------

TStowbox::TStowbox() { ResetHeader(); }

// If the object was never closed before, this Close releases nothing and the member's own
// destruction frees the stream.
TStowbox::~TStowbox() {
  try {
    Close(false);
  } catch (...) {
    // A destructor cannot report; the stream is released either way.
  }
  // Leaving the cipher's user list keeps the cipher's destructor from calling back into a store
  // that no longer exists.
  if (FCrypt) std::erase(FCrypt->FUsers, this);
}

void TStowbox::RequireClosed() const {
  if (IsOpen()) throw Exception("Can not perform this operation on open file");
}

void TStowbox::RequireOpen() const {
  if (!FStream) throw Exception("Store is not open");
}

void TStowbox::RequireWritable() const {
  // Only a file stream opened read-only refuses writes; a memory stream is always writable.
  auto* file = dynamic_cast<TStowboxFile*>(FStream.get());
  if (file && file->IsReadOnly()) throw Exception("Can not write to a store opened read-only");
}

// This setter and the ones after it up to SetRemoveInvalidFile only take effect at the next Open,
// and they throw while the store is open.
void TStowbox::SetExclusive(bool value) {
  std::lock_guard lock(FLock);
  RequireClosed();
  FExclusive = value;
}

void TStowbox::SetReadOnly(bool value) {
  std::lock_guard lock(FLock);
  RequireClosed();
  FReadOnly = value;
}

void TStowbox::SetFileName(const std::string& value) {
  std::lock_guard lock(FLock);
  RequireClosed();
  FFileName = value;
}

void TStowbox::SetAutoCreate(bool value) {
  std::lock_guard lock(FLock);
  RequireClosed();
  FAutoCreate = value;
}

void TStowbox::SetInMemory(bool value) {
  std::lock_guard lock(FLock);
  RequireClosed();
  FInMemory = value;
}

void TStowbox::SetRemoveInvalidFile(bool value) {
  std::lock_guard lock(FLock);
  RequireClosed();
  FRemoveInvalidFile = value;
}

void TStowbox::SetAutoFlush(bool value) {
  std::lock_guard lock(FLock);
  // The flush runs only when auto-flush goes from off to on, so writes made before then reach the
  // file at once.
  bool turnedOn = value && !FAutoFlush;
  FAutoFlush = value;
  if (turnedOn && FStream) Flush();
}

void TStowbox::SetFileNote(const std::string& value) {
  std::lock_guard lock(FLock);
  std::string note = CutNote(value);
  // The comparison uses the cut note, so setting the same over-long text twice writes nothing the
  // second time.
  if (note == FFileNote) return;
  if (FStream) RequireWritable();
  // While closed, only FHeader changes. Open replaces it with the stored header of an existing
  // file, so a note set then is written only when Open creates a new store.
  FFileNote = note;
  // The field keeps only the note; the bytes behind it are zeros.
  std::fill_n(FHeader.begin() + kNoteOffset, kNoteFieldSize, uint8_t{0});
  FHeader[kNoteOffset] = static_cast<uint8_t>(note.size());
  std::memcpy(FHeader.data() + kNoteOffset + 1, note.data(), note.size());
  if (FStream) {
    WriteHeader();
    AutoFlushNow();
  }
}

void TStowbox::SetCrypt(TStowboxCrypt* value) {
  std::lock_guard lock(FLock);
  // Registering in FUsers lets the cipher's destructor clear this pointer. The cipher cannot
  // change while open, because the stored values would then be deciphered by another cipher.
  if (value == FCrypt) return;
  if (FStream) throw Exception("Can not change Cryption on active");
  if (FCrypt) std::erase(FCrypt->FUsers, this);
  FCrypt = value;
  if (FCrypt) FCrypt->FUsers.push_back(this);
}

void TStowbox::CryptDestroyed(TStowboxCrypt* crypt) {
  std::lock_guard lock(FLock);
  if (FCrypt == crypt) FCrypt = nullptr;
}

// Takes no lock of its own; its callers hold FLock.
bool TStowbox::CryptActive() { return FCrypt && FCrypt->IsActive(); }

bool TStowbox::IsOpen() const {
  // Callers such as RequireClosed already hold FLock when they reach this, so the lock has to
  // allow recursive locking. Open calling Close and Check calling Entries rely on the same.
  std::lock_guard lock(FLock);
  return FStream != nullptr;
}

// ---- The header --------------------------------------------------------------------

int32_t TStowbox::HeaderInt(int offset) const { return GetInt32(FHeader.data() + offset); }

// Changes only the in-memory copy; WriteHeader must follow for the change to reach the stream.
void TStowbox::SetHeaderInt(int offset, int32_t value) { PutInt32(FHeader.data() + offset, value); }

// The header of a new, empty store: signature, the current note and block
// size, creation time now, no entries. Reserved bytes are zeros.
void TStowbox::ResetHeader() {
  FHeader.fill(0);
  FHeader[kSignatureOffset] = static_cast<uint8_t>(kSignatureLength);
  std::memcpy(FHeader.data() + kSignatureOffset + 1, kSignature, kSignatureLength);
  FHeader[kNoteOffset] = static_cast<uint8_t>(FFileNote.size());
  std::memcpy(FHeader.data() + kNoteOffset + 1, FFileNote.data(), FFileNote.size());
  SetHeaderInt(kLastEntryOffset, kFirstEntryOffset);
  SetHeaderInt(kEndOffset, kFirstEntryOffset);
  SetHeaderInt(kCountOffset, 0);
  SetHeaderInt(kBlockSizeOffset, FBlockSize);
  // The creation time is an OLE automation date double. Its bit pattern is stored low byte first,
  // the same order GetInt32 uses.
  double created = hx::NowAsOleDate();
  uint64_t bits;
  std::memcpy(&bits, &created, sizeof bits);
  for (int i = 0; i < 8; ++i) FHeader[kCreatedOffset + i] = static_cast<uint8_t>(bits >> (8 * i));
}

// The whole header is rewritten each time, so every field changed through SetHeaderInt is
// persisted together.
void TStowbox::WriteHeader() { WriteBytes(0, FHeader.data(), kHeaderSize); }

// The header's links must describe a chain that lies inside the file, so that
// appends and lookups never follow them outside it.
void TStowbox::ValidateHeader() {
  int32_t count = Count();
  int32_t end = HeaderInt(kEndOffset);
  int32_t last = HeaderInt(kLastEntryOffset);
  int64_t size = FStream->Size();
  if (count < 0) throw EStowboxDamaged("the entry count " + std::to_string(count) + " is negative");
  if (count == 0) {
    if (end != kFirstEntryOffset) {
      throw EStowboxDamaged("the store holds no entries but its end is " + At(end));
    }
    return;
  }
  // With entries present, the end must leave room for at least the first entry's header and must
  // not pass the file's size.
  if (end < kFirstEntryOffset + kEntryHeaderSize || end > size) {
    throw EStowboxDamaged("the end of the chain " + At(end) + " lies outside the file (" +
                          std::to_string(size) + " bytes)");
  }
  // The last entry's header must fit before the chain's end.
  if (last < kFirstEntryOffset || last > end - kEntryHeaderSize) {
    throw EStowboxDamaged("the last entry " + At(last) + " lies outside the chain");
  }
}

// ---- Open and close ------------------------------------------------------------------

void TStowbox::Open(bool callCryptOpen) {
  std::lock_guard lock(FLock);
  // A file with a wrong signature may be replaced once; the second pass opens
  // the new file.
  for (int pass = 0;; ++pass) {
    // Releases any previous stream first; on the object's first Close nothing is released.
    Close(false);
    // The cipher's DoOpen is not called on the in-memory path, and the store is marked exclusive.
    if (FInMemory) {
      ResetHeader();
      FStream = std::make_unique<TMemoryStream>();
      WriteHeader();
      FExclusive = true;
      return;
    }
    if (FFileName.empty()) throw Exception("Invalid filename");
    // A missing file is created holding only a fresh header, then opened like any other.
    if (!FileExists(FFileName)) {
      if (!FAutoCreate) throw Exception("Can not find/create " + FFileName);
      ResetHeader();
      TStowboxFile::CreateNew(FFileName, FHeader.data(), kHeaderSize);
    }
    // Read-only takes precedence over exclusive.
    TStowboxFileMode mode = FReadOnly    ? TStowboxFileMode::ReadOnly
                            : FExclusive ? TStowboxFileMode::Exclusive
                                         : TStowboxFileMode::Shared;
    FStream = std::make_unique<TStowboxFile>(FFileName, mode);

    // A file too short for the header is no container either.
    bool valid = false;
    if (FStream->Size() >= kHeaderSize) {
      FStream->SetPosition(0);
      FStream->ReadBuffer(FHeader.data(), kHeaderSize);
      valid = FHeader[kSignatureOffset] == kSignatureLength &&
              std::memcmp(FHeader.data() + kSignatureOffset + 1, kSignature, kSignatureLength) == 0;
    }
    if (!valid) {
      Close(false);
      // The second pass never deletes, so a file that is still invalid after recreation is
      // refused.
      if (!FRemoveInvalidFile || pass > 0) throw Exception("Invalid file type");
      // ENOENT is tolerated because a file already gone serves the same purpose. After continue,
      // the next pass finds no file and recreates it, or throws if FAutoCreate is off.
      if (::unlink(FFileName.c_str()) != 0 && errno != ENOENT) {
        throw Exception("Can not delete file - " + FFileName);
      }
      continue;
    }
    // The note comes from the file, replacing any note set while closed.
    FFileNote.assign(reinterpret_cast<const char*>(FHeader.data()) + kNoteOffset + 1, FHeader[kNoteOffset]);
    try {
      ValidateHeader();
      // An empty store has nothing behind its header.
      if (Count() == 0 && !FReadOnly) FStream->SetSize(kHeaderSize);
    } catch (...) {
      // The stream is reset directly rather than through Close, so FRemoveClose cannot delete the
      // refused file.
      FStream.reset();  // refused, but the damaged file is kept for inspection
      throw;
    }
    if (callCryptOpen && FCrypt) FCrypt->DoOpen();
    return;
  }
}

void TStowbox::Close(bool callCryptClose) {
  std::lock_guard lock(FLock);
  // The first Close of the object's life (the one every Open begins with)
  // neither releases nor deletes anything.
  if (FClosedBefore) {
    FStream.reset();
    // With FRemoveClose set, closing deletes the store's file.
    if (FRemoveClose && !FInMemory && !FFileName.empty()) ::unlink(FFileName.c_str());
  }
  FClosedBefore = true;
  // DoClose is called whenever asked, even if no stream was open.
  if (callCryptClose && FCrypt) FCrypt->DoClose();
}

void TStowbox::Flush() {
  std::lock_guard lock(FLock);
  // A memory stream has nothing to flush.
  if (auto* file = dynamic_cast<TStowboxFile*>(FStream.get())) file->Flush();
}

void TStowbox::AutoFlushNow() {
  // Takes no lock itself; Flush takes FLock again inside the caller's lock.
  if (FAutoFlush) Flush();
}

// ---- Raw access to the stream ----------------------------------------------------------

std::string TStowbox::ReadBytes(int64_t offset, int64_t count) {
  int64_t size = FStream->Size();
  // Comparing count with size - offset, rather than offset + count with size, avoids an overflow
  // from a huge stored length.
  if (offset < 0 || count < 0 || offset > size || count > size - offset) {
    throw EStowboxDamaged(std::to_string(count) + " bytes " + At(offset) + " lie beyond the end of the file");
  }
  std::string bytes(static_cast<size_t>(count), '\0');
  FStream->SetPosition(offset);
  FStream->ReadBuffer(bytes.data(), count);
  return bytes;
}

void TStowbox::WriteBytes(int64_t offset, const void* data, int64_t count) {
  FStream->SetPosition(offset);
  FStream->WriteBuffer(data, count);
}

void TStowbox::WriteZeros(int64_t offset, int64_t count) {
  // Zeros are written in chunks of at most 4096 bytes from one static buffer.
  static const uint8_t kZeros[4096] = {};
  FStream->SetPosition(offset);
  while (count > 0) {
    int64_t n = std::min<int64_t>(count, sizeof kZeros);
    FStream->WriteBuffer(kZeros, n);
    count -= n;
  }
}

// Reads and checks one entry header: it lies inside the file, its lengths are
// not negative, its name and data fit its capacity and the file.
TStowbox::EntryHeader TStowbox::ReadEntryHeader(int32_t offset) {
  int64_t size = FStream->Size();
  // The header itself must lie between the first entry offset and the file's end.
  if (offset < kFirstEntryOffset || int64_t{offset} + kEntryHeaderSize > size) {
    throw EStowboxDamaged("an entry " + At(offset) + " lies outside the file (" + std::to_string(size) +
                          " bytes)");
  }
  uint8_t raw[kEntryHeaderSize];
  FStream->SetPosition(offset);
  FStream->ReadBuffer(raw, kEntryHeaderSize);
  EntryHeader e;
  e.Previous = GetInt32(raw + kEntryPreviousOffset);
  e.Next = GetInt32(raw + kEntryNextOffset);
  e.NameLength = GetInt32(raw + kEntryNameLengthOffset);
  e.Compressed = raw[kEntryCompressedOffset] != 0;
  e.DataLength = GetInt32(raw + kEntryDataLengthOffset);
  e.Capacity = GetInt32(raw + kEntryCapacityOffset);
  e.RawLength = GetInt32(raw + kEntryRawLengthOffset);
  if (e.NameLength < 0 || e.DataLength < 0 || e.Capacity < 0) {
    throw EStowboxDamaged("the entry " + At(offset) + " has a negative length");
  }
  // Summed in 64 bits so two large 32-bit lengths cannot overflow.
  int64_t used = int64_t{e.NameLength} + e.DataLength;
  if (used > e.Capacity) {
    throw EStowboxDamaged("the entry " + At(offset) + " holds " + std::to_string(used) +
                          " bytes in a capacity of " + std::to_string(e.Capacity));
  }
  // Only the used bytes must lie in the file. A slot whose free tail passes the end is accepted
  // here, and Check reports it.
  if (offset + kEntryHeaderSize + used > size) {
    throw EStowboxDamaged("the entry " + At(offset) + " runs past the end of the file");
  }
  return e;
}

// Writes the fields at the same offsets ReadEntryHeader reads them from.
void TStowbox::WriteEntryHeader(int32_t offset, const EntryHeader& e) {
  uint8_t raw[kEntryHeaderSize];
  PutInt32(raw + kEntryPreviousOffset, e.Previous);
  PutInt32(raw + kEntryNextOffset, e.Next);
  PutInt32(raw + kEntryNameLengthOffset, e.NameLength);
  raw[kEntryCompressedOffset] = e.Compressed ? 1 : 0;
  PutInt32(raw + kEntryDataLengthOffset, e.DataLength);
  PutInt32(raw + kEntryCapacityOffset, e.Capacity);
  PutInt32(raw + kEntryRawLengthOffset, e.RawLength);
  WriteBytes(offset, raw, kEntryHeaderSize);
}

// ---- The chain ---------------------------------------------------------------------------

// Follows the chain from the first entry until visit returns false or the chain
// ends. Each link must point past the current slot, so the walk always moves
// forward through the file and ends; a link backwards (a cycle), a previous
// offset that does not name the entry before, or a stored name that is not
// hexadecimal raises EStowboxDamaged.
void TStowbox::Walk(const Visitor& visit) {
  // An empty store is not walked, so the first entry offset is never read.
  if (Count() == 0) return;
  int32_t offset = kFirstEntryOffset;
  int32_t previous = kNoEntry;
  std::string key;
  for (;;) {
    EntryHeader e = ReadEntryHeader(offset);
    if (e.Previous != previous) {
      throw EStowboxDamaged("the entry " + At(offset) + " links back to " + std::to_string(e.Previous) +
                            " instead of " + std::to_string(previous));
    }
    // The name is read through ReadBytes, so a length reaching past the file raises
    // EStowboxDamaged.
    if (!DecodeName(ReadBytes(int64_t{offset} + kEntryHeaderSize, e.NameLength), key)) {
      throw EStowboxDamaged("the entry " + At(offset) + " has a stored name that is not hexadecimal");
    }
    if (!visit(offset, e, key)) return;
    if (e.Next == kNoEntry) return;
    // Next must lie at or past the end of this slot. A link back, or into the slot itself, would
    // let the walk loop.
    if (int64_t{e.Next} < int64_t{offset} + kEntryHeaderSize + e.Capacity) {
      throw EStowboxDamaged("the entry " + At(offset) + " links to " + std::to_string(e.Next) +
                            ", which is not behind its slot");
    }
    previous = offset;
    offset = e.Next;
  }
}

bool TStowbox::Find(std::string_view key, Found& found) {
  bool present = false;
  // Only the first entry whose key matches, ignoring ASCII case, is found; a later duplicate is
  // reached only by Check.
  Walk([&](int32_t offset, const EntryHeader& e, const std::string& stored) {
    if (!SameKey(stored, key)) return true;
    found.Offset = offset;
    found.Entry = e;
    present = true;
    return false;
  });
  return present;
}

// The header's last entry must be the given one before the chain's end is moved.
void TStowbox::RequireLast(int32_t offset) {
  if (HeaderInt(kLastEntryOffset) != offset) {
    throw EStowboxDamaged("the header names " + std::to_string(HeaderInt(kLastEntryOffset)) +
                          " as the last entry, but the chain ends " + At(offset));
  }
}

int64_t TStowbox::CapacityFor(int64_t needed) const {
  // A negative block size counts as zero, which means capacities are exact.
  int64_t block = std::max<int32_t>(FBlockSize, 0);
  if (block == 0) return needed;
  // Examples with block 256: needed 100 gives 256, needed 300 gives 512, and needed 256 gives 256
  // through the rounding below.
  if (block > needed) return block;
  return (needed + block - 1) / block * block;
}

// Checks, before anything changes, that an entry of `needed` bytes can be
// appended: the file stays within 32-bit offsets and the header's last entry
// really ends the chain.
void TStowbox::PrepareAppend(int64_t needed) {
  int64_t end = HeaderInt(kEndOffset);
  // Summed in 64 bits, so an end near the limit plus a large value is still caught.
  if (end + kEntryHeaderSize + CapacityFor(needed) > kMaxFileSize) {
    throw Exception("Value too large for the container file");
  }
  if (Count() != 0) {
    int32_t last = HeaderInt(kLastEntryOffset);
    EntryHeader tail = ReadEntryHeader(last);
    if (tail.Next != kNoEntry) {
      throw EStowboxDamaged("the last entry " + At(last) + " links on to " + std::to_string(tail.Next));
    }
  }
}

// Callers run PrepareAppend first, so the 32-bit casts below cannot overflow. The new entry always
// starts at the header's end offset.
void TStowbox::AppendEntry(const std::string& name, TMemoryStream& data, bool compressed, int32_t rawLength) {
  auto n = static_cast<int32_t>(name.size());
  auto d = static_cast<int32_t>(data.Size());
  auto capacity = static_cast<int32_t>(CapacityFor(int64_t{n} + d));
  int32_t end = HeaderInt(kEndOffset);
  int32_t count = Count();

  EntryHeader e;
  e.Previous = count != 0 ? HeaderInt(kLastEntryOffset) : kNoEntry;
  e.Next = kNoEntry;
  e.NameLength = n;
  e.Compressed = compressed;
  e.DataLength = d;
  e.Capacity = capacity;
  e.RawLength = rawLength;

  // The old tail is linked to the new slot before the header moves the end past it.
  if (count != 0) {
    int32_t last = HeaderInt(kLastEntryOffset);
    EntryHeader tail = ReadEntryHeader(last);
    tail.Next = end;
    WriteEntryHeader(last, tail);
  }
  int32_t newEnd = end + kEntryHeaderSize + capacity;
  SetHeaderInt(kLastEntryOffset, end);
  SetHeaderInt(kEndOffset, newEnd);
  SetHeaderInt(kCountOffset, count + 1);
  WriteHeader();
  // Cutting first drops stray bytes behind the old end, so the new slot's
  // free space is zeros.
  if (FStream->Size() > end) FStream->SetSize(end);
  // Growing the stream makes room for the new slot before its header and body are written into it.
  FStream->SetSize(newEnd);
  WriteEntryHeader(end, e);
  WriteBytes(int64_t{end} + kEntryHeaderSize, name.data(), n);
  WriteBytes(int64_t{end} + kEntryHeaderSize + n, data.Memory(), d);
}

// Unlinks the entry at offset. The first entry's place is taken by the entry
// after it, so the chain still starts right behind the header; a neighbour
// that absorbs a slot gains its capacity (not its 25 header bytes). Every
// neighbour is read and checked before anything is written.
void TStowbox::RemoveEntry(int32_t offset, const EntryHeader& e) {
  int64_t size = FStream->Size();
  if (e.Previous == kNoEntry) {
    if (e.Next == kNoEntry) {
      // The only entry.
      RequireLast(offset);
      if (Count() != 1) {
        throw EStowboxDamaged("the header counts " + std::to_string(Count()) +
                              " entries but the chain holds one");
      }
      // Setting the count to zero below also resets the last entry and cuts the file.
      SetHeaderInt(kEndOffset, kFirstEntryOffset);
    } else {
      // The next entry moves into the first place.
      int32_t nextOffset = e.Next;
      EntryHeader next = ReadEntryHeader(nextOffset);
      if (next.Previous != offset) {
        throw EStowboxDamaged("the entry " + At(nextOffset) + " does not link back to " + std::to_string(offset));
      }
      // The second entry's name and data are copied so they can move to the first place.
      std::string body = ReadBytes(int64_t{nextOffset} + kEntryHeaderSize, int64_t{next.NameLength} + next.DataLength);
      // Clamped to the file size, because a slot's free tail may reach past the end.
      int64_t oldSlotEnd = std::min<int64_t>(int64_t{nextOffset} + kEntryHeaderSize + next.Capacity, size);
      int64_t bodyEnd = int64_t{offset} + kEntryHeaderSize + static_cast<int64_t>(body.size());
      next.Previous = kNoEntry;
      // Here the second entry was the last. It keeps its own capacity at the first place: with
      // capacity c2, the file now ends at offset + header size + c2 and the rest is cut off.
      if (next.Next == kNoEntry) {
        RequireLast(nextOffset);
        int64_t newEnd = int64_t{offset} + kEntryHeaderSize + next.Capacity;
        WriteEntryHeader(offset, next);
        WriteBytes(bodyEnd - static_cast<int64_t>(body.size()), body.data(), static_cast<int64_t>(body.size()));
        // The zeroing stops at the old file size; growing through SetSize covers anything beyond
        // it.
        WriteZeros(bodyEnd, std::min(newEnd, size) - bodyEnd);
        FStream->SetSize(newEnd);
        SetHeaderInt(kLastEntryOffset, offset);
        SetHeaderInt(kEndOffset, static_cast<int32_t>(newEnd));
      } else {
        // The moved entry keeps its capacity plus the removed one's. Summed in 64 bits, so a sum
        // past the file limit is reported instead of wrapping.
        int64_t capacity = int64_t{next.Capacity} + e.Capacity;
        if (capacity > kMaxFileSize) throw EStowboxDamaged("the entries " + At(offset) + " are too large");
        EntryHeader after = ReadEntryHeader(next.Next);
        if (after.Previous != nextOffset) {
          throw EStowboxDamaged("the entry " + At(next.Next) + " does not link back to " +
                                std::to_string(nextOffset));
        }
        int32_t afterOffset = next.Next;
        next.Capacity = static_cast<int32_t>(capacity);
        after.Previous = offset;
        // The entry after is relinked to the first place before the moved header is written.
        WriteEntryHeader(afterOffset, after);
        WriteEntryHeader(offset, next);
        WriteBytes(bodyEnd - static_cast<int64_t>(body.size()), body.data(), static_cast<int64_t>(body.size()));
        // Everything from the moved body to the end of the old slot is free now,
        // the 25 bytes of the old entry header included.
        WriteZeros(bodyEnd, oldSlotEnd - bodyEnd);
      }
    }
  } else {
    int32_t previousOffset = e.Previous;
    EntryHeader previous = ReadEntryHeader(previousOffset);
    if (previous.Next != offset) {
      throw EStowboxDamaged("the entry " + At(previousOffset) + " does not link on to " + std::to_string(offset));
    }
    if (e.Next != kNoEntry) {
      // The previous entry absorbs the slot.
      int64_t capacity = int64_t{previous.Capacity} + e.Capacity;
      if (capacity > kMaxFileSize) throw EStowboxDamaged("the entries " + At(previousOffset) + " are too large");
      EntryHeader after = ReadEntryHeader(e.Next);
      if (after.Previous != offset) {
        throw EStowboxDamaged("the entry " + At(e.Next) + " does not link back to " + std::to_string(offset));
      }
      previous.Capacity = static_cast<int32_t>(capacity);
      previous.Next = e.Next;
      after.Previous = previousOffset;
      WriteEntryHeader(previousOffset, previous);
      WriteEntryHeader(e.Next, after);
      // Clears the removed header and slot, clamped to the file size, so no old key or value stays
      // readable.
      WriteZeros(offset, std::min<int64_t>(int64_t{offset} + kEntryHeaderSize + e.Capacity, size) - offset);
    } else {
      // The last entry: the chain and the file end where it began.
      RequireLast(offset);
      previous.Next = kNoEntry;
      WriteEntryHeader(previousOffset, previous);
      SetHeaderInt(kLastEntryOffset, previousOffset);
      SetHeaderInt(kEndOffset, offset);
      FStream->SetSize(offset);
    }
  }
  // Never below zero, even if the stored count was already 0.
  int32_t count = std::max(Count() - 1, 0);
  SetHeaderInt(kCountOffset, count);
  // The last store entry is gone: only the header remains, and the last offset returns to the
  // first entry offset.
  if (count == 0) {
    FStream->SetSize(kHeaderSize);
    SetHeaderInt(kLastEntryOffset, kFirstEntryOffset);
  }
  WriteHeader();
}

// ---- Values ------------------------------------------------------------------------------

bool TStowbox::WriteStream(std::string_view key, TStream& source, bool compress) {
  std::lock_guard lock(FLock);
  RequireOpen();
  RequireWritable();
  std::string name = EncodeKey(key);
  int64_t rawLength = source.Size();
  // Checked before any copying, since the stored length is kept as a 32-bit field.
  if (rawLength > kMaxFileSize) throw Exception("Value too large for the container file");

  // The stored data: compressed and/or enciphered into work streams, or a
  // plain copy of the source.
  TMemoryStream plain, compressed, enciphered;
  TMemoryStream* data = &plain;
  bool cipher = CryptActive();
  // The data is compressed first and enciphered after. With a cipher but no compression, the
  // source is copied into the same buffer, so the cipher always reads from compressed.
  if (compress || cipher) {
    if (compress) {
      source.SetPosition(0);
      // Compression starts from the source's beginning, whatever its position.
      CompressStream(source, compressed, FCompressLevel);
    } else {
      compressed.CopyFrom(source, 0);
    }
    data = &compressed;
    if (cipher) {
      compressed.SetPosition(0);
      FCrypt->Encrypt(compressed, enciphered);
      data = &enciphered;
    }
  } else {
    plain.CopyFrom(source, 0);
  }

  int64_t needed = static_cast<int64_t>(name.size()) + data->Size();
  if (needed > kMaxFileSize) throw Exception("Value too large for the container file");
  auto n = static_cast<int32_t>(name.size());
  auto d = static_cast<int32_t>(data->Size());

  Found found;
  if (!Find(key, found)) {
    PrepareAppend(needed);
    // Only compression is recorded in the entry. Whether data is enciphered depends on the cipher
    // active when it is read.
    AppendEntry(name, *data, compress, static_cast<int32_t>(rawLength));
  } else if (needed > found.Entry.Capacity) {
    // Checked before removal so a refused append leaves the old entry intact. Removal never moves
    // the end outward, so the size check still holds.
    PrepareAppend(needed);
    RemoveEntry(found.Offset, found.Entry);
    AppendEntry(name, *data, compress, static_cast<int32_t>(rawLength));
  } else {
    // In place: the slot keeps its links and capacity; its free rest is zeroed
    // so that no bytes of the old value stay behind.
    EntryHeader e = found.Entry;
    e.NameLength = n;
    e.DataLength = d;
    e.RawLength = static_cast<int32_t>(rawLength);
    e.Compressed = compress;
    int64_t body = int64_t{found.Offset} + kEntryHeaderSize;
    // Clamped so zeroing never grows the file over a slot tail beyond its end.
    int64_t slotEnd = std::min<int64_t>(body + e.Capacity, FStream->Size());
    WriteEntryHeader(found.Offset, e);
    WriteBytes(body, name.data(), n);
    WriteBytes(body + n, data->Memory(), d);
    if (slotEnd > body + needed) WriteZeros(body + needed, slotEnd - body - needed);
  }
  AutoFlushNow();
  // Failures throw; the result is always true.
  return true;
}

// Reads an entry's stored data, deciphers it, then decompresses it, and
// appends the result to destination.
void TStowbox::ReadData(const EntryHeader& e, int32_t offset, TStream& destination) {
  int64_t at = int64_t{offset} + kEntryHeaderSize + e.NameLength;
  int64_t size = FStream->Size();
  // Guards a header whose lengths were read without the checks of ReadEntryHeader, such as the
  // partial header that Check builds.
  if (at + e.DataLength > size) throw EStowboxDamaged("the entry " + At(offset) + " runs past the end of the file");
  TMemoryStream stored;
  stored.SetSize(e.DataLength);
  FStream->SetPosition(at);
  FStream->ReadBuffer(stored.Memory(), e.DataLength);

  TMemoryStream deciphered;
  TMemoryStream* current = &stored;
  if (CryptActive()) {
    stored.SetPosition(0);
    FCrypt->Decrypt(stored, deciphered);
    current = &deciphered;
  }
  current->SetPosition(0);
  if (e.Compressed) {
    // kMaxExpandedValue bounds how far stored data may expand.
    DecompressStream(*current, destination, kMaxExpandedValue);
  } else {
    destination.WriteBuffer(current->Memory(), current->Size());
  }
}

bool TStowbox::ReadStream(std::string_view key, TStream& destination) {
  std::lock_guard lock(FLock);
  RequireOpen();
  // An empty store returns without walking.
  if (Count() == 0) return false;
  Found found;
  if (!Find(key, found)) return false;
  ReadData(found.Entry, found.Offset, destination);
  return true;
}

void TStowbox::WriteValue(std::string_view key, const Variant& value, bool compress) {
  TMemoryStream encoded;
  // The encoded stream's position does not matter, because WriteStream rewinds it or copies it
  // whole.
  SaveVariant(value, encoded);
  WriteStream(key, encoded, compress);
}

Variant TStowbox::ReadValue(std::string_view key, const Variant& defaultValue) {
  // A missing key yields defaultValue; errors from LoadVariant propagate.
  Variant result = defaultValue;
  TMemoryStream stored;
  if (ReadStream(key, stored)) {
    stored.SetPosition(0);
    result = LoadVariant(stored);
  }
  return result;
}

void TStowbox::WriteBuffer(std::string_view key, const void* buffer, int32_t count, bool compress) {
  // A negative count is refused before any bytes are copied.
  if (count < 0) throw Exception("Invalid byte count");
  TMemoryStream bytes;
  bytes.WriteBuffer(buffer, count);
  WriteStream(key, bytes, compress);
}

int32_t TStowbox::ReadBuffer(std::string_view key, void* buffer, int32_t bufferSize) {
  TMemoryStream stored;
  if (!ReadStream(key, stored)) return 0;
  // The value is cut to the buffer size: a 10-byte value with bufferSize 4 copies 4 bytes and
  // returns 4. A missing key and an empty value both return 0.
  int64_t n = std::min<int64_t>(stored.Size(), std::max(bufferSize, 0));
  if (n > 0) std::memcpy(buffer, stored.Memory(), static_cast<size_t>(n));
  return static_cast<int32_t>(n);
}

bool TStowbox::Exists(std::string_view key) {
  std::lock_guard lock(FLock);
  RequireOpen();
  Found found;
  // Walk may throw EStowboxDamaged on a broken chain before the key is reached.
  return Find(key, found);
}

// ---- Listing and checking -------------------------------------------------------------------

std::vector<TStowboxEntry> TStowbox::Entries() {
  std::lock_guard lock(FLock);
  RequireOpen();
  // Entries come out in chain order, each with its decoded key and raw header fields.
  std::vector<TStowboxEntry> entries;
  Walk([&](int32_t offset, const EntryHeader& e, const std::string& key) {
    TStowboxEntry item;
    item.Key = key;
    item.Offset = offset;
    item.Previous = e.Previous;
    item.Next = e.Next;
    item.NameLength = e.NameLength;
    item.Compressed = e.Compressed;
    item.DataLength = e.DataLength;
    item.Capacity = e.Capacity;
    item.RawLength = e.RawLength;
    entries.push_back(std::move(item));
    return true;
  });
  return entries;
}

std::vector<std::string> TStowbox::Check() {
  std::lock_guard lock(FLock);
  RequireOpen();
  std::vector<std::string> problems;
  std::vector<TStowboxEntry> entries;
  // Damage that stops the walk is returned as the only problem, since nothing behind it can be
  // listed.
  try {
    entries = Entries();
  } catch (const EStowboxDamaged& e) {
    problems.emplace_back(e.what());
    return problems;
  }

  int64_t size = FStream->Size();
  int32_t count = Count();
  int32_t end = HeaderInt(kEndOffset);
  // Compares the stored count with the entries actually reached through the links.
  if (static_cast<size_t>(count) != entries.size()) {
    problems.push_back("the header counts " + std::to_string(count) + " entries but the chain holds " +
                       std::to_string(entries.size()));
  }
  if (!entries.empty()) {
    const TStowboxEntry& tail = entries.back();
    if (HeaderInt(kLastEntryOffset) != tail.Offset) {
      problems.push_back("the header names " + std::to_string(HeaderInt(kLastEntryOffset)) +
                         " as the last entry, but the chain ends " + At(tail.Offset));
    }
    // The end must lie at or behind the last slot's end, or the next append would overwrite it.
    if (int64_t{end} < int64_t{tail.Offset} + kEntryHeaderSize + tail.Capacity) {
      problems.push_back("the end of the chain " + At(end) + " lies inside the last entry's slot");
    }
  }
  if (size < end) {
    problems.push_back("the file ends " + At(size) + ", before the end of the chain " + At(end));
  } else if (size > end) {
    problems.push_back(std::to_string(size - end) + " stray bytes follow the end of the chain");
  }

  // Keys are folded the same way as in SameKey, so every pair that Find cannot tell apart is
  // reported.
  std::map<std::string, int32_t> seen;
  for (const TStowboxEntry& item : entries) {
    std::string label = "the entry \"" + Printable(item.Key) + "\" " + At(item.Offset);
    if (int64_t{item.Offset} + kEntryHeaderSize + item.Capacity > size) {
      problems.push_back(label + ": its slot runs past the end of the file");
    }
    std::string folded;
    for (char c : item.Key) folded += AsciiLower(c);
    auto [it, inserted] = seen.emplace(folded, item.Offset);
    if (!inserted) problems.push_back(label + ": the same key is stored " + At(it->second));

    // Only the fields that ReadData uses are filled in.
    EntryHeader e;
    e.NameLength = item.NameLength;
    e.DataLength = item.DataLength;
    e.Compressed = item.Compressed;
    // Each value is fully read, deciphered and decompressed, so any Exception from these steps is
    // reported for that entry alone.
    try {
      TMemoryStream value;
      ReadData(e, item.Offset, value);
    } catch (const Exception& error) {
      problems.push_back(label + ": its value cannot be read: " + error.what());
    }
  }
  return problems;
}

}  // namespace hx
