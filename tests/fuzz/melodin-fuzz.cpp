// Drives mutated sound files through the window's media engine client on a
// fake sink: open, play 0.2 s, length, position, seek, close. The engine may
// crash or hang on a case (counted; the client must replace it); the client
// itself must never fail: no exception but EMCIDeviceError, no call longer
// than 7 s, never stuck, and a working engine after every loss.
//
// Long campaign (from the build folder, after `ctest -R '^media$'`), in two
// halves at once, one per core, then the open times of both together:
//   for s in 0 1; do nohup tests/melodin-fuzz --media tests/media --seed 1 --first $((s*6000)) --cases 6000 --budget 2400 --out fuzz-cases --times fuzz-$s.tsv > fuzz-$s.log 2>&1 & done
//   tests/melodin-fuzz --summary fuzz-0.tsv fuzz-1.tsv
// Cases are numbered and made from the seed alone: `--list N` runs case N
// again (`--list N,N` twice on one engine), `--dry-run` prints what each case
// changes without running it. Crash and hang cases are kept in --out as
// FORMAT-MUTATION-CASE.EXT. Exit status 1 on a failure of the client, and
// with --no-timeouts on an open that waited out the preroll bound.
//
// How long each open took to be answered, by format and by what the answer
// was, ends the report; `--times FILE` also appends every case's to FILE, and
// `--summary FILE...` reports on such files together without running
// anything.

#include "Exceptions.h"
#include "MediaErrors.h"
#include "Mutator.h"
#include "media/MediaEngine.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <unistd.h>

using fuzz::Mutation;

namespace {

// A call of the client that takes longer than this is its own failure: its
// longest deadline is 6 s.
constexpr qint64 kCallLimitMs = 7000;
// A call this long means the client no longer answers at all.
constexpr qint64 kStuckMs = 30000;

const char* const kFormats[] = {"wav", "mp3", "flac", "ogg", "opus", "m4a", "mid"};

struct Tally {
    int cases = 0, ok = 0, errors = 0, crashes = 0, hangs = 0, garbled = 0, client = 0;
    std::map<int, int> bySignal;
};

QString signalsText(const Tally& t)
{
    QStringList parts;
    for (auto [signal, count] : t.bySignal)
        parts << QStringLiteral("%1×%2").arg(signal ? QString::fromLatin1(sigabbrev_np(signal)) : QStringLiteral("exit")).arg(count);
    return parts.join(QLatin1Char(' '));
}

void printTable(const char* title, const std::map<QString, Tally>& rows)
{
    std::printf("\n%-12s %6s %6s %6s %6s %6s %6s %6s  %s\n", title, "cases", "ok", "error", "crash", "hang",
                "garbl", "client", "signals");
    Tally total;
    const auto line = [](const QString& name, const Tally& t) {
        std::printf("%-12s %6d %6d %6d %6d %6d %6d %6d  %s\n", qPrintable(name), t.cases, t.ok, t.errors, t.crashes,
                    t.hangs, t.garbled, t.client, qPrintable(signalsText(t)));
    };
    for (const auto& [name, t] : rows) {
        line(name, t);
        total.cases += t.cases, total.ok += t.ok, total.errors += t.errors, total.crashes += t.crashes;
        total.hangs += t.hangs, total.garbled += t.garbled, total.client += t.client;
        for (auto [s, n] : t.bySignal)
            total.bySignal[s] += n;
    }
    line(QStringLiteral("total"), total);
}

// The time from an open to its answer, by format and by the answer:
// opened, error (the engine said why), spun (the engine gave up a thread
// that went round in circles, and was replaced), timeout (the preroll bound),
// and the engine lost while it opened: crash, hang (no answer), garbled.
class Timings {
public:
    void add(const QString& format, const QString& outcome, qint64 ms)
    {
        byFormat_[format].push_back(ms);
        byOutcome_[outcome].push_back(ms);
        all_.push_back(ms);
    }

    // Lines of --times: case, format, mutation, outcome, milliseconds.
    bool read(const QString& path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return false;
        QTextStream in(&file);
        while (!in.atEnd()) {
            const QStringList fields = in.readLine().split(QLatin1Char('\t'));
            if (fields.size() == 5)
                add(fields[1], fields[3], fields[4].toLongLong());
        }
        return true;
    }

