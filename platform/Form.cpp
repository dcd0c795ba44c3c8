/*
 * Implements the top-level window: its frame, its fixed size, the attached menu, and files dropped
 * on it or handed to it. The layout stacks the menu bar over the client area and fixes the window
 * to their combined size. Frame setters store their value and rebuild the window flags through one
 * method. Dropped and handed-over files pass the same test before the handler is dispatched.
 */
#include "Form.h"

#include "Controls.h"

#include <QAccessibleWidget>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QMenuBar>
#include <QScreen>
#include <QVBoxLayout>

namespace {
// A form is a window to assistive technology, not a plain pane.
QAccessibleInterface* formAccessible(const QString& className, QObject* object)
{
    // The inherits test also covers classes derived from TForm. Returning null leaves the object
    // to Qt's other accessibility factories.
    if (className == u"TForm" || (object && object->inherits("TForm")))
        if (auto* widget = qobject_cast<QWidget*>(object); widget && widget->isWindow())
            return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
}
} // namespace

TForm::TForm() : QWidget(nullptr, Qt::Window)
{
    // A static initialiser runs once, so the factory is installed a single time however many forms
    // are created.
    static const bool accessibleFactory = (QAccessible::installFactory(formAccessible), true);
    Q_UNUSED(accessibleFactory);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // The window follows the layout's size hint, so changing the client size or the menu resizes
    // it without further code.
    layout_->setSizeConstraint(QLayout::SetFixedSize);
    client_ = new QWidget(this);
    client_->setObjectName(QStringLiteral("clientArea"));
    layout_->addWidget(client_);
    // A window fills itself with the palette's Window colour unless it asks
    // for its own background role.
    setAutoFillBackground(true);
    SetColor(QPalette::Button);
    applyFrame();
}

TForm::~TForm() = default;

void TForm::SetBorderStyle(TFormBorderStyle style)
{
    borderStyle_ = style;
    applyFrame();
}

void TForm::SetBorderIcons(TBorderIcons icons)
{
    borderIcons_ = icons;
    applyFrame();
}

void TForm::applyFrame()
{
    Qt::WindowFlags flags = Qt::Window;
    if (borderStyle_ == bsNone) {
        flags |= Qt::FramelessWindowHint;
    } else {
        // Customized: the window system shows only the buttons asked for.
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        // A dialog drops the minimize and maximize bits here only; borderIcons_ keeps them, so
        // going back to bsSingle brings the buttons back.
        const TBorderIcons icons = borderStyle_ == bsDialog ? borderIcons_ & biSystemMenu : borderIcons_;
        if (icons & biSystemMenu)
            flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        if (icons & biMinimize)
            flags |= Qt::WindowMinimizeButtonHint;
        if (icons & biMaximize)
            flags |= Qt::WindowMaximizeButtonHint;
    }
    // Setting flags hides the window even when they are the same, so an unchanged frame stops
    // here.
    if (flags == windowFlags())
        return;
    // New flags hide a shown window: show it again, as it was.
    const bool shown = isVisible();
    setWindowFlags(flags);
    if (shown)
        show();
}

void TForm::SetClientSize(int width, int height)
{
    client_->setFixedSize(width, height);
}

void TForm::SetMenu(TMainMenu* menu)
{
    if (menu == menu_)
        return;
    // The old bar is disabled as well as hidden, so that its shortcuts don't compete with those of
    // the new menu.
    if (menu_) {
        menu_->bar()->hide();
        menu_->bar()->setEnabled(false);
    }
    menu_ = menu;
    // A layout's menu bar is only placed, never deleted, when replaced.
    layout_->setMenuBar(menu ? menu->bar() : nullptr);
    if (menu) {
        menu->bar()->setEnabled(true);
        menu->bar()->show();
    }
}

void TForm::Show()
{
    // The size must be settled before centring, which works from the frame's current width and
    // height.
    adjustSize();
    centre();
    show();
    // Some window systems tell the frame only once the window exists.
    centre();
}

void TForm::centre()
{
    const QScreen* screen = this->screen();
    if (position_ != poScreenCenter || !screen)
        return;
    // Centres the whole frame, title bar included, in the area left free by panels. A 400x300
    // frame in a 1920x1040 area starting at 0,0 lands at 760,370.
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void TForm::DoCreate()
{
    // Called directly, not through Dispatch, so an exception from the handler reaches whoever
    // called DoCreate.
    if (onCreate_)
        onCreate_(this);
}

void TForm::SetOnDropFile(TDropFileEvent handler)
{
    onDropFile_ = std::move(handler);
    setAcceptDrops(bool(onDropFile_));
}

QString TForm::droppableFile(const QList<QUrl>& urls) const
{
    // An empty result means refusal, and this test ensures that a non-empty path implies a handler
    // is set.
    if (!onDropFile_ || urls.size() != 1)
        return {};
    const QUrl& url = urls.first();
    if (!url.isLocalFile() || QFileInfo(url.toLocalFile()).isDir())
        return {};
    return url.toLocalFile();
}

QString TForm::droppableFile(const QDropEvent* event) const
{
    const QMimeData* data = event->mimeData();
    return data && data->hasUrls() ? droppableFile(data->urls()) : QString();
}

bool TForm::OpenFile(const QUrl& url)
{
    const QString path = droppableFile(QList<QUrl>{url});
    if (path.isEmpty())
        return false;
    // The handler and path are copied because Dispatch may hold the call until an OutsideWait
    // ends. True therefore means the file was handed over, not that the handler has run or
    // succeeded.
    Dispatch([handler = onDropFile_, path] { handler(path); });
    return true;
}

void TForm::dragEnterEvent(QDragEnterEvent* event)
{
    // Refused drags show the "no" cursor.
    if (!droppableFile(event).isEmpty())
        event->acceptProposedAction();
    else
        event->ignore();
}

void TForm::dropEvent(QDropEvent* event)
{
    const QString path = droppableFile(event);
    if (path.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    Dispatch([handler = onDropFile_, path] { handler(path); });
}

void TForm::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    // An ignored close event leaves the window open, so closed() is emitted only after the base
    // class has handled the event and it is still accepted.
    if (event->isAccepted())
        emit closed();
}
