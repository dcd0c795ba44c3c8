/*
 * Reads one JSON object of a window definition by key, checking types and remembering each key
 * asked for. Every accessor goes through take(), which records the key in taken_ before it looks
 * at the value. Nested objects become entries of their own, with a name built from the parent's
 * for error messages. Call finish() after the last read, since it rejects the keys not yet taken.
 */
#include "DefinitionEntry.h"

#include <cmath>
#include <limits>

DefinitionEntry::DefinitionEntry(QJsonObject json, const QString& name) : json_(std::move(json)), name_(name)
{
    // The given name is already in name_, so an "object" key of the wrong type can still be
    // reported by name.
    name_ = text(u"object", name);
}

Exception DefinitionEntry::error(QStringView key, const QString& what) const
{
    return Exception(QStringLiteral("%1 of %2 %3").arg(key, name_, what));
}

Exception DefinitionEntry::unsupported(QStringView key, const QString& value) const
{
    return error(key, QStringLiteral("cannot be \"%1\"").arg(value));
}

QJsonValue DefinitionEntry::take(QStringView key, QJsonValue::Type type, const char* typeName)
{
    // Recorded even when the key is absent, and an absent key passes the type check so that
    // accessors can fall back. An explicit null is a value of another type and throws.
    taken_.insert(key.toString());
    const QJsonValue value = json_.value(key);
    if (!value.isUndefined() && value.type() != type)
        throw error(key, QStringLiteral("must be %1").arg(QLatin1String(typeName)));
    return value;
}

QString DefinitionEntry::text(QStringView key, const QString& fallback)
{
    return take(key, QJsonValue::String, "a text").toString(fallback);
}

int DefinitionEntry::number(QStringView key, int fallback)
{
    const QJsonValue value = take(key, QJsonValue::Double, "a whole number");
    if (value.isUndefined())
        return fallback;
    const double n = value.toDouble();
    // JSON numbers arrive as doubles: 3.0 passes, while 2.5 and 3000000000 throw. The range test
    // must precede the cast, which is undefined for a value int can't hold.
    if (n != std::trunc(n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw error(key, QStringLiteral("must be a whole number"));
    return int(n);
}

bool DefinitionEntry::flag(QStringView key, bool fallback)
{
    return take(key, QJsonValue::Bool, "true or false").toBool(fallback);
}

QStringList DefinitionEntry::texts(QStringView key)
{
    QStringList list;
    for (const QJsonValue& value : take(key, QJsonValue::Array, "a list of texts").toArray()) {
        if (!value.isString())
            throw error(key, QStringLiteral("must be a list of texts"));
        list << value.toString();
    }
    return list;
}

DefinitionEntry DefinitionEntry::child(QStringView key)
{
    return DefinitionEntry(take(key, QJsonValue::Object, "an object").toObject(),
                           QStringLiteral("%1 %2").arg(name_, key));
}

std::vector<DefinitionEntry> DefinitionEntry::children(QStringView key)
{
    std::vector<DefinitionEntry> list;
    for (const QJsonValue& value : take(key, QJsonValue::Array, "a list of objects").toArray()) {
        if (!value.isObject())
            throw error(key, QStringLiteral("must be a list of objects"));
        // Numbered from 1: the second object under "items" of "Main" is called "Main items 2",
        // unless it has its own "object" key.
        list.emplace_back(value.toObject(), QStringLiteral("%1 %2 %3").arg(name_, key).arg(list.size() + 1));
    }
    return list;
}

void DefinitionEntry::finish() const
{
    for (auto it = json_.begin(); it != json_.end(); ++it)
        if (!taken_.contains(it.key()))
            throw Exception(QStringLiteral("%1 has the unknown key \"%2\"").arg(name_, it.key()));
}
