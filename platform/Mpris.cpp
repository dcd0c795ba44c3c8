/*
 * Offers the player on the session bus through the MPRIS interfaces, so that desktop media
 * controls can show and steer it. Two adaptors owned by MprisService turn bus calls into calls on
 * the service, which presses the player's buttons or runs work inside Dispatch. In the other
 * direction, signals from the player queue a refresh that rebuilds the state, keeps it in shown_
 * and announces the differences. Changing properties are read from shown_, but Position is asked
 * of the player each time. The object appears on the bus once publish succeeds and is withdrawn by
 * the destructor.
 */
#include "Mpris.h"

#include "Events.h"
#include "Form.h"
#include "MediaPlayer.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QFileInfo>
#include <QPointer>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <optional>

#include <unistd.h>

namespace {

// MPRIS fixes this path and the name prefix below; clients find players by that prefix.
const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString kBusName = QStringLiteral("org.mpris.MediaPlayer2.melodin");

// The formats the player is known to play (as the README's table says).
const QStringList kMimeTypes = {
    QStringLiteral("audio/wav"),       QStringLiteral("audio/x-wav"),  QStringLiteral("audio/mpeg"),
    QStringLiteral("audio/flac"),      QStringLiteral("audio/x-flac"), QStringLiteral("audio/ogg"),
    QStringLiteral("audio/x-vorbis+ogg"), QStringLiteral("audio/opus"), QStringLiteral("audio/x-opus+ogg"),
    QStringLiteral("audio/mp4"),       QStringLiteral("audio/x-m4a"),  QStringLiteral("audio/midi"),
    QStringLiteral("audio/x-midi"),
};

// A session bus to serve on, if this session has one. libdbus would start a
// bus of its own for a session that has none; that is not ours to do.
bool sessionBusExists()
{
    // An address given in the environment settles it. Otherwise the usual socket is looked for:
    // with a runtime directory of /run/user/1000 that is /run/user/1000/bus. publish asks this
    // before it touches QDBusConnection::sessionBus, which would connect.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

// org.mpris.MediaPlayer2
class RootAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
    Q_PROPERTY(bool CanQuit READ yes)
    Q_PROPERTY(bool CanRaise READ yes)
    Q_PROPERTY(bool Fullscreen READ no)
    Q_PROPERTY(bool CanSetFullscreen READ no)
    Q_PROPERTY(bool HasTrackList READ no)
    Q_PROPERTY(QString Identity READ identity)
    Q_PROPERTY(QString DesktopEntry READ desktopEntry)
    Q_PROPERTY(QStringList SupportedUriSchemes READ uriSchemes)
    Q_PROPERTY(QStringList SupportedMimeTypes READ mimeTypes)
public:
    // The adaptor must be a child of the service, since Qt exports the adaptors it finds among the
    // children of the registered object. The service therefore also outlives it.
    explicit RootAdaptor(MprisService* service) : QDBusAbstractAdaptor(service), service_(service) {}

    // These two serve as getters for the properties whose answer is constant.
    bool yes() const { return true; }
    bool no() const { return false; }
    QString identity() const { return QStringLiteral("Melodin"); }
    QString desktopEntry() const { return QLatin1String(MprisService::kDesktopEntry); }
    QStringList uriSchemes() const { return {QStringLiteral("file")}; }
    QStringList mimeTypes() const { return kMimeTypes; }

public slots:
    void Raise() { service_->raise(); }
    void Quit() { service_->quit(); }

private:
    MprisService* service_;
};

// org.mpris.MediaPlayer2.Player
class PlayerAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
    Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
    Q_PROPERTY(double Rate READ rate WRITE setRate)
    Q_PROPERTY(double MinimumRate READ rate)
    Q_PROPERTY(double MaximumRate READ rate)
    Q_PROPERTY(QVariantMap Metadata READ metadata)
    Q_PROPERTY(double Volume READ volume WRITE setVolume)
    Q_PROPERTY(qlonglong Position READ position)
    Q_PROPERTY(bool CanGoNext READ no)
    Q_PROPERTY(bool CanGoPrevious READ no)
    Q_PROPERTY(bool CanPlay READ canPlay)
    Q_PROPERTY(bool CanPause READ canPause)
    Q_PROPERTY(bool CanSeek READ canSeek)
    Q_PROPERTY(bool CanControl READ yes)
public:
    explicit PlayerAdaptor(MprisService* service) : QDBusAbstractAdaptor(service), service_(service)
    {
        // Qt sends an adaptor's signals out on the bus, so relaying the service's signal is what
        // tells clients of a jump.
        connect(service, &MprisService::seeked, this, &PlayerAdaptor::Seeked);
    }

