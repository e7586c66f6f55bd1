// The whole program, measured as a user meets it: each binary named runs
// under its own Xvfb on a fake capture device (fake_device_preload.cpp)
// that serves a frame set (Motion-JPEG with or without restart markers,
// YUYV or NV12, 1920x1080 at 60 fps or 3840x2160 at 30 fps), in a 1280x720
// window and in full screen. Each served frame carries a marker; this
// driver polls the X server's frame buffer file (Xvfb -fbdir) at about
// 1 kHz and reads the marker back from the screen, so the latency runs from
// "frame made dequeueable" to "pixels on the X server", outside the
// measured program. ffplay runs on the same device for comparison.
//
// Frame sets other than the 1080p ones of the build are made on first use
// (bench_make_frames) and kept in the build's frame directory.
//
// See usage() for the options.
//
// Needs root (each program gets a private /dev with the fake node), Xvfb
// and xdotool. Under Openbox when it is installed, so that full screen is a
// window manager's full screen; without it the window is resized to cover
// the screen, which is what a window manager would do.

#include "BenchFrames.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvane::bench;

namespace {

// Inside the measured programs this path leads to the node that launch() makes in their private
// /dev. prepareDir() writes the same path out in full in the settings file, so the two have to
// change together.
const char* const kDevice = "/dev/video0";

// The monotonic clock is one for the whole system and is not moved by setting the date. measure()
// sleeps until absolute times on this clock, and compares it with times another process put in the
// shared record.
int64_t nowNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Reads until fread() gives nothing instead of asking for the size first, because files under
// /proc report a size of 0. A file that can't be opened gives an empty string, which threadTimes()
// and residentKb() have to cope with when a process or thread has gone.
std::string readFile(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return {};
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

bool writeFile(const std::string& path, const std::string& content)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // Short data may still sit in the buffer here, so a write error can show only in fclose();
    // both results count. fclose() stands first in the return expression so that it runs even when
    // fwrite() failed.
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

// Runs a command, returns its standard output (and waits for it).
std::string capture(const std::vector<std::string>& argv, const std::vector<std::string>& env = {})
{
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard output goes to the pipe; error messages still reach the terminal. A
        // command that can't be run exits with 127 and prints nothing here. The exit status isn't
        // passed on, so callers take empty output as "not there" or "failed".
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent has to give up its copy of the write end, or read() would never see the end of
    // the output once the child is gone.
    close(out[1]);
    std::string s;
    char buf[1024];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    // Waits only after the output has been read to its end: a child with more output than the pipe
    // holds would block in write() and never exit.
    waitpid(pid, &status, 0);
    return s;
}

struct Screen {
    int width = 0, height = 0;
};

// A private X server whose screen is a memory-mapped XWD file.
class XServer
{
public:
    bool start(Screen screen, const std::string& dir)
    {
        fbdir = dir + "/fb";
        mkdir(fbdir.c_str(), 0700);
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        // Depth 24 is stored with 32 bits per pixel, which pixel() relies on and map() checks.
        const std::string geometry = std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24";
        pid = fork();
        if (pid == 0) {
            // The kernel ends the server when this driver dies, even when it is killed and no
            // destructor runs. The setting survives the exec below.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(), "-fbdir", fbdir.c_str(),
                "-nolisten", "tcp", "-noreset", nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        // With -displayfd the server picks a free display number itself and writes it with a
        // newline once it takes connections. So this loop both learns the number and waits for the
        // start. If the server exits early, the pipe ends (our write end is closed above) and the
        // number stays empty.
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty())
            return false;
        display = ":" + number;
        return map(screen);
    }

    // A window manager, as on a desktop: it makes full screen cover the
    // screen. Openbox with a configuration of its own, if it is installed.
    bool startWindowManager(const std::string& dir)
    {
        if (capture({"sh", "-c", "command -v openbox"}).empty())
            return false;
        const std::string home = dir + "/openbox", ready = home + "/ready";
        mkdir(home.c_str(), 0700);
        // Left behind by the window manager of the previous screen; seen
        // early, the program would start before this one manages windows.
        unlink(ready.c_str());
        wmPid = fork();
        if (wmPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            setenv("DISPLAY", display.c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
            const std::string startup = "touch " + ready;
            // Openbox runs the startup command once it is up, so the file appearing means that
            // windows are managed from now on. The loop below looks for it every 100 ms, 100
            // times, so for about 10 s.
            execlp("openbox", "openbox", "--sm-disable", "--startup", startup.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (access(ready.c_str(), F_OK) == 0)
                return true;
            sleepMs(100);
        }
        return false;
    }

    bool windowManager() const { return wmPid > 0; }

    pid_t serverPid() const { return pid; }

    // The window manager goes first, while its server still runs, and the server last. Each is
    // waited for, so the next screen starts with both gone. A copy of this object would stop the
    // same processes and unmap the same memory a second time; pass it by reference.
    ~XServer()
    {
        if (wmPid > 0) {
            kill(wmPid, SIGTERM);
            waitpid(wmPid, nullptr, 0);
        }
        if (fb)
            munmap(const_cast<uint8_t*>(fb), fbSize);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    // Reads live memory that the server may be painting at this moment, so neighbouring pixels can
    // come from different frames. Nothing is checked: x and y must lie within width and height.
    // With a stride of 5120, pixel (10, 2) starts at byte 2 * 5120 + 10 * 4 = 10280. The value is
    // used as 0xRRGGBB in the low 24 bits.
    uint32_t pixel(int x, int y) const
    {
        uint32_t p;
        std::memcpy(&p, pixels + size_t(y) * stride + size_t(x) * 4, 4);
        return p;
    }

    std::string display;
    int width = 0, height = 0;

private:
    bool map(Screen screen)
    {
        const std::string file = fbdir + "/Xvfb_screen0";
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        struct stat st {
        };
        fstat(fd, &st);
        fbSize = size_t(st.st_size);
        // The mapping must be shared, so that what the server paints later shows up here without
        // any further call. It stays valid after the descriptor is closed.
        void* p = mmap(nullptr, fbSize, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED)
            return false;
        fb = static_cast<const uint8_t*>(p);
        // An XWD header is a row of 32-bit words, read here with the high byte first whatever the
        // machine's own order. Fields 4 and 5 are width and height, 11 the bits per pixel, 12 the
        // bytes per line and 19 the number of colour entries.
        auto field = [this](int i) {
            const uint8_t* q = fb + 4 * i;
            return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | q[3];
        };
        const uint32_t headerSize = field(0);
        width = int(field(4));
        height = int(field(5));
        const uint32_t bpp = field(11);
        stride = field(12);
        const uint32_t colours = field(19);
        // The colour table lies between header and pixels, 12 bytes an entry. A header of 160
        // bytes and 256 entries would put the first pixel at 160 + 3072 = 3232.
        pixels = fb + headerSize + colours * 12;
        return bpp == 32 && width == screen.width && height == screen.height;
    }

    pid_t pid = -1;
    pid_t wmPid = -1;
    std::string fbdir;
    const uint8_t* fb = nullptr;
    size_t fbSize = 0;
    const uint8_t* pixels = nullptr;
    size_t stride = 0;
};

// One snapshot of CPU time used since the start, in clock ticks; measure() takes two and
// subtracts. The process figure also holds the time of threads that have ended, which the map by
// thread no longer shows.
struct ThreadTimes {
    std::map<int, std::pair<std::string, long>> byTid; // tid -> name, ticks
    long process = 0;
};

ThreadTimes threadTimes(pid_t pid)
{
    ThreadTimes t;
    // The thread name stands in brackets and may itself hold spaces and brackets, so it runs from
    // the first "(" to the last ")" and the counting of fields starts behind it. Empty text, from
    // a thread that ended meanwhile, gives 0.
    auto parse = [](const std::string& stat, std::string* name) -> long {
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            return 0;
        if (name)
            *name = stat.substr(open + 1, close - open - 1);
        // Fields after the name: state is field 3; utime and stime are 14 and 15.
        const char* p = stat.c_str() + close + 2;
        // p stands on field 3, and each round first steps over a field and then reads the next, so
        // values[0] is field 4. That makes values[10] field 14 (utime) and values[11] field 15
        // (stime).
        long values[13] = {};
        for (int i = 0; i < 13; ++i) {
            while (*p && *p != ' ')
                ++p;
            while (*p == ' ')
                ++p;
            values[i] = std::strtol(p, nullptr, 10);
        }
        return values[10] + values[11];
    };
    const std::string base = "/proc/" + std::to_string(pid);
    t.process = parse(readFile(base + "/stat"), nullptr);
    if (DIR* dir = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::string name;
            const long ticks = parse(readFile(base + "/task/" + e->d_name + "/stat"), &name);
            t.byTid[std::atoi(e->d_name)] = {name, ticks};
        }
        closedir(dir);
    }
    return t;
}

// In kB, as the kernel writes it. Gives -1 when there is no such line, as for a process that has
// ended.
long residentKb(pid_t pid)
{
    const std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = s.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + 6, nullptr, 10);
}

// What the fake device serves.
struct FrameSet {
    std::string format; // mjpeg, yuyv or nv12
    bool markers = false; // Motion-JPEG with a restart marker after every MCU row
    Screen size;
    int fps = 60;

    // Doubles as the first argument of make_frames, so the spelling has to match the sets known
    // there, such as "mjpeg-rst".
    std::string name() const { return format + (markers ? "-rst" : ""); }
    // The rate is left out on purpose: the frames are the same at any rate, so one file serves 30
    // and 60 fps.
    std::string file() const { return name() + "-" + std::to_string(size.width) + "x" + std::to_string(size.height); }
    std::string source() const
    {
        return std::to_string(size.width) + "x" + std::to_string(size.height) + "@" + std::to_string(fps);
    }
};

// One row of the table. It counts as failed, with the reason in `why`, until measure() has reached
// its end and sets ok. The figures mean nothing before that.
struct Result {
    std::string program, mode;
    FrameSet set;
    Screen screen;
    bool ok = false;
    std::string why;
    double seconds = 0;
    int painted = 0;
    std::vector<double> latencies;
    double cpuMsPerFrame = 0; // all threads but the fake device's
    double deviceMsPerFrame = 0;
    double xMsPerFrame = 0; // the X server's
    double cores = 0; // the program's CPU time over wall time
    std::vector<std::pair<std::string, double>> threads; // name, ms per painted frame
    long rssKb = 0;
    uint64_t dropped = 0, due = 0;
    int pictureWidth = 0, pictureHeight = 0; // as found on screen
};

// Takes a copy because it sorts. Without values it gives NaN, which the table then shows, so that
// "no latency found" can't be read as 0 ms.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    // Picks the nearest measured value and doesn't interpolate. Of 5 values, p = 0.5 gives index
    // 2, the middle one, and p = 0.95 gives lround(3.8) = 4, the largest.
    const size_t i = std::min(v.size() - 1, size_t(std::lround(p * double(v.size() - 1))));
    return v[i];
}

struct Picture {
    int x = 0, y = 0, w = 0, h = 0;
};

// The bounds are wide because compression, colour conversion and scaling shift the pure 255, 0,
// 255 of the frame. A pixel of 230, 40, 225 still counts; white fails on its green.
bool isMagenta(uint32_t p)
{
    const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    return r > 170 && b > 170 && g < 90;
}

// The picture is where the magenta frame is.
bool locate(const XServer& x, Picture& pic)
{
    // Starts with an inside-out box that the first magenta pixel turns into a real one; with none,
    // right stays below left. The whole screen is searched, so magenta anywhere outside the
    // picture would stretch the box.
    int left = x.width, top = x.height, right = -1, bottom = -1;
    for (int row = 0; row < x.height; row += 1)
        for (int col = 0; col < x.width; col += 1)
            if (isMagenta(x.pixel(col, row))) {
                left = std::min(left, col);
                right = std::max(right, col);
                top = std::min(top, row);
                bottom = std::max(bottom, row);
            }
    // A box under about 100 by 60 pixels is taken for stray colour, not for a video picture.
    if (right < left || right - left < 100 || bottom - top < 60)
        return false;
    pic = {left, top, right - left + 1, bottom - top + 1};
    return true;
}

// The marker value on screen, or -1 while no whole picture is there.
int readMarker(const XServer& x, const std::vector<std::pair<int, int>>& cells)
{
    // Both rows are read bit by bit, the first cell as the highest bit. A cell has to be clearly
    // white (above 200) or clearly black (60 or less); a single one in between discards the whole
    // reading, and the next poll tries again.
    unsigned rows[2] = {0, 0};
    for (int row = 0; row < 2; ++row)
        for (int bit = 0; bit < kMarkerBits; ++bit) {
            const auto [cx, cy] = cells[size_t(row * kMarkerBits + bit)];
            const uint32_t p = x.pixel(cx, cy);
            const int luma = (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3;
            if (luma > 200)
                rows[row] |= 1u << (kMarkerBits - 1 - bit);
            else if (luma > 60)
                return -1; // between two pictures, or not a cell
        }
    // The second row has to be the exact inverse of the first. With four bits, 0101 above 1010
    // reads as 5, while 0101 above 1011 is refused. That catches a screen where the rows come from
    // two frames, and a plain area where all cells look alike.
    const unsigned mask = (1u << kMarkerBits) - 1;
    return (rows[0] ^ rows[1]) == mask ? int(rows[0]) : -1;
}

// Measures one phase of a running program: painted frames and their
// latency, CPU per thread and of the X server, memory, frames the device
// dropped.
void measure(const XServer& x, SharedRecord* rec, pid_t pid, int seconds, Result& r)
{
    // The picture is looked for once, before the clock starts, because the search reads every
    // pixel of the screen. Its place is then fixed for the whole phase: the window must neither
    // move nor change its size until the end.
    Picture pic;
    if (!locate(x, pic)) {
        r.why = "picture not found on screen";
        return;
    }
    r.pictureWidth = pic.w;
    r.pictureHeight = pic.h;
    // Laid out for the size the device serves, not the size on screen. The centre of each cell is
    // then scaled to the picture found, in the order that readMarker() expects: all bits of the
    // first row, then the second.
    const MarkerLayout m(r.set.size.width);
    std::vector<std::pair<int, int>> cells;
    for (int row = 0; row < 2; ++row)
        for (int bit = 0; bit < kMarkerBits; ++bit) {
            const double sx = m.cellX(bit) + m.cell() / 2.0, sy = m.cellY(row) + m.cell() / 2.0;
            // For a 1920 wide frame shown 1280 wide, a cell centre at x = 300 is read at pic.x +
            // 200. Taking centres keeps away from edges that scaling has blurred.
            cells.emplace_back(pic.x + int(sx * pic.w / r.set.size.width), pic.y + int(sy * pic.h / r.set.size.height));
        }
    const ThreadTimes before = threadTimes(pid);
    const long xBefore = threadTimes(x.serverPid()).process;
    const uint64_t droppedBefore = rec->dropped.load(), dueBefore = rec->due.load();
    const int64_t start = nowNs(), end = start + int64_t(seconds) * 1000000000;
    int last = -1;
    int64_t next = start;
    while (true) {
        // Taken before the cells are read, and used as the time of painting. Polling about once a
        // millisecond limits how exact a latency can be.
        const int64_t t = nowNs();
        if (t >= end)
            break;
        const int value = readMarker(x, cells);
        // A frame counts when the marker changes, so one that stays on screen for many polls
        // counts once, and one painted over between two polls isn't seen. Unreadable states leave
        // `last` alone, so the same frame isn't counted again after them.
        if (value >= 0 && value != last) {
            last = value;
            ++r.painted;
            const uint64_t due = rec->due.load();
            // Keeps the modulo below from dividing by zero while the record still holds 0.
            const uint32_t pool = std::max(1u, rec->pool.load());
            // The marker only tells the frame number modulo the pool, so this walks back from the
            // newest frame due to the latest one that fits. With due = 130, a pool of 60 and
            // marker 5, it tries frame 125 first and then 65; it stops two pools back, at frame
            // 10.
            for (uint64_t n = due; n-- > 0 && due - n <= 2 * uint64_t(pool);) {
                if (n % pool != uint64_t(value))
                    continue;
                const int64_t avail = rec->available[n % kRing].load();
                // A slot of 0 holds no time, and a time after t can't belong to pixels already
                // seen; both send the search one pool further back. If nothing fits, the frame
                // still counts as painted but adds no latency.
                if (avail != 0 && avail <= t) {
                    r.latencies.push_back(double(t - avail) / 1e6);
                    break;
                }
            }
        }
        // Deadlines are absolute, so the time spent reading doesn't add up to a slower poll. After
        // a delay the schedule starts anew from t instead of catching up with a burst of polls.
        next += 1000000;
        if (next < t)
            next = t + 1000000;
        const timespec at {time_t(next / 1000000000), long(next % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    r.seconds = double(nowNs() - start) / 1e9;
    const ThreadTimes after = threadTimes(pid);
    const long xAfter = threadTimes(x.serverPid()).process;
    // The fake device lives inside the measured process, so its copy of the frame file is in the
    // resident size and is taken out here.
    r.rssKb = residentKb(pid) - long(rec->storeBytes.load() / 1024);
    r.dropped = rec->dropped.load() - droppedBefore;
    r.due = rec->due.load() - dueBefore;
    // Milliseconds per clock tick: 10 at the usual 100 ticks a second. A thread that used less
    // than a tick in the measured time may show as 0, which longer runs even out.
    const double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    // At least 1, so that a program that painted nothing gives finite figures.
    const double frames = std::max(1, r.painted);
    // Threads of one kind (a pool's workers, "llvmpipe-0" to "-14") count
    // together, with their number.
    std::map<std::string, std::pair<long, int>> byName;
    long device = 0;
    for (const auto& [tid, entry] : after.byTid) {
        // A thread that wasn't there at the first snapshot started during the measurement, so all
        // of its time counts.
        const auto it = before.byTid.find(tid);
        const long ticks = entry.second - (it == before.byTid.end() ? 0 : it->second.second);
        // The preloaded library's own thread is known by this name alone. If the name changes
        // there, its time slips into the program's figures.
        if (entry.first == "fakedev") {
            device += ticks;
            continue;
        }
        // Cuts a number after the last dash: "llvmpipe-0" and "llvmpipe-14" both become
        // "llvmpipe", while "worker-a" and a name ending in a dash stay whole.
        std::string kind = entry.first;
        const size_t dash = kind.find_last_of('-');
        if (dash != std::string::npos && dash + 1 < kind.size()
            && kind.find_first_not_of("0123456789", dash + 1) == std::string::npos)
            kind.erase(dash);
        // The number shown is that of threads that used at least one tick; idle ones of the same
        // kind aren't counted.
        auto& [sum, count] = byName[kind];
        sum += ticks;
        count += ticks > 0 ? 1 : 0;
    }
    // Starts from the process total and not from the sum over the threads, so the work of threads
    // that ended in between is included. The total can therefore be more than the thread column
    // adds up to.
    r.cpuMsPerFrame = double(after.process - before.process - device) * tick / frames;
    r.deviceMsPerFrame = double(device) * tick / frames;
    r.xMsPerFrame = double(xAfter - xBefore) * tick / frames;
    // CPU seconds over wall seconds: 1500 ticks of 10 ms in 10 s are 15 s of CPU, so 1.5 cores.
    r.cores = double(after.process - before.process - device) * tick / 1000.0 / r.seconds;
    for (const auto& [name, use] : byName)
        if (use.first > 0)
            r.threads.emplace_back(
                use.second > 1 ? name + " x" + std::to_string(use.second) : name, double(use.first) * tick / frames);
    std::sort(r.threads.begin(), r.threads.end(), [](auto& a, auto& b) { return a.second > b.second; });
    r.ok = true;
}

// Blocks until a viewable window whose name matches `pattern` shows up.
std::string waitForWindow(const XServer& x, const std::string& pattern, int timeoutMs)
{
    // xdotool finds nothing while the window isn't up yet, so it is asked again every 100 ms. When
    // several windows match, the first line wins. An empty result means that the time ran out.
    const int64_t end = nowNs() + int64_t(timeoutMs) * 1000000;
    while (nowNs() < end) {
        const std::string out
            = capture({"xdotool", "search", "--onlyvisible", "--name", pattern}, {"DISPLAY=" + x.display});
        if (!out.empty())
            return out.substr(0, out.find('\n'));
        sleepMs(100);
    }
    return {};
}

// With --sync the key is sent only after the window has the focus; sent earlier it could go to
// another window or to none. The call returns when xdotool has ended, not when the program has
// acted on the key.
void press(const XServer& x, const std::string& window, const std::string& key)
{
    capture({"xdotool", "windowfocus", "--sync", window, "key", key}, {"DISPLAY=" + x.display});
}

// What a window manager does when a window asks for full screen; given by
// hand when the server has none.
void coverScreen(const XServer& x, const std::string& window)
{
    if (x.windowManager())
        return;
    capture({"xdotool", "windowmove", "--sync", window, "0", "0", "windowsize", "--sync", window,
                std::to_string(x.width), std::to_string(x.height)},
        {"DISPLAY=" + x.display});
}

// Owns the started process and the mapped record. Because the destructor cleans up, the run
// functions can return at any point, and no program is left behind to disturb the next
// measurement.
struct Run {
    std::string dir;
    SharedRecord* rec = nullptr;
    pid_t pid = -1;

    ~Run()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Gives the program 50 times 100 ms, about 5 s, to end by itself before it is killed.
            // waitpid() both asks and collects the process; pid is set to -1 then, so that the
            // code below leaves it alone.
            for (int i = 0; i < 50; ++i) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    break;
                }
                sleepMs(100);
            }
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (rec)
            munmap(rec, sizeof(SharedRecord));
    }
};

// Starts `argv` in a mount namespace of its own whose /dev holds the usual
// nodes and the fake capture node, with the fake device preloaded.
bool launch(Run& run, const std::string& dir, const std::vector<std::string>& argv, const std::vector<std::string>& env,
    const std::string& frames, int fps, const std::string& library)
{
    run.dir = dir;
    const std::string recordPath = dir + "/record";
    // Truncated and then extended, the file reads as zeros, so every counter and time in the
    // record starts at 0. Driver and program map the same file: the mapping made here doesn't
    // survive the exec, which is why the child gets the path in its environment.
    const int fd = ::open(recordPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, sizeof(SharedRecord)) != 0)
        return false;
    void* p = mmap(nullptr, sizeof(SharedRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        return false;
    run.rec = static_cast<SharedRecord*>(p);
    const std::string log = dir + "/output.log";
    run.pid = fork();
    if (run.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        // The order matters. The process gets its own mount namespace, then all mounts in it are
        // made private, and only then is /dev covered; otherwise the new /dev could spread to the
        // whole system. If a step fails the child exits, so the nodes below are never made in the
        // real /dev.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount("korvane-bench-dev", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0) {
            std::perror("private /dev");
            _exit(126);
        }
        // The usual Linux device numbers. video0 has those of the null device: it only has to
        // exist as a character device that can be opened, as the preloaded library plays the
        // camera.
        const struct {
            const char* name;
            unsigned major, minor;
        } nodes[]
            = {{"null", 1, 3}, {"zero", 1, 5}, {"full", 1, 7}, {"random", 1, 8}, {"urandom", 1, 9}, {"video0", 1, 3}};
        for (const auto& n : nodes)
            mknod((std::string("/dev/") + n.name).c_str(), S_IFCHR | 0666, makedev(n.major, n.minor));
        // The new /dev also hides the system's /dev/shm, and POSIX shared memory needs one.
        mkdir("/dev/shm", 01777);
        mount("korvane-bench-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
        // The program sees only `env` and what is set below, so the caller's own display, toolkit
        // or language settings can't change the figures. It has to come first, or it would wipe
        // those settings again. `env` must bring a PATH, because execvp() looks there for names
        // like "ffplay".
        clearenv();
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        setenv("LD_PRELOAD", library.c_str(), 1);
        setenv("KORVANE_BENCH_DEVICE", kDevice, 1);
        setenv("KORVANE_BENCH_FRAMES", frames.c_str(), 1);
        setenv("KORVANE_BENCH_FPS", std::to_string(fps).c_str(), 1);
        setenv("KORVANE_BENCH_RECORD", recordPath.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        std::perror("exec");
        _exit(127);
    }
    // True only says that the process was created. If the exec or the private /dev failed, the
    // callers notice it later, as a window that doesn't appear, and the reason is in output.log.
    return run.pid > 0;
}

struct Options {
    std::vector<std::string> binaries;
    std::vector<Screen> sizes {{1920, 1080}};
    std::vector<std::string> formats {"mjpeg", "yuyv"};
    std::vector<bool> markers {false};
    int fps = 0; // 0: 60 up to 1920x1080, 30 above
    bool window = true, fullScreen = true;
    std::vector<Screen> screens {{1920, 1080}, {2560, 1440}, {3840, 2160}};
    Screen windowScreen; // 0x0: the first of `screens`
    int seconds = 10;
    int warmup = 3;
    bool windowOnAllScreens = false;
    bool ffplay = true;
    std::string framesDir = KORVANE_BENCH_FRAMES_DIR;
    std::string makeFrames = KORVANE_BENCH_MAKE_FRAMES;
    std::string library = KORVANE_BENCH_DEVICE_LIBRARY;
};

// Empty parts are kept: "a,,b" gives three and an empty string gives one empty part. The option
// checks thus meet the empty text and refuse it, and the result is never an empty list.
std::vector<std::string> split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = s.find(sep, start);
        out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// The extra %c catches anything after the size: "1920x1080p" fills three fields instead of two and
// is refused. On failure `out` may already hold half of the values.
bool parseSize(const std::string& s, Screen& out)
{
    char rest = 0;
    return std::sscanf(s.c_str(), "%dx%d%c", &out.width, &out.height, &rest) == 2 && out.width > 0 && out.height > 0;
}

bool parseSizes(const std::string& list, std::vector<Screen>& out)
{
    // Drops the defaults even if the list then proves wrong; main() ends in that case. After
    // success the list has at least one entry, which plan() needs for its first screen.
    out.clear();
    for (const std::string& s : split(list, ',')) {
        Screen sc;
        if (!parseSize(s, sc))
            return false;
        out.push_back(sc);
    }
    return !out.empty();
}

// Home, settings and runtime directory lie in the run's own directory, so the user's settings are
// neither read nor changed. Scaling is fixed at 1, so that a window of 1280x720 is that many
// pixels on screen.
std::vector<std::string> baseEnv(const std::string& dir, const XServer& x)
{
    return {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir + "/home", "XDG_CONFIG_HOME=" + dir + "/config",
        "XDG_RUNTIME_DIR=" + dir + "/runtime", "ALSA_CONFIG_PATH=" + dir + "/alsa.conf", "DISPLAY=" + x.display,
        "QT_QPA_PLATFORM=xcb", "QT_SCALE_FACTOR=1", "QT_ENABLE_HIGHDPI_SCALING=0", "LANG=C.UTF-8"};
}

std::string prepareDir(const std::string& root, const std::string& name, int fps)
{
    const std::string dir = root + "/" + name;
    mkdir(dir.c_str(), 0700);
    // Parents come before their children in this list, as mkdir() makes only one level.
    for (const char* sub : {"/home", "/config", "/config/korvane", "/runtime"})
        mkdir((dir + sub).c_str(), 0700);
    // No sound device at all: the audio thread ends at once with its message.
    writeFile(dir + "/alsa.conf", "");
    // Lies under the XDG_CONFIG_HOME that baseEnv() sets. The rate is the one the device is told
    // to serve, and runKorvane() waits for a window title with the same number.
    writeFile(
        dir + "/config/korvane/Korvane.conf", "[device]\nvideo=/dev/video0\naudio=\nfps=" + std::to_string(fps) + "\n");
    return dir;
}

std::string framesPath(const Options& o, const FrameSet& set)
{
    return o.framesDir + "/" + set.file() + ".frames";
}

// Without `path` the answer is no, so a missing frame set gets made. Without `other` it is yes, so
// an existing set is kept when there is no generator. Equal times count as newer.
bool newerThan(const std::string& path, const std::string& other)
{
    struct stat a {
    }, b {};
    if (stat(path.c_str(), &a) != 0)
        return false;
    if (stat(other.c_str(), &b) != 0)
        return true;
    return a.st_mtim.tv_sec > b.st_mtim.tv_sec
        || (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec >= b.st_mtim.tv_nsec);
}

// A frame set is made once and kept; again when the generator is newer.
bool ensureFrames(const Options& o, const FrameSet& set)
{
    const std::string path = framesPath(o, set);
    if (newerThan(path, o.makeFrames))
        return true;
    mkdir(o.framesDir.c_str(), 0755);
    // Made under a name of its own and renamed when complete, so an interrupted run never leaves
    // half a file that the next one would take for good. The process number keeps two runs at the
    // same time apart.
    const std::string partial = path + ".part" + std::to_string(getpid());
    // Fewer of the large frames, which saves space and memory. It matters for Motion-JPEG only;
    // make_frames writes a single frame for the other formats.
    const std::string count = set.size.width > 1920 ? "30" : "60";
    std::fprintf(stderr, "making frames %s\n", set.file().c_str());
    const std::string out = capture({o.makeFrames, set.name(),
        std::to_string(set.size.width) + "x" + std::to_string(set.size.height), partial, count});
    std::fprintf(stderr, "%s", out.c_str());
    if (out.empty() || rename(partial.c_str(), path.c_str()) != 0) {
        unlink(partial.c_str());
        std::fprintf(stderr, "could not make %s\n", path.c_str());
        return false;
    }
    return true;
}

// One Korvane process per screen and frame set: the window first, then F
// for full screen, as a user does.
void runKorvane(const Options& o, const XServer& x, const std::string& root, const std::string& binary,
    const FrameSet& set, bool window, bool full, std::vector<Result>& results)
{
    // Gives each run a directory of its own, so the settings and output of an earlier program stay
    // untouched for a look afterwards.
    static int counter = 0;
    const std::string dir = prepareDir(root, "run" + std::to_string(++counter), set.fps);
    Run run;
    Result proto;
    proto.program = binary;
    proto.set = set;
    proto.screen = {x.width, x.height};
    // Only needed for the failures below, which add one row even when both modes were asked for;
    // each measurement starts from a copy.
    proto.mode = window ? "window 1280x720" : "full screen";
    if (!launch(run, dir, {binary}, baseEnv(dir, x), framesPath(o, set), set.fps, o.library)) {
        proto.why = "cannot start";
        results.push_back(proto);
        return;
    }
    // Windows are found by their titles alone. If the program's wording changes, here or for the
    // "fps" title below, the wait ends after 20 s and the row reports a failure.
    const std::string dialog = waitForWindow(x, "Gerät auswählen", 20000);
    if (dialog.empty()) {
        proto.why = "no device dialog; see " + dir + "/output.log";
        results.push_back(proto);
        return;
    }
    press(x, dialog, "Return");
    const std::string main = waitForWindow(x, "@ " + std::to_string(set.fps) + "fps", 20000);
    if (main.empty()) {
        proto.why = "no video window; see " + dir + "/output.log";
        results.push_back(proto);
        return;
    }
    if (window) {
        Result r = proto;
        // Lets start-up work such as loading and first painting pass before the figures are taken.
        sleepMs(o.warmup * 1000);
        measure(x, run.rec, run.pid, o.seconds, r);
        results.push_back(r);
    }
    if (!full)
        return;
    // Sent to the same process that may just have been measured in its window, so memory in the
    // full-screen row includes what the window phase left behind.
    press(x, main, "f");
    coverScreen(x, main);
    // A new copy, not the row of the window phase: measure() adds to `painted` and `latencies`,
    // and would mix the two phases.
    Result r = proto;
    r.mode = "full screen";
    sleepMs(o.warmup * 1000);
    measure(x, run.rec, run.pid, o.seconds, r);
    results.push_back(r);
}

// One process for one mode, unlike runKorvane(): ffplay gets full screen as an option at its
// start, so both modes mean two calls.
void runFfplay(const Options& o, const XServer& x, const std::string& root, const FrameSet& set, bool full,
    std::vector<Result>& results)
{
    static int counter = 0;
    const std::string dir = prepareDir(root, "ffplay" + std::to_string(++counter), set.fps);
    Run run;
    Result r;
    r.program = "ffplay";
    r.set = set;
    r.screen = {x.width, x.height};
    r.mode = full ? "full screen" : "window 1280x720";
    // ffplay's names for the input formats. The format without the marker suffix is used, so both
    // kinds of Motion-JPEG ask for "mjpeg"; the frame file alone makes the difference.
    const std::string input = set.format == "mjpeg" ? "mjpeg" : set.format == "nv12" ? "nv12" : "yuyv422";
    std::vector<std::string> argv {"ffplay", "-hide_banner", "-loglevel", "warning", "-an", "-sn", "-fflags",
        "nobuffer", "-flags", "low_delay", "-framedrop", "-window_title", "ffplay-bench", "-f", "v4l2", "-input_format",
        input, "-video_size", std::to_string(set.size.width) + "x" + std::to_string(set.size.height), "-framerate",
        std::to_string(set.fps)};
    if (full) {
        argv.push_back("-fs");
    } else {
        for (const char* a : {"-x", "1280", "-y", "720"})
            argv.push_back(a);
    }
    argv.push_back(kDevice);
    std::string window;
    // The window is only waited for if the launch worked. Both failures end in the same row.
    if (!launch(run, dir, argv, baseEnv(dir, x), framesPath(o, set), set.fps, o.library)
        || (window = waitForWindow(x, "ffplay-bench", 20000)).empty()) {
        r.why = "ffplay did not show its window; see " + dir + "/output.log";
        results.push_back(r);
        return;
    }
    if (full)
        coverScreen(x, window);
    sleepMs(o.warmup * 1000);
    measure(x, run.rec, run.pid, o.seconds, r);
    results.push_back(r);
}

void print(const std::vector<Result>& results)
{
    std::printf("\n%-10s %-16s %-13s %-9s %-9s %-36s %6s %7s %7s %9s %7s %5s %6s %7s  %s\n", "screen", "mode", "source",
        "format", "picture", "program", "fps", "lat med", "lat p95", "CPU/frame", "X/frame", "cores", "RSS MB",
        "dropped", "CPU per frame by thread (ms; xN: N threads of that name)");
    for (const Result& r : results) {
        char screen[32];
        std::snprintf(screen, sizeof screen, "%dx%d", r.screen.width, r.screen.height);
        // Keeps the end of a long path, where builds tend to differ: 35 bytes and the ellipsis
        // fill the 36 columns.
        std::string program = r.program;
        if (program.size() > 36)
            program = "…" + program.substr(program.size() - 35);
        const std::string source = r.set.source(), format = r.set.name();
        if (!r.ok) {
            std::printf("%-10s %-16s %-13s %-9s %-9s %-36s %s\n", screen, r.mode.c_str(), source.c_str(),
                format.c_str(), "-", program.c_str(), r.why.c_str());
            continue;
        }
        std::string threads;
        // The list is sorted by use, so the first thread under 0.05 ms ends it; all later ones
        // would be smaller still. At most six are shown.
        for (size_t i = 0; i < r.threads.size() && i < 6; ++i) {
            if (r.threads[i].second < 0.05)
                break;
            char part[96];
            std::snprintf(
                part, sizeof part, "%s%s %.1f", i ? ", " : "", r.threads[i].first.c_str(), r.threads[i].second);
            threads += part;
        }
        char picture[32];
        std::snprintf(picture, sizeof picture, "%dx%d", r.pictureWidth, r.pictureHeight);
        std::printf("%-10s %-16s %-13s %-9s %-9s %-36s %6.1f %7.1f %7.1f %9.1f %7.1f %5.2f %6.1f %3llu/%-3llu  %s\n",
            screen, r.mode.c_str(), source.c_str(), format.c_str(), picture, program.c_str(), r.painted / r.seconds,
            percentile(r.latencies, 0.5), percentile(r.latencies, 0.95), r.cpuMsPerFrame, r.xMsPerFrame, r.cores,
            double(r.rssKb) / 1024.0, static_cast<unsigned long long>(r.dropped),
            static_cast<unsigned long long>(r.due), threads.c_str());
    }
    std::printf(
        "\nsource: frame size @ rate the device serves. format: mjpeg-rst has a restart marker after every row\n"
        "of MCUs. fps: frames painted per second, read from the X server's screen. lat: ms from the frame\n"
        "being dequeueable to its pixels on the X server. CPU/frame: ms of CPU of all the program's threads\n"
        "per painted frame (the fake device's own thread excluded). X/frame: the X server's. cores: the\n"
        "program's CPU time over wall time. RSS: without the fake device's copy of the frame file.\n"
        "dropped: frames the device dropped for want of a queued buffer / frames due in the measured time.\n");
}

void usage(const char* self)
{
    std::fprintf(stderr,
        "usage: %s [OPTION]...\n"
        "  --binary PATH            a Korvane binary; repeat to measure several side by side\n"
        "                           (default: this build's)\n"
        "  --sizes WxH,...          frame sizes the device serves (default 1920x1080)\n"
        "  --formats LIST           of mjpeg, yuyv, nv12 (default mjpeg,yuyv)\n"
        "  --markers LIST           Motion-JPEG without and/or with a restart marker after every row\n"
        "                           of MCUs: without, with (default without)\n"
        "  --fps N                  the device's frame rate (default 60 up to 1920x1080, 30 above)\n"
        "  --modes LIST             of window (1280x720), fullscreen (default window,fullscreen)\n"
        "  --screens WxH,...        screens for full screen (default 1920x1080,2560x1440,3840x2160)\n"
        "  --window-screen WxH      the screen for the window (default the first of --screens)\n"
        "  --window-on-all-screens  the window on every screen of --screens as well\n"
        "  --seconds N              measured seconds per case (default 10)\n"
        "  --warmup N               seconds before each measurement (default 3)\n"
        "  --no-ffplay              leave out ffplay\n"
        "Every binary, and ffplay, runs every case: each frame set (size x format x markers) in each\n"
        "mode on its screens. Pin the whole run with taskset to measure on fewer cores. Example, 4K\n"
        "Motion-JPEG with restart markers in full screen on a 4K screen, old against new:\n"
        "  %s --binary OLD/korvane --binary NEW/korvane --sizes 3840x2160 --formats mjpeg \\\n"
        "      --markers with --modes fullscreen --screens 3840x2160\n",
        self, self);
}

// Which screens are needed, and what runs on each.
struct ScreenPlan {
    Screen screen;
    bool window = false, full = false;
};

std::vector<ScreenPlan> plan(const Options& o)
{
    std::vector<ScreenPlan> out;
    // Finds or adds the plan for a screen, so that window and full screen on the same size share
    // one server. The reference is good only until the next call, which may move the vector's
    // contents; use it at once.
    auto entry = [&out](Screen s) -> ScreenPlan& {
        for (ScreenPlan& p : out)
            if (p.screen.width == s.width && p.screen.height == s.height)
                return p;
        out.push_back({s});
        return out.back();
    };
    if (o.window) {
        // The window's screen is entered first and so runs first. With the defaults that gives
        // three screens: 1920x1080 for window and full screen, 2560x1440 and 3840x2160 for full
        // screen only.
        const Screen ws = o.windowScreen.width > 0 ? o.windowScreen : o.screens.front();
        entry(ws).window = true;
        if (o.windowOnAllScreens)
            for (const Screen& s : o.screens)
                entry(s).window = true;
    }
    if (o.fullScreen)
        for (const Screen& s : o.screens)
            entry(s).full = true;
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so each option may call it only once. At
        // the end of the line it gives an empty string.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        bool ok = true;
        if (a == "--binary")
            o.binaries.push_back(value());
        else if (a == "--sizes")
            ok = parseSizes(value(), o.sizes);
        else if (a == "--formats") {
            o.formats = split(value(), ',');
            for (const std::string& f : o.formats)
                ok = ok && (f == "mjpeg" || f == "yuyv" || f == "nv12");
        } else if (a == "--markers") {
            o.markers.clear();
            for (const std::string& m : split(value(), ',')) {
                ok = ok && (m == "with" || m == "without");
                o.markers.push_back(m == "with");
            }
        } else if (a == "--fps")
            ok = (o.fps = std::atoi(value().c_str())) > 0;
        else if (a == "--modes") {
            // Naming modes replaces the default: both are switched off and then only those listed
            // come back.
            o.window = o.fullScreen = false;
            for (const std::string& m : split(value(), ',')) {
                ok = ok && (m == "window" || m == "fullscreen");
                (m == "window" ? o.window : o.fullScreen) = true;
            }
        } else if (a == "--screens")
            ok = parseSizes(value(), o.screens);
        else if (a == "--window-screen")
            ok = parseSize(value(), o.windowScreen);
        else if (a == "--seconds")
            o.seconds = std::max(1, std::atoi(value().c_str()));
        else if (a == "--warmup")
            o.warmup = std::max(0, std::atoi(value().c_str()));
        else if (a == "--window-on-all-screens")
            o.windowOnAllScreens = true;
        else if (a == "--no-ffplay")
            o.ffplay = false;
        else if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        } else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "%s: bad option or value: %s\n", argv[0], a.c_str());
            usage(argv[0]);
            return 2;
        }
    }
    if (o.binaries.empty())
        o.binaries.push_back(KORVANE_BENCH_DEFAULT_BINARY);
    std::vector<FrameSet> sets;
    for (const Screen& size : o.sizes)
        for (const std::string& format : o.formats) {
            // --fps holds for every size. Without it the width decides: 1920x1080 gets 60,
            // 2560x1440 and 3840x2160 get 30.
            const int fps = o.fps > 0 ? o.fps : size.width > 1920 ? 30 : 60;
            // Restart markers exist only in JPEG, so the other formats are entered once whatever
            // --markers says. One size, all three formats and "without,with" make four sets, not
            // six.
            if (format != "mjpeg") {
                sets.push_back({format, false, size, fps});
                continue;
            }
            for (const bool m : o.markers)
                sets.push_back({format, m, size, fps});
        }
    if (geteuid() != 0) {
        std::fprintf(stderr, "skipped: needs root for a private /dev\n");
        // 77 is the exit code that test runners such as Automake's take as "skipped", which keeps
        // a machine without root or the tools from counting as a failure.
        return 77;
    }
    for (const char* tool : {"Xvfb", "xdotool"})
        if (capture({"sh", "-c", std::string("command -v ") + tool}).empty()) {
            std::fprintf(stderr, "skipped: %s not installed (scripts/deps.sh test)\n", tool);
            return 77;
        }
    if (o.ffplay && capture({"sh", "-c", "command -v ffplay"}).empty()) {
        std::fprintf(stderr, "ffplay not installed: its rows are left out\n");
        o.ffplay = false;
    }
    // Makes the paths absolute, so a plain file name means the one in the current directory and
    // isn't searched for in PATH. One that can't be resolved stays as given. realpath() allocates
    // the result, hence the free().
    for (std::string& b : o.binaries)
        if (char* resolved = realpath(b.c_str(), nullptr)) {
            b = resolved;
            std::free(resolved);
        }
    // All frames first, so that making them disturbs no measurement.
    for (const FrameSet& set : sets)
        if (!ensureFrames(o, set))
            return 1;
    // An array and not a pointer to a literal, because mkdtemp() writes the chosen name over the
    // X's.
    char root[] = "/tmp/korvane-bench-XXXXXX";
    if (!mkdtemp(root)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::vector<Result> results;
    for (const ScreenPlan& p : plan(o)) {
        // Lives for one round of the loop, so a server is gone before the next starts. That is
        // needed: all of them use the same frame buffer directory under root. The programs end
        // earlier still, inside the run functions.
        XServer x;
        if (!x.start(p.screen, root)) {
            std::fprintf(stderr, "Xvfb %dx%d did not start\n", p.screen.width, p.screen.height);
            return 1;
        }
        if (!x.startWindowManager(root))
            std::fprintf(stderr, "no window manager (openbox): full screen is given by resizing the window\n");
        for (const FrameSet& set : sets) {
            // All programs run one after the other on the same screen and frame set, so rows to be
            // compared are measured close together in time.
            for (const std::string& binary : o.binaries) {
                std::fprintf(stderr, "%dx%d %s %s %s\n", p.screen.width, p.screen.height, set.source().c_str(),
                    set.name().c_str(), binary.c_str());
                runKorvane(o, x, root, binary, set, p.window, p.full, results);
            }
            if (o.ffplay) {
                std::fprintf(stderr, "%dx%d %s %s ffplay\n", p.screen.width, p.screen.height, set.source().c_str(),
                    set.name().c_str());
                if (p.window)
                    runFfplay(o, x, root, set, false, results);
                if (p.full)
                    runFfplay(o, x, root, set, true, results);
            }
        }
    }
    print(results);
    // ffplay is only there for comparison, so its failure doesn't change the exit code. It does
    // count for anyFailed, which keeps the run directory.
    bool allOk = true;
    for (const Result& r : results)
        allOk = allOk && (r.ok || r.program == "ffplay");
    bool anyFailed = false;
    for (const Result& r : results)
        anyFailed = anyFailed || !r.ok;
    // The programs' output stays for a look when something did not work.
    if (anyFailed)
        std::printf("(run directory with the programs' output: %s)\n", root);
    else
        capture({"rm", "-rf", root});
    return allOk ? 0 : 1;
}
