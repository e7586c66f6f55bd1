#include "PixelConversion.h"
// Implemented by the capture engine work.
