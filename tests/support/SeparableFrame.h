#pragma once

// A frame whose red varies only from row to row and whose green varies only
// from column to column, both at random, and what a smooth scaler must make
// of it, worked out from the definition alone: while the picture shrinks by
// 2× or more in both directions, neighbouring rows and columns are averaged
// in pairs (an odd last one left out); then each target row and column is
// the bilinear blend of the two around its sample point, pixel centres
// aligned. A row or column that is misplaced, missing or stale shows.

#include <QImage>
#include <QRandomGenerator>
#include <QRegion>
#include <QSize>
#include <QString>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane::test {

class SeparableFrame
{
public:
    SeparableFrame(QSize size, quint32 seed)
        : rows(size_t(size.height()))
        , columns(size_t(size.width()))
        , frame(size, QImage::Format_RGB888)
    {
        QRandomGenerator rng(seed);
        for (double& v : rows)
            v = rng.bounded(256);
        for (double& v : columns)
            v = rng.bounded(256);
        for (int y = 0; y < size.height(); ++y) {
            uchar* line = frame.scanLine(y);
            for (int x = 0; x < size.width(); ++x) {
                line[3 * x] = uchar(rows[size_t(y)]);
                line[3 * x + 1] = uchar(columns[size_t(x)]);
                line[3 * x + 2] = 0;
            }
        }
    }

    const QImage& image() const { return frame; }

    // Red of target row y and green of target column x in a picture of `to`.
    double red(int y, QSize to) const { return sample(rows, y, to.height(), halvings(to)); }
    double green(int x, QSize to) const { return sample(columns, x, to.width(), halvings(to)); }

    // How far a scaler may stray from these values: rounding of each
    // halving, of the weights and of the result.
    double tolerance(QSize to) const { return to == frame.size() ? 0.0 : 1.5 + 0.5 * halvings(to); }

    // Empty when the pixels of the RGB32 image `shot` in `region` are as they
    // must be: black outside `picture`, this frame scaled to it inside.
    QString check(const QImage& shot, const QRegion& region, QRect picture) const
    {
        const double limit = tolerance(picture.size());
        std::vector<double> r(size_t(picture.height())), g(size_t(picture.width()));
        for (int y = 0; y < picture.height(); ++y)
            r[size_t(y)] = red(y, picture.size());
        for (int x = 0; x < picture.width(); ++x)
            g[size_t(x)] = green(x, picture.size());
        for (const QRect& rect : region& shot.rect())
            for (int y = rect.top(); y <= rect.bottom(); ++y) {
                const auto* line = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
                for (int x = rect.left(); x <= rect.right(); ++x) {
                    const QRgb c = line[x];
                    QString fault;
                    if (!picture.contains(x, y)) {
                        if ((c & 0xffffff) != 0)
                            fault = QStringLiteral("in a band, not black");
                    } else {
                        const double wantRed = r[size_t(y - picture.top())], wantGreen = g[size_t(x - picture.left())];
                        if (std::abs(qRed(c) - wantRed) > limit || std::abs(qGreen(c) - wantGreen) > limit
                            || qBlue(c) != 0)
                            fault = QStringLiteral("expected red %1 green %2").arg(wantRed).arg(wantGreen);
                    }
                    if (!fault.isEmpty())
                        return QStringLiteral("(%1,%2): #%3 ").arg(x).arg(y).arg(c & 0xffffff, 6, 16, QChar(u'0'))
                            + fault;
                }
            }
        return {};
    }

private:
    int halvings(QSize to) const
    {
        int n = 0;
        for (QSize s = frame.size(); s.width() >= 2 * to.width() && s.height() >= 2 * to.height();
             s = QSize(s.width() / 2, s.height() / 2))
            ++n;
        return n;
    }

    static double sample(std::vector<double> values, int d, int to, int halvings)
    {
        for (int k = 0; k < halvings; ++k) {
            std::vector<double> half(values.size() / 2);
            for (size_t i = 0; i < half.size(); ++i)
                half[i] = (values[2 * i] + values[2 * i + 1]) / 2;
            values = std::move(half);
        }
        const int n = int(values.size());
        const double at = std::clamp((d + 0.5) * n / to - 0.5, 0.0, double(n - 1));
        const int i = std::min(int(at), n - 1);
        const int j = std::min(i + 1, n - 1);
        return values[size_t(i)] + (at - i) * (values[size_t(j)] - values[size_t(i)]);
    }

    std::vector<double> rows, columns;
    QImage frame;
};

} // namespace korvane::test
