#pragma once

#include <QProcess>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

// A QProcess whose child is killed when the test that started it ends, however it ends (a crash,
// an abort, a kill): the kernel sends it SIGKILL once the starting thread is gone. The signal is
// kept across exec, so it reaches the program that a wrapper script such as vpad-run execs.
class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(QObject *parent = nullptr) : QProcess(parent), parentPid(getpid())
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        setChildProcessModifier([pid = parentPid] { dieWithParent(pid); });
#endif
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Runs in the child, between fork and exec.
    void setupChildProcess() override
    {
        dieWithParent(parentPid);
    }
#endif

private:
    static void dieWithParent(pid_t parentPid)
    {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parentPid) // the test died before the line above
            ::_exit(127);
    }

    const pid_t parentPid;
};
