#include "MediaPlayer.h"

#include "Events.h"
#include "media/AudioPipeline.h"
#include "media/MediaErrors.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace {

struct ButtonInfo {
    const char* name;
    // Play and Record keep their colours; the rest take the button text
    // colour, so that they read on light and dark schemes alike.
    QColor colour;
};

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
            animateClick();
            return;
        }
        QToolButton::keyPressEvent(event);
    }
};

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

QIcon makeIcon(TMediaPlayer::TMPBtnType type, const QColor& colour, const QPalette& palette)
{
    QIcon icon;
    for (const qreal scale : {1.0, 2.0}) {
        for (const bool enabled : {true, false}) {
            QPixmap pixmap(QSize(16, 16) * scale);
            pixmap.setDevicePixelRatio(scale);
            pixmap.fill(Qt::transparent);
            QPainter p(&pixmap);
            p.setRenderHint(QPainter::Antialiasing);
            const QColor c = enabled ? (colour.isValid() ? colour : palette.color(QPalette::ButtonText))
                                     : palette.color(QPalette::Disabled, QPalette::ButtonText);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            drawGlyph(p, type);
            p.end();
            icon.addPixmap(pixmap, enabled ? QIcon::Normal : QIcon::Disabled);
        }
    }
    return icon;
}

} // namespace

TMediaPlayer::TMediaPlayer(QWidget* parent)
    : QWidget(parent), pipeline_(new AudioPipeline(this))
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < ButtonCount; ++i) {
        const auto type = static_cast<TMPBtnType>(i);
        auto* button = new TransportButton(this);
        button->setObjectName(QStringLiteral("bt%1").arg(QLatin1String(kButtons[i].name)));
        button->setIcon(makeIcon(type, kButtons[i].colour, palette()));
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
    connect(pipeline_, &AudioPipeline::modeChanged, this, &TMediaPlayer::updateButtons);
    connect(pipeline_, &AudioPipeline::playbackFailed, this, [](const QString& message) {
        // Reported once, after the bus callback has returned.
        QMetaObject::invokeMethod(
            qApp, [message] { Dispatch([&] { throw EMCIDeviceError(message); }); },
            Qt::QueuedConnection);
    });
    updateButtons();
}

void TMediaPlayer::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The media system starts a moment after the window is on the screen:
    // loading its libraries alongside slows the window system down showing
    // the window (by a fifth, measured on two cores), even from a worker of
    // the lowest priority. It comes up on a worker and is warm long before a
    // person has picked a file.
    if (!warmUpStarted_)
        QTimer::singleShot(kWarmUpAfterShownMs, this, &TMediaPlayer::warmUp);
}

void TMediaPlayer::warmUp()
{
    if (std::exchange(warmUpStarted_, true))
        return;
    QThreadPool::globalInstance()->start([player = QPointer<AudioPipeline>(pipeline_)] {
        auto warmed = std::make_shared<WarmPipeline>(AudioPipeline::warmUp());
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, [player, warmed] {
                if (player)
                    player->prepareOutput(std::move(*warmed));
            }, Qt::QueuedConnection);
    });
}

TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::useFakeAudioSink(bool on) { AudioPipeline::useFakeAudioSink(on); }

void TMediaPlayer::requireOpen() const
{
    if (!pipeline_->isOpen())
        throw EMCIDeviceError(MediaErrors::noDeviceOpen());
}

void TMediaPlayer::Open() { pipeline_->open(fileName_); }
void TMediaPlayer::Close() { pipeline_->close(); }
bool TMediaPlayer::IsOpen() const { return pipeline_->isOpen(); }

void TMediaPlayer::Play()
{
    requireOpen();
    pipeline_->play();
}

void TMediaPlayer::Stop()
{
    requireOpen();
    pipeline_->stop();
}

void TMediaPlayer::Pause()
{
    requireOpen();
    pipeline_->pause();
}

int TMediaPlayer::Length() const
{
    requireOpen();
    return int(qMin<qint64>(pipeline_->length(), INT_MAX));
}

int TMediaPlayer::Position() const
{
    return int(qMin<qint64>(pipeline_->position(), INT_MAX));
}

void TMediaPlayer::click(TMPBtnType type)
{
    Dispatch([&] {
        switch (type) {
        case btPlay: Play(); break;
        case btPause: Pause(); break;
        case btStop: Stop(); break;
        case btNext: requireOpen(); pipeline_->seekToEnd(); break;
        case btPrev: requireOpen(); pipeline_->seek(0); break;
        case btStep: requireOpen(); pipeline_->seek(pipeline_->position() + StepMs); break;
        case btBack: requireOpen(); pipeline_->seek(pipeline_->position() - StepMs); break;
        case btRecord:
        case btEject: break;
        }
    });
}

void TMediaPlayer::updateButtons()
{
    using Mode = AudioPipeline::Mode;
    const Mode mode = pipeline_->mode();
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
