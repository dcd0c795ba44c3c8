#pragma once

// Finding the media engine a test's player started.

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <sys/types.h>
#include <unistd.h>

namespace test {

// The engine the player started, found as a person would: this process's
// child of that name; 0 when there is none.
inline pid_t enginePid()
{
    QDirIterator procs(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (procs.hasNext()) {
        QFile stat(procs.next() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...
        const QByteArray line = stat.readAll();
        const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (line.contains("(melodin-engine)") && rest.size() > 1 && rest[1].toInt() == getpid())
            return pid_t(procs.fileName().toInt());
    }
    return 0;
}

// Resident memory of a process, in kilobytes; 0 when it cannot be read.
inline long residentKb(const QString& proc)
{
    QFile statm(proc + QStringLiteral("/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    // size resident shared ...
    const QList<QByteArray> pages = statm.readAll().split(' ');
    return pages.size() > 1 ? pages[1].toLong() * sysconf(_SC_PAGESIZE) / 1024 : 0;
}

} // namespace test
