#include "HxStreamBase.h"

namespace hx {

THXBase::~THXBase() = default;

}  // namespace hx
