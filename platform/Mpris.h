#pragma once

// The player as the desktop's media controls see it: MPRIS 2 on the session
// bus (shell controls, the lock screen, media keys a desktop takes for
// itself, phone remotes).
//
// Every command from the bus goes where a person's would: transport commands
// press the transport buttons, Raise and Quit act on the window, an opened
// address is handed to the window as a dropped file. A command the player
// cannot take (nothing open, a button that is off) does nothing and shows
// nothing. Commands that come while the window waits for the media engine
// run once it is done, like any handler.
//
// What the controls read is never asked of the engine: they are shown what
// the player already knows (a length once the engine has told it).

#include <QObject>
#include <QString>
#include <QVariantMap>

class TForm;
class TMediaPlayer;

class MprisService : public QObject {
    Q_OBJECT
public:
    // Names and icons the desktop matches the player by.
    static constexpr const char* kDesktopEntry = "org.melodin.Melodin";

    // Serves `player` of `window`; lives as long as the window.
    MprisService(TForm* window, TMediaPlayer* player);
    ~MprisService() override;

    // Claims a name on the session bus and serves there. With no session bus,
    // or with every name taken, it serves nowhere and returns false.
    bool publish();
    // The bus name it serves under; empty until published.
    const QString& serviceName() const { return serviceName_; }

    // What the media controls are shown now: the player interface's
    // properties that tell of changes (not Position, which moves on its own).
    const QVariantMap& shown() const { return shown_; }
    qlonglong positionUs() const;

    // org.mpris.MediaPlayer2
    void raise();
    void quit();
    // org.mpris.MediaPlayer2.Player
    void play();
    void pause();
    void playPause();
    void stop();
    void seek(qlonglong offsetUs);
    void setPosition(const QString& trackId, qlonglong positionUs);
    // False when the window would refuse it as a drop (not one local file).
    bool openUri(const QString& uri);
    void setVolume(double volume);

signals:
    // The player interface's properties that changed, as PropertiesChanged
    // carries them; Seeked after every jump of the position.
    void propertiesChanged(const QVariantMap& changed);
    void seeked(qlonglong positionUs);

private:
    void refresh();
    QVariantMap metadata() const;
    QString trackId() const;

    TForm* window_;
    TMediaPlayer* player_;
    QString serviceName_;
    QVariantMap shown_;
    // Each successful open is a new track to the controls.
    quint64 track_ = 0;
    QString trackPath_;
};