    void print() const
    {
        if (all_.empty())
            return;
        std::printf("\nopen to answer, ms\n");
        printTable("format", byFormat_);
        printTable("outcome", byOutcome_);
        const auto over = [&](qint64 ms) { return std::count_if(all_.begin(), all_.end(), [&](qint64 t) { return t > ms; }); };
        const double n = double(all_.size());
        std::printf("over 1.5 s: %lld (%.3f %%), over 5 s: %lld (%.3f %%), of %zu\n", static_cast<long long>(over(1500)),
                    100.0 * double(over(1500)) / n, static_cast<long long>(over(5000)), 100.0 * double(over(5000)) / n,
                    all_.size());
    }

private:
    static void printTable(const char* title, const std::map<QString, std::vector<qint64>>& rows)
    {
        std::printf("%-12s %6s %7s %7s %7s %7s\n", title, "cases", "median", "p99", "p99.9", "max");
        for (const auto& [name, times] : rows)
            line(name, times);
    }
    static void line(const QString& name, std::vector<qint64> times)
    {
        std::sort(times.begin(), times.end());
        // Nearest rank: the smallest time that many cases in a hundred (a
        // thousand) are not over.
        const auto rank = [&](double fraction) {
            const auto i = std::size_t(std::ceil(fraction * double(times.size())));
            return times[std::clamp<std::size_t>(i, 1, times.size()) - 1];
        };
        std::printf("%-12s %6zu %7lld %7lld %7lld %7lld\n", qPrintable(name), times.size(),
                    static_cast<long long>(rank(0.5)), static_cast<long long>(rank(0.99)),
                    static_cast<long long>(rank(0.999)), static_cast<long long>(times.back()));
    }

    std::map<QString, std::vector<qint64>> byFormat_, byOutcome_;
    std::vector<qint64> all_;
};

// Watches the main thread from another: a call that never returns is reported
// and ends the run, since nothing after it could run.
class Watchdog {
public:
    Watchdog()
        : thread_([this] {
              while (!done_) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
                  const qint64 started = started_;
                  if (started && clock() - started > kStuckMs) {
                      std::fprintf(stderr, "CLIENT FAILURE: case %d stuck in %s for %lld ms\n", int(case_), call_.load(),
                                   static_cast<long long>(clock() - started));
                      std::fflush(nullptr);
                      _exit(3);
                  }
              }
          })
    {
    }
    ~Watchdog()
    {
        done_ = true;
        thread_.join();
    }
    void enter(int caseNumber, const char* call)
    {
        case_ = caseNumber;
        call_ = call;
        started_ = clock();
    }
    void leave() { started_ = 0; }

private:
    static qint64 clock()
    {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    }
    std::atomic<bool> done_{false};
    std::atomic<qint64> started_{0};
    std::atomic<int> case_{0};
    std::atomic<const char*> call_{""};
    std::thread thread_;
};

class Driver {
public:
    // Only says what each case would be.
    bool dryRun = false;

    // Every case's open time is appended here, when set.
    QFile* timesFile = nullptr;
    // An open answered only once the preroll bound ran out fails the case:
    // a damaged file is answered when the media system finds the damage.
    bool noTimeouts = false;

    Driver(std::vector<fuzz::Seed> seeds, QString outDir) : seeds_(std::move(seeds)), outDir_(std::move(outDir))
    {
        QObject::connect(&engine_, &MediaEngine::playbackFailed, [this](const QString&) { failed_ = true; });
    }

    // A healthy file opens, plays and closes: the client and its engine work.
    bool control(const QString& path, int caseNumber)
    {
        failed_ = false;
        call(caseNumber, "control open", [&] { engine_.open(path); });
        if (engine_.isOpen())
            call(caseNumber, "control close", [&] { engine_.close(); });
        return !failed_;
    }

