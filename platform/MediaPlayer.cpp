/*
 * Puts a row of transport buttons in front of a MediaEngine. A click or a media key ends in click,
 * which runs the matching command inside Dispatch; the command checks that a file is open and
 * calls the engine. The engine answers by signals, and its mode decides which buttons are enabled
 * before the change is passed on to listeners. Open uses the file name stored beforehand with
 * SetFileName. Times are 64-bit in the engine and are cut to int on the way out.
 */
#include "MediaPlayer.h"

#include "Events.h"
#include "media/MediaEngine.h"
#include "media/MediaErrors.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QIconEngine>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QPixmap>
#include <QToolButton>


namespace {

// The name serves as tooltip and accessible name and, after "bt", as object name. An invalid
// colour stands for the button text colour, which makeIcon puts in.
struct ButtonInfo {
    const char* name;
    // Play and Record keep their colours; the rest take the button text
    // colour, so that they read on light and dark schemes alike.
    QColor colour;
};

// The rows must follow the order of TMPBtnType, because the constructor casts the row index to the
// button type.
const ButtonInfo kButtons[TMediaPlayer::ButtonCount] = {
    {"Play", QColor(0x2e, 0xa0, 0x3e)}, {"Pause", {}}, {"Stop", {}}, {"Next", {}}, {"Prev", {}},
    {"Step", {}}, {"Back", {}}, {"Record", QColor(0xd0, 0x30, 0x30)}, {"Eject", {}},
};

// A transport button that also answers Return and Enter, like a push button.
class TransportButton : public QToolButton {
public:
    using QToolButton::QToolButton;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            // The click is animated and arrives through the clicked signal, just as a mouse click
            // does. The base class is not called, and the event stays accepted, so the key does
            // not travel on to the parent.
            animateClick();
            return;
        }
        QToolButton::keyPressEvent(event);
    }
};

// The triangle fills the given box, with its tip at half height on the right or left. The Play
// glyph, at 4, 2 and 9 by 12, has its corners at (4, 2), (13, 8) and (4, 14).
QPainterPath triangle(qreal x, qreal y, qreal w, qreal h, bool right)
{
    QPainterPath path;
    if (right) {
        path.moveTo(x, y);
        path.lineTo(x + w, y + h / 2);
        path.lineTo(x, y + h);
    } else {
        path.moveTo(x + w, y);
        path.lineTo(x, y + h / 2);
        path.lineTo(x + w, y + h);
    }
    path.closeSubpath();
    return path;
}

// Draws a transport glyph on a 16x16 grid.
void drawGlyph(QPainter& p, TMediaPlayer::TMPBtnType type)
{
    using M = TMediaPlayer;
    switch (type) {
    case M::btPlay: p.drawPath(triangle(4, 2, 9, 12, true)); break;
    case M::btPause: p.drawRect(QRectF(4, 3, 3, 10)); p.drawRect(QRectF(9, 3, 3, 10)); break;
    case M::btStop: p.drawRect(QRectF(3.5, 3.5, 9, 9)); break;
    // The bar starts at x = 11, exactly where the triangle of width 8 from x = 3 has its tip; Prev
    // mirrors this with the bar first.
    case M::btNext: p.drawPath(triangle(3, 3, 8, 10, true)); p.drawRect(QRectF(11, 3, 2, 10)); break;
    case M::btPrev: p.drawRect(QRectF(3, 3, 2, 10)); p.drawPath(triangle(5, 3, 8, 10, false)); break;
    case M::btStep: p.drawPath(triangle(2, 4, 6, 8, true)); p.drawPath(triangle(8, 4, 6, 8, true)); break;
    case M::btBack: p.drawPath(triangle(2, 4, 6, 8, false)); p.drawPath(triangle(8, 4, 6, 8, false)); break;
    case M::btRecord: p.drawEllipse(QRectF(3.5, 3.5, 9, 9)); break;
    case M::btEject: {
        QPainterPath up;
        up.moveTo(8, 3);
        up.lineTo(13, 9);
        up.lineTo(3, 9);
        up.closeSubpath();
        p.drawPath(up);
        p.drawRect(QRectF(3, 11, 10, 2));
        break;
    }
    }
}

