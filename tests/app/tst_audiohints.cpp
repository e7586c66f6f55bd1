// The audio list against scripted ALSA name hints, for what a configuration
// cannot make ALSA produce: a failing hint query, hints without a name, and
// the release of every string and of the hint array. The link wraps ALSA's
// three hint functions and free() (see dialog.cmake), so the test sees every
// string handed out and every one given back by the dialog's code.

#include "app/DeviceDialog.h"

#include <QComboBox>
#include <QTest>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Hint {
    std::optional<std::string> name, desc, ioid;
};

struct Script {
    int result = 0; // of snd_device_name_hint
    bool writeOnFailure = false; // store a junk pointer although the query fails
    std::vector<Hint> hints;
};

struct Record {
    std::mutex mutex;
    Script script;
    std::vector<void*> array; // handed out by the query, null-terminated
    std::map<void*, int> strings; // handed out by get_hint -> times freed
    int queries = 0;
    int card = 0;
    std::string iface;
    std::vector<void**> freedArrays;
    int foreignFrees = 0; // frees of pointers the fake did not hand out
};

Record g;
bool g_tracking = false;

} // namespace

extern "C" {
void __real_free(void* p);
int __real_snd_device_name_hint(int card, const char* iface, void*** hints);

int __wrap_snd_device_name_hint(int card, const char* iface, void*** hints)
{
    if (!g_tracking)
        return __real_snd_device_name_hint(card, iface, hints);
    std::lock_guard lock(g.mutex);
    ++g.queries;
    g.card = card;
    g.iface = iface ? iface : "";
    if (g.script.result < 0) {
        if (g.script.writeOnFailure)
            *hints = reinterpret_cast<void**>(std::uintptr_t(0xdead0000));
        return g.script.result;
    }
    g.array.clear();
    for (Hint& hint : g.script.hints)
        g.array.push_back(&hint);
    g.array.push_back(nullptr);
    *hints = g.array.data();
    return g.script.result;
}

char* __wrap_snd_device_name_get_hint(const void* handle, const char* id)
{
    std::lock_guard lock(g.mutex);
    const Hint* hint = static_cast<const Hint*>(handle);
    const std::optional<std::string>* field = nullptr;
    if (std::strcmp(id, "NAME") == 0)
        field = &hint->name;
    else if (std::strcmp(id, "DESC") == 0)
        field = &hint->desc;
    else if (std::strcmp(id, "IOID") == 0)
        field = &hint->ioid;
    if (!field || !*field)
        return nullptr;
    char* copy = static_cast<char*>(std::malloc((*field)->size() + 1));
    std::memcpy(copy, (*field)->c_str(), (*field)->size() + 1);
    g.strings[copy] = 0;
    return copy;
}

int __wrap_snd_device_name_free_hint(void** hints)
{
    std::lock_guard lock(g.mutex);
    g.freedArrays.push_back(hints);
    return 0;
}

void __wrap_free(void* p)
{
    if (p && g_tracking) {
        std::lock_guard lock(g.mutex);
        auto it = g.strings.find(p);
        if (it == g.strings.end()) {
            ++g.foreignFrees;
        } else if (it->second++ > 0) {
            return; // a double free; counted, and kept from the allocator
        }
    }
    __real_free(p);
}
} // extern "C"

Q_DECLARE_METATYPE(Script)

class DeviceDialogTest : public QObject
{
    Q_OBJECT

private slots:
    void scriptedHints_data();
    void scriptedHints();
};

void DeviceDialogTest::scriptedHints_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QStringList>("expected");

    const QString head = QStringLiteral("default  [System-Standard]|default");

    QTest::newRow("query fails") << Script {-12, false, {}} << QStringList {head};
    QTest::newRow("query fails, junk pointer") << Script {-2, true, {}} << QStringList {head};
    QTest::newRow("no hints") << Script {0, false, {}} << QStringList {head};
    QTest::newRow("hints without a name") << Script {0, false,
        {{std::nullopt, "nur Beschreibung", std::nullopt}, {std::nullopt, "Eingang", "Input"},
            {std::nullopt, std::nullopt, std::nullopt}, {"ok", std::nullopt, std::nullopt}}}
                                          << QStringList {head, "ok  [ok]|ok"};
    QTest::newRow("every kind of hint") << Script {0, false,
        {{"hw:0,0", "HDA Intel\nFront", "Output"}, {"hw:0,1", "HDA Intel\nMic", "Input"},
            {"default", "Standard", std::nullopt}, {"sysdefault", std::nullopt, std::nullopt},
            {"plug", "Plug", "input"}, {"dsnoop", "Direct snoop " + std::string(70, 'x'), "Input"},
            {"empty", "", std::nullopt}}}
                                        << QStringList {head, "hw:0,1  [HDA Intel Mic]|hw:0,1",
                                               "sysdefault  [sysdefault]|sysdefault",
                                               "dsnoop  [Direct snoop " + QString(47, u'x') + "]|dsnoop",
                                               "empty  []|empty"};
}

void DeviceDialogTest::scriptedHints()
{
    QFETCH(Script, script);
    QFETCH(QStringList, expected);

    {
        std::lock_guard lock(g.mutex);
        g.script = script;
        g.array.clear();
        g.strings.clear();
        g.queries = 0;
        g.freedArrays.clear();
        g.foreignFrees = 0;
    }
    QStringList entries;
    {
        g_tracking = true;
        DeviceDialog dialog;
        g_tracking = false;
        for (int i = 0; i < dialog.audioCombo->count(); ++i)
            entries << dialog.audioCombo->itemText(i) + u'|' + dialog.audioCombo->itemData(i, Qt::UserRole).toString();
    }
    // The choice of no sound comes last, also when the query fails.
    QCOMPARE(entries, expected + QStringList {QStringLiteral("Kein Ton|")});

    std::lock_guard lock(g.mutex);
    QCOMPARE(g.queries, 1);
    QCOMPARE(g.card, -1);
    QCOMPARE(QString::fromStdString(g.iface), QStringLiteral("pcm"));
    if (script.result < 0) {
        QVERIFY(g.freedArrays.empty());
    } else {
        QCOMPARE(g.freedArrays.size(), size_t(1));
        QCOMPARE(g.freedArrays.front(), g.array.data());
    }
    for (const auto& [string, frees] : g.strings)
        QCOMPARE(frees, 1);
    QCOMPARE(g.foreignFrees, 0);
}

QTEST_MAIN(DeviceDialogTest)
#include "tst_audiohints.moc"