    // One case; returns false when the client failed, or the open waited
    // out the preroll bound though it should not.
    bool run(int caseNumber, std::uint64_t seed, const QString& tmp, const QString& controlPath)
    {
        const int formatIndex = caseNumber % int(std::size(kFormats));
        const auto mutation = Mutation((caseNumber / int(std::size(kFormats))) % fuzz::kMutationCount);
        fuzz::Rng rng(seed * 0x100000001b3ull ^ std::uint64_t(caseNumber));
        const QString format = QString::fromLatin1(kFormats[formatIndex]);
        QString note;
        QByteArray bytes = fuzz::mutate(seeds_, formatIndex, mutation, rng, &note);
        QString row = format;
        // Half the Ogg cases get past the demuxer's checksum test.
        if ((format == QLatin1String("ogg") || format == QLatin1String("opus"))
            && (caseNumber / (int(std::size(kFormats)) * fuzz::kMutationCount)) % 2) {
            fuzz::fixOggChecksums(bytes);
            row += QStringLiteral("+crc");
        }
        const QString name = QStringLiteral("%1-%2-%3.%4").arg(row, QLatin1String(fuzz::mutationName(mutation))).arg(caseNumber).arg(format);
        if (dryRun) {
            std::printf("case %d %s %s: [%s]\n", caseNumber, qPrintable(row), fuzz::mutationName(mutation), qPrintable(note));
            return true;
        }
        const QString path = QDir(tmp).filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            qFatal("cannot write %s", qPrintable(path));
        file.close();

        const int lossesBefore = engine_.lastLoss().count;
        clientFailures_.clear();
        lostIn_.clear();
        failed_ = false;
        lastError_.clear();
        QElapsedTimer opening;
        opening.start();
        call(caseNumber, "open", [&] { engine_.open(path); });
        const qint64 openMs = opening.elapsed();
        const QString answer = answerOf(path, lossesBefore);
        const bool waitedOut = noTimeouts && answer == QLatin1String("timeout");
        timings_.add(row, answer, openMs);
        if (timesFile) {
            timesFile->write(QStringLiteral("%1\t%2\t%3\t%4\t%5\n")
                                 .arg(caseNumber)
                                 .arg(row, QLatin1String(fuzz::mutationName(mutation)), answer)
                                 .arg(openMs)
                                 .toUtf8());
            timesFile->flush();
        }
        if (engine_.isOpen()) {
            call(caseNumber, "play", [&] { engine_.play(); });
            call(caseNumber, "play 0.2 s", [&] { wait(200); });
            qint64 length = 0;
            if (engine_.isOpen())
                call(caseNumber, "length", [&] { length = engine_.length(); });
            if (engine_.isOpen())
                call(caseNumber, "position", [&] { engine_.position(); });
            if (engine_.isOpen())
                call(caseNumber, "seek", [&] { engine_.seek(qint64(rng.below(std::uint64_t(std::max<qint64>(length, 1000))))); });
            call(caseNumber, "close", [&] { engine_.close(); });
        }
        // An engine that dies once the file is closed is this case's too.
        call(caseNumber, "settle", [&] { wait(20); });

        const MediaEngine::Loss loss = engine_.lastLoss();
        const bool lost = loss.count > lossesBefore;
        if (lost && !control(controlPath, caseNumber))
            clientFailures_ << QStringLiteral("no working engine after the loss");

        Tally& byFormat = formats_[row];
        Tally& byMutation = mutations_[QLatin1String(fuzz::mutationName(mutation))];
        QString outcome;
        for (Tally* t : {&byFormat, &byMutation}) {
            ++t->cases;
            if (lost && loss.kind == MediaEngine::Loss::Kind::Died) {
                ++t->crashes;
                ++t->bySignal[loss.signal];
                outcome = QStringLiteral("crash (%1)").arg(loss.signal ? QString::fromLatin1(sigabbrev_np(loss.signal)) : QStringLiteral("exit"));
            } else if (lost && loss.kind == MediaEngine::Loss::Kind::Hung) {
                ++t->hangs;
                outcome = QStringLiteral("hang");
            } else if (lost) {
                ++t->garbled;
                outcome = QStringLiteral("garbled");
            } else if (failed_) {
                ++t->errors;
            } else {
                ++t->ok;
            }
            t->client += clientFailures_.isEmpty() ? 0 : 1;
        }
        if (lost)
            outcome += QLatin1Char(' ') + lostIn_;
        if (!clientFailures_.isEmpty())
            outcome += QStringLiteral(" CLIENT FAILURE: ") + clientFailures_.join(QStringLiteral("; "));
        if (waitedOut)
            outcome += QStringLiteral(" FAILURE: answered only by the preroll bound");
        if (!outcome.isEmpty()) {
            std::printf("case %d %s %s: %s [%s]\n", caseNumber, qPrintable(row), fuzz::mutationName(mutation),
                        qPrintable(outcome), qPrintable(note));
            std::fflush(stdout);
            if (!outDir_.isEmpty())
                QFile::copy(path, QDir(outDir_).filePath(name));
        }
        QFile::remove(path);
        return clientFailures_.isEmpty() && !waitedOut;
    }

