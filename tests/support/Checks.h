#pragma once

// The tally of the test programs that run outside QtTest (in a real X or
// Wayland session, driven from outside): every check is printed as it is
// made, and the program's exit status says whether one failed.

#include <QString>

#include <cstdio>

namespace korvane::test {

inline int& failedChecks()
{
    static int failed = 0;
    return failed;
}

inline void check(bool ok, const QString& what)
{
    std::fprintf(stderr, "%s: %s\n", ok ? "ok  " : "FAIL", qPrintable(what));
    failedChecks() += !ok;
}

// The last line of such a program, "passed (0 failed<inside>)<after>", and
// its exit status.
inline int checksResult(const QString& inside = {}, const QString& after = {})
{
    const int failed = failedChecks();
    std::fprintf(stderr, "%s (%d failed%s)%s\n", failed ? "FAILED" : "passed", failed, qPrintable(inside),
        qPrintable(after));
    return failed ? 1 : 0;
}

} // namespace korvane::test
