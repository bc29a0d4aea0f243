/*
 * Turns hex text into bytes and back; toHex output reads back through hexBytes.
 */
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

// "02 80 4F 4B" -> bytes. Blanks between bytes are optional.
inline QByteArray hexBytes(const char *text)
{
    // Characters other than hex digits are skipped without an error.
    return QByteArray::fromHex(QByteArray(text));
}

inline std::vector<uint8_t> hexVector(const char *text)
{
    const QByteArray bytes = hexBytes(text);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline QString toHex(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toHex(' '));
}
