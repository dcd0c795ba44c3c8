#pragma once

// The media player: a row of nine transport buttons that owns at most one
// open sound file. Length and Position are whole milliseconds.

#include <QString>
#include <QWidget>

#include <array>
#include <optional>

class MediaEngine;
class QToolButton;

class TMediaPlayer : public QWidget {
    Q_OBJECT
public:
    enum TMPBtnType { btPlay, btPause, btStop, btNext, btPrev, btStep, btBack, btRecord, btEject };
    // What the player is doing; it never records or seeks on its own.
    enum TMPModes { mpNotReady, mpStopped, mpPlaying, mpRecording, mpSeeking, mpPaused, mpOpen };
    static constexpr int ButtonCount = 9;
    // How far Step and Back move.
    static constexpr int StepMs = 5000;

    explicit TMediaPlayer(QWidget* parent = nullptr);
    ~TMediaPlayer() override;

    // From now on files play into a fake output that runs in real time
    // instead of the sound server (for tests).
    static void useFakeAudioSink(bool on);

    const QString& FileName() const { return fileName_; }
    void SetFileName(const QString& fileName) { fileName_ = fileName; }

    // Closes any open file, then opens FileName and returns once it is ready
    // to play. Throws EMCIDeviceError; after a failure no file is open.
    void Open();
    void Close();
    // Play, Stop, Pause and Length throw EMCIDeviceError "No MCI device open"
    // when no file is open. Play at the end starts again from the start.
    void Play();
    void Stop();
    void Pause();
    int Length() const;
    // The length as far as the engine has told it, without asking it (which
    // Length may do, and wait for): empty while not known or nothing is open.
    std::optional<int> KnownLength() const;
    // Starts the media engine, if none runs, without waiting for it: it
    // warms up while the person picks a file, and Open finds it ready.
    void Prepare();
    // The current position; 0 when no file is open (never throws).
    int Position() const;
    bool IsOpen() const;
    TMPModes Mode() const;
    // Moves to `ms`, clamped to the file, as Step and Back do; keeps playing
    // if it was. Throws as Play does.
    void Seek(int ms);

    // What the open file says of itself; empty when it says nothing.
    struct TTrackTags {
        QString Title;
        QString Artist;
        QString Album;
    };
    TTrackTags Tags() const;
    // The stream's volume as the sound mixer shows it: 1 is full. Changes
    // only while a file is open.
    double Volume() const;
    void SetVolume(double volume);

    QToolButton* button(TMPBtnType type) const { return buttons_[type]; }

signals:
    void ModeChanged();
    // A file was opened (Tags and Length are its own from now on).
    void Opened();
    // The position jumped to `ms` (Step, Back, Prev, Next, Seek, or Play
    // starting again from the end).
    void Seeked(int ms);
    // KnownLength changed: it became known after the open, or better known.
    void LengthChanged();
    void VolumeChanged();

private:
    void requireOpen() const;
    void seekTo(qint64 ms);
    void click(TMPBtnType type);
    void updateButtons();

    MediaEngine* engine_;
    QString fileName_;
    std::array<QToolButton*, ButtonCount> buttons_{};
};
