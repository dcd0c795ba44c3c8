// The desktop's media controls over the real window: what they are shown
// follows the player, and what they ask goes where a person's clicks go.
// Called directly, without a bus; the desktop test drives them over one.

#include "EngineSupport.h"
#include "Mpris.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QDBusObjectPath>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <functional>
#include <optional>

#include <csignal>

class TestMpris : public QObject {
    Q_OBJECT

    std::unique_ptr<TApplication> app_;
    std::optional<test::ScopedForm<TForm1>> form_;
    MprisService* service_ = nullptr;

    TMediaPlayer& player() const { return *Form1->MediaPlayer1; }
    QVariant shown(const char* name) const { return service_->shown().value(QLatin1String(name)); }
    QString status() const { return shown("PlaybackStatus").toString(); }
    QVariantMap metadata() const { return shown("Metadata").toMap(); }
    void openByUri(const QString& name)
    {
        QVERIFY2(service_->openUri(QUrl::fromLocalFile(test::media(name)).toString()), qPrintable(name));
        QTRY_VERIFY(player().IsOpen());
    }
    // The lengths the controls were told, in the order told.
    static QList<qlonglong> toldLengths(const QSignalSpy& changes)
    {
        QList<qlonglong> told;
        for (const QList<QVariant>& change : changes) {
            const QVariantMap metadata = change.first().toMap().value(QStringLiteral("Metadata")).toMap();
            if (metadata.contains(QStringLiteral("mpris:length")))
                told << metadata.value(QStringLiteral("mpris:length")).toLongLong();
        }
        return told;
    }

private slots:
    void initTestCase() { app_ = test::startApplication(); }
    void init()
    {
        form_.emplace(Form1);
        service_ = new MprisService(Form1, Form1->MediaPlayer1);
    }
    void cleanup() { form_.reset(); }

    void nothingOpen_remoteCommandsDoNothingAndShowNothing()
    {
        test::AnswerBox box;
        QSignalSpy changes(service_, &MprisService::propertiesChanged);
        service_->play();
        service_->playPause();
        service_->pause();
        service_->stop();
        service_->seek(5'000'000);
        service_->setVolume(0.3);
        QVERIFY(!service_->openUri(QStringLiteral("http://example.invalid/a.mp3")));
        QVERIFY(!service_->openUri(QUrl::fromLocalFile(test::media()).toString())); // a folder
        QTest::qWait(300); // nothing may come: a while in which a queued change or box would
        QCOMPARE(box.count(), 0);
        QCOMPARE(changes.count(), 0);
        QVERIFY(!player().IsOpen());
        QCOMPARE(status(), QStringLiteral("Stopped"));
        QCOMPARE(shown("CanPlay").toBool(), false);
        QVERIFY(metadata().isEmpty());
    }

    void openedFile_isShownWithItsTagsAndFollowsTheButtons()
    {
        QSignalSpy changes(service_, &MprisService::propertiesChanged);
        QSignalSpy seeked(service_, &MprisService::seeked);
        Form1->CheckBox1->SetChecked(false);
        openByUri(QStringLiteral("tagged.ogg"));
        QTRY_VERIFY(!metadata().isEmpty());
        const QVariantMap m = metadata();
        QCOMPARE(m.value(QStringLiteral("xesam:title")).toString(), QStringLiteral("Tone"));
        QCOMPARE(m.value(QStringLiteral("xesam:artist")).toStringList(), QStringList{QStringLiteral("Sines")});
        QCOMPARE(m.value(QStringLiteral("xesam:album")).toString(), QStringLiteral("Tests"));
        QCOMPARE(m.value(QStringLiteral("mpris:length")).toLongLong(), qlonglong(player().Length()) * 1000);
        QCOMPARE(m.value(QStringLiteral("xesam:url")).toString(),
                 QUrl::fromLocalFile(test::media(QStringLiteral("tagged.ogg"))).toString());
        QVERIFY(shown("CanPlay").toBool() && shown("CanPause").toBool() && shown("CanSeek").toBool());
        // Opened as the dialog would have: the next Open offers it.
        QCOMPARE(Form1->OpenDialog1->FileName(), test::media(QStringLiteral("tagged.ogg")));

        // Each remote command, and the state the controls are shown after it.
        const std::pair<void (MprisService::*)(), const char*> steps[] = {
            {&MprisService::playPause, "Playing"}, {&MprisService::pause, "Paused"},
            {&MprisService::pause, "Paused"},      {&MprisService::play, "Playing"},
            {&MprisService::playPause, "Paused"},  {&MprisService::stop, "Stopped"},
            {&MprisService::play, "Playing"},
        };
        for (const auto& [command, expected] : steps) {
            (service_->*command)();
            QTRY_COMPARE(status(), QLatin1String(expected));
            QCOMPARE(player().button(TMediaPlayer::btPause)->isEnabled(), QLatin1String(expected) != "Stopped");
        }
        // Every change was told, once.
        QStringList told;
        for (const QList<QVariant>& change : changes)
            if (change.first().toMap().contains(QStringLiteral("PlaybackStatus")))
                told << change.first().toMap().value(QStringLiteral("PlaybackStatus")).toString();
        QCOMPARE(told, (QStringList{"Playing", "Paused", "Playing", "Paused", "Stopped", "Playing"}));
        // Going on from where it was is no jump.
        QCOMPARE(seeked.count(), 0);

        // A file that closes leaves nothing to show.
        player().Close();
        QTRY_VERIFY(metadata().isEmpty());
        QCOMPARE(status(), QStringLiteral("Stopped"));
    }

