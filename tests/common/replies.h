#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// The service's replies as a page receives them, character for character: what the tests expect,
// written out here once rather than taken from the code under test.
inline const QString kOk = QStringLiteral(R"({"typeName":"TavoOK"})");
inline const QString kUnsign =
    QStringLiteral(R"({"typeName":"TavoUnSign","message":"+请确认是否签字!"})");
inline const QString kCancel = QStringLiteral(R"({"typeName":"TavoCancel"})");
inline const QString kError =
    QStringLiteral(R"({"typeName":"TavoError","message":"开始签字失败"})");
inline const QString kImagePrefix = QStringLiteral(R"({"typeName":"TavoSignBase64","message":")");

// A reply read as JSON: its object, its typeName, and the typeNames of a run of replies (from the
// one at index from on).
inline QJsonObject replyObject(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

inline QString replyType(const QString &text)
{
    return replyObject(text).value(QLatin1String("typeName")).toString();
}

inline QStringList replyTypes(const QStringList &replies, int from = 0)
{
    QStringList types;
    for (int i = from; i < replies.size(); ++i)
        types << replyType(replies[i]);
    return types;
}
