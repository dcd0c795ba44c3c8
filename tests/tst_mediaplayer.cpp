// The media player and its engine process, on a fake sink that runs in real
// time.

#include "Application.h"
#include "Events.h"
#include "MediaPlayer.h"
#include "EngineSupport.h"
#include "TestSupport.h"
#include "media/MediaEngine.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QtEndian>

#include <algorithm>

#include <csignal>
#include <unistd.h>

namespace {

QString openError(TMediaPlayer& player, const QString& path)
{
    player.SetFileName(path);
    try {
        player.Open();
    } catch (const EMCIDeviceError& e) {
        return e.Message();
    }
    return {};
}

// Writes a damaged copy of a test file, named by `path`'s file name:
// cut.m4a, the MP4 tone up to where its index (moov) begins; spin.mid, the
// MIDI tone with a status byte the parser does not handle where a note-on
// stands.
bool writeDamaged(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    QFile seed(test::media(QStringLiteral("tone.") + QFileInfo(path).suffix()));
    if (!seed.open(QIODevice::ReadOnly))
        return false;
    QByteArray bytes = seed.readAll();
    if (name == QLatin1String("cut.m4a")) {
        qsizetype at = 0;
        while (at + 8 <= bytes.size() && bytes.mid(at + 4, 4) != "moov") {
            const quint32 size = qFromBigEndian<quint32>(bytes.constData() + at);
            if (size < 8)
                return false;
            at += size;
        }
        if (at + 8 > bytes.size() || at == 0)
            return false;
        bytes.truncate(at);
    } else if (name == QLatin1String("spin.mid")) {
        if (bytes.size() <= 30 || quint8(bytes[30]) != 0x90)
            return false;
        bytes[30] = char(0xF4);
    } else {
        return false;
    }
    QFile out(path);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size();
}

QString raised(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EMCIDeviceError& e) {
        return e.Message();
    }
    return QStringLiteral("(nothing)");
}

// Starts engines with `change` made to their options until this goes.
class EngineOptionsChange {
public:
    explicit EngineOptionsChange(const std::function<void(MediaEngine::Options&)>& change)
        : before_(MediaEngine::options())
    {
        MediaEngine::Options options = before_;
        change(options);
        MediaEngine::setOptions(options);
    }
    ~EngineOptionsChange() { MediaEngine::setOptions(before_); }

private:
    MediaEngine::Options before_;
};

} // namespace

class TestMediaPlayer : public QObject {
    Q_OBJECT
    std::unique_ptr<TApplication> app_;
    std::unique_ptr<TMediaPlayer> player_;

    bool enabled(TMediaPlayer::TMPBtnType t) const { return player_->button(t)->isEnabled(); }

private slots:
    void initTestCase() { app_ = test::startApplication(); }
    void init() { player_ = std::make_unique<TMediaPlayer>(); }
    void cleanup() { player_.reset(); }

