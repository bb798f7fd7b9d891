// TStowbox: a small key-value store in one container file (or in memory), the
// settings file of both programs; and TStowboxCrypt, the abstract cipher hook.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "HxException.h"
#include "HxVariant.h"
#include "HxZCompress.h"
#include "StowboxFormat.h"

namespace hx {

class TStream;
class TMemoryStream;
class TStowbox;

/// A container file whose header or entry chain is inconsistent: a link that
/// points backwards or beyond the end, an entry that overruns its slot or the
/// file, a stored name that is not hexadecimal. The message starts with
/// "Damaged container file: ".
class EStowboxDamaged : public Exception {
 public:
  explicit EStowboxDamaged(const std::string& detail) : Exception("Damaged container file: " + detail) {}
};

/// The cipher hook of a store. A concrete cipher derives from it. Writes call
/// Encrypt after compression; reads call Decrypt before decompression. Both get
/// the source positioned at 0 and an empty destination.
///
/// A cipher is linked to stores and destroyed on the thread that owns them;
/// destroying it unlinks it from every store that uses it.
class TStowboxCrypt {
 public:
  TStowboxCrypt() = default;
  TStowboxCrypt(const TStowboxCrypt&) = delete;
  TStowboxCrypt& operator=(const TStowboxCrypt&) = delete;
  virtual ~TStowboxCrypt();

  /// Called by TStowbox::Open(true) in file mode.
  virtual void DoOpen() = 0;
  /// Called by TStowbox::Close(true).
  virtual void DoClose() = 0;
  /// Whether values pass through Encrypt/Decrypt.
  virtual bool IsActive() = 0;
  virtual void Encrypt(TStream& source, TStream& destination) = 0;
  virtual void Decrypt(TStream& source, TStream& destination) = 0;

 private:
  friend class TStowbox;
  std::vector<TStowbox*> FUsers;  // stores whose Crypt is this cipher
};

/// One entry of the chain as stored, for listings and checks.
struct TStowboxEntry {
  std::string Key;  // the decoded key
  int32_t Offset = 0;
  int32_t Previous = stowbox::kNoEntry;
  int32_t Next = stowbox::kNoEntry;
  int32_t NameLength = 0;
  bool Compressed = false;
  int32_t DataLength = 0;
  int32_t Capacity = 0;
  int32_t RawLength = 0;
};

/// A key-value store kept in one container file, or in memory.
///
/// Keys are byte strings compared without regard to ASCII letter case. Values
/// are byte strings, optionally compressed at CompressLevel and optionally
/// passed through the Crypt hook; WriteValue/ReadValue store variant values.
///
/// Locking: one recursive mutex guards the open stream and the header held in
/// memory. Every operation that touches them (reads, writes, Exists, Open,
/// Close, the setters that rewrite the header) takes it, so a store may be used
/// from several threads at once. The plain property setters and getters are
/// meant for the owning thread while the store is closed.
class TStowbox {
 public:
  TStowbox();
  TStowbox(const TStowbox&) = delete;
  TStowbox& operator=(const TStowbox&) = delete;
  /// Closes the store with Close(false) first.
  ~TStowbox();

  // ---- Properties -------------------------------------------------------------

  TZCompressionLevel CompressLevel() const { return FCompressLevel; }
  void SetCompressLevel(TZCompressionLevel value) { FCompressLevel = value; }

  /// Open for reading and writing with nobody else (an exclusive file lock).
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool value);

