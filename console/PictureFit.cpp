#include "PictureFit.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string_view>

#include "BitmapScale.h"
#include "Classroom.h"
#include "HxList.h"
#include "HxPacketFormat.h"
#include "HxRequest.h"
#include "HxStream.h"
#include "HxVariantCoding.h"
#include "HxZCompress.h"

namespace lmadmin {

namespace {

// ---- The two packets --------------------------------------------------------------------

// The items BroadcastMsg puts into the request's outgoing list, in its order.
// Kept in step with the request: the console's tests compare these sizes with
// the packets the request really writes.
void FillUserMsg(hx::TmList& list, hx::TSocketRequest& request, int32_t id, std::string_view command,
                 const hx::Variant& data, std::string_view users) {
  list.AddInteger("ID", id);
  list.AddByte("NORESULT", 1);
  list.AddString("SENDER", request.ConnectProp().UserName());
  list.AddString("COMMAND", command);
  list.AddString("TYPE", "BROADCAST");
  list.AddString("USERS", users);
  if (request.HasOption(hx::doBlockClientMsg)) list.AddByte("BLOCK", 1);
  if (!data.IsNull()) list.AddVariant("DATA", data);
}

// The items SendClientMsg puts into the outgoing list, in its order.
void FillClientMsg(hx::TmList& list, int32_t id, std::string_view command, const hx::Variant& data) {
  list.AddInteger("ID", id);
  list.AddByte("NORESULT", 1);
  list.AddString("COMMAND", command);
  list.AddString("TYPE", "CLIENTMSG");
  if (!data.IsNull()) list.AddVariant("DATA", data);
}

// The length of the packet the request's Send writes for list: the request's
// outgoing list compresses as its options say, and its send hook sees the body.
int64_t PacketLength(hx::TSocketRequest& request, hx::TmList& list) {
  list.AssignHooks(request);
  list.Compress = request.HasOption(hx::doCompress);
  list.MinCompressSize = request.MinCompressSize();
  // A plain body goes straight behind the header; this is the length
  // SaveToStream writes then, without copying the payload once more.
  if (!list.Compress && !list.OnSendStream) return hx::kListHeaderSize + list.ItemBlockSize();
  hx::TMemoryStream packet;
  list.SaveToStream(packet);
  return packet.Size();
}

// ---- Fitting -------------------------------------------------------------------------------

// A scaled try aims this far below the limit: compressed sizes shrink only
// roughly with the pixel count, and an abandoned compression gives an estimate.
constexpr double kAimBelowLimit = 0.9;
// How the compressed size follows the pixel count (size ~ pixels ^ exponent)
// is assumed linear for the first scaled try, then taken from the last two
// tries, within these bounds: noise is close to 1, smooth pictures with
// sharp edges well below (their edges shrink only with the side).
constexpr double kFirstExponent = 1.0;
constexpr double kMinExponent = 0.25;
constexpr double kMaxExponent = 1.5;

// Raised by TLimitedOutput: the compressed picture has passed the limit.
struct TOverLimit {};

// The compression's output stream: passes everything on to the target and
// stops the compression, by raising TOverLimit, once the target holds more
// than limit bytes. The zlib wrapper ends its stream however it is left.
class TLimitedOutput final : public hx::TStream {
 public:
  TLimitedOutput(hx::TStream& target, int64_t limit) : target_(target), limit_(limit) {}
  int64_t Read(void* buffer, int64_t count) override { return target_.Read(buffer, count); }
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t written = target_.Write(buffer, count);
    if (target_.Size() > limit_) throw TOverLimit{};
    return written;
  }
  int64_t Seek(int64_t offset, hx::SeekOrigin origin) override { return target_.Seek(offset, origin); }
  int64_t Size() const override { return target_.Size(); }
  void SetSize(int64_t size) override { target_.SetSize(size); }

 private:
  hx::TStream& target_;
  int64_t limit_;
};

}  // namespace