    void open_givesTrueLengthAtOnce_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("tolerance");
        QTest::newRow("wav") << "tone.wav" << 3000 << 20;
        QTest::newRow("mp3") << "tone.mp3" << 3000 << 80;
        QTest::newRow("mp3, one minute") << "minute.mp3" << 60000 << 150;
        QTest::newRow("flac") << "tone.flac" << 3000 << 20;
        QTest::newRow("ogg vorbis") << "tone.ogg" << 3000 << 30;
        QTest::newRow("opus") << "tone.opus" << 3000 << 30;
        QTest::newRow("aac in m4a") << "tone.m4a" << 3000 << 80;
        QTest::newRow("midi") << "tone.mid" << 500 << 300;
    }
    void open_givesTrueLengthAtOnce()
    {
        QFETCH(QString, file);
        QFETCH(int, length);
        QFETCH(int, tolerance);
        QCOMPARE(openError(*player_, test::media(file)), QString());
        QVERIFY(player_->IsOpen());
        QVERIFY2(qAbs(player_->Length() - length) <= tolerance,
                 qPrintable(QString::number(player_->Length())));
        QCOMPARE(player_->Position(), 0);
    }

    // Showing the player starts no engine; Prepare starts one, which warms
    // up, and the first open uses that very engine.
    void prepare_startsTheEngineTheFirstOpenUses()
    {
        player_->show();
        QVERIFY(QTest::qWaitForWindowExposed(player_.get()));
        QTest::qWait(300); // none may start: a while in which one would have
        QCOMPARE(test::enginePid(), 0);
        player_->Prepare();
        QTRY_VERIFY(test::enginePid() != 0);
        const pid_t warmed = test::enginePid();
        // None may replace it: a while long past its warm-up and its hello,
        // which show nowhere outside the player.
        QTest::qWait(1500);
        QCOMPARE(test::enginePid(), warmed);
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        QCOMPARE(test::enginePid(), warmed);
    }

    void noFile_commandsRaiseButPositionDoesNot()
    {
        const QString expected = QStringLiteral("No MCI device open");
        QCOMPARE(raised([&] { player_->Play(); }), expected);
        QCOMPARE(raised([&] { player_->Stop(); }), expected);
        QCOMPARE(raised([&] { player_->Length(); }), expected);
        QCOMPARE(player_->Position(), 0);
    }

    void playStop_positionFollowsPlayback()
    {
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        player_->Play();
        QTRY_VERIFY(player_->Position() >= 400);
        player_->Stop();
        const int stoppedAt = player_->Position();
        QTest::qWait(300); // it must not move: a while in which it would have
        QCOMPARE(player_->Position(), stoppedAt);
        player_->Play(); // goes on from where it stopped
        QTRY_VERIFY(player_->Position() >= stoppedAt + 300);
        QVERIFY(player_->Position() < player_->Length());
    }

    // Pause pauses, and pressed again goes on from where it paused; with the
    // file stopped, it starts nothing.
    void pause_goesOnWhenPressedAgain()
    {
        using M = TMediaPlayer;
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        player_->Pause();
        QCOMPARE(player_->Mode(), M::mpStopped);
        player_->Play();
        QTRY_VERIFY(player_->Position() >= 200);
        player_->Pause();
        QCOMPARE(player_->Mode(), M::mpPaused);
        const int pausedAt = player_->Position();
        QTest::qWait(300); // it must not move: a while in which it would have
        QCOMPARE(player_->Position(), pausedAt);
        player_->Pause();
        QCOMPARE(player_->Mode(), M::mpPlaying);
        QVERIFY2(player_->Position() >= pausedAt, qPrintable(QString::number(player_->Position())));
        QTRY_VERIFY(player_->Position() >= pausedAt + 300);
    }

    // The first MIDI file takes the synthesizer the engine started ahead; the
    // next one, and one after a WAV, start their own. All of them play.
    void midi_playsWithTheSynthStartedAheadAndWithout()
    {
        for (const char* file : {"tone.mid", "tone.mid", "tone.wav", "tone.mid"}) {
            QCOMPARE(openError(*player_, test::media(QString::fromLatin1(file))), QString());
            player_->Play();
            QTRY_VERIFY2(player_->Position() >= 200, file);
            player_->Stop();
        }
    }

    // A MIDI file's synthesizer leaves megabytes with the allocator when it
    // closes: they go back to the system soon after, not on the way to the
    // next file's sound.
    void close_givesMemoryBackSoonAfter()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("the address sanitizer's allocator keeps freed memory whatever the engine asks");
