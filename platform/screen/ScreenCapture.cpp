#include "ScreenCapture.h"
