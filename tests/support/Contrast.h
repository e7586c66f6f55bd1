#pragma once

// Legibility of text in a screenshot, by the contrast ratio of WCAG 2: at
// least 4.5:1 between text and what lies behind it.

#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>

namespace korvane::test {

inline double luminance(QColor c)
{
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

inline double contrast(QColor a, QColor b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct Legibility {
    QColor ground; // the colour that fills most of the area: what lies behind the text
    QColor ink; // the pixel that stands out most from it
    double ratio = 0;
    int readable = 0; // pixels at least 4.5:1 against the ground
};

// Text takes a small share of its label's area; the rest is the ground.
inline Legibility legibility(const QImage& shot, const QRect& area)
{
    QHash<QRgb, int> counts;
    const QRect inside = area.intersected(shot.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            ++counts[shot.pixel(x, y) & 0xffffff];
    Legibility l;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            l.ground = QColor(it.key());
        }
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double r = contrast(QColor(it.key()), l.ground);
        if (r > l.ratio) {
            l.ratio = r;
            l.ink = QColor(it.key());
        }
        if (r >= 4.5)
            l.readable += it.value();
    }
    return l;
}

} // namespace korvane::test