  /// Open for reading only; others may read and write. Wins over Exclusive.
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool value);

  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& value);

  /// Allocation unit of new entries; may be changed at any time. A negative
  /// value counts as 0 (capacities exactly as large as the entry).
  int32_t BlockSize() const { return FBlockSize; }
  void SetBlockSize(int32_t value) { FBlockSize = value; }

  bool AutoCreate() const { return FAutoCreate; }
  void SetAutoCreate(bool value);

  bool InMemory() const { return FInMemory; }
  void SetInMemory(bool value);

  /// At Open, delete a file with a wrong signature and start a new one.
  bool RemoveInvalidFile() const { return FRemoveInvalidFile; }
  void SetRemoveInvalidFile(bool value);

  /// Flush the file to disk (fsync) after every write. Turning it on while
  /// open flushes at once.
  bool AutoFlush() const { return FAutoFlush; }
  void SetAutoFlush(bool value);

  /// Delete the file when the store is closed (file mode; see Close).
  bool RemoveClose() const { return FRemoveClose; }
  void SetRemoveClose(bool value) { FRemoveClose = value; }

  /// A note of up to 255 bytes kept in the header; longer text is cut. Set while
  /// open, the header is rewritten at once.
  const std::string& FileNote() const { return FFileNote; }
  void SetFileNote(const std::string& value);

  /// The cipher hook, or nullptr. Not owned: the cipher unlinks itself when it
  /// is destroyed. May not be changed while open.
  TStowboxCrypt* Crypt() const { return FCrypt; }
  void SetCrypt(TStowboxCrypt* value);

  // ---- Operations (safe from any thread) ---------------------------------------

  /// Opens the file (created when missing and AutoCreate is set) or a new store
  /// in memory. With callCryptOpen the cipher's DoOpen is called (file mode).
  void Open(bool callCryptOpen = false);
  /// Releases the stream. With RemoveClose the file is deleted, except by the
  /// very first Close of this object's life (which Open performs). With
  /// callCryptClose the cipher's DoClose is called.
  void Close(bool callCryptClose = false);
  bool IsOpen() const;

  /// Stores the whole of source (from offset 0) under key. Always true.
  bool WriteStream(std::string_view key, TStream& source, bool compress);
  /// Appends the stored bytes of key at destination's position; false if absent.
  bool ReadStream(std::string_view key, TStream& destination);

  /// Stores the variant encoding of value.
  void WriteValue(std::string_view key, const Variant& value, bool compress);
  /// The decoded value of key, or defaultValue when it is absent.
  Variant ReadValue(std::string_view key, const Variant& defaultValue);

  /// Stores count bytes of buffer.
  void WriteBuffer(std::string_view key, const void* buffer, int32_t count, bool compress);
  /// Copies the stored bytes of key into buffer, at most bufferSize of them, and
  /// returns how many were copied (0 when absent; the buffer is then left alone).
  /// A stored value longer than the buffer fills the buffer with its first
  /// bufferSize bytes.
  int32_t ReadBuffer(std::string_view key, void* buffer, int32_t bufferSize);

  bool Exists(std::string_view key);
  /// Writes the file's buffers to disk; nothing in memory mode.
  void Flush();

  /// Every entry in chain order. Raises EStowboxDamaged on a damaged chain.
  std::vector<TStowboxEntry> Entries();
  /// Verifies the header and the whole chain, and that every value can be
  /// deciphered and decompressed. Returns one line per problem; empty when the
  /// store is sound.
  std::vector<std::string> Check();

 private:
  friend class TStowboxCrypt;
  struct EntryHeader;
  struct Found;

  void RequireClosed() const;
  void RequireOpen() const;
  void RequireWritable() const;
  void CryptDestroyed(TStowboxCrypt* crypt);
  bool CryptActive();

  void ResetHeader();
  void WriteHeader();
  void ValidateHeader();
  int32_t HeaderInt(int offset) const;
  void SetHeaderInt(int offset, int32_t value);
  int32_t Count() const { return HeaderInt(stowbox::kCountOffset); }

  using Visitor = std::function<bool(int32_t offset, const EntryHeader& entry, const std::string& key)>;
  void Walk(const Visitor& visit);
  void RequireLast(int32_t offset);
  EntryHeader ReadEntryHeader(int32_t offset);
  void WriteEntryHeader(int32_t offset, const EntryHeader& entry);
  std::string ReadBytes(int64_t offset, int64_t count);
  void WriteBytes(int64_t offset, const void* data, int64_t count);
  void WriteZeros(int64_t offset, int64_t count);
  bool Find(std::string_view key, Found& found);
  void ReadData(const EntryHeader& entry, int32_t offset, TStream& destination);

  void RemoveEntry(int32_t offset, const EntryHeader& entry);
  void PrepareAppend(int64_t needed);
  void AppendEntry(const std::string& name, TMemoryStream& data, bool compressed, int32_t rawLength);
  int64_t CapacityFor(int64_t needed) const;
  void AutoFlushNow();

  TZCompressionLevel FCompressLevel = TZCompressionLevel::zcNone;
  bool FExclusive = false;
  bool FReadOnly = false;
  std::string FFileName;
  int32_t FBlockSize = stowbox::kDefaultBlockSize;
  bool FAutoCreate = true;
  bool FInMemory = false;
  bool FRemoveInvalidFile = false;
  bool FAutoFlush = true;
  bool FRemoveClose = false;
  std::string FFileNote;
  TStowboxCrypt* FCrypt = nullptr;

  mutable std::recursive_mutex FLock;           // guards everything below
  std::unique_ptr<TStream> FStream;             // present exactly while open
  std::array<uint8_t, stowbox::kHeaderSize> FHeader{};
  bool FClosedBefore = false;                   // Close has run at least once
};

}  // namespace hx
