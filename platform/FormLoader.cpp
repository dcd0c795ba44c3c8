// Builds a TForm from its definition: the window's own keys, then each
// component by the builder of its class, in creation order.

#include "FormLoader.h"

#include "Controls.h"
#include "DefinitionEntry.h"
#include "MediaPlayer.h"

#include <QFile>
#include <QFont>
#include <QIcon>
#include <QJsonDocument>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>

namespace {

using Entry = DefinitionEntry;

// What the builders share while one form is loaded.
struct Loading {
    TForm& form;
    const FormHandlers& handlers;
    // Each entry pairs a control with its tabOrder number, in creation order. buildForm turns them
    // into a tab chain after the last component is made, because QWidget::setTabOrder links two
    // widgets that both exist.
    std::vector<std::pair<int, QWidget*>> tabOrder;

    // The handler that `key` of `e` names.
    TNotifyEvent handler(Entry& e, QStringView key) const
    {
        // An unknown name ends the load here, so a misspelt handler cannot leave an event silently
        // unbound.
        const QString name = e.text(key);
        const auto it = handlers.find(name);
        if (it == handlers.end())
            throw e.error(key, QStringLiteral("names no handler: %1").arg(name));
        return it->second;
    }

    // A visual control: its name, place and size in the client area, and
    // its place in the tab order.
    template <class Control>
    Control* place(Entry& e)
    {
        // The client area becomes the Qt parent and so owns the control; if a later key throws,
        // the control is still deleted along with its parent.
        auto* control = new Control(form.clientArea());
        control->setObjectName(e.name());
        control->setGeometry(e.number(u"left"), e.number(u"top"), e.number(u"width"), e.number(u"height"));
        if (e.has(u"accessibleName"))
            control->setAccessibleName(e.text(u"accessibleName"));
        // A control without the key stays out of the list and is not touched when buildForm links
        // the chain.
        if (e.has(u"tabOrder"))
            tabOrder.emplace_back(e.number(u"tabOrder"), control);
        return control;
    }

