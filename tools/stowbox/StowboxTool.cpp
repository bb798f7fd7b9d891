// stowbox: lists, reads, writes and checks Stowbox container files
// ("lumora.vfg", "lmadmin.vfg") for administrators.
//
//   stowbox list FILE
//   stowbox get [--raw] FILE KEY
//   stowbox set FILE KEY VALUE
//   stowbox set FILE KEY --stdin
//   stowbox check FILE
//
// Errors are one line on standard error and exit status 1; a wrong command
// line prints the usage and exits with 2.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "HxException.h"
#include "HxStream.h"
#include "HxVariant.h"
#include "LumoraVersion.h"
#include "Stowbox.h"

namespace {

constexpr const char* kUsage =
    "usage: stowbox list FILE\n"
    "       stowbox get [--raw] FILE KEY\n"
    "       stowbox set FILE KEY VALUE\n"
    "       stowbox set FILE KEY --stdin\n"
    "       stowbox check FILE\n"
    "       stowbox --help | --version\n";

/// A value read from standard input may not be larger than this.
constexpr size_t kMaxStdinValue = 64 * 1024 * 1024;

struct UsageError {};

const char kHex[] = "0123456789ABCDEF";

// Text from a file is shown with control characters escaped, so that it cannot
// steer the terminal or break the line layout; inside quotes, backslashes and
// quotes are escaped too.
std::string Escape(std::string_view text, bool quoted = true) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (quoted && (c == '\\' || c == '"')) {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string HexBytes(const uint8_t* data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

// A readable, one-line form of a decoded value: its kind and its content.
std::string Describe(const hx::Variant& value) {
  std::string kind = hx::VarTypeName(value.Type());
  if (value.IsEmptyOrNull()) return kind;
  if (value.IsByteArray()) {
    const auto& bytes = value.Bytes();
    return kind + " " + std::to_string(bytes.size()) + " bytes " + HexBytes(bytes.data(), bytes.size());
  }
  if (value.IsArray()) {
    std::string text = kind + " [";
    const auto& items = value.Elements();
    for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + Describe(items[i]);
    return text + "]";
  }
  try {
    if (value.IsString()) return kind + " \"" + Escape(value.AsString()) + "\"";
    return kind + " " + Escape(value.AsString());
  } catch (const hx::Exception&) {
    return kind;
  }
}

// Decodes stored bytes as one variant value that takes up all of them.
bool DecodeWhole(hx::TMemoryStream& stored, hx::Variant& value) {
  if (stored.Size() == 0) return false;
  try {
    stored.SetPosition(0);
    value = hx::LoadVariant(stored);
    return stored.Position() == stored.Size();
  } catch (const hx::Exception&) {
    return false;
  }
}

void OpenForReading(hx::TStowbox& store, const std::string& fileName) {
  store.SetFileName(fileName);
  store.SetReadOnly(true);
  store.SetAutoCreate(false);
  store.Open(false);
}

int List(const std::string& fileName) {
  hx::TStowbox store;
  OpenForReading(store, fileName);
  std::cout << "KEY\tSIZE\tCOMPRESSED\tVALUE\n";
  for (const hx::TStowboxEntry& entry : store.Entries()) {
    std::string shown;
    try {
      hx::TMemoryStream stored;
      store.ReadStream(entry.Key, stored);
      hx::Variant value;
      shown = DecodeWhole(stored, value) ? Describe(value) : std::to_string(stored.Size()) + " raw bytes";
    } catch (const hx::Exception& e) {
      shown = std::string("unreadable: ") + e.what();
    }
    std::cout << Escape(entry.Key, false) << '\t' << entry.DataLength << '\t' << (entry.Compressed ? "yes" : "no") << '\t'
              << shown << '\n';
  }
  return 0;
}

int Get(const std::string& fileName, const std::string& key, bool raw) {
  hx::TStowbox store;
  OpenForReading(store, fileName);
  hx::TMemoryStream stored;
  if (!store.ReadStream(key, stored)) throw hx::Exception("no key \"" + Escape(key) + "\" in " + fileName);
  if (raw) {
    std::cout.write(reinterpret_cast<const char*>(stored.Memory()), stored.Size());
    return 0;
  }
  hx::Variant value;
  if (!DecodeWhole(stored, value)) {
    // Not a variant (a raw buffer such as the capture rectangle): hex digits.
    std::cout << HexBytes(stored.Memory(), static_cast<size_t>(stored.Size())) << '\n';
  } else if (value.IsString()) {
    std::cout << value.AsString() << '\n';
  } else {
    std::cout << Describe(value) << '\n';
  }
  return 0;
}

std::string ReadStandardInput() {
  std::string text;
  char block[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw hx::Exception("cannot read standard input");
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
    if (text.size() > kMaxStdinValue) throw hx::Exception("the value on standard input is too long");
  }
  // One line end that `echo` or a terminal adds is not part of the value.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

int Set(const std::string& fileName, const std::string& key, const std::string& value) {
  hx::TStowbox store;
  store.SetFileName(fileName);
  store.Open(false);
  store.WriteValue(key, hx::Variant(value), false);
  store.Close(false);
  return 0;
}

int Check(const std::string& fileName) {
  hx::TStowbox store;
  OpenForReading(store, fileName);
  std::vector<std::string> problems = store.Check();
  for (const std::string& problem : problems) std::cerr << "stowbox: " << fileName << ": " << problem << '\n';
  if (!problems.empty()) return 1;
  std::cout << fileName << ": sound, " << store.Entries().size() << " entries\n";
  return 0;
}

int Run(std::vector<std::string> args) {
  bool raw = false, fromStdin = false;
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    if (arg == "--raw") {
      raw = true;
    } else if (arg == "--stdin") {
      fromStdin = true;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << lumora::VersionText("stowbox");
      return 0;
    } else if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      throw UsageError{};
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) throw UsageError{};
  const std::string command = words[0];
  size_t operands = words.size() - 1;
  if (raw && command != "get") throw UsageError{};
  if (fromStdin && command != "set") throw UsageError{};
  if (command == "list" && operands == 1) return List(words[1]);
  if (command == "check" && operands == 1) return Check(words[1]);
  if (command == "get" && operands == 2) return Get(words[1], words[2], raw);
  if (command == "set" && fromStdin && operands == 2) return Set(words[1], words[2], ReadStandardInput());
  if (command == "set" && !fromStdin && operands == 3) return Set(words[1], words[2], words[3]);
  throw UsageError{};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError&) {
    std::cerr << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "stowbox: " << Escape(e.what(), false) << '\n';
    return 1;
  }
}
