#pragma once

#include <QFile>
#include <QString>

#include <dirent.h>
#include <unistd.h>

// What a running process holds, from /proc: open descriptors, threads, resident memory now and
// at its peak.
struct ProcStats
{
    int fds = -1;
    int threads = -1;
    qint64 rssKb = -1;
    qint64 peakRssKb = -1; // VmHWM: the most it has held resident since it started

    static int countEntries(const QByteArray &path)
    {
        DIR *dir = opendir(path.constData());
        if (!dir)
            return -1;
        int count = 0;
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
        return count;
    }

    static ProcStats of(qint64 pid)
    {
        ProcStats s;
        const QByteArray base = "/proc/" + QByteArray::number(pid);
        s.fds = countEntries(base + "/fd");
        s.threads = countEntries(base + "/task");
        QFile status(QString::fromLatin1(base + "/status"));
        // /proc files have no size: read them whole rather than line by line up to atEnd().
        if (status.open(QIODevice::ReadOnly | QIODevice::Text)) {
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("VmRSS:"))
                    s.rssKb = line.mid(6).simplified().split(' ').value(0).toLongLong();
                else if (line.startsWith("VmHWM:"))
                    s.peakRssKb = line.mid(6).simplified().split(' ').value(0).toLongLong();
        }
        return s;
    }

    // The CPU time (user and system, all threads) that a process has used so far, in seconds;
    // -1 when it cannot be read.
    static double cpuSeconds(qint64 pid)
    {
        return cpuSecondsIn(QStringLiteral("/proc/%1/stat").arg(pid));
    }
    // The same for one thread of this process, by its id in /proc/self/task.
    static double threadCpuSeconds(qint64 tid)
    {
        return cpuSecondsIn(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    }
    static double cpuSecondsIn(const QString &statPath)
    {
        QFile stat(statPath);
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray line = stat.readAll();
        // After the command name, which may hold blanks: utime and stime are the 12th and 13th.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return -1;
        return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
    }

    QString toString() const
    {
        return QStringLiteral("fds %1, threads %2, RSS %3 KiB, peak %4 KiB")
            .arg(fds)
            .arg(threads)
            .arg(rssKb)
            .arg(peakRssKb);
    }
};