TPicturePackets PicturePacketSizes(hx::TSocketRequest& request, const hx::Variant& payload) {
  // Queued messages are built by the outgoing queue, with other items.
  assert(!request.HasOption(hx::doStreaming));
  // The identifiers the two sends will take; their values matter only to a
  // compressing request or a send hook, their width never.
  const int32_t id = request.LastID();
  TPicturePackets sizes;
  {
    hx::TmList pic;
    FillUserMsg(pic, request, id + 1, lumora::kMsgPic, payload, "");
    sizes.pic = PacketLength(request, pic);
  }
  {
    hx::TmList vpict;
    FillClientMsg(vpict, id + 2, lumora::kMsgVPict, payload);
    sizes.vpict = PacketLength(request, vpict);
  }
  return sizes;
}

TPictureFit FitPicture(const hx::TBitmap24& bitmap, int64_t limit, const TPacketMeasure& measure,
                       hx::TMemoryStream& bmpStream, hx::TMemoryStream& packedStream) {
  TPictureFit fit;
  hx::TBitmap24 scaled;
  const hx::TBitmap24* current = &bitmap;
  double lastPixels = 0, lastEstimate = 0;  // of the try before
  for (;;) {
    ++fit.attempts;
    fit.width = current->Width;
    fit.height = current->Height;
    fit.scaled = current != &bitmap;

    // The picture as a BMP file, compressed at the default level.
    bmpStream.SetSize(0);
    bmpStream.SetPosition(0);
    hx::WriteBmp(*current, bmpStream);
    bmpStream.SetPosition(0);
    packedStream.SetSize(0);
    packedStream.SetPosition(0);
    // Bytes of the largest packet of this try; of its payload when the
    // compression was abandoned (the few bytes more do not count there).
    double estimate = 0;
    try {
      TLimitedOutput output(packedStream, limit);
      hx::CompressStream(bmpStream, output, hx::TZCompressionLevel::zcDefault);
      packedStream.SetPosition(0);
      hx::Variant payload = hx::StreamToByteArray(packedStream);
      const int64_t length = measure(payload);
      if (length <= limit) {
        fit.payload = std::move(payload);
        return fit;
      }
      estimate = static_cast<double>(length);
    } catch (const TOverLimit&) {
      // The part compressed so far stands for the whole picture.
      const int64_t read = bmpStream.Position();
      estimate = read > 0 ? static_cast<double>(packedStream.Size()) * static_cast<double>(bmpStream.Size()) /
                                static_cast<double>(read)
                          : static_cast<double>(bmpStream.Size());
    }

    if (std::min(current->Width, current->Height) <= kMinPictureSide) return fit;
    // The next size: the pixel count that should bring the size below the
    // limit, the shorter side not below the minimum.
    assert(estimate > static_cast<double>(limit));
    const double pixels = static_cast<double>(current->Width) * current->Height;
    double exponent = kFirstExponent;
    if (lastPixels > pixels) {
      exponent = lastEstimate > estimate ? std::log(lastEstimate / estimate) / std::log(lastPixels / pixels)
                                         : kMinExponent;
      exponent = std::clamp(exponent, kMinExponent, kMaxExponent);
    }
    lastPixels = pixels;
    lastEstimate = estimate;
    const double shrink = std::pow(static_cast<double>(limit) * kAimBelowLimit / estimate, 1.0 / exponent);
    // The side of the next try relative to the bitmap's.
    double next = std::sqrt(pixels * shrink / (static_cast<double>(bitmap.Width) * bitmap.Height));
    next = std::max(next, static_cast<double>(kMinPictureSide) / std::min(bitmap.Width, bitmap.Height));
    const auto width = static_cast<int32_t>(std::max(1L, std::lround(bitmap.Width * next)));
    const auto height = static_cast<int32_t>(std::max(1L, std::lround(bitmap.Height * next)));
    // Every try is smaller than the one before, so the loop ends.
    if (width >= current->Width && height >= current->Height) return fit;
    scaled = hx::ScaleBitmap(bitmap, width, height);
    current = &scaled;
  }
}

}  // namespace lmadmin
