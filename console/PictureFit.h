// The screen picture made to fit the classroom server's packet limit.
//
// A picture travels twice on the message channel, as the user message "PIC"
// to the other users and as the client message "@VPICT" to the server, each
// in one packet that the server refuses (dropping the sender) when it is
// longer than its limit. PicturePacketSizes measures the two packets a
// payload would travel in; FitPicture compresses a captured bitmap as it is
// and, when its packets would not fit, scales it down until they do or until
// it is too small to go on.
//
// Threads: PicturePacketSizes runs on the thread that sends with the request
// (the console's main thread); FitPicture is plain data, safe anywhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "HxVariant.h"
#include "ScreenCapture.h"

namespace hx {
class TMemoryStream;
class TSocketRequest;
}  // namespace hx

namespace lmadmin {

/// A picture is not scaled below this many pixels on its shorter side: a
/// smaller one would show the class nothing useful.
constexpr int32_t kMinPictureSide = 64;

/// The two packets of one picture, in bytes, length field included.
struct TPicturePackets {
  /// BroadcastMsg("PIC", payload, ""): to every other user.
  int64_t pic = 0;
  /// SendClientMsg("@VPICT", payload): to the server.
  int64_t vpict = 0;
  int64_t Largest() const { return std::max(pic, vpict); }
};

/// The exact sizes of the packets that request's BroadcastMsg of "PIC" to
/// everyone and SendClientMsg of "@VPICT" would write for payload now: the
/// same items in the same order, sized by the same list code, with the
/// request's user name, options (the "BLOCK" item, compression) and send
/// hook. A request with a send hook has the hook called on a copy of each
/// message. The request must not queue its messages (doStreaming), which
/// builds other lists.
TPicturePackets PicturePacketSizes(hx::TSocketRequest& request, const hx::Variant& payload);

/// The size of the largest packet a payload would travel in.
using TPacketMeasure = std::function<int64_t(const hx::Variant& payload)>;

/// What FitPicture made of a bitmap.
struct TPictureFit {
  /// The picture as a zlib stream (default level) of a 24-bit BMP file, as a
  /// byte array; Empty when nothing fits.
  hx::Variant payload;
  /// The size of the picture in payload; when nothing fits, the smallest
  /// size tried.
  int32_t width = 0;
  int32_t height = 0;
  /// The payload holds a scaled-down picture.
  bool scaled = false;
  /// Compressions started, the one of the picture as captured included.
  int attempts = 0;
  bool Fits() const { return payload.IsByteArray(); }
};

/// The bitmap as the payload of a picture whose packets (as measure gives
/// them) are at most limit bytes. First the bitmap as it is: written as a
/// BMP file into bmpStream and compressed at zlib's default level into
/// packedStream, exactly as an unscaled picture is sent. When its packets
/// would be too long, the bitmap is scaled down, its aspect ratio kept and
/// with a smoothing filter, to the size at which its compressed form should
/// fit (compressed pictures shrink roughly with their pixel count), and tried
/// again; a compression is abandoned as soon as it passes limit, and what it
/// produced until then estimates the whole. Nothing fits when the last try's
/// shorter side is kMinPictureSide or less (or the bitmap was that small
/// already). Both streams are left holding the last try; the caller empties
/// them.
TPictureFit FitPicture(const hx::TBitmap24& bitmap, int64_t limit, const TPacketMeasure& measure,
                       hx::TMemoryStream& bmpStream, hx::TMemoryStream& packedStream);

}  // namespace lmadmin