    void print()
    {
        printTable("format", formats_);
        printTable("mutation", mutations_);
        timings_.print();
    }

private:
    // What the open just made of `path` answered; see Timings.
    QString answerOf(const QString& path, int lossesBefore) const
    {
        if (engine_.isOpen())
            return QStringLiteral("opened");
        const MediaEngine::Loss& loss = engine_.lastLoss();
        if (lastError_ == MediaErrors::engineStopped(path, true)) {
            switch (loss.kind) {
            case MediaEngine::Loss::Kind::Died: return QStringLiteral("crash");
            case MediaEngine::Loss::Kind::Hung: return QStringLiteral("hang");
            default: return QStringLiteral("garbled");
            }
        }
        if (lastError_ == MediaErrors::openFailed(path, protocol::Failure::TimedOut, {}))
            return QStringLiteral("timeout");
        // Any other time-out answer named the spin, and cost the engine.
        if (loss.count > lossesBefore && loss.kind == MediaEngine::Loss::Kind::Hung)
            return QStringLiteral("spun");
        return QStringLiteral("error");
    }

    template <class F>
    void call(int caseNumber, const char* what, F&& f)
    {
        QElapsedTimer timer;
        timer.start();
        watchdog_.enter(caseNumber, what);
        const int losses = engine_.lastLoss().count;
        try {
            f();
        } catch (const EMCIDeviceError& e) {
            failed_ = true;
            lastError_ = e.Message();
            // After a failure no file is open.
            if (engine_.isOpen())
                clientFailures_ << QStringLiteral("%1 failed but left the file open").arg(QLatin1String(what));
        } catch (const std::exception& e) {
            clientFailures_ << QStringLiteral("%1 threw %2").arg(QLatin1String(what), QString::fromLocal8Bit(e.what()));
        } catch (...) {
            clientFailures_ << QStringLiteral("%1 threw something else").arg(QLatin1String(what));
        }
        watchdog_.leave();
        if (engine_.lastLoss().count > losses)
            lostIn_ = QStringLiteral("in %1 after %2 ms").arg(QLatin1String(what)).arg(timer.elapsed());
        if (timer.elapsed() > kCallLimitMs)
            clientFailures_ << QStringLiteral("%1 took %2 ms").arg(QLatin1String(what)).arg(timer.elapsed());
    }

    static void wait(int ms)
    {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    }

