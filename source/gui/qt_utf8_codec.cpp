/*
 * Carries the core's text through the toolkit: UTF-8 bytes become a QString, the toolkit does the
 * work there, and the result is turned back into UTF-8. Only the two local-encoding conversions
 * differ, since one ends and the other starts in the local 8-bit form. Path operations first turn
 * the base into a folder and tidy the result lexically.
 */
#include "gui/qt_utf8_codec.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

namespace {

// The whole text, zero bytes included.
QString decode(const std::string& text) {
    // The explicit length keeps decoding from stopping at the first zero byte.
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string encode(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// Base kind 1 names the folder itself; anything else names a file whose folder is meant.
QDir baseFolder(const std::string& base, int baseKind) {
    const QString text = decode(base);
    // With base "/a/b.txt", kind 1 resolves against "/a/b.txt" itself, and another kind against
    // "/a".
    return baseKind == 1 ? QDir(text) : QFileInfo(text).dir();
}

}  // namespace

std::string QtUtf8Codec::toLower(const std::string& text) const {
    return encode(decode(text).toLower());
}

std::string QtUtf8Codec::toUpper(const std::string& text) const {
    return encode(decode(text).toUpper());
}

std::string QtUtf8Codec::toLocal(const std::string& text) const {
    const QByteArray bytes = decode(text).toLocal8Bit();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string QtUtf8Codec::fromLocal(const char* text) const {
    // A null pointer gives an empty string.
    return encode(QString::fromLocal8Bit(text ? text : ""));
}

std::string QtUtf8Codec::absolutePath(const std::string& path, const std::string& base, int baseKind) const {
    // A path that is already absolute ignores the base; "../x.jpg" against folder "/a/b" becomes
    // "/a/x.jpg".
    return encode(QDir::cleanPath(baseFolder(base, baseKind).absoluteFilePath(decode(path))));
}

std::string QtUtf8Codec::relativePath(const std::string& path, const std::string& base, int baseKind) const {
    return encode(QDir::cleanPath(baseFolder(base, baseKind).relativeFilePath(decode(path))));
}
