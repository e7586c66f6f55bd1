/*
 * Spells pixel format codes as text.
 */
#include "capture/V4l2Records.h"

namespace korvane::v4l2 {

QString fourccText(uint32_t code)
{
    char chars[4];
    int n = 0;
    // 0x56595559 gives YUYV; testing n first avoids an undefined shift by 32.
    while (n < 4 && ((code >> (8 * n)) & 0xff) != 0) {
        chars[n] = char((code >> (8 * n)) & 0xff);
        ++n;
    }
    return QString::fromLatin1(chars, n).trimmed();
}

} // namespace korvane::v4l2