    void seek_movesAsStepDoesAndIsTold()
    {
        Form1->CheckBox1->SetChecked(false);
        openByUri(QStringLiteral("tagged.ogg"));
        QTRY_VERIFY(!metadata().isEmpty());
        QSignalSpy seeked(service_, &MprisService::seeked);
        service_->seek(10'000'000);
        QTRY_COMPARE(seeked.count(), 1);
        QCOMPARE(seeked.first().first().toLongLong(), 10'000'000);
        QCOMPARE(service_->positionUs(), 10'000'000);
        service_->seek(-60'000'000);
        QTRY_COMPARE(service_->positionUs(), 0);

        const QString track = qvariant_cast<QDBusObjectPath>(metadata().value(QStringLiteral("mpris:trackid"))).path();
        service_->setPosition(track + QStringLiteral("0"), 7'000'000); // not the open track
        service_->setPosition(track, qlonglong(player().Length() + 1) * 1000); // past the end
        QTest::qWait(200); // it must not move: a while in which a queued jump would come
        QCOMPARE(service_->positionUs(), 0);
        service_->setPosition(track, 7'000'000);
        QTRY_COMPARE(service_->positionUs(), 7'000'000);
    }

    // Play at the end starts again from the start: a jump, told as Seeked
    // like any other. Playing out to the end is none.
    void playAtTheEnd_startsAgainAndIsTold_data()
    {
        QTest::addColumn<bool>("playOut");
        QTest::newRow("played to the end") << true;
        QTest::newRow("sent to the end by Next") << false;
    }
    void playAtTheEnd_startsAgainAndIsTold()
    {
        QFETCH(bool, playOut);
        Form1->CheckBox1->SetChecked(false);
        openByUri(QStringLiteral("short.wav"));
        QTRY_VERIFY(!metadata().isEmpty());
        QSignalSpy seeked(service_, &MprisService::seeked);
        if (playOut) {
            service_->play();
            QTRY_VERIFY_WITH_TIMEOUT(status() == QStringLiteral("Stopped") && player().Position() == player().Length(),
                                     10000);
            QCOMPARE(seeked.count(), 0);
        } else {
            player().button(TMediaPlayer::btNext)->click();
            QCOMPARE(seeked.count(), 1);
            seeked.clear();
        }
        const qlonglong end = qlonglong(player().Length()) * 1000;
        QCOMPARE(service_->positionUs(), end);

        service_->play();
        QTRY_COMPARE(seeked.count(), 1);
        const qlonglong restartedAt = seeked.first().first().toLongLong();
        QVERIFY2(restartedAt < end / 2, qPrintable(QString::number(restartedAt)));
    }

    // An MP3 without a header that states its length: the engine does not
    // know it at the open. The controls are shown the track at once without
    // a length, even while the engine answers nothing, and are sent the
    // length once the engine has told it, however it came to know it.
    void lengthUnknownAtTheOpen_isLeftOutThenSentOnceKnown_data()
    {
        // What makes the engine find the length out.
        QTest::addColumn<std::function<void()>>("learn");
        QTest::newRow("asked for, as the track bar does") << std::function<void()>([this] { player().Length(); });
        QTest::newRow("playing") << std::function<void()>([this] { service_->play(); });
    }
    void lengthUnknownAtTheOpen_isLeftOutThenSentOnceKnown()
    {
        QFETCH(std::function<void()>, learn);
        test::AnswerBox box;
        QSignalSpy changes(service_, &MprisService::propertiesChanged);
        // Opened as the window does, less its own asking for the length. The
        // engine's parser may have estimated it by the end of the open when
        // it got far ahead (more often on a busy machine): then it is opened
        // again.
        player().SetFileName(test::media(QStringLiteral("tone.mp3")));
        for (int tries = 0; tries < 20 && (tries == 0 || player().KnownLength()); ++tries) {
            try {
                player().Open();
            } catch (const EMCIDeviceError& e) {
                QFAIL(qPrintable(e.Message()));
            }
        }
        if (player().KnownLength())
            QSKIP("the engine had estimated the length by the end of every open: no unknown length to show");

        // Held before the controls are shown anything: asking it now would
        // wait out the deadline and give it up for hung.
        const pid_t engine = test::enginePid();
        QVERIFY(engine > 0);
        QVERIFY(::kill(engine, SIGSTOP) == 0);
        auto resume = qScopeGuard([engine] { ::kill(engine, SIGCONT); });
        QTRY_VERIFY(!metadata().isEmpty());
        QCOMPARE(metadata().value(QStringLiteral("xesam:title")).toString(), QStringLiteral("tone.mp3"));
        QVERIFY(!metadata().contains(QStringLiteral("mpris:length")));
        resume.dismiss();
        QVERIFY(::kill(engine, SIGCONT) == 0);
        QVERIFY(player().IsOpen());
        QCOMPARE(test::enginePid(), engine);
        QVERIFY(toldLengths(changes).isEmpty());

        learn();
        QTRY_VERIFY_WITH_TIMEOUT(player().KnownLength(), 10000);
        const auto shownLength = [this] { return metadata().value(QStringLiteral("mpris:length")).toLongLong(); };
        QTRY_COMPARE(shownLength(), qlonglong(*player().KnownLength()) * 1000);
        const qlonglong length = shownLength();
        QVERIFY2(qAbs(length - 3'000'000) <= 80'000, qPrintable(QString::number(length)));
        QVERIFY(!toldLengths(changes).isEmpty());
        QCOMPARE(toldLengths(changes).last(), length);
        QCOMPARE(box.count(), 0);
    }

    void volume_isTheStreamsBothWays()
    {
        openByUri(QStringLiteral("tagged.ogg"));
        service_->setVolume(0.5);
        QTRY_COMPARE(shown("Volume").toDouble(), 0.5);
        QCOMPARE(player().Volume(), 0.5);
    }
};

QTEST_MAIN(TestMpris)
#include "tst_mpris.moc"