// A transport glyph drawn when a size of it is asked for, not when the
// button is made: the window shows sooner, and only what is shown is drawn.
class GlyphIconEngine : public QIconEngine {
public:
    GlyphIconEngine(TMediaPlayer::TMPBtnType type, const QColor& on, const QColor& off)
        : type_(type), on_(on), off_(off)
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // The painter may belong to the caller, so its pen, brush and transform are put back
        // afterwards.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The origin moves first, in unscaled units; then the 16 unit grid is stretched to the
        // rectangle. At 32 by 32 the factor is 2, and the Play tip at (13, 8) lands at (26, 16).
        painter->translate(rect.topLeft());
        painter->scale(rect.width() / 16.0, rect.height() / 16.0);
        painter->setPen(Qt::NoPen);
        painter->setBrush(mode == QIcon::Disabled ? off_ : on_);
        drawGlyph(*painter, type_);
        painter->restore();
    }

    // `size` is in device pixels: a doubled size gets the glyph drawn for
    // the doubled pixels, not stretched.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap pixmap(size);
        // A new pixmap has undefined contents, so it is cleared before the glyph is painted over
        // it.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, pixmap.rect(), mode, state);
        return pixmap;
    }

    // QIcon asks for a copy when a shared icon has to be detached. The members are plain values,
    // so the copy constructor is enough.
    QIconEngine* clone() const override { return new GlyphIconEngine(*this); }

private:
    TMediaPlayer::TMPBtnType type_;
    QColor on_, off_;
};

// The icon takes ownership of the engine. Both colours are read from the palette now and stay
// fixed in the engine.
QIcon makeIcon(TMediaPlayer::TMPBtnType type, const QColor& colour, const QPalette& palette)
{
    return QIcon(new GlyphIconEngine(type, colour.isValid() ? colour : palette.color(QPalette::ButtonText),
                                     palette.color(QPalette::Disabled, QPalette::ButtonText)));
}

} // namespace

TMediaPlayer::TMediaPlayer(QWidget* parent)
    : QWidget(parent), engine_(new MediaEngine(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < ButtonCount; ++i) {
        const auto type = static_cast<TMPBtnType>(i);
        auto* button = new TransportButton(this);
        button->setObjectName(QStringLiteral("bt%1").arg(QLatin1String(kButtons[i].name)));
        button->setIcon(makeIcon(type, kButtons[i].colour, palette()));
        // A tool button takes focus by Tab alone by default; this lets a mouse click give it focus
        // too.
        button->setFocusPolicy(Qt::StrongFocus);
        button->setIconSize(QSize(16, 16));
        button->setToolTip(QLatin1String(kButtons[i].name));
        button->setAccessibleName(QLatin1String(kButtons[i].name));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        button->setAutoRaise(false);
        connect(button, &QToolButton::clicked, this, [this, type] { click(type); });
        layout->addWidget(button);
        buttons_[i] = button;
    }
    // The buttons are brought up to date before the signal goes out, so a listener finds them
    // matching the new mode.
    connect(engine_, &MediaEngine::modeChanged, this, [this] {
        updateButtons();
        emit ModeChanged();
    });
    connect(engine_, &MediaEngine::volumeChanged, this, &TMediaPlayer::VolumeChanged);
    connect(engine_, &MediaEngine::lengthChanged, this, &TMediaPlayer::LengthChanged);
    // Shown after whatever noticed it has returned.
    connect(engine_, &MediaEngine::playbackFailed, this,
            [](const QString& message) { ReportException(EMCIDeviceError(message)); }, Qt::QueuedConnection);
    // No mode change has been signalled yet, so the first state of the buttons is set by hand.
    updateButtons();

    // The keyboard's media keys, while the window has focus, press the
    // buttons a person would: a button that is off does nothing.
    const auto mediaKey = [this](Qt::Key key, const std::function<TMPBtnType()>& target) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        // The target is worked out at the moment the key is pressed, which lets the play/pause key
        // choose by the current mode.
        connect(shortcut, &QShortcut::activated, this, [this, target] { buttons_[target()]->click(); });
    };
    mediaKey(Qt::Key_MediaPlay, [] { return btPlay; });
    mediaKey(Qt::Key_MediaPause, [] { return btPause; });
    mediaKey(Qt::Key_MediaStop, [] { return btStop; });
    mediaKey(Qt::Key_MediaTogglePlayPause,
             [this] { return engine_->mode() == MediaEngine::Mode::Playing ? btPause : btPlay; });
}

void TMediaPlayer::Prepare()
{
    engine_->start();
}

TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::useFakeAudioSink(bool on)
{
    // The options belong to the engine class, not to one player. They are read, changed in one
    // field and written back, so the other settings survive.
    MediaEngine::Options options = MediaEngine::options();
    options.fakeSink = on;
    MediaEngine::setOptions(options);
}

void TMediaPlayer::requireOpen() const
{
    if (!engine_->isOpen())
        throw EMCIDeviceError(MediaErrors::noDeviceOpen());
}

void TMediaPlayer::Open()
{
    engine_->open(fileName_);
    // Reached only if the engine did not throw, so listeners hear of files that really opened.
    emit Opened();
}

