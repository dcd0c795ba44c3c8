#pragma once

#include "Events.h"

#include <QString>
#include <QWidget>

class QUrl;
class QVBoxLayout;
class TMainMenu;

// Every border keeps the window's size fixed; they differ in the frame.
enum TFormBorderStyle {
    bsNone,   // no frame, no title bar
    bsSingle, // a title bar with the border icons
    bsDialog, // a title bar with the system menu only
};
enum TBorderIcon { biSystemMenu = 0x1, biMinimize = 0x2, biMaximize = 0x4 };
Q_DECLARE_FLAGS(TBorderIcons, TBorderIcon)
Q_DECLARE_OPERATORS_FOR_FLAGS(TBorderIcons)
// Where Show puts the window: where it was moved to, or centred on its screen.
enum TPosition { poDesigned, poScreenCenter };

// A fixed-size top-level window: a client area with the attached main menu
// above it. It owns every component; both main menus live as long as the
// form. FormLoader.h builds one from its definition.
class TForm : public QWidget {
    Q_OBJECT
public:
    TForm();
    ~TForm() override;

    QString Caption() const { return windowTitle(); }
    void SetCaption(const QString& caption) { setWindowTitle(caption); }
    TFormBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TFormBorderStyle style);
    TBorderIcons BorderIcons() const { return borderIcons_; }
    void SetBorderIcons(TBorderIcons icons);
    TPosition Position() const { return position_; }
    void SetPosition(TPosition position) { position_ = position; }
    // The colour the window is filled with, from its palette.
    QPalette::ColorRole Color() const { return backgroundRole(); }
    void SetColor(QPalette::ColorRole role) { setBackgroundRole(role); }
    void SetClientSize(int width, int height);
    TMainMenu* Menu() const { return menu_; }
    // Attaches `menu`; the one attached before is hidden, not destroyed.
    void SetMenu(TMainMenu* menu);
    void SetOnCreate(TNotifyEvent handler) { onCreate_ = std::move(handler); }
    // Called, as a handler, with the path of one local file dropped on the
    // window; without one, nothing may be dropped. Several files, a folder
    // or anything but a local file are refused.
    using TDropFileEvent = std::function<void(const QString& path)>;
    void SetOnDropFile(TDropFileEvent handler);
    // Hands the window a file from the desktop (a media controller) as if it
    // had been dropped: false, and nothing done, when it would be refused.
    bool OpenFile(const QUrl& url);
    void Close() { close(); }
    // Shows the window, placed as Position says.
    void Show();
    // Runs the creation handler; called once after the form is built.
    void DoCreate();

    // The component named `name`; throws Exception when there is none.
    template <class T>
    T* FindComponent(const QString& name) const
    {
        if (auto* c = findChild<T*>(name))
            return c;
        throw Exception(QStringLiteral("Component %1 not found").arg(name));
    }

    // Where the visual controls go, below the menu.
    QWidget* clientArea() const { return client_; }

signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void applyFrame();
    void centre();
    // The one local file `urls` name, or empty when they may not be dropped.
    QString droppableFile(const QList<QUrl>& urls) const;
    QString droppableFile(const QDropEvent* event) const;

    TDropFileEvent onDropFile_;
    QVBoxLayout* layout_ = nullptr;
    QWidget* client_ = nullptr;
    TMainMenu* menu_ = nullptr;
    TFormBorderStyle borderStyle_ = bsSingle;
    TBorderIcons borderIcons_ = biSystemMenu | biMinimize | biMaximize;
    TPosition position_ = poDesigned;
    TNotifyEvent onCreate_;
};
