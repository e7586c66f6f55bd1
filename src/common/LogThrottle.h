#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

// Keeps a warning that may come with every frame from flooding the log: the
// first occurrence is written with its text, later ones are counted and
// written as one summary line at most once per period. After a period with
// none, the next occurrence counts as a new beginning and is written again.
// Thread-safe: the decoding threads share one.
class LogThrottle
{
public:
    using Clock = std::chrono::steady_clock;
    // Receives each line to write; by default the toolkit's warning log.
    using Writer = std::function<void(const QString& line)>;

    static constexpr std::chrono::seconds kPeriod {10};

    // subject begins every line ("Motion-JPEG").
    explicit LogThrottle(QString subject, Writer writer = {});

    // To be called once per event that may warn (every decoded frame):
    // warning is empty when this one did not. The time is passed in so that
    // tests can play a run of frames without waiting for it.
    void note(const QString& warning, Clock::time_point now = Clock::now());

    // Counted warnings not yet written.
    uint64_t pending() const;

private:
    void write(const QString& line);

    const QString subject;
    const Writer writer;
    mutable std::mutex mutex;
    bool active = false; // a first line was written and the period since has not been quiet
    Clock::time_point periodStart;
    uint64_t count = 0;
};
