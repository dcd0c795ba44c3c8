#pragma once

// One object of a window definition, read key by key. A key its builder
// never takes is one the code would ignore: finish() rejects it, so that an
// edit of the definition either shows or fails at start-up. Every error
// names the key and the object.

#include "Exceptions.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <utility>
#include <vector>

class DefinitionEntry {
public:
    // `name` is how errors call the object when it has no "object" key.
    DefinitionEntry(QJsonObject json, const QString& name);

    // The "object" key, or the name given.
    const QString& name() const { return name_; }
    bool has(QStringView key) const { return json_.contains(key); }

    // Each takes `key`, with `fallback` when it is absent; a value of another
    // type throws.
    QString text(QStringView key, const QString& fallback = {});
    int number(QStringView key, int fallback = 0);
    bool flag(QStringView key, bool fallback = false);
    QStringList texts(QStringView key);
    // A nested object, or each object of a list.
    DefinitionEntry child(QStringView key);
    std::vector<DefinitionEntry> children(QStringView key);

    // The value `key` names out of `values`; any other name is unsupported.
    template <class T>
    T choice(QStringView key, std::initializer_list<std::pair<QStringView, T>> values, T fallback)
    {
        return has(key) ? pick(key, text(key), values) : fallback;
    }
    template <class T>
    T pick(QStringView key, const QString& name, std::initializer_list<std::pair<QStringView, T>> values) const
    {
        for (const auto& [candidate, value] : values)
            if (candidate == name)
                return value;
        throw unsupported(key, name);
    }

    // Throws for the first key nothing has taken.
    void finish() const;

    // An error about `key` of this object.
    Exception error(QStringView key, const QString& what) const;

private:
    QJsonValue take(QStringView key, QJsonValue::Type type, const char* typeName);
    Exception unsupported(QStringView key, const QString& value) const;

    QJsonObject json_;
    QString name_;
    QSet<QString> taken_;
};
