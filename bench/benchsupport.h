#pragma once

// For the benchmarks that drive the real service (bench_ink, bench_service): a watchdog that ends
// the run (and only the service it started), progress lines, the statistics, /proc readings, the
// table's rows.

#include "tests/common/procstats.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

// ---- the watchdog: every run ends by itself, and ends only the service it started -------------

inline std::atomic<qint64> g_servicePid{0};

inline void startWatchdog(const char *program, int seconds)
{
    std::thread([program, seconds] {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::fprintf(stderr, "%s: over its %d s deadline, stopping\n", program, seconds);
        const qint64 pid = g_servicePid.load();
        if (pid > 0)
            kill(pid_t(pid), SIGKILL);
        _exit(3);
    }).detach();
}

// A line on stderr as each phase starts, with the time since the start of the run.
inline QElapsedTimer g_run;

inline void progress(const char *phase)
{
    std::fprintf(stderr, "[%5.1f s] %s\n", g_run.elapsed() / 1000.0, phase);
}

// ---- numbers -----------------------------------------------------------------------------------

struct Stats
{
    int count = 0;
    double median = 0, p95 = 0, max = 0, min = 0;
};

inline Stats stats(std::vector<double> values)
{
    Stats s;
    s.count = int(values.size());
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const auto rank = [&](double q) {
        // Nearest rank.
        size_t i = size_t(std::ceil(q * double(values.size())));
        return values[std::min(values.size() - 1, i > 0 ? i - 1 : 0)];
    };
    s.median = values.size() % 2 ? values[values.size() / 2]
                                 : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    s.p95 = rank(0.95);
    s.max = values.back();
    s.min = values.front();
    return s;
}

inline QJsonObject toJson(const Stats &s)
{
    return {
        {"count", s.count}, {"median", s.median}, {"p95", s.p95}, {"max", s.max}, {"min", s.min}};
}

inline double milliseconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// ---- /proc -------------------------------------------------------------------------------------

// utime + stime of a process and all its threads, in seconds.
inline double cpuSeconds(qint64 pid)
{
    return ProcStats::cpuSeconds(pid);
}

// VmRSS of a process, in KiB.
inline qint64 residentKiB(qint64 pid)
{
    return ProcStats::of(pid).rssKb;
}

// VmHWM of a process, its peak resident memory since it started, in KiB.
// The machine's load: the kernel's average of runnable tasks over the last minute; -1 if unknown.
// Other people's work on a shared machine moves every time; each figure goes with it.
inline double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    const double load = file.readAll().split(' ').value(0).toDouble(&ok);
    return ok ? load : -1;
}

inline qint64 peakResidentKiB(qint64 pid)
{
    return ProcStats::of(pid).peakRssKb;
}

// ---- the table ---------------------------------------------------------------------------------

inline void row(const QString &name, const QString &value, const QString &floor = QString(),
                const QString &note = QString())
{
    std::printf("  %-46s %22s %16s  %s\n", qPrintable(name), qPrintable(value), qPrintable(floor),
                qPrintable(note));
}

inline void section(const char *title)
{
    std::printf("\n%s\n", title);
}

inline QString ms(double v)
{
    return QString::number(v, 'f', v < 10 ? 2 : 1) + QStringLiteral(" ms");
}

inline QString triple(const Stats &s)
{
    return QStringLiteral("%1 / %2 / %3")
        .arg(s.median, 0, 'f', 2)
        .arg(s.p95, 0, 'f', 2)
        .arg(s.max, 0, 'f', 2);
}

inline QString arg(const QStringList &args, const QString &name, const QString &fallback)
{
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1] : fallback;
}

} // namespace bench