#endif
        QElapsedTimer sinceOpen;
        sinceOpen.start();
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.mid"))), QString());
        player_->Play();
        QTRY_VERIFY(player_->Position() >= 200);
        // Past the engine letting go of the synthesizer started ahead, one to
        // two seconds after the open, which shows nowhere outside it: were it
        // later, the drop below would be partly that one's.
        QTest::qWait(int(std::max<qint64>(0, 2500 - sinceOpen.elapsed())));
        const QString engine = QStringLiteral("/proc/%1").arg(test::enginePid());
        player_->Close();
        const long closed = test::residentKb(engine);
        QTRY_VERIFY_WITH_TIMEOUT(test::residentKb(engine) < closed - 4 * 1024, 5000);
    }

    // Stopped right after opening for a while, Play still starts at once
    // from the beginning.
    void play_afterWaitingStopped_startsFromTheStart()
    {
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        QTest::qWait(300); // the while itself: long past a preroll that Play could take as it is
        QElapsedTimer played;
        played.start();
        player_->Play();
        QTRY_VERIFY(player_->Position() > 0);
        // From the start: no further on than the time it has played, however slow the machine.
        const int at = player_->Position();
        QVERIFY2(at <= played.elapsed() + 100,
                 qPrintable(QStringLiteral("at %1 ms after %2 ms").arg(at).arg(played.elapsed())));
    }

    void end_positionRestsAtLengthAndPlayRewinds()
    {
        QCOMPARE(openError(*player_, test::media(QStringLiteral("short.wav"))), QString());
        player_->Play();
        QTRY_COMPARE_WITH_TIMEOUT(player_->Position(), player_->Length(), 5000);
        QTRY_VERIFY(enabled(TMediaPlayer::btPlay));
        QTest::qWait(200); // it must rest there: a while in which it would move on
        QCOMPARE(player_->Position(), player_->Length());
        player_->Play();
        QTRY_VERIFY(player_->Position() < player_->Length());
        QTRY_VERIFY(player_->Position() > 0);
    }

    void open_replacesThePreviousFile()
    {
        QCOMPARE(openError(*player_, test::media(QStringLiteral("minute.mp3"))), QString());
        player_->Play();
        QCOMPARE(openError(*player_, test::media(QStringLiteral("short.wav"))), QString());
        QVERIFY(qAbs(player_->Length() - 1000) <= 20);
        QCOMPARE(player_->Position(), 0);
        QVERIFY(enabled(TMediaPlayer::btPlay)); // not playing
    }

    void badInput_failsAndLeavesNothingOpen_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("cause"); // part of the message that is ours
        QTest::newRow("zero bytes") << "bad/zero.wav" << "";
        QTest::newRow("random bytes") << "bad/random.mp3" << "";
        QTest::newRow("text") << "bad/text.mp3" << "";
        QTest::newRow("image") << "bad/image.mp3" << "contains no sound";
        QTest::newRow("silent video") << "bad/silent.webm" << "contains no sound";
        QTest::newRow("folder") << "bad/folder.wav" << "not a regular file";
        QTest::newRow("fifo") << "bad/fifo.wav" << "not a regular file";
        QTest::newRow("dangling link") << "bad/dangling.wav" << "does not exist";
        QTest::newRow("missing") << "bad/missing.wav" << "does not exist";
        QTest::newRow("device") << "/dev/zero" << "not a regular file";
    }
    void badInput_failsAndLeavesNothingOpen()
    {
        QFETCH(QString, file);
        QFETCH(QString, cause);
        const QString path = file.startsWith(u'/') ? file : test::media(file);
        // A good file first: a failed open must close it.
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        player_->Play();
        const QString message = openError(*player_, path);
        QVERIFY2(!message.isEmpty(), "the open must fail");
        QVERIFY2(message.contains(u'"' + path + u'"'), qPrintable(message));
        QVERIFY2(message.contains(cause), qPrintable(message));
        QVERIFY(!player_->IsOpen());
        QCOMPARE(raised([&] { player_->Length(); }), QStringLiteral("No MCI device open"));
        QCOMPARE(player_->Position(), 0);
        for (int t = 0; t < TMediaPlayer::ButtonCount; ++t)
            QVERIFY(!enabled(TMediaPlayer::TMPBtnType(t)));
    }

    void oddNames_areJustFileNames_data()
    {
        QTest::addColumn<QString>("name");
        const QDir names(test::media(QStringLiteral("names")));
        for (const QString& name : names.entryList(QDir::Files))
            QTest::newRow(qPrintable(name)) << names.filePath(name);
    }
    void oddNames_areJustFileNames()
    {
        QFETCH(QString, name);
        QCOMPARE(openError(*player_, name), QString());
        QVERIFY(qAbs(player_->Length() - 3000) <= 20);
        QVERIFY(!QFile::exists(QStringLiteral("pwned")));
    }

    // A playlist names other files and servers; the player reads only the
    // file it was given, whatever the playlist's name.
    void playlist_reachesNoNetwork_data()
    {
        QTest::addColumn<QString>("name");
        // Open: the playlist demuxers stay in the registry, so only the
        // engine's sandbox stands between the file and the server.
        QTest::addColumn<bool>("registryOpen");
        QTest::newRow("m3u8") << "list.m3u8" << false;
        QTest::newRow("named .mp3") << "list.mp3" << false;
        QTest::newRow("m3u8, sandbox alone") << "list.m3u8" << true;
    }
    void playlist_reachesNoNetwork()
    {
        QFETCH(QString, name);
        QFETCH(bool, registryOpen);
        const EngineOptionsChange registry(
            [&](MediaEngine::Options& options) { options.confineRegistry = !registryOpen; });
        player_ = std::make_unique<TMediaPlayer>();
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        int connections = 0;
        connect(&server, &QTcpServer::newConnection, this, [&] { ++connections; });
        QTemporaryDir dir;
        QFile list(dir.filePath(name));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write(QStringLiteral("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"
                                  "#EXTINF:10.0,\nhttp://127.0.0.1:%1/seg0.ts\n#EXT-X-ENDLIST\n")
                       .arg(server.serverPort())
                       .toUtf8());
        list.close();

        const QString message = openError(*player_, list.fileName());
        QVERIFY2(!message.isEmpty(), "a playlist is no sound file");
        QVERIFY(!player_->IsOpen());
        QTest::qWait(200); // none may come: a while for a late one to arrive
        QCOMPARE(connections, 0);
    }

    // The file changes under the player: playback ends or one error box says
    // why; nothing crashes and the buttons follow.
    void fileCutWhilePlaying_endsCleanly_data()
    {
        QTest::addColumn<bool>("remove");
        QTest::newRow("truncated") << false;
        QTest::newRow("deleted") << true;
    }
    void fileCutWhilePlaying_endsCleanly()
    {
        QFETCH(bool, remove);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("cut.wav"));
        QVERIFY(QFile::copy(test::media(QStringLiteral("tone.wav")), path));
        QCOMPARE(openError(*player_, path), QString());
        test::AnswerBox box;
        player_->Play();
        QTRY_VERIFY(player_->Position() > 200);
        if (remove) {
            QVERIFY(QFile::remove(path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.resize(2000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(player_->button(TMediaPlayer::btPlay)->isEnabled(), 5000);
        QTest::qWait(200); // no second box: a while in which a queued one would show
        QVERIFY(box.count() <= 1);
        QVERIFY(!player_->button(TMediaPlayer::btStop)->isEnabled());
    }

    void missingDecoder_isNamed()
    {
        const EngineOptionsChange noVorbis([](MediaEngine::Options& options) {
            options.hiddenFeatures = {QStringLiteral("vorbisdec"), QStringLiteral("avdec_vorbis"),
                                      QStringLiteral("ivorbisdec")};
        });
        player_ = std::make_unique<TMediaPlayer>(); // an engine with those options
        const QString message = openError(*player_, test::media(QStringLiteral("tone.ogg")));
        QVERIFY2(message.contains(QStringLiteral("no installed plug-in")), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("Vorbis")), qPrintable(message));
        QVERIFY(!player_->IsOpen());
    }

    // A file that crashes or hangs a decoder costs one error and nothing
    // else: the next file plays.
    void hostileFile_failsOnceAndTheNextFilePlays_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("cause"); // a pattern the message matches
        // A spin is seen as one, not waited out. Reading past its buffer, the
        // parser crashes, fails or spins on whatever lies beyond.
        QTest::newRow("MIDI parser spins") << "hostile/midi-status.m4a" << "damaged\n.*round in circles";
        QTest::newRow("MIDI parser reads past its buffer") << "hostile/midi-track-length.m4a"
                                                           << "stopped unexpectedly|damaged";
        QTest::newRow("Vorbis decoder divides by zero") << "hostile/vorbis-rate.mp3" << "stopped unexpectedly";
    }
    void hostileFile_failsOnceAndTheNextFilePlays()
    {
        QFETCH(QString, file);
        QFETCH(QString, cause);
        const QString path = test::media(file);
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        QElapsedTimer took;
        took.start();
        const QString message = openError(*player_, path);
        qInfo("%s: %lld ms: %s", qPrintable(file), took.elapsed(), qPrintable(message));
        QVERIFY2(message.contains(u'"' + path + u'"'), qPrintable(message));
        QVERIFY2(message.contains(QRegularExpression(cause)), qPrintable(message));
        QVERIFY(!player_->IsOpen());
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        player_->Play();
        QTRY_VERIFY(player_->Position() >= 300);
    }

    // A damaged file is answered with its damage as soon as the part of the
    // media system that reads it finds out, not when the wait for it ends.
    // Both made here from good files: an MP4 file that ends before its index,
    // whose demuxer fails while decodebin still tries it out and keeps its
    // errors to itself; a MIDI file with a status byte its parser goes round
    // in circles on, for ever, so that only a fresh engine is of use.
    void damagedFile_answeredWithTheDamage_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("engineReplaced");
        QTest::newRow("MP4 without its index") << "cut.m4a" << false;
        QTest::newRow("MIDI parser spins") << "spin.mid" << true;
    }
    void damagedFile_answeredWithTheDamage()
    {
        QFETCH(QString, file);
        QFETCH(bool, engineReplaced);
        QTemporaryDir dir;
        const QString path = dir.filePath(file);
        QVERIFY(writeDamaged(path));
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        const pid_t engine = test::enginePid();
        QVERIFY(engine > 0);

        const QString message = openError(*player_, path);
        QVERIFY2(message.contains(u'"' + path + u'"'), qPrintable(message));
        QVERIFY2(message.contains(QStringLiteral("damaged")), qPrintable(message));
        QVERIFY2(!message.contains(QStringLiteral("in time")), qPrintable(message));
        QVERIFY(!player_->IsOpen());
        if (engineReplaced)
            QTRY_VERIFY(test::enginePid() != 0 && test::enginePid() != engine);
        else
            QCOMPARE(test::enginePid(), engine);
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        player_->Play();
        QTRY_VERIFY(player_->Position() >= 300);
    }

    // While a handler waits for a file that never becomes ready, the window
    // keeps painting, and no other handler (the progress tick) runs inside
    // it: they run once it has returned.
    void longOpen_keepsPaintingButRunsNoOtherHandler()
    {
        struct Canvas : QWidget {
            std::function<void()> painted;
            void paintEvent(QPaintEvent*) override { painted(); }
        } canvas;
        bool inOpen = false;
        int paintsInOpen = 0;
        std::vector<bool> ticks; // whether each tick came inside the open
        canvas.painted = [&] { paintsInOpen += inOpen; };
        canvas.show();
        QVERIFY(QTest::qWaitForWindowExposed(&canvas));
        QTimer ticker;
        connectHandler(&ticker, &QTimer::timeout, &ticker, [&](TObject*) { ticks.push_back(inOpen); });
        ticker.start(20);

        QString failure;
        Dispatch([&] {
            inOpen = true;
            canvas.update();
            failure = openError(*player_, test::media(QStringLiteral("hostile/midi-status.m4a")));
            inOpen = false;
        });
        QVERIFY(!failure.isEmpty());
        QVERIFY(paintsInOpen > 0);
        QTRY_VERIFY(!ticks.empty());
        QVERIFY(std::none_of(ticks.begin(), ticks.end(), [](bool inside) { return inside; }));
    }

    // The engine killed, or stopped, while a file plays: one error box; the
    // window goes on with nothing open and the next file plays.
    void engineLost_oneBoxAndTheNextFilePlays_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("killed") << SIGKILL;
        QTest::newRow("stopped") << SIGSTOP;
    }
    void engineLost_oneBoxAndTheNextFilePlays()
    {
        QFETCH(int, signal);
        const QString path = test::media(QStringLiteral("minute.mp3"));
        QCOMPARE(openError(*player_, path), QString());
        player_->Play();
        QTRY_VERIFY(player_->Position() >= 200);
        const pid_t engine = test::enginePid();
        QVERIFY(engine > 0);
        test::AnswerBox box;
        QVERIFY(::kill(engine, signal) == 0);
        // The window keeps answering: position reads do not wait for the engine.
        QElapsedTimer reads;
        reads.start();
        // A stopped engine is found out after 3 s without a report.
        QTRY_VERIFY_WITH_TIMEOUT(box.count() == 1, 10000);
        QVERIFY2(reads.elapsed() > 0, "the event loop ran while the engine was gone");
        QVERIFY2(box.seen.text.contains(QStringLiteral("stopped unexpectedly")), qPrintable(box.seen.text));
        QVERIFY2(box.seen.text.contains(u'"' + path + u'"'), qPrintable(box.seen.text));
        QVERIFY(!player_->IsOpen());
        QCOMPARE(player_->Position(), 0);
        QVERIFY(!enabled(TMediaPlayer::btPlay));
        // The stopped one was killed and reaped; a fresh one warms up.
        QTRY_VERIFY(test::enginePid() != 0);
        QVERIFY(test::enginePid() != engine);
        QVERIFY(::kill(engine, 0) != 0);
        QTest::qWait(300); // no second box: a while in which a queued one would show
        QCOMPARE(box.count(), 1);

        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        player_->Play();
        QTRY_VERIFY(player_->Position() >= 300);
    }

    // Once its sandbox is up the engine can neither read nor write a folder
    // of the person's (not even its own home), nor open a network or a Unix
    // socket (a session bus), nor start a program, nor any of what a decoder
    // taken over would try next (signal or trace the window, type into a
    // terminal, fork, change a file's mode...).
    void engineSandbox_refusesWritesNetworkAndPrograms()
    {
        QTemporaryDir home;
        QProcess engine;
        engine.setProgram(QCoreApplication::applicationDirPath()
                          + QStringLiteral("/../libexec/melodin/melodin-engine"));
        engine.setArguments({QStringLiteral("--fake-sink"), QStringLiteral("--check-sandbox=") + home.path()});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        // The leak checker at exit would read its suppressions outside the
        // sandbox's folders, and fork and trace: not what this is about.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        engine.setProcessEnvironment(env);
        engine.start();
        QVERIFY(engine.waitForFinished(20000));
        const QString said = QString::fromUtf8(engine.readAllStandardOutput());
        QVERIFY2(engine.exitCode() == 0, qPrintable(said + engine.readAllStandardError()));
        QVERIFY2(!said.contains(QStringLiteral("ALLOWED")), qPrintable(said));
        QCOMPARE(said.count(QStringLiteral("refused")), 22);
        QVERIFY(QDir(home.path()).isEmpty());
    }

    // The keyboard's media keys press the buttons; with nothing open they
    // do nothing and raise nothing.
    void mediaKeys_pressTheButtons()
    {
        player_->show();
        QVERIFY(QTest::qWaitForWindowActive(player_.get()));
        // Media keys have no text, which keyClick would look up.
        const auto key = [&](Qt::Key k) { QTest::sendKeyEvent(QTest::Click, player_.get(), k, QString(), Qt::NoModifier); };
        test::AnswerBox box;
        key(Qt::Key_MediaTogglePlayPause);
        key(Qt::Key_MediaPlay);
        QVERIFY(!player_->IsOpen());
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        key(Qt::Key_MediaTogglePlayPause);
        QVERIFY(enabled(TMediaPlayer::btPause) && !enabled(TMediaPlayer::btPlay)); // playing
        key(Qt::Key_MediaTogglePlayPause);
        QVERIFY(enabled(TMediaPlayer::btPlay)); // paused
        key(Qt::Key_MediaPlay);
        QVERIFY(!enabled(TMediaPlayer::btPlay));
        key(Qt::Key_MediaPause);
        QVERIFY(enabled(TMediaPlayer::btPlay) && enabled(TMediaPlayer::btPause));
        key(Qt::Key_MediaStop);
        QVERIFY(enabled(TMediaPlayer::btPlay) && !enabled(TMediaPlayer::btStop));
        QTest::qWait(100); // no box: a while in which a queued one would show
        QCOMPARE(box.count(), 0);
    }

    void buttons_followTheState()
    {
        using M = TMediaPlayer;
        for (int t = 0; t < M::ButtonCount; ++t)
            QVERIFY(!enabled(M::TMPBtnType(t)));
        QCOMPARE(openError(*player_, test::media(QStringLiteral("tone.wav"))), QString());
        QVERIFY(enabled(M::btPlay) && !enabled(M::btPause) && !enabled(M::btStop));
        QVERIFY(enabled(M::btNext) && enabled(M::btPrev) && enabled(M::btStep) && enabled(M::btBack));
        QVERIFY(!enabled(M::btRecord) && !enabled(M::btEject));

        player_->button(M::btPlay)->click();
        QVERIFY(!enabled(M::btPlay) && enabled(M::btPause) && enabled(M::btStop));
        QTRY_VERIFY(player_->Position() >= 200);

        player_->button(M::btPause)->click();
        const int pausedAt = player_->Position();
        QVERIFY(enabled(M::btPlay) && enabled(M::btPause));
        player_->button(M::btStep)->click();
        QCOMPARE(player_->Position(), qMin(pausedAt + M::StepMs, player_->Length()));
        player_->button(M::btPrev)->click();
        QCOMPARE(player_->Position(), 0);
        player_->button(M::btNext)->click();
        QCOMPARE(player_->Position(), player_->Length());
        player_->button(M::btBack)->click();
        QCOMPARE(player_->Position(), qMax(0, player_->Length() - M::StepMs));

        player_->button(M::btPlay)->click();
        QTRY_VERIFY(player_->Position() > 0);
        player_->button(M::btStop)->click();
        QVERIFY(enabled(M::btPlay) && !enabled(M::btStop));
    }

    // A jump while playing reads as the new position at once, and playback
    // goes on from there, not from where the jump began.
    void stepWhilePlaying_theNewPositionAtOnce()
    {
        using M = TMediaPlayer;
        QCOMPARE(openError(*player_, test::media(QStringLiteral("minute.mp3"))), QString());
        player_->Play();
        QTRY_VERIFY(player_->Position() >= 200);
        const int before = player_->Position();
        QSignalSpy seeked(player_.get(), &M::Seeked);
        player_->button(M::btStep)->click();
        const int target = before + M::StepMs;
        QCOMPARE(seeked.count(), 1);
        QVERIFY2(seeked.at(0).at(0).toInt() >= target, qPrintable(seeked.at(0).at(0).toString()));
        // Past the engine's next report, the position still counts on from the target.
        QElapsedTimer since;
        since.start();
        while (since.elapsed() < 1500) {
            QVERIFY2(player_->Position() >= target, qPrintable(QString::number(player_->Position())));
            QTest::qWait(50);
        }
        QTRY_VERIFY(player_->Position() >= target + 1000);
    }
};

QTEST_MAIN(TestMediaPlayer)
#include "tst_mediaplayer.moc"
