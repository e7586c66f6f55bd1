#pragma once

#include <QElapsedTimer>

#include <atomic>
#include <cstdint>

// What the recent faults of one PCM stream say: whether its last repair took,
// and whether it has stayed broken long enough to be opened again. A sound
// server that quits or restarts leaves its clients' streams like that: the
// repair answers success and the next call fails again, for ever.
class StreamHealth
{
public:
    // A stream that has failed for this long without a frame going through
    // is closed and opened again; also the pause between two such attempts.
    static constexpr int kReopenMs = 1000;
    // Pause after a repair that did not take.
    static constexpr int kRepairPauseMs = 100;

    // `prefix` starts its warning lines ("Audio-Playback Fehler:").
    explicit StreamHealth(const char* prefix);

    // `frames` went through: the stream works.
    void moved(int64_t frames = 0);
    // Frames that went through since the last reset().
    int64_t framesMoved() const { return movedFrames; }

    // The stream failed with `err`, a fault that a repair can mend (an xrun,
    // a suspend); the caller repairs it next. The first fault of a run of
    // faults is written to the warning log where `announce` is set; later
    // ones of the same run never are.
    void faulted(int err, bool announce);

    // The repair after faulted() answered `result`. A repair that failed, or
    // that came before any frame went through since the last one, did not
    // take: written to the warning log once per run of faults, then a pause
    // of kRepairPauseMs, cut short when `running` is lowered.
    void repaired(int result, const std::atomic<bool>& running);

    // A fault that no repair mends (a device that went away, an I/O error):
    // written to the warning log once per run of faults, with ALSA's text
    // for `err`.
    void failed(int err);

    // A transfer that moved nothing although the stream should have: a
    // playback device that takes no frames. Once that has lasted kReopenMs
    // the stream counts as broken.
    void idle();

    // True from a fault until frames go through again.
    bool failing() const;

    // True once the stream has failed for kReopenMs without a frame going through.
    bool broken() const;

    // No fault pending, as after a fresh open.
    void reset();

private:
    void startFailing();

    const char* prefix;
    int lastError = 0;
    int64_t movedFrames = 0;
    bool repairPending = false;
    bool warned = false;
    QElapsedTimer failingSince;
};
