// The teacher's picture as the console sends it to the student program: the
// bitmap written as a BMP and wrapped as the classroom's picture payload.
#pragma once

#include <cstdint>
#include <vector>

#include "Classroom.h"
#include "HxStream.h"
#include "HxVariant.h"
#include "ScreenCapture.h"

namespace lmstudent::test {

inline hx::Variant PicturePayload(const hx::TBitmap24& bitmap) {
  hx::TMemoryStream stream;
  hx::WriteBmp(bitmap, stream);
  const uint8_t* p = stream.Memory();
  return lumora::MakePicture(std::vector<uint8_t>(p, p + stream.Size()));
}

}  // namespace lmstudent::test