    QString playbackStatus() const { return shownValue("PlaybackStatus").toString(); }
    double rate() const { return 1.0; }
    // The minimum and maximum rate are both 1.0, so a written rate has nothing to change.
    void setRate(double) {}
    QVariantMap metadata() const { return shownValue("Metadata").toMap(); }
    double volume() const { return shownValue("Volume").toDouble(); }
    void setVolume(double volume) { service_->setVolume(volume); }
    // Read live, because a position moves all the time and is not announced by PropertiesChanged;
    // clients count on from the last value and correct it on Seeked.
    qlonglong position() const { return service_->positionUs(); }
    bool no() const { return false; }
    bool yes() const { return true; }
    bool canPlay() const { return shownValue("CanPlay").toBool(); }
    bool canPause() const { return shownValue("CanPause").toBool(); }
    bool canSeek() const { return shownValue("CanSeek").toBool(); }

public slots:
    // No track list: there is nothing before or after the open file.
    void Next() {}
    void Previous() {}
    void Pause() { service_->pause(); }
    void PlayPause() { service_->playPause(); }
    void Stop() { service_->stop(); }
    void Play() { service_->play(); }
    void Seek(qlonglong Offset) { service_->seek(Offset); }
    void SetPosition(const QDBusObjectPath& TrackId, qlonglong Position)
    {
        service_->setPosition(TrackId.path(), Position);
    }
    void OpenUri(const QString& Uri) { service_->openUri(Uri); }

signals:
    void Seeked(qlonglong Position);

private:
    // A name that is not in the map gives an invalid QVariant, which converts to an empty string
    // or map, zero or false. The names must match the keys that refresh writes.
    QVariant shownValue(const char* name) const { return service_->shown().value(QLatin1String(name)); }
    MprisService* service_;
};

} // namespace

MprisService::MprisService(TForm* window, TMediaPlayer* player)
    : QObject(window), window_(window), player_(player)
{
    // Queued: the player tells of changes from inside its own commands,
    // and the state is read once they are done.
    const auto changed = [this] { Dispatch([self = QPointer<MprisService>(this)] {
        // The work may run after the service is gone; the guarded pointer is null by then and
        // nothing is refreshed.
        if (self)
            self->refresh();
    }); };
    connect(player, &TMediaPlayer::ModeChanged, this, changed, Qt::QueuedConnection);
    connect(player, &TMediaPlayer::VolumeChanged, this, changed, Qt::QueuedConnection);
    connect(player, &TMediaPlayer::LengthChanged, this, changed, Qt::QueuedConnection);
    // The new track is noted at once, so that no refresh already queued shows
    // the new file's tags under the previous track's id.
    connect(player, &TMediaPlayer::Opened, this, [this, changed] {
        // Counted per opening, not per file: opening the same file again also gives a new track
        // id, so a late SetPosition for the earlier one no longer matches.
        ++track_;
        trackPath_ = player_->FileName();
        QMetaObject::invokeMethod(this, changed, Qt::QueuedConnection);
    });
    // MPRIS counts in microseconds. The value is widened before it is multiplied, as 2147484 ms
    // times 1000 already exceeds an int.
    connect(player, &TMediaPlayer::Seeked, this, [this](int ms) { emit seeked(qlonglong(ms) * 1000); });
    // A file opened before the service existed has sent its Opened signal unheard, so it is noted
    // here as the first track.
    if (player->IsOpen()) {
        track_ = 1;
        trackPath_ = player->FileName();
    }
    new RootAdaptor(this);
    new PlayerAdaptor(this);
    // Fills shown_ before anyone can read it. The bus hears nothing of this refresh, since publish
    // connects the announcement later.
    refresh();
}