void TMediaPlayer::Close() { engine_->close(); }
bool TMediaPlayer::IsOpen() const { return engine_->isOpen(); }

void TMediaPlayer::Play()
{
    requireOpen();
    // Play at the end starts again from the start: a jump like any other.
    const std::optional<int> length = KnownLength();
    // This has to be measured before play, which moves the position. With an unknown length it is
    // false, so the length is dereferenced below only when it exists. Stopped at 3000 of 3000, a
    // restart at 0 emits Seeked(0).
    const bool atEnd = length && Mode() != mpPlaying && Position() >= *length;
    engine_->play();
    if (atEnd && Position() < *length)
        emit Seeked(Position());
}

void TMediaPlayer::Stop()
{
    requireOpen();
    engine_->stop();
}

void TMediaPlayer::Pause()
{
    requireOpen();
    // One call does both: it pauses a playing file and resumes a paused one. A caller that wants
    // only a pause must check the mode first.
    engine_->pauseOrResume();
}

TMediaPlayer::TMPModes TMediaPlayer::Mode() const
{
    // Only four of the TMPModes values can come out of here; the final return covers an engine
    // value outside the cases.
    switch (engine_->mode()) {
    case MediaEngine::Mode::NotOpen: return mpNotReady;
    case MediaEngine::Mode::Stopped: return mpStopped;
    case MediaEngine::Mode::Playing: return mpPlaying;
    case MediaEngine::Mode::Paused: return mpPaused;
    }
    return mpNotReady;
}

void TMediaPlayer::Seek(int ms) { seekTo(ms); }

// The 64-bit argument lets Step add to the engine's position without overflowing an int.
void TMediaPlayer::seekTo(qint64 ms)
{
    requireOpen();
    engine_->seek(ms);
    // Reports where the player really is, not what was asked: Back at 2000 asks for -3000, which
    // is clamped to the file.
    emit Seeked(Position());
}

TMediaPlayer::TTrackTags TMediaPlayer::Tags() const
{
    const protocol::Tags& tags = engine_->tags();
    return {QString::fromStdString(tags.title), QString::fromStdString(tags.artist),
            QString::fromStdString(tags.album)};
}

double TMediaPlayer::Volume() const { return engine_->volume(); }
void TMediaPlayer::SetVolume(double volume) { engine_->setVolume(volume); }

int TMediaPlayer::Length() const
{
    requireOpen();
    // Anything above INT_MAX milliseconds, nearly 25 days, is reported as INT_MAX instead of
    // wrapping to a negative number.
    return int(qMin<qint64>(engine_->length(), INT_MAX));
}

std::optional<int> TMediaPlayer::KnownLength() const
{
    const std::optional<qint64> length = engine_->knownLength();
    if (!length)
        return std::nullopt;
    return int(qMin<qint64>(*length, INT_MAX));
}

int TMediaPlayer::Position() const
{
    return int(qMin<qint64>(engine_->position(), INT_MAX));
}

void TMediaPlayer::click(TMPBtnType type)
{
    Dispatch([this, type] {
        switch (type) {
        case btPlay: Play(); break;
        case btPause: Pause(); break;
        case btStop: Stop(); break;
        // Next does not go through seekTo, so it makes the open check and emits Seeked itself.
        case btNext: requireOpen(); engine_->seekToEnd(); emit Seeked(Position()); break;
        case btPrev: seekTo(0); break;
        case btStep: seekTo(engine_->position() + StepMs); break;
        case btBack: seekTo(engine_->position() - StepMs); break;
        case btRecord:
        case btEject: break;
        }
    });
}

void TMediaPlayer::updateButtons()
{
    using Mode = MediaEngine::Mode;
    // A paused file has Play, Pause and Stop all enabled; a playing one loses Play, and a stopped
    // one loses Pause and Stop. The four moving buttons need only an open file.
    const Mode mode = engine_->mode();
    const bool open = mode != Mode::NotOpen;
    const bool running = mode == Mode::Playing || mode == Mode::Paused;
    std::array<bool, ButtonCount> on{};
    on[btPlay] = open && mode != Mode::Playing;
    on[btPause] = running;
    on[btStop] = running;
    on[btNext] = on[btPrev] = on[btStep] = on[btBack] = open;
    // Record and Eject stay off: the program records nothing and opens no
    // removable media.
    // Enable first, then disable, so that keyboard focus leaving a button
    // that turns off lands on its neighbour that turns on.
    for (const bool pass : {true, false})
        for (int t = 0; t < ButtonCount; ++t)
            if (on[t] == pass)
                buttons_[t]->setEnabled(pass);
}
