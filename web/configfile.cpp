#include "web/configfile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ConfigBytes found(ConfigBytes::State state, const QString &why)
{
    ConfigBytes f;
    f.state = state;
    f.why = why;
    return f;
}

QString kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a regular file");
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

ConfigBytes notAFile(mode_t mode)
{
    return found(ConfigBytes::NotAFile,
                 QStringLiteral("it is %1, not a regular file").arg(kindOf(mode)));
}

ConfigBytes tooLarge(qint64 maxBytes)
{
    return found(ConfigBytes::TooLarge, QStringLiteral("it is larger than %1 bytes").arg(maxBytes));
}

ConfigBytes aLink()
{
    return found(ConfigBytes::Link, QStringLiteral("it is a symbolic link, which is not followed"));
}

} // namespace

ConfigBytes readConfigBytes(const QString &path)
{
    return readFileOnce(path, kMaxConfigBytes, Links::FollowLinks);
}

ConfigBytes readFileOnce(const QString &path, qint64 maxBytes, Links links)
{
    const QByteArray name = QFile::encodeName(path);
    const bool follow = links == Links::FollowLinks;
    struct stat link;
    if (::lstat(name.constData(), &link) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return found(ConfigBytes::Missing, QString());
        if (errno == ELOOP)
            return found(ConfigBytes::BadLink, QStringLiteral("its path has a loop of "
                                                              "symbolic links"));
        return found(ConfigBytes::Unreadable, errnoText(errno));
    }
    if (!follow && S_ISLNK(link.st_mode))
        return aLink();
    // Looked at before it is opened: opening a FIFO waits for a writer, and opening a device
    // can do what the device does when opened.
    struct stat target = link;
    if (follow && ::stat(name.constData(), &target) != 0) {
        const int error = errno;
        if (S_ISLNK(link.st_mode) && (error == ENOENT || error == ELOOP || error == ENOTDIR))
            return found(ConfigBytes::BadLink,
                         error == ELOOP ? QStringLiteral("it is a loop of symbolic links")
                                        : QStringLiteral("it is a symbolic link to nothing (%1)")
                                              .arg(errnoText(error)));
        return found(ConfigBytes::Unreadable, errnoText(error));
    }
    if (!S_ISREG(target.st_mode))
        return notAFile(target.st_mode);
    if (target.st_size > maxBytes)
        return tooLarge(maxBytes);

    // Whatever is there by now (it may have been swapped since), the open cannot wait for it.
    const int fd = ::open(name.constData(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int error = errno;
        if (!follow && error == ELOOP)
            return aLink();
        return found(ConfigBytes::Unreadable, errnoText(error));
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        return found(ConfigBytes::Unreadable, errnoText(error));
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        return notAFile(opened.st_mode);
    }
    QByteArray bytes(int(maxBytes + 1), Qt::Uninitialized);
    qint64 total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return found(ConfigBytes::Unreadable, errnoText(error));
        }
        if (n == 0)
            break;
        total += n;
    }
    ::close(fd);
    if (total > maxBytes) // it grew after the look
        return tooLarge(maxBytes);
    bytes.truncate(int(total));
    ConfigBytes f;
    f.state = ConfigBytes::Read;
    f.bytes = bytes;
    return f;
}

QByteArray configDigest(const ConfigBytes &f)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    const char state = char(f.state);
    hash.addData(QByteArray(1, state));
    hash.addData(f.why.toUtf8());
    hash.addData(QByteArray(1, '\0'));
    hash.addData(f.bytes);
    return hash.result();
}

IniContents parseIni(const QByteArray &bytes)
{
    // QSettings reads INI only from a file, so the bytes go to a file of this process's own
    // (0600, a new name each time: QSettings keeps what it read of a path, keyed on its size and
    // time, and would otherwise hand out an older reading).
    IniContents ini;
    QTemporaryFile copy(QDir::temp().filePath(QStringLiteral("padx42-config-XXXXXX.conf")));
    if (!copy.open() || copy.write(bytes) != bytes.size() || !copy.flush())
        return ini;
    {
        QSettings settings(copy.fileName(), QSettings::IniFormat);
        // QSettings reads the lines of a section when it is first asked for a key: a line it
        // cannot read shows in status() only after that.
        ini.keys = settings.allKeys();
        for (const QString &key : ini.keys)
            ini.values.insert(key, settings.value(key));
        ini.status = settings.status();
    }
    ini.ok = ini.status != QSettings::AccessError;
    return ini;
}