    std::vector<fuzz::Seed> seeds_;
    QString outDir_;
    MediaEngine engine_;
    Watchdog watchdog_;
    bool failed_ = false;
    // The message of the last call that failed.
    QString lastError_;
    Timings timings_;
    QStringList clientFailures_;
    QString lostIn_;
    std::map<QString, Tally> formats_, mutations_;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Mutated sound files through the media engine."));
    parser.addHelpOption();
    const QCommandLineOption mediaOption(QStringLiteral("media"), QStringLiteral("Folder of the seed files (tone.*)."),
                                         QStringLiteral("dir"), qEnvironmentVariable("MELODIN_TEST_MEDIA"));
    const QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Campaign seed."), QStringLiteral("n"), QStringLiteral("1"));
    const QCommandLineOption firstOption(QStringLiteral("first"), QStringLiteral("First case number."), QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption casesOption(QStringLiteral("cases"), QStringLiteral("Number of cases."), QStringLiteral("n"), QStringLiteral("1000"));
    const QCommandLineOption budgetOption(QStringLiteral("budget"), QStringLiteral("Stop after this many seconds (0: no limit)."),
                                          QStringLiteral("s"), QStringLiteral("0"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Folder that keeps crash and hang cases."), QStringLiteral("dir"));
    const QCommandLineOption listOption(QStringLiteral("list"),
                                        QStringLiteral("Run these cases, in this order, on one engine (comma-separated)."),
                                        QStringLiteral("n,n,..."));
    const QCommandLineOption dryOption(QStringLiteral("dry-run"), QStringLiteral("Print what each case changes, run nothing."));
    const QCommandLineOption timesOption(QStringLiteral("times"), QStringLiteral("Append every case's open time to this file."),
                                         QStringLiteral("file"));
    const QCommandLineOption noTimeoutsOption(QStringLiteral("no-timeouts"),
                                              QStringLiteral("Fail a case whose open waits out the preroll bound."));
    const QCommandLineOption summaryOption(QStringLiteral("summary"),
                                           QStringLiteral("Report on the open times in the files given, run nothing."));
    parser.addOptions({mediaOption, seedOption, firstOption, casesOption, budgetOption, outOption, listOption, dryOption,
                       timesOption, noTimeoutsOption, summaryOption});
    parser.addPositionalArgument(QStringLiteral("files"), QStringLiteral("With --summary: files written with --times."));
    parser.process(app);

    if (parser.isSet(summaryOption)) {
        Timings timings;
        for (const QString& path : parser.positionalArguments())
            if (!timings.read(path))
                qFatal("cannot read %s", qPrintable(path));
        timings.print();
        return 0;
    }

    const QDir media(parser.value(mediaOption));
    std::vector<fuzz::Seed> seeds;
    for (const char* format : kFormats) {
        fuzz::Seed seed{QString::fromLatin1(format), {}};
        QFile file(media.filePath(QStringLiteral("tone.") + seed.format));
        if (!file.open(QIODevice::ReadOnly))
            qFatal("no seed file %s (run ctest -R '^media$' first)", qPrintable(file.fileName()));
        seed.data = file.readAll();
        QByteArray checked = seed.data;
        fuzz::fixOggChecksums(checked);
        // Else the checksummed half of the Ogg cases would stop at the demuxer.
        if (checked != seed.data)
            qFatal("the Ogg checksums of %s are not made as the encoder makes them", qPrintable(file.fileName()));
        fuzz::normalise(seed);
        std::printf("seed tone.%s: %lld bytes, sha1 %s\n", format, static_cast<long long>(seed.data.size()),
                    QCryptographicHash::hash(seed.data, QCryptographicHash::Sha1).toHex().left(12).constData());
        seeds.push_back(std::move(seed));
    }
    const QString outDir = parser.value(outOption);
    if (!outDir.isEmpty())
        QDir().mkpath(outDir);
    QTemporaryDir tmp;
    const QString controlPath = media.filePath(QStringLiteral("tone.wav"));

    MediaEngine::Options options;
    options.fakeSink = true;
    MediaEngine::setOptions(options);
    Driver driver(std::move(seeds), outDir);
    driver.dryRun = parser.isSet(dryOption);
    driver.noTimeouts = parser.isSet(noTimeoutsOption);
    QFile timesFile(parser.value(timesOption));
    if (parser.isSet(timesOption)) {
        if (!timesFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
            qFatal("cannot write %s", qPrintable(timesFile.fileName()));
        driver.timesFile = &timesFile;
    }
    if (!driver.dryRun && !driver.control(controlPath, -1))
        qFatal("the engine does not play %s", qPrintable(controlPath));

    const std::uint64_t seed = parser.value(seedOption).toULongLong();
    const int first = parser.value(firstOption).toInt();
    const int cases = parser.value(casesOption).toInt();
    const qint64 budgetMs = parser.value(budgetOption).toLongLong() * 1000;
    std::vector<int> numbers;
    for (const QString& n : parser.value(listOption).split(QLatin1Char(','), Qt::SkipEmptyParts))
        numbers.push_back(n.toInt());
    if (numbers.empty())
        for (int n = first; n < first + cases; ++n)
            numbers.push_back(n);
    QElapsedTimer clock;
    clock.start();
    int ran = 0, failures = 0;
    for (; ran < int(numbers.size()) && (!budgetMs || clock.elapsed() < budgetMs); ++ran) {
        if (!driver.run(numbers[size_t(ran)], seed, tmp.path(), controlPath))
            ++failures;
        if (ran % 500 == 499) {
            std::printf("-- %d cases in %lld s\n", ran + 1, static_cast<long long>(clock.elapsed() / 1000));
            std::fflush(stdout);
        }
    }
    std::printf("\nseed %llu, %d cases from %d in %.1f s\n", static_cast<unsigned long long>(seed), ran,
                numbers.empty() ? 0 : numbers.front(), clock.elapsed() / 1000.0);
    driver.print();
    std::fflush(stdout);
    return failures || !ran ? 1 : 0;
}
