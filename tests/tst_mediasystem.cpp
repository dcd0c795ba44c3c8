// The engine's media system on its own: the warm-up before the first file.

#include "MediaSystem.h"

#include <QTest>

class TestMediaSystem : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        MediaSystemOptions options;
        options.fakeSink = true;
        std::string error;
        QVERIFY2(MediaSystem::start(options, &error), error.c_str());
    }

    // The silence is a WAV header written by hand, in floating point, and
    // the warm-up's sink takes what the ring's sink takes; the Ogg Vorbis
    // and FLAC pieces are compiled in. A file the parser refuses, or a
    // negotiation that fails, would leave every first open to pay for what
    // the warm-up is for.
    void warmUp_playsEveryFileToItsEnd()
    {
        const MediaSystem::WarmUpFiles files;
        for (const MediaSystem::HiddenFile& file : files)
            QVERIFY(file.uri());
        const GstRef<GstElement> playbin = MediaSystem::makePlaybin();
        QVERIFY(playbin);
        QVERIFY(MediaSystem::warmUp(playbin.get(), files));
        MediaSystem::dropSpareSynth();
    }
};

QTEST_GUILESS_MAIN(TestMediaSystem)
#include "tst_mediasystem.moc"
