// The desktop's media controls over the real window: what they are shown
// follows the player, and what they ask goes where a person's clicks go.
// Called directly, without a bus; the desktop test drives them over one.

#include "Mpris.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <optional>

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
        QTest::qWait(300);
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
        QTest::qWait(200);
        QCOMPARE(service_->positionUs(), 0);
        service_->setPosition(track, 7'000'000);
        QTRY_COMPARE(service_->positionUs(), 7'000'000);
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
