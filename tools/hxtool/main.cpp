// hxtool: shows Halvex packet streams as JSON lines and builds them back.
//   hxtool decode [FILE]   bytes (a capture of one direction, or a file of
//                          packets) -> one JSON object per packet per line
//   hxtool encode [FILE]   such JSON lines -> the packets' bytes
// Without FILE (or with "-") standard input is read. Bad input gets one error
// line on standard error and exit code 1.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "HxException.h"
#include "HxReader.h"
#include "Json.h"
#include "LumoraVersion.h"
#include "PacketJson.h"

namespace {

// A JSON line may carry a whole packet as hex; longer lines are refused.
constexpr size_t kMaxLineLength = 64 * 1024 * 1024;
constexpr size_t kFeedChunk = 64 * 1024;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: hxtool decode [FILE]   packets -> one JSON object per line\n"
               "       hxtool encode [FILE]   JSON lines -> packets\n"
               "       hxtool --help | --version\n"
               "Without FILE, or with -, standard input is read; output goes to standard output.\n");
}

class InputFile {
 public:
  explicit InputFile(const char* path) {
    if (path == nullptr || std::strcmp(path, "-") == 0) {
      file_ = stdin;
    } else {
      file_ = std::fopen(path, "rb");
      owned_ = file_ != nullptr;
      if (!file_) throw hxtool::ToolError(std::string("cannot open ") + path + ": " + std::strerror(errno));
    }
  }
  ~InputFile() {
    if (owned_) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_ = nullptr;
  bool owned_ = false;
};

void WriteOut(const void* data, size_t size) {
  if (size > 0 && std::fwrite(data, 1, size, stdout) != size) throw hxtool::ToolError("cannot write the output");
}

std::vector<uint8_t> ReadAll(FILE* file) {
  std::vector<uint8_t> bytes;
  uint8_t block[kFeedChunk];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + n);
  if (std::ferror(file)) throw hxtool::ToolError("cannot read the input");
  return bytes;
}

// Cuts the input with the packet reader and prints each packet. Bytes that do
// not form a packet (a bad length field, or a capture cut inside a packet) are
// printed as a tail record, so that nothing is lost, and reported as an error.
int Decode(FILE* file) {
  const std::vector<uint8_t> input = ReadAll(file);
  size_t delivered = 0;  // bytes of the input handed over as whole packets
  hx::TByteReader reader;
  std::exception_ptr failure;  // the reader swallows a handler's exceptions; keep them
  reader.OnPacket = [&](void*, std::unique_ptr<hx::TgStream>& packet) {
    try {
      const auto size = static_cast<size_t>(packet->Size());
      std::string line = hxtool::WriteJson(hxtool::DescribePacket(packet->Memory(), size));
      line += '\n';
      WriteOut(line.data(), line.size());
      delivered += size;
    } catch (...) {
      failure = std::current_exception();
      reader.Close();
    }
  };
  for (size_t offset = 0; offset < input.size() && !reader.Failed(); offset += kFeedChunk) {
    const size_t n = std::min(kFeedChunk, input.size() - offset);
    reader.Feed(input.data() + offset, static_cast<int64_t>(n));
  }
  if (failure) std::rethrow_exception(failure);
  if (delivered == input.size() && !reader.Failed()) return 0;

  std::string note;
  const size_t left = input.size() - delivered;
  uint32_t length = 0;
  if (left >= 4) {
    std::memcpy(&length, input.data() + delivered, 4);
    length = hx::TStream::FromLittleEndian(length);
  }
  if (left < 4) {
    note = "the input ends inside a length field";
  } else if (static_cast<int32_t>(length) < 4) {
    note = "bad packet length " + std::to_string(static_cast<int32_t>(length)) + " at offset " + std::to_string(delivered);
  } else if (length > left) {
    note = "the input ends inside a packet of " + std::to_string(length) + " bytes (" + std::to_string(left) +
           " present) at offset " + std::to_string(delivered);
  } else {
    note = "the packet at offset " + std::to_string(delivered) + " could not be shown";
  }
  std::string line = hxtool::WriteJson(hxtool::DescribeTail(input.data() + delivered, left, note)) + '\n';
  WriteOut(line.data(), line.size());
  std::fflush(stdout);
  std::fprintf(stderr, "hxtool: %s\n", note.c_str());
  return 1;
}

// Reads one line (without its newline) of at most kMaxLineLength bytes.
bool ReadLine(FILE* file, std::string& line, size_t lineNumber) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line.size() >= kMaxLineLength) {
      throw hxtool::ToolError("line " + std::to_string(lineNumber) + ": longer than " +
                              std::to_string(kMaxLineLength) + " bytes");
    }
    line += static_cast<char>(c);
  }
  if (std::ferror(file)) throw hxtool::ToolError("cannot read the input");
  return any;
}

int Encode(FILE* file) {
  std::string line;
  for (size_t lineNumber = 1; ReadLine(file, line, lineNumber); ++lineNumber) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;  // blank line
    try {
      std::vector<uint8_t> packet = hxtool::EncodePacket(hxtool::ParseJson(line));
      WriteOut(packet.data(), packet.size());
    } catch (const std::exception& e) {
      throw hxtool::ToolError("line " + std::to_string(lineNumber) + ": " + e.what());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(lumora::VersionText("hxtool").c_str(), stdout);
    return 0;
  }
  if (argc < 2 || argc > 3 || (std::strcmp(argv[1], "decode") != 0 && std::strcmp(argv[1], "encode") != 0)) {
    Usage(stderr);
    return 1;
  }
  try {
    InputFile input(argc == 3 ? argv[2] : nullptr);
    int result = std::strcmp(argv[1], "decode") == 0 ? Decode(input.get()) : Encode(input.get());
    if (std::fflush(stdout) != 0) throw hxtool::ToolError("cannot write the output");
    return result;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "hxtool: out of memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hxtool: %s\n", e.what());
  }
  return 1;
}
