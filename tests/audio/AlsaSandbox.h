#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <alsa/asoundlib.h>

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

} // namespace korvane::test
