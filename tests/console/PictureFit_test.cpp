// The screen picture made to fit the server's packet limit.
//
// The packet sizes the console measures before it sends are compared with
// the packets the request then really writes, caught by a fake server, for
// the request settings that change them. The fitting is run on pictures
// under, at and over a limit: a picture that fits goes out exactly as it was
// compressed before; one over the limit is scaled down, its aspect ratio
// kept, in few tries, into a valid 24-bit BMP of the size reported; and when
// the shorter side reaches the minimum, nothing is given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Classroom.h"
#include "HxRequest.h"
#include "HxStream.h"
#include "HxVariantCoding.h"
#include "HxZCompress.h"
#include "PictureFit.h"
#include "client/ClientFixture.h"
#include "console/TestPictures.h"

namespace lmadmin::test {
namespace {

using hx::Variant;
using lumora::test::NoiseBitmap;
using lumora::test::PhotoLike;
using lumora::test::PlainPayload;

Variant Noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return hx::BufferToByteArray(bytes.data(), bytes.size());
}

/// A smooth picture with a few hard edges: compresses well.
hx::TBitmap24 Gradient(int32_t width, int32_t height) {
  hx::TBitmap24 bitmap;
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.Pixels.resize(static_cast<size_t>(width) * height * 3);
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* p = bitmap.Pixels.data() + (static_cast<size_t>(y) * width + x) * 3;
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = (x / 40 + y / 40) % 2 ? 0xF0 : 0x20;
    }
  return bitmap;
}


uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 3]} << 24;
}

/// The payload inflates to a 24-bit BMP file of width x height pixels whose
/// sizes add up.
void ExpectBmpOf(const Variant& payload, int32_t width, int32_t height) {
  std::optional<std::vector<uint8_t>> bmp = lumora::ReadPicture(payload);
  ASSERT_TRUE(bmp) << "the payload does not inflate to a BMP file";
  ASSERT_GE(bmp->size(), 54u);
  const uint32_t row = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  EXPECT_EQ(Le32(*bmp, 2), bmp->size());                          // file size
  EXPECT_EQ(Le32(*bmp, 10), 54u);                                 // pixel offset
  EXPECT_EQ(static_cast<int32_t>(Le32(*bmp, 18)), width);         // width
  EXPECT_EQ(static_cast<int32_t>(Le32(*bmp, 22)), height);        // height, rows bottom-up
  EXPECT_EQ((*bmp)[28] | (*bmp)[29] << 8, 24);                    // bits per pixel
  EXPECT_EQ(Le32(*bmp, 30), 0u);                                  // no compression
  EXPECT_EQ(bmp->size(), 54u + static_cast<size_t>(row) * static_cast<size_t>(height));
}

// ---- The packets measured against the packets written ---------------------------------------

struct PacketCase {
  const char* name;
  std::string user;
  hx::TRequestOptions options;
  uint32_t minCompressSize;
  bool lengtheningHook;
};

const PacketCase kPacketCases[] = {
    {"the console's request", "admin", {hx::doBlockOnRequest}, 0, false},
    {"a longer sender name", "teacher-of-the-afternoon-class", {hx::doBlockOnRequest}, 0, false},
    {"\"BLOCK\" added to user messages", "admin", {hx::doBlockOnRequest, hx::doBlockClientMsg}, 0, false},
    {"every body compressed", "admin", {hx::doBlockOnRequest, hx::doCompress}, 0, false},
    {"bodies above 60000 bytes compressed", "admin", {hx::doBlockOnRequest, hx::doCompress}, 60000, false},
    {"a send hook that lengthens the body", "admin", {hx::doBlockOnRequest}, 0, true},
};

class PicturePackets : public testing_client::ClientTest {};

TEST_F(PicturePackets, TheMeasuredSizesAreThoseOfThePacketsTheRequestWrites) {
  const Variant payloads[] = {Noise(5, 1), Noise(50000, 2), hx::BufferToByteArray(std::vector<uint8_t>(200000).data(), 200000),
                              Noise(150000, 3)};
  size_t connection = 0;
  for (const PacketCase& c : kPacketCases) {
    SCOPED_TRACE(c.name);
    testing_client::Client& client = NewClient(c.user);
    client->SetOptions(c.options);
    client->SetMinCompressSize(c.minCompressSize);
    ASSERT_TRUE(client->Connect(true));
    std::shared_ptr<testing_client::FakeConn> conn = server->Connection(connection++);
    ASSERT_TRUE(conn);
    if (c.lengtheningHook) {
      client->OnSendStream = [](std::unique_ptr<hx::TMemoryStream>& stream, bool, bool& isCrypt) {
        stream->Seek(0, hx::SeekOrigin::End);
        const uint8_t tail[16] = {0xAB};
        stream->WriteBuffer(tail, sizeof tail);
        isCrypt = true;
      };
    }
    for (const Variant& payload : payloads) {
      SCOPED_TRACE(payload.ElementCount());
      const size_t before = conn->Packets().size();
      const TPicturePackets measured = PicturePacketSizes(*client, payload);
      client->BroadcastMsg(std::string(lumora::kMsgPic), payload, "");
      client->SendClientMsg(std::string(lumora::kMsgVPict), payload);
      ASSERT_TRUE(conn->WaitPackets(before + 2));
      const std::vector<std::vector<uint8_t>> packets = conn->Packets();
      EXPECT_EQ(static_cast<int64_t>(packets[before].size()), measured.pic);
      EXPECT_EQ(static_cast<int64_t>(packets[before + 1].size()), measured.vpict);
      EXPECT_EQ(measured.Largest(), std::max(measured.pic, measured.vpict));
    }
  }
}

