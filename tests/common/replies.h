#pragma once

#include <QString>

// The service's replies as a page receives them, character for character: what the tests expect,
// written out here once rather than taken from the code under test.
inline const QString kOk = QStringLiteral(R"({"typeName":"TavoOK"})");
inline const QString kUnsign =
    QStringLiteral(R"({"typeName":"TavoUnSign","message":"+请确认是否签字!"})");
inline const QString kCancel = QStringLiteral(R"({"typeName":"TavoCancel"})");
inline const QString kError = QStringLiteral(R"({"typeName":"TavoError","message":"开始签字失败"})");
inline const QString kImagePrefix = QStringLiteral(R"({"typeName":"TavoSignBase64","message":")");
