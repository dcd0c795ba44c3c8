// Builds a TForm's window, controls, menus and event bindings from its
// definition: a JSON resource that lists the window's settings and its
// components in creation order.

#include "Controls.h"
#include "MediaPlayer.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

QRect geometryOf(const QJsonObject& d)
{
    // Missing keys read as 0. The position is relative to the parent, which is the client area for
    // each control placed this way.
    return QRect(d[u"left"].toInt(), d[u"top"].toInt(), d[u"width"].toInt(), d[u"height"].toInt());
}

QFont fontOf(const QJsonObject& d)
{
    QFont font(d[u"name"].toString());
    const QString fallback = d[u"fallback"].toString();
    if (!fallback.isEmpty())
        font.setFamilies({d[u"name"].toString(), fallback});
    // The height is in pixels (negative: the character height, as stored).
    font.setPixelSize(qAbs(d[u"height"].toInt(-11)));
    // Without a height the font is 11 pixels; a stored -13 gives 13. The fallback family, when
    // named, comes second in the list, after the preferred one.
    return font;
}

} // namespace

void TForm::load(const QString& definition)
{
    // Window settings come first, then the components in listed order, then whatever refers to
    // components by name or needs them all: tab order, menu and creation handler. Absent keys
    // mostly read as empty text, zero or false. A throw part-way leaves the form with what was
    // built up to then.
    QFile file(definition);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot read the window definition %1").arg(definition));
    QJsonParseError error{};
    // A document that fails to parse yields an empty object, and the error test below throws
    // before anything is read from it.
    const QJsonObject form = QJsonDocument::fromJson(file.readAll(), &error).object();
    if (error.error != QJsonParseError::NoError)
        throw Exception(QStringLiteral("The window definition %1 is damaged: %2")
                            .arg(definition, error.errorString()));

    setObjectName(form[u"object"].toString());
    setWindowTitle(form[u"caption"].toString());
    setFont(fontOf(form[u"font"].toObject()));
    setWindowIcon(QIcon(form[u"icon"].toString()));
    setBackgroundRole(QPalette::Button);
    client_->setFixedSize(form[u"clientWidth"].toInt(), form[u"clientHeight"].toInt());

    // Collected during the loop and applied after it, because the listed order of components need
    // not be their tab order.
    std::vector<std::pair<int, QWidget*>> tabOrder;
    auto place = [&](QWidget* w, const QJsonObject& d) {
        // The object name is what FindComponent searches for, so it must match the name the code
        // asks for.
        w->setObjectName(d[u"object"].toString());
        w->setGeometry(geometryOf(d));
        if (d.contains(u"accessibleName"))
            w->setAccessibleName(d[u"accessibleName"].toString());
        if (d.contains(u"tabOrder"))
            tabOrder.emplace_back(d[u"tabOrder"].toInt(), w);
    };

    for (const QJsonValue& value : form[u"components"].toArray()) {
        const QJsonObject d = value.toObject();
        const QString cls = d[u"class"].toString();
        if (cls == u"TCheckBox") {
            auto* box = new TCheckBox(client_);
            place(box, d);
            box->SetCaption(d[u"caption"].toString());
            box->SetChecked(d[u"checked"].toBool());
        } else if (cls == u"TTrackBar") {
            auto* bar = new TTrackBar(client_);
            place(bar, d);
            // The maximum must precede the position, which is clamped to the range in force: with
            // a max of 1000, a position of 300 set first would be cut to the slider's earlier
            // maximum.
            bar->SetMax(d[u"max"].toInt());
            bar->SetPosition(d[u"position"].toInt());
            bar->SetFrequency(d[u"frequency"].toInt(1));
            // Any value other than "bottom", including none, means no tick marks.
            bar->setTickPosition(d[u"tickMarks"].toString() == u"bottom" ? QSlider::TicksBelow
                                                                          : QSlider::NoTicks);
        } else if (cls == u"TStatusBar") {
            auto* bar = new TStatusBar(client_);
            place(bar, d);
            // Panels are added in listed order, and that order gives the index used with
            // Panels()->Items().
            for (const QJsonValue& panel : d[u"panels"].toArray())
                bar->addPanel(panel[u"text"].toString(), panel[u"width"].toInt());
        } else if (cls == u"TMediaPlayer") {
            auto* player = new TMediaPlayer(client_);
            place(player, d);
        } else if (cls == u"TMainMenu") {
            auto* menu = new TMainMenu(this);
            menu->setObjectName(d[u"object"].toString());
            // The bar gets a name of its own, derived from the menu's: "Main" gives "MainBar".
            menu->bar()->setObjectName(menu->objectName() + QStringLiteral("Bar"));
            // Depth-first over the item tree.
            std::function<void(QMenu*, const QJsonArray&)> addItems =
                [&](QMenu* parent, const QJsonArray& items) {
                    // Each item is created before its children, since they are added to the
                    // submenu that addItem makes for it. The std::function lets the lambda call
                    // itself by name.
                    for (const QJsonValue& itemValue : items) {
                        const QJsonObject item = itemValue.toObject();
                        // An absent or empty list makes a plain entry. The same test guards the
                        // recursion below, so submenu() is used only for items created with
                        // children.
                        const QJsonArray children = item[u"items"].toArray();
                        TMenuItem* mi = menu->addItem(parent, item[u"caption"].toString(),
                                                      !children.isEmpty());
                        mi->setObjectName(item[u"object"].toString());
                        if (item.contains(u"shortCut"))
                            mi->action()->setShortcut(QKeySequence(item[u"shortCut"].toString()));
                        if (item[u"checked"].toBool())
                            mi->SetChecked(true);
                        if (item.contains(u"onClick")) {
                            TNotifyEvent h = handler(item[u"onClick"].toString());
                            QObject::connect(mi->action(), &QAction::triggered, mi,
                                             [h, mi] { Dispatch([&] { h(mi); }); });
                        }
                        if (!children.isEmpty())
                            addItems(mi->submenu(), children);
                    }
                };
            // A null parent puts the first level on the bar itself.
            addItems(nullptr, d[u"items"].toArray());
        } else if (cls == u"TOpenDialog") {
            auto* dialog = new TOpenDialog(this);
            dialog->setObjectName(d[u"object"].toString());
        } else if (cls == u"TTimer") {
            auto* timer = new TTimer(this);
            timer->setObjectName(d[u"object"].toString());
            timer->SetInterval(d[u"interval"].toInt(1000));
            if (d.contains(u"onTimer"))
                timer->SetOnTimer(handler(d[u"onTimer"].toString()));
            // Enabled last, once the interval and handler are in place. A timer runs unless the
            // definition says false, at 1000 ms when no interval is given.
            timer->SetEnabled(d[u"enabled"].toBool(true));
        } else {
            // An unknown class stops the load instead of leaving a component out silently.
            throw Exception(QStringLiteral("Unknown component class %1").arg(cls));
        }
    }

    // Only the numbers are compared, and the sort is stable, so controls with equal numbers keep
    // their listed order.
    std::stable_sort(tabOrder.begin(), tabOrder.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Links neighbours into a chain: A=2, B=0, C=1 sorts to B, C, A and sets B to C, then C to A.
    // Starting at 1 makes a list of none or one do nothing.
    for (size_t i = 1; i < tabOrder.size(); ++i)
        QWidget::setTabOrder(tabOrder[i - 1].second, tabOrder[i].second);

    // Must follow the component loop, as the menu is looked up by name and a missing one throws.
    // Other main menus stay detached until SetMenu is called with them.
    if (form.contains(u"menu"))
        SetMenu(FindComponent<TMainMenu>(form[u"menu"].toString()));
    // Only stored here; DoCreate runs it, so the handler can rely on every component being built.
    if (form.contains(u"onCreate"))
        onCreate_ = handler(form[u"onCreate"].toString());
}
