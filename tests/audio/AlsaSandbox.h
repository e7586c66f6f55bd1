#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <alsa/asoundlib.h>

#include <cstdint>
#include <vector>

namespace korvane::test {

// A private ALSA configuration for the calling process: ALSA_CONFIG_PATH names
// a file in a temporary directory that holds nothing but what the test writes,
// so neither the machine's sound setup nor other tests running at the same
// time have any say. The test device type "korvanetest" (TestPcmPlugin.cpp)
// is known in every configuration.
class AlsaSandbox
{
public:
    bool isValid() const { return dir.isValid(); }
    QString path(const QString& name) const { return dir.filePath(name); }
    QString logPath() const { return path(QStringLiteral("events.log")); }

    // Makes `body` the whole ALSA configuration of this process; "@DIR@" in
    // it stands for the sandbox directory. Clears the event log and the data
    // files. No PCM may be open while this runs: ALSA drops its parsed
    // configuration and reads the new file at the next open.
    bool install(QString body)
    {
        QFile::remove(logPath());
        for (const QString& f : QDir(dir.path()).entryList({QStringLiteral("*.raw")}, QDir::Files))
            QFile::remove(path(f));
        body.replace(QLatin1String("@DIR@"), dir.path());
        const QString file = path(QStringLiteral("asound-%1.conf").arg(++generation));
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly))
            return false;
        out.write(QByteArrayLiteral("pcm_type.korvanetest { lib \"" KORVANE_TEST_PCM_PLUGIN "\" }\n"));
        out.write(body.toUtf8());
        out.close();
        qputenv("ALSA_CONFIG_PATH", QFile::encodeName(file));
        snd_config_update_free_global();
        return true;
    }

    // The event log as "tag event" pairs, in the order the devices wrote them.
    QStringList events() const
    {
        QStringList names;
        for (const QString& line : eventLines()) {
            const QStringList words = line.split(QLatin1Char(' '));
            names << words.mid(0, 2).join(QLatin1Char(' '));
        }
        return names;
    }

    QStringList eventLines() const
    {
        QFile f(logPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QByteArray data(const QString& name) const
    {
        QFile f(path(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool writeData(const QString& name, const QByteArray& bytes) const
    {
        QFile f(path(name));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    }

private:
    QTemporaryDir dir;
    int generation = 0;
};

// Frame indices of the test device's counting pattern in interleaved S16_LE
// stereo: channel 0 holds the low, channel 1 the high 16 bits.
inline std::vector<uint32_t> frameIndices(const QByteArray& bytes)
{
    std::vector<uint32_t> out;
    const auto* s = reinterpret_cast<const uint16_t*>(bytes.constData());
    const qsizetype frames = bytes.size() / 4;
    out.reserve(size_t(frames));
    for (qsizetype f = 0; f < frames; ++f)
        out.push_back(uint32_t(s[2 * f]) | uint32_t(s[2 * f + 1]) << 16);
    return out;
}

} // namespace korvane::test
