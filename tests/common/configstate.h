#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

// The states an administrator's file can be left in, put at its path for a test.
namespace configstate {

// Written in place, as a careless tool writes: truncated, then the bytes, with no rename.
inline bool writeInPlace(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

// Whatever is at path, gone: a file, a FIFO, a link, a folder.
inline void clear(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    if (::unlink(name.constData()) != 0)
        ::rmdir(name.constData());
}

// Puts at path what `what` names: "-" nothing, "fifo", "folder", "dangling link", "too large"
// (a sealed file past 1 MiB), "mode 0" (a sealed file nobody but root may read); anything else is
// the file's text, written in place.
inline bool place(const QString &path, const QByteArray &what)
{
    clear(path);
    const QByteArray name = QFile::encodeName(path);
    const QByteArray sealed = "[data]\nseal-certificate=/etc/padx42/seal.pem\n";
    if (what == "-")
        return true;
    if (what == "fifo")
        return ::mkfifo(name.constData(), 0644) == 0;
    if (what == "folder")
        return ::mkdir(name.constData(), 0755) == 0;
    if (what == "dangling link")
        return ::symlink((name + ".nowhere").constData(), name.constData()) == 0;
    if (what == "too large")
        return writeInPlace(path, sealed + QByteArray(1024 * 1024, ';'));
    if (what == "mode 0")
        return writeInPlace(path, sealed) &&
               QFile::setPermissions(path, QFileDevice::Permissions());
    return writeInPlace(path, what);
}

} // namespace configstate
