/*
 * Converts values between the core's Variant and Qt's QVariant, and puts the settings store behind
 * an interface of std::string keys and Variant values. Each keyed call turns its UTF-8 key into a
 * QString, lets the store do the work, and converts values on the way in or out. No state is kept
 * here besides the store reference, so a read sees unsaved changes at once, while the file changes
 * only when sync runs. A value may come back in a wider kind than it went in, for example Int8 as
 * Int32 or Float as Double.
 */
#include "gui/settings_values.h"

#include "core/packed_color.h"
#include "gui/application_base.h"
#include "gui/settings_store.h"

#include <QColor>
#include <QStringList>
#include <QVariantList>

namespace {

// Converts by length, not up to a terminator, so zero bytes inside the text survive. Qt takes the
// length as an int, hence the cast.
QString qtText(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string toUtf8Text(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

QVariant toQVariant(const Variant& value) {
    switch (value.type()) {
        case Variant::Invalid:
            return QVariant();
        case Variant::Bool:
            return QVariant(value.toBool());
        // The fixed-width kinds here all fit in a signed 32-bit int, so they share one QVariant
        // type. UInt32 needs its own case because values above 2147483647 would not fit.
        case Variant::Char:
        case Variant::Int8:
        case Variant::UInt8:
        case Variant::Int16:
        case Variant::UInt16:
        case Variant::Int32:
            return QVariant(value.toInt32());
        case Variant::UInt32:
            return QVariant(value.toUInt32());
        case Variant::Int64:
        case Variant::LongLong:
            return QVariant(static_cast<qlonglong>(value.toInt64()));
        case Variant::UInt64:
        case Variant::ULongLong:
            return QVariant(static_cast<qulonglong>(value.toUInt64()));
        case Variant::Half:
        case Variant::Float:
        case Variant::Double:
            return QVariant(value.toDouble());
        case Variant::String:
            return QVariant(qtText(value.toString()));
        case Variant::StringList: {
            QStringList list;
            for (const std::string& text : value.toStringList()) list.append(qtText(text));
            return QVariant(list);
        }
        default:
            break;
    }
    // Has to come before the text fallback: a colour stored as text would come back from
    // fromQVariant as a string, not as a PackedColor.
    if (value.type() == Variant::typeTag<PackedColor>()) {
        const PackedColor color = value.value<PackedColor>();
        return QVariant(QColor(color.red(), color.green(), color.blue(), color.alpha()));
    }
    // Every element travels as a double whatever the array's element kind, so whole numbers are
    // exact up to 2^53.
    if (Variant::isArrayTag(value.type())) {
        QVariantList list;
        for (double number : value.toDoubleArray()) list.append(QVariant(number));
        return QVariant(list);
    }
    return QVariant(qtText(value.toString()));
}

Variant fromQVariant(const QVariant& value) {
    // The cast allows QMetaType ids as case labels. QVariant::Type uses the same numbers but has
    // no enumerator for some of them, such as Float.
    switch (static_cast<int>(value.type())) {
        case QMetaType::UnknownType:
            return Variant();
        case QMetaType::Bool:
            return Variant(value.toBool());
        case QMetaType::Int:
            return Variant(static_cast<std::int32_t>(value.toInt()));
        case QMetaType::UInt:
            return Variant(static_cast<std::uint32_t>(value.toUInt()));
        case QMetaType::LongLong:
            return Variant(static_cast<long long>(value.toLongLong()));
        case QMetaType::ULongLong:
            return Variant(static_cast<unsigned long long>(value.toULongLong()));
        case QMetaType::Float:
        case QMetaType::Double:
            return Variant(value.toDouble());
        // Bytes are taken over unchanged, without a detour through QString, which would replace
        // sequences that are not valid UTF-8.
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            return Variant(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        }
        case QMetaType::QStringList: {
            std::vector<std::string> list;
            for (const QString& text : value.toStringList()) list.push_back(toUtf8Text(text));
            return Variant(list);
        }
        case QMetaType::QColor: {
            const QColor color = value.value<QColor>();
            // An invalid QColor still reports component values, so without this test it would turn
            // into a real colour.
            if (!color.isValid()) return Variant();
            // Red sits in the lowest byte and alpha in the highest: red 255, green 128, blue 0,
            // alpha 255 gives 0xFF0080FF.
            const std::uint32_t packed =
                static_cast<std::uint32_t>(color.red()) | (static_cast<std::uint32_t>(color.green()) << 8) |
                (static_cast<std::uint32_t>(color.blue()) << 16) | (static_cast<std::uint32_t>(color.alpha()) << 24);
            return Variant::fromValue(PackedColor(packed));
        }
        default:
            // Plain strings have no case of their own and arrive here too.
            return Variant(toUtf8Text(value.toString()));
    }
}

// The default goes back exactly as the caller passed it, without conversion, so its kind may
// differ from that of a stored value.
Variant StoreSettings::value(const std::string& key, const Variant& defaultValue) const {
    const QString name = qtText(key);
    if (!store_.contains(name)) return defaultValue;
    const QVariant stored = store_.value(name);
    // A key that only has keys below it holds no value of its own.
    return stored.isValid() ? fromQVariant(stored) : defaultValue;
}

bool StoreSettings::contains(const std::string& key) const {
    return store_.contains(qtText(key));
}

// Value and default pass through the same conversion, so the store compares like with like: an
// Int8 3 and an Int32 default of 3 both become the int 3.
void StoreSettings::setValue(const std::string& key, const Variant& value, const Variant& defaultValue) {
    store_.setValue(qtText(key), toQVariant(value), toQVariant(defaultValue));
}

void StoreSettings::remove(const std::string& key) {
    store_.remove(qtText(key));
}

// The former application's name is needed because load imports those settings when the own file
// leaves the cache empty.
void StoreSettings::reload() {
    store_.load(ApplicationBase::legacyApplicationName());
}

// The interface returns nothing, so the result of save is not passed on. After a failed write the
// changes stay pending and the next sync tries again.
void StoreSettings::sync() {
    store_.save();
}