MprisService::~MprisService()
{
    // The name is set only when publish succeeded, so there is nothing to withdraw otherwise.
    if (!serviceName_.isEmpty()) {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(kObjectPath);
        bus.unregisterService(serviceName_);
    }
}

bool MprisService::publish()
{
    // A repeated call reports the earlier success and does not register or connect a second time.
    if (!serviceName_.isEmpty() || !sessionBusExists())
        return !serviceName_.isEmpty();
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The object goes up before the name, so that a client that sees the name appear finds the
    // object already there.
    if (!bus.isConnected() || !bus.registerObject(kObjectPath, this, QDBusConnection::ExportAdaptors))
        return false;
    // A second copy of the player takes a name of its own.
    for (const QString& name : {kBusName, kBusName + QStringLiteral(".instance%1").arg(::getpid())}) {
        // The plain name is tried first, then the one with the process id, such as .instance1234;
        // the one obtained is kept for the destructor.
        if (bus.registerService(name)) {
            serviceName_ = name;
            break;
        }
    }
    // With neither name obtained, the object is taken down again, leaving a later call to start
    // afresh.
    if (serviceName_.isEmpty()) {
        bus.unregisterObject(kObjectPath);
        return false;
    }
    // Qt does not announce property changes of adaptors by itself, so the standard signal is built
    // by hand.
    connect(this, &MprisService::propertiesChanged, this, [](const QVariantMap& changed) {
        QDBusMessage signal = QDBusMessage::createSignal(
            kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
        // The last argument lists properties that changed without a value; it is empty because the
        // new values are sent along.
        signal << kPlayerInterface << changed << QStringList();
        QDBusConnection::sessionBus().send(signal);
    });
    return true;
}

qlonglong MprisService::positionUs() const
{
    return qlonglong(player_->Position()) * 1000;
}

void MprisService::refresh()
{
    const TMediaPlayer::TMPModes mode = player_->Mode();
    const bool open = player_->IsOpen();
    QVariantMap now;
    // A player with no open file reads as Stopped too, as MPRIS knows just these three states.
    now[QStringLiteral("PlaybackStatus")] = mode == TMediaPlayer::mpPlaying ? QStringLiteral("Playing")
        : mode == TMediaPlayer::mpPaused                                   ? QStringLiteral("Paused")
                                                                           : QStringLiteral("Stopped");
    now[QStringLiteral("Metadata")] = open ? metadata() : QVariantMap();
    now[QStringLiteral("Volume")] = player_->Volume();
    now[QStringLiteral("CanPlay")] = open;
    now[QStringLiteral("CanPause")] = open;
    now[QStringLiteral("CanSeek")] = open;

    // The same six keys are written every time, so no key can vanish unnoticed. Metadata is
    // compared as a whole: when a length becomes known, the complete map is sent again. On the
    // first run shown_ is empty and each value counts as changed.
    QVariantMap changed;
    for (auto it = now.cbegin(); it != now.cend(); ++it)
        if (shown_.value(it.key()) != it.value())
            changed.insert(it.key(), it.value());
    // The new state is stored before the signal, so whoever reads a property in response gets the
    // new value.
    shown_ = std::move(now);
    if (!changed.isEmpty())
        emit propertiesChanged(changed);
}

// The number changes with each opening: track_ at 2 gives a path ending in track/2. setPosition
// compares against this text.
QString MprisService::trackId() const
{
    return QStringLiteral("/org/melodin/Melodin/track/%1").arg(track_);
}

QVariantMap MprisService::metadata() const
{
    const TMediaPlayer::TTrackTags tags = player_->Tags();
    QVariantMap map;
    map[QStringLiteral("mpris:trackid")] = QVariant::fromValue(QDBusObjectPath(trackId()));
    // Only what the engine has told: asking it could hold the bus for
    // seconds. An unknown length is left out, and shown once told.
    if (const std::optional<int> length = player_->KnownLength())
        map[QStringLiteral("mpris:length")] = qlonglong(*length) * 1000;
    // The path becomes a percent-encoded file URL, with a space written as %20.
    map[QStringLiteral("xesam:url")] = QUrl::fromLocalFile(trackPath_).toString(QUrl::FullyEncoded);
    // An untagged file still gets a title: /music/song.wav shows as song.wav.
    map[QStringLiteral("xesam:title")] = tags.Title.isEmpty() ? QFileInfo(trackPath_).fileName() : tags.Title;
    // MPRIS defines the artist as a list of strings, hence a list even for one name. Empty tags
    // are left out altogether.
    if (!tags.Artist.isEmpty())
        map[QStringLiteral("xesam:artist")] = QStringList{tags.Artist};
    if (!tags.Album.isEmpty())
        map[QStringLiteral("xesam:album")] = tags.Album;
    return map;
}

void MprisService::raise()
{
    Dispatch([window = QPointer<TForm>(window_)] {
        if (!window)
            return;
        // A minimised window has to be restored first; raising and activating alone would not
        // bring it back.
        window->showNormal();
        window->raise();
        window->activateWindow();
    });
}

void MprisService::quit()
{
    // After the answer has left: closing the window ends the program.
    QMetaObject::invokeMethod(
        this, [this] { Dispatch([window = QPointer<TForm>(window_)] { if (window) window->Close(); }); },
        Qt::QueuedConnection);
}

// A click on a disabled button does nothing, so a remote Play during playback, or with no file
// open, is ignored just as on the window.
void MprisService::play() { player_->button(TMediaPlayer::btPlay)->click(); }
void MprisService::stop() { player_->button(TMediaPlayer::btStop)->click(); }

void MprisService::pause()
{
    // The Pause button also resumes; a remote Pause only ever pauses.
    if (player_->Mode() == TMediaPlayer::mpPlaying)
        player_->button(TMediaPlayer::btPause)->click();
}

void MprisService::playPause()
{
    // The paused and stopped states both lead to the Play button, so one call serves to resume and
    // to start.
    player_->button(player_->Mode() == TMediaPlayer::mpPlaying ? TMediaPlayer::btPause : TMediaPlayer::btPlay)
        ->click();
}

void MprisService::seek(qlonglong offsetUs)
{
    Dispatch([player = QPointer<TMediaPlayer>(player_), offsetUs] {
        // The offset is cut to whole milliseconds and the target is held within int range before
        // the cast: -5000000 at position 2000 gives -3000, which becomes 0. The upper limit here
        // is only that of int.
        if (player && player->IsOpen())
            player->Seek(int(std::clamp<qlonglong>(player->Position() + offsetUs / 1000, 0, INT_MAX)));
    });
}

void MprisService::setPosition(const QString& trackId, qlonglong positionUs)
{
    // A position for a track that is no longer open, or outside it, is ignored.
    Dispatch([this, self = QPointer<MprisService>(this), trackId, positionUs] {
        // The order of the checks matters: self guards the use of this object, and the open check
        // comes before Length, which throws without a file. The limit is tested in whole
        // milliseconds, so for a length of 3000 a request of 3000999 still passes.
        if (!self || !player_->IsOpen() || trackId != this->trackId() || positionUs < 0
            || positionUs / 1000 > player_->Length())
            return;
        player_->Seek(int(positionUs / 1000));
    });
}

bool MprisService::openUri(const QString& uri)
{
    return window_->OpenFile(QUrl(uri));
}

void MprisService::setVolume(double volume)
{
    Dispatch([player = QPointer<TMediaPlayer>(player_), volume] {
        // MPRIS wants a negative volume treated as 0. Values above 1 are passed on as they are.
        if (player && player->IsOpen())
            player->SetVolume(std::max(0.0, volume));
    });
}

#include "Mpris.moc"
