// A long run of everything a person does, against the fake sink: memory,
// descriptors and threads must stay flat. Run with GStreamer's leak tracer,
// which reports every media object still alive when the media system ends.

#include "EngineSupport.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QAction>
#include <QFileDialog>
#include <QTest>

#include <unistd.h>

namespace {

struct Usage {
    long rssKb;
    int fds;
    int threads;
    long engineRssKb; // part of rssKb
};

Usage usageOf(const QString& proc)
{
    const auto count = [&](const char* dir) {
        return int(QDir(proc + u'/' + QLatin1String(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    };
    return {test::residentKb(proc), count("fd"), count("task"), 0};
}

// The window and its media engine together.
Usage usage()
{
    Usage total = usageOf(QStringLiteral("/proc/self"));
    if (const pid_t engine = test::enginePid()) {
        const Usage e = usageOf(QStringLiteral("/proc/%1").arg(engine));
        total = {total.rssKb + e.rssKb, total.fds + e.fds, total.threads + e.threads, e.rssKb};
    }
    return total;
}

} // namespace

class TestSoak : public QObject {
    Q_OBJECT
    std::unique_ptr<TApplication> app_;

private slots:
    void initTestCase() { app_ = test::startApplication(); }

    void manyCycles_leaveUsageFlat()
    {
        const int cycles = qEnvironmentVariableIntValue("MELODIN_SOAK_CYCLES") > 0
            ? qEnvironmentVariableIntValue("MELODIN_SOAK_CYCLES")
            : 1000;
        const QStringList good = {test::media(QStringLiteral("tone.wav")), test::media(QStringLiteral("tone.mp3")),
                                  test::media(QStringLiteral("tone.flac")), test::media(QStringLiteral("tone.ogg")),
                                  test::media(QStringLiteral("tone.mid"))};
        // Quick failures only. Left out: a picture (GStreamer 1.22's playbin now
        // and then keeps the first buffer of a PNG stream it was not asked to
        // play) and a cut Ogg file (its demuxer now and then never answers, and
        // the open waits out its bound).
        const QStringList bad = {test::media(QStringLiteral("bad/zero.wav")), test::media(QStringLiteral("bad/text.mp3")),
                                 test::media(QStringLiteral("bad/folder.wav")), test::media(QStringLiteral("bad/dangling.wav"))};
        {
            const test::ScopedForm<TForm1> scoped(Form1);
            TForm1& form = *scoped;
            auto click = [&](const char* item) {
                form.FindComponent<TMenuItem>(QLatin1String(item))->action()->trigger();
            };
            Usage start{};
            for (int i = 0; i < cycles + 50; ++i) {
                if (i == 50)
                    start = usage(); // after the caches have warmed up
                {
                    // The Open dialog, cancelled with nothing open.
                    const test::WhenShown<QFileDialog> cancel([](QFileDialog* dialog) { dialog->reject(); });
                    click("N2");
                    QCOMPARE(cancel.count(), 1);
                }
                form.MediaPlayer1->SetFileName(good[i % good.size()]);
                form.MediaPlayer1->Open();
                click("N6");
                form.Timer1Timer(nullptr);
                click("N7");
                click(i % 2 ? "MenuItem12" : "English1");
                form.MediaPlayer1->SetFileName(bad[i % bad.size()]);
                QVERIFY_THROWS_EXCEPTION(EMCIDeviceError, form.MediaPlayer1->Open());
                QCoreApplication::processEvents();
            }
            const Usage end = usage();
            qInfo("after %d cycles: resident %ld -> %ld kB (the engine's %ld -> %ld), descriptors %d -> %d, "
                  "threads %d -> %d",
                  cycles, start.rssKb, end.rssKb, start.engineRssKb, end.engineRssKb, start.fds, end.fds,
                  start.threads, end.threads);
            // Allowed drift: allocator noise in memory; nothing in descriptors
            // or threads beyond a pooled one or two.
            QVERIFY2(end.rssKb - start.rssKb < 8 * 1024, "resident memory grows");
            QVERIFY2(end.fds - start.fds <= 0, "descriptors leak");
            QVERIFY2(end.threads - start.threads <= 2, "threads leak");
        }
        QCoreApplication::processEvents();
    }

    void cleanupTestCase()
    {
        // The engine leaves with the window; on its way out its leak tracer
        // reports what is still alive.
        app_.reset();
    }
};

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
