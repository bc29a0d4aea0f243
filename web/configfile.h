#pragma once

#include <QByteArray>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>

// Taking the bytes of the administrator's file, and reading them as an INI file, apart from what
// the settings in it mean (config.h). Any thread; plain functions.

// What was found at the file's path.
struct ConfigBytes
{
    enum State {
        Missing,    // nothing there (no file, no link): the build's settings hold
        Read,       // a regular file of at most kMaxConfigBytes, read whole into bytes
        NotAFile,   // a FIFO, a device, a socket, a folder
        TooLarge,   // more than kMaxConfigBytes
        BadLink,    // a symbolic link that leads nowhere, or a loop of them
        Unreadable, // this user may not read it, or reading it failed
        Link,       // a symbolic link, where links are not followed (readFileOnce)
    };
    State state = Missing;
    QByteArray bytes; // only when Read (readConfigBytes: at most kMaxConfigBytes)
    QString why;      // for the other states but Missing: what was found, for the log

    bool operator==(const ConfigBytes &o) const
    {
        return state == o.state && bytes == o.bytes && why == o.why;
    }
    bool operator!=(const ConfigBytes &o) const { return !(*this == o); }
};

// The largest file that is read: the file holds a few lines; a larger one is a mistake.
constexpr qint64 kMaxConfigBytes = 1024 * 1024;

// Reads the file at path so that nothing can make it wait: what is not a regular file is never
// read (a FIFO is not even opened), the file is opened without blocking, and no more than
// maxBytes + 1 bytes are read. With FollowLinks a symbolic link to a regular file is followed;
// with NoLinks a symbolic link is not opened at all (Link).
enum class Links { FollowLinks, NoLinks };
ConfigBytes readFileOnce(const QString &path, qint64 maxBytes, Links links);
// The administrator's file: readFileOnce up to kMaxConfigBytes, following links.
ConfigBytes readConfigBytes(const QString &path);

// A digest of what readConfigBytes found: equal digests, the same file as far as the service is
// concerned, whatever its size and times say.
QByteArray configDigest(const ConfigBytes &found);

// The bytes as QSettings reads an INI file: the keys ("section/key", as QSettings::allKeys
// gives them, in its order) and their values, and its status (a line it cannot read is a
// FormatError). ok is false when the bytes could not be handed to QSettings at all.
struct IniContents
{
    bool ok = false;
    QSettings::Status status = QSettings::NoError;
    QStringList keys;
    QMap<QString, QVariant> values;
};
IniContents parseIni(const QByteArray &bytes);