// ---- Fitting ------------------------------------------------------------------------------------

/// The largest packet of a payload as the console's request would write it.
struct ConsoleMeasure {
  ConsoleMeasure() {
    request.ConnectProp().SetUserName(std::string(lumora::kTeacherName));
    request.SetOptions({hx::doBlockOnRequest});
  }
  int64_t operator()(const Variant& payload) { return PicturePacketSizes(request, payload).Largest(); }
  TPacketMeasure Measure() {
    return [this](const Variant& payload) { return (*this)(payload); };
  }
  hx::TRequest request;
};

struct Streams {
  hx::TMemoryStream bmp, packed;
};

TEST(FitPicture, APictureThatFitsIsSentAsItWasCompressedBefore) {
  ConsoleMeasure measure;
  Streams s;
  const hx::TBitmap24 bitmap = Gradient(1024, 768);
  const TPictureFit fit = FitPicture(bitmap, lumora::kMaxPacket, measure.Measure(), s.bmp, s.packed);
  ASSERT_TRUE(fit.Fits());
  EXPECT_FALSE(fit.scaled);
  EXPECT_EQ(fit.attempts, 1);
  EXPECT_EQ(fit.width, 1024);
  EXPECT_EQ(fit.height, 768);
  EXPECT_EQ(fit.payload, PlainPayload(bitmap));
}

TEST(FitPicture, APacketOfExactlyTheLimitFitsAndOneByteMoreIsScaled) {
  ConsoleMeasure measure;
  const hx::TBitmap24 bitmap = NoiseBitmap(200, 150);
  const int64_t exact = measure(PlainPayload(bitmap));
  struct Case {
    int64_t limit;
    bool scaled;
  };
  for (const Case& c : {Case{exact, false}, Case{exact - 1, true}}) {
    SCOPED_TRACE(c.limit - exact);
    Streams s;
    const TPictureFit fit = FitPicture(bitmap, c.limit, measure.Measure(), s.bmp, s.packed);
    ASSERT_TRUE(fit.Fits());
    EXPECT_EQ(fit.scaled, c.scaled);
    EXPECT_LE(measure(fit.payload), c.limit);
    if (!c.scaled) {
      EXPECT_EQ(fit.payload, PlainPayload(bitmap));
    }
  }
}

struct OverCase {
  const char* name;
  hx::TBitmap24 bitmap;
  int64_t limit;
};

TEST(FitPicture, APictureOverTheLimitIsScaledDownInFewTriesKeepingItsAspect) {
  const OverCase cases[] = {
      {"a 1920 x 1080 photo of noise", NoiseBitmap(1920, 1080), lumora::kMaxPacket},
      {"a 3840 x 2160 screen of noise", NoiseBitmap(3840, 2160), lumora::kMaxPacket},
      {"a portrait screen", NoiseBitmap(1080, 1920), lumora::kMaxPacket},
      {"a 3840 x 2160 photograph", PhotoLike(3840, 2160), lumora::kMaxPacket},
      {"a 2560 x 1440 photograph", PhotoLike(2560, 1440), lumora::kMaxPacket},
      {"a smooth picture against a small limit", Gradient(1600, 1000), 20000},
  };
  ConsoleMeasure measure;
  for (const OverCase& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s;
    const TPictureFit fit = FitPicture(c.bitmap, c.limit, measure.Measure(), s.bmp, s.packed);
    ASSERT_TRUE(fit.Fits());
    EXPECT_TRUE(fit.scaled);
    EXPECT_LE(fit.attempts, 3);
    const int64_t packet = measure(fit.payload);
    EXPECT_LE(packet, c.limit);
    // Not shrunk further than it had to be: the room is mostly used.
    EXPECT_GE(packet, c.limit / 3);
    EXPECT_LT(fit.width, c.bitmap.Width);
    EXPECT_LT(fit.height, c.bitmap.Height);
    EXPECT_GE(std::min(fit.width, fit.height), kMinPictureSide);
    // The aspect ratio, to the rounding of one side.
    EXPECT_NEAR(double(fit.width) / fit.height, double(c.bitmap.Width) / c.bitmap.Height,
                double(c.bitmap.Width) / c.bitmap.Height / std::min(fit.width, fit.height) + 1e-9);
    ExpectBmpOf(fit.payload, fit.width, fit.height);
  }
}

TEST(FitPicture, NothingFitsOnceTheShorterSideIsAtTheMinimum) {
  struct Case {
    const char* name;
    hx::TBitmap24 bitmap;
    int attempts;
    int32_t width, height;
  };
  const Case cases[] = {
      {"scaled down to the minimum and still too large", NoiseBitmap(1000, 80), 2, 800, kMinPictureSide},
      {"at the minimum already", NoiseBitmap(2000, kMinPictureSide), 1, 2000, kMinPictureSide},
      {"below the minimum already", NoiseBitmap(40, 3000), 1, 40, 3000},
  };
  ConsoleMeasure measure;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s;
    const TPictureFit fit = FitPicture(c.bitmap, 20000, measure.Measure(), s.bmp, s.packed);
    EXPECT_FALSE(fit.Fits());
    EXPECT_EQ(fit.attempts, c.attempts);
    EXPECT_EQ(fit.width, c.width);
    EXPECT_EQ(fit.height, c.height);
    EXPECT_EQ(fit.scaled, c.attempts > 1);
  }
}

}  // namespace
}  // namespace lmadmin::test
