#pragma once

// Shared pieces of the fuzz harnesses. Each harness defines
// LLVMFuzzerInitialize and LLVMFuzzerTestOneInput; it is linked either with
// libFuzzer (sanitizer build) or with ReplayMain.cpp, which feeds it the
// files of its corpus so that every input once found stays a regression test.

#include <QApplication>
#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace korvane::fuzz {

// Takes fixed-size values off the front of the input; a short input reads as
// zeros, so every byte string is a valid input.
class Input
{
public:
    Input(const uint8_t* data, size_t size)
        : p(data)
        , n(size)
    { }

    template<typename T> T take()
    {
        static_assert(std::is_trivially_copyable_v<T>);
        T v {};
        const size_t k = n < sizeof v ? n : sizeof v;
        std::memcpy(&v, p, k);
        p += k;
        n -= k;
        return v;
    }

    // Up to max bytes, length chosen by the next byte.
    QByteArray takeBytes(size_t max)
    {
        size_t k = take<uint8_t>();
        k = k > max ? max : k;
        k = k > n ? n : k;
        QByteArray b(reinterpret_cast<const char*>(p), qsizetype(k));
        p += k;
        n -= k;
        return b;
    }

    QByteArray rest()
    {
        QByteArray b(reinterpret_cast<const char*>(p), qsizetype(n));
        p += n;
        n = 0;
        return b;
    }

    size_t left() const { return n; }

private:
    const uint8_t* p;
    size_t n;
};

// The toolkit as the program has it: one application object for the whole
// process, offscreen so that no display is needed. It gets an argument list
// of its own: libFuzzer's options are none of the toolkit's business.
inline void startApplication()
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The program's debug lines and the JPEG reader's complaints, once per
    // input, would only slow the fuzzer down; KORVANE_FUZZ_LOG keeps them.
    if (qEnvironmentVariableIsEmpty("KORVANE_FUZZ_LOG"))
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    static int argc = 1;
    static char name[] = "korvane-fuzz";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance())
        new QApplication(argc, argv); // lives as long as the process
}

// A failed check is a finding: abort so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                                                               \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                              \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

} // namespace korvane::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
