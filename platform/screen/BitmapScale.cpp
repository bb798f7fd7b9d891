// Bitmap scaling through Qt's smooth image scaling: an area-averaging box
// filter when shrinking, bilinear interpolation when growing.
#include "BitmapScale.h"

#include <QImage>

#include <cstring>
#include <stdexcept>
#include <string>

#include "BmpFormat.h"

namespace hx {

TBitmap24 ScaleBitmap(const TBitmap24& source, int32_t width, int32_t height) {
  if (width <= 0 || height <= 0)
    throw std::invalid_argument("ScaleBitmap: the target size " + std::to_string(width) + " x " +
                                std::to_string(height) + " holds no pixels");
  if (source.Width <= 0 || source.Height <= 0)
    throw std::invalid_argument("ScaleBitmap: the source holds no pixels");
  const int64_t rowBytes = int64_t{source.Width} * bmp::kBytesPerPixel;
  if (rowBytes * source.Height != static_cast<int64_t>(source.Pixels.size()))
    throw std::invalid_argument("ScaleBitmap: the source holds " + std::to_string(source.Pixels.size()) +
                                " pixel bytes, its size needs " + std::to_string(rowBytes * source.Height));

  // The source's rows are read in place: blue, green, red bytes in memory
  // order are Qt's BGR888, and the stride is given, so no padding is assumed.
  const QImage view(source.Pixels.data(), source.Width, source.Height, static_cast<qsizetype>(rowBytes),
                    QImage::Format_BGR888);
  const QImage scaled = view.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                            .convertToFormat(QImage::Format_BGR888);
  if (scaled.isNull() || scaled.width() != width || scaled.height() != height)
    throw std::runtime_error("ScaleBitmap: the picture could not be scaled to " + std::to_string(width) + " x " +
                             std::to_string(height) + " pixels");

  TBitmap24 result;
  result.Width = width;
  result.Height = height;
  const size_t targetRow = static_cast<size_t>(width) * bmp::kBytesPerPixel;
  result.Pixels.resize(targetRow * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y)
    std::memcpy(result.Pixels.data() + targetRow * static_cast<size_t>(y), scaled.constScanLine(y), targetRow);
  return result;
}

}  // namespace hx
