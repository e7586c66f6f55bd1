#pragma once

// A test function's skip for want of something that a CI machine has (a tool
// that scripts/deps.sh installs, root, a private /dev): skipped on a
// developer's machine, a failure with the reason under CI=true. Skips for
// want of hardware (a processor feature) stay QSKIP.

#include <QTest>

#define KORVANE_SKIP_UNLESS_CI(reason)                                                                              \
    do {                                                                                                            \
        const QString korvaneWhy_ = (reason);                                                                       \
        if (qgetenv("CI") == "true")                                                                                \
            QFAIL(qPrintable(QStringLiteral("cannot run here, and CI=true means it must: ") + korvaneWhy_));        \
        QSKIP(qPrintable(korvaneWhy_));                                                                             \
    } while (false)
