#pragma once

// What a status bar shows: its temporary message while there is one (the
// toolkit then hides the bar's other widgets), otherwise the text of the
// labels it holds. Read the way a person reads it, whichever of the two
// carries the window's text.

#include <QImage>
#include <QLabel>
#include <QStatusBar>
#include <QStringList>

namespace korvane::test {

inline QString shownStatus(const QStatusBar* bar)
{
    if (!bar->currentMessage().isEmpty())
        return bar->currentMessage();
    QStringList texts;
    for (const QLabel* label : bar->findChildren<QLabel*>())
        if (label->isVisibleTo(bar) && !label->text().isEmpty())
            texts << label->text();
    return texts.join(u' ');
}

// Pixels clearly darker than the bar's ground (its top left corner): the
// strokes of a dark text on a light bar.
inline int darkPixels(const QImage& strip)
{
    if (strip.isNull())
        return 0;
    const QImage rgb = strip.convertToFormat(QImage::Format_RGB32);
    const int ground = qGray(rgb.pixel(0, 0));
    int n = 0;
    for (int y = 0; y < rgb.height(); ++y)
        for (int x = 0; x < rgb.width(); ++x)
            n += qGray(rgb.pixel(x, y)) < ground - 100;
    return n;
}

// The columns from the first to the last that hold a dark pixel, or -1.
inline int inkWidth(const QImage& strip)
{
    const QImage rgb = strip.convertToFormat(QImage::Format_RGB32);
    const int ground = qGray(rgb.pixel(0, 0));
    int first = -1, last = -1;
    for (int x = 0; x < rgb.width(); ++x)
        for (int y = 0; y < rgb.height(); ++y)
            if (qGray(rgb.pixel(x, y)) < ground - 60) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    return first < 0 ? -1 : last - first + 1;
}

} // namespace korvane::test