    // A component with no place on the window.
    template <class Component>
    Component* own(Entry& e)
    {
        // The parent is the form itself, not the client area. The object name matters: buildForm
        // finds the main menu among the form's children by it.
        auto* component = new Component(&form);
        component->setObjectName(e.name());
        return component;
    }
};

void buildCheckBox(Entry& e, Loading& l)
{
    auto* box = l.place<TCheckBox>(e);
    box->SetCaption(e.text(u"caption"));
    box->SetChecked(e.flag(u"checked"));
}

void buildTrackBar(Entry& e, Loading& l)
{
    auto* bar = l.place<TTrackBar>(e);
    // An end that the definition leaves out keeps the bar's own value, so a lone min or max is
    // still checked against the other end in force.
    const int min = e.number(u"min", bar->Min());
    const int max = e.number(u"max", bar->Max());
    if (min > max)
        throw e.error(u"min", QStringLiteral("is above max"));
    bar->setRange(min, max);
    // The position comes after the range, since a Qt slider bounds its value by the range it has
    // at that moment. Without a position the bar starts at its lowest value.
    bar->SetPosition(e.number(u"position", min));
    bar->SetFrequency(e.number(u"frequency", 1));
    // The ticks are painted below the track only.
    bar->setTickPosition(e.choice(u"tickMarks", {{u"bottom", QSlider::TicksBelow}}, QSlider::TicksBelow));
}

void buildStatusBar(Entry& e, Loading& l)
{
    auto* bar = l.place<TStatusBar>(e);
    for (Entry& panel : e.children(u"panels")) {
        bar->addPanel(panel.text(u"text"), panel.number(u"width"));
        // buildComponent finishes only the component's own entry, so each panel is finished here,
        // after its last key has been read.
        panel.finish();
    }
}

void buildMediaPlayer(Entry& e, Loading& l)
{
    l.place<TMediaPlayer>(e);
}

// The items under `parent` (the bar itself when null), depth first.
void addMenuItems(TMainMenu* menu, QMenu* parent, Entry& e, Loading& l)
{
    for (Entry& item : e.children(u"items")) {
        // This must be known before the item is made, as addItem is told whether to give it a
        // submenu. An empty items list counts as none and makes a plain item.
        const bool hasChildren = !item.children(u"items").empty();
        TMenuItem* mi = menu->addItem(parent, item.text(u"caption"), hasChildren);
        mi->setObjectName(item.name());
        if (item.has(u"shortCut")) {
            const QString keys = item.text(u"shortCut");
            // The text may hold several chords: "Ctrl+K, Ctrl+C" gives a count of 2, and both must
            // have a known key. Text that gives an empty sequence is refused as well.
            const QKeySequence shortcut(keys);
            // A name Qt does not know reads as an unknown key, not as an error.
            bool known = !shortcut.isEmpty();
            for (int i = 0; i < shortcut.count(); ++i)
                known = known && shortcut[i].key() != Qt::Key_unknown;
            if (!known)
                throw item.error(u"shortCut", QStringLiteral("cannot be \"%1\"").arg(keys));
            mi->action()->setShortcut(shortcut);
        }
        if (item.flag(u"checked"))
            mi->SetChecked(true);
        if (item.has(u"onClick"))
            mi->SetOnClick(l.handler(item, u"onClick"));
        // The recursion reads the nested items of this same entry, with the new submenu as their
        // parent, so it comes before the entry is finished.
        if (hasChildren)
            addMenuItems(menu, mi->submenu(), item, l);
        item.finish();
    }
}

void buildMainMenu(Entry& e, Loading& l)
{
    auto* menu = l.own<TMainMenu>(e);
    // The bar is a second object beside the menu and gets a name of its own: a menu called Main
    // has a bar called MainBar.
    menu->bar()->setObjectName(menu->objectName() + QStringLiteral("Bar"));
    addMenuItems(menu, nullptr, e, l);
}

void buildOpenDialog(Entry& e, Loading& l)
{
    // Nothing but the name is applied here, so a dialog's entry has no settings of its own.
    l.own<TOpenDialog>(e);
}

void buildTimer(Entry& e, Loading& l)
{
    auto* timer = l.own<TTimer>(e);
    timer->SetInterval(e.number(u"interval", 1000));
    if (e.has(u"onTimer"))
        timer->SetOnTimer(l.handler(e, u"onTimer"));
    // Enabling comes last, so that a timer that starts already has its interval and handler. A
    // definition that says nothing gets an enabled timer.
    timer->SetEnabled(e.flag(u"enabled", true));
}

using Builder = void (*)(Entry&, Loading&);
// A new component class needs a builder and a row here. The names are compared exactly, letter
// case included.
constexpr std::pair<QStringView, Builder> kBuilders[] = {
    {u"TCheckBox", buildCheckBox},     {u"TTrackBar", buildTrackBar},
    {u"TStatusBar", buildStatusBar},   {u"TMediaPlayer", buildMediaPlayer},
    {u"TMainMenu", buildMainMenu},     {u"TOpenDialog", buildOpenDialog},
    {u"TTimer", buildTimer},
};

// Picks the builder by class and finishes the entry only after the builder has read its keys. The
// builders therefore leave the component's entry unfinished but finish any nested entries
// themselves.
void buildComponent(Entry& e, Loading& l)
{
    const QString cls = e.text(u"class");
    const auto builder = std::find_if(std::begin(kBuilders), std::end(kBuilders),
                                      [&](const auto& b) { return b.first == cls; });
    if (builder == std::end(kBuilders))
        throw e.error(u"class", QStringLiteral("names no class the window can hold: %1").arg(cls));
    builder->second(e, l);
    e.finish();
}

// The sign of the height is dropped: -11 and 11 both give an 11 pixel font, as does a missing
// height.
QFont fontOf(Entry e)
{
    const QString name = e.text(u"name");
    QFont font(name);
    // Qt tries the families in list order, so the fallback serves only where the first cannot.
    if (e.has(u"fallback"))
        font.setFamilies({name, e.text(u"fallback")});
    // The height is in pixels (negative: the character height, as stored).
    font.setPixelSize(qAbs(e.number(u"height", -11)));
    e.finish();
    return font;
}

// The order matters at the end: the components come before the tab chain and the menu, which both
// refer to them, and the entry is finished when the last key has been read. Settings reach the
// form as they are read, so a throw leaves the earlier ones applied.
void buildForm(TForm& form, Entry& e, const FormHandlers& handlers)
{
    form.setObjectName(e.name());
    // The meta object gives the form's run-time class, not TForm, when a derived form is loaded.
    // The class key may be absent, but if present it must match.
    const QString formClass = QLatin1String(form.metaObject()->className());
    const QString cls = e.text(u"class", formClass);
    if (cls != formClass)
        throw e.error(u"class", QStringLiteral("is %1, not %2").arg(formClass, cls));
    form.SetCaption(e.text(u"caption"));
    form.SetClientSize(e.number(u"clientWidth"), e.number(u"clientHeight"));
    // When the key is absent the form keeps its present style; position and colour below work the
    // same way.
    form.SetBorderStyle(e.choice(u"borderStyle", {{u"none", bsNone}, {u"single", bsSingle}, {u"dialog", bsDialog}},
                                 form.BorderStyle()));
    if (e.has(u"borderIcons")) {
        // The set starts empty, so the list replaces the form's icons: systemMenu and minimize
        // alone leave maximize out, and an empty list removes all three. Without the key the
        // form's icons stay.
        TBorderIcons icons;
        for (const QString& icon : e.texts(u"borderIcons"))
            icons |= e.pick<TBorderIcon>(u"borderIcons", icon,
                            {{u"systemMenu", biSystemMenu}, {u"minimize", biMinimize}, {u"maximize", biMaximize}});
        form.SetBorderIcons(icons);
    }
    // Left and top place the window, unless its position says otherwise when shown.
    if (e.has(u"left") || e.has(u"top"))
        form.move(e.number(u"left", form.x()), e.number(u"top", form.y()));
    form.SetPosition(e.choice(u"position", {{u"designed", poDesigned}, {u"screenCenter", poScreenCenter}},
                              form.Position()));
    form.SetColor(
        e.choice(u"color", {{u"buttonFace", QPalette::Button}, {u"window", QPalette::Window}}, form.Color()));
    if (e.has(u"font"))
        form.setFont(fontOf(e.child(u"font")));
    if (e.has(u"icon")) {
        const QString icon = e.text(u"icon");
        // QIcon reports no error for a missing file, so the path is checked before the icon is
        // made.
        if (!QFile::exists(icon))
            throw e.error(u"icon", QStringLiteral("names no file: %1").arg(icon));
        form.setWindowIcon(QIcon(icon));
    }

    Loading loading{form, handlers, {}};
    for (Entry& component : e.children(u"components"))
        buildComponent(component, loading);
    auto& order = loading.tabOrder;
    // The sort is stable, so equal numbers keep creation order: A with 2, B with 0 and C with 2
    // become B, A, C, and the loop links B to A and A to C.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 1; i < order.size(); ++i)
        QWidget::setTabOrder(order[i - 1].second, order[i].second);

    // The menu is one of the components built above, so it can be looked up only now.
    if (e.has(u"menu")) {
        const QString name = e.text(u"menu");
        auto* menu = form.findChild<TMainMenu*>(name);
        if (!menu)
            throw e.error(u"menu", QStringLiteral("names no main menu: %1").arg(name));
        form.SetMenu(menu);
    }
    if (e.has(u"onCreate"))
        form.SetOnCreate(loading.handler(e, u"onCreate"));
    e.finish();
}

} // namespace

void LoadForm(TForm& form, const QString& definition, const FormHandlers& handlers)
{
    QFile file(definition);
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot read the window definition %1").arg(definition));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw Exception(QStringLiteral("The window definition %1 is damaged: %2")
                            .arg(definition, error.errorString()));
    // Errors from below name the key and the object; the path of the file is added here, where it
    // is known.
    try {
        Entry entry(document.object(), QStringLiteral("the window"));
        buildForm(form, entry, handlers);
    } catch (const Exception& e) {
        throw Exception(QStringLiteral("The window definition %1: %2").arg(definition, e.Message()));
    }
}
