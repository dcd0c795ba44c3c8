// The main window: its definition, and its handlers driven through the menus
// the way a person drives them.

#include "EngineSupport.h"
#include "TestSupport.h"
#include "Unit1.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTemporaryDir>
#include <QWindow>
#include <QTest>
#include <QToolButton>

#include <optional>

namespace {

// The caption in each language, kept once because several checks need the exact text: the starting
// look, the width test and the language switch.
const QString kRuCheck = QStringLiteral("Проигрывать файл после открытия");
const QString kEnCheck = QStringLiteral("Play fie after opening");

} // namespace

// Drives one form per test function and data row the way a person would: menu actions, drops and
// keys go in, and the controls' state is compared. The open helpers end in runOpen, which answers
// the dialog, catches a message box and leaves what it said in errorBox_. Definition tests instead
// write a changed copy of the JSON and build a second form from it. Answerers for dialogs and
// boxes must exist before the click that raises them, because the click returns after they have
// closed.
class TestForm : public QObject {
    Q_OBJECT
public:
    // How one Open through the menu ended; its error box is in errorBox_.
    enum class Opened { Quietly, WithErrorBox, WithoutDialog };
    // Q_ENUM gives the type to the meta-object system, so a failing QCOMPARE prints the
    // enumerator's name and not a bare number.
    Q_ENUM(Opened)
    enum class Expect { Plays, Fails, Either };
    // Either is for damaged files that may play or be refused; the test then checks the state that
    // belongs to whichever outcome it got.
    Q_ENUM(Expect)
    enum class Language { Russian, English };
    Q_ENUM(Language)
    enum class Placed { Centred, AtLeftTop };
    Q_ENUM(Placed)

private:
    // Declared before form_, so a form still present at destruction goes before the application
    // object it lives under.
    std::unique_ptr<TApplication> app_;
    // Filled by init() and emptied by cleanup(), so outside a running test it holds nothing and
    // f() must not be called.
    std::optional<test::ScopedForm<TForm1>> form_;
    // Overwritten by each runOpen, even when no box came up. A drop the window refuses returns
    // earlier and leaves the previous value, so read this only after an accepted drop or an Open.
    test::BoxSeen errorBox_;
    // Holds the changed definitions for the whole run and deletes them when the test object is
    // destroyed.
    QTemporaryDir definitions_;

    // The first star unwraps the optional, the second the ScopedForm inside it.
    TForm1& f() { return **form_; }
    QString status() { return f().StatusBar1->Panels()->Items(0)->Text(); }
    // Triggers the action directly, so the menu need not be open or even attached. The handler
    // runs inside this call, including any dialog it shows. The item must exist in the definition,
    // since the result of the search is used unchecked.
    void click(const char* item) { f().FindComponent<TMenuItem>(QLatin1String(item))->action()->trigger(); }
    // Chooses `language` in the menu attached, unless it is in use already.
    void switchTo(Language language)
    {
        // The language in use is read from the attached menu and not remembered here, so it stays
        // right after a test has clicked a language item itself.
        const bool english = f().Menu() == f().MainMenu2;
        if (english != (language == Language::English))
            click(english ? "MenuItem12" : "English1");
    }
    // Each menu has its own Open item, so a test that runs in both languages picks the one a
    // person could reach.
    static const char* openItem(Language language) { return language == Language::English ? "MenuItem2" : "N2"; }

    // Runs Open through the menu `item` and picks `path` in the dialog.
    Opened open(const QString& path, const char* item = "N2") { return runOpen(&path, item, Accept::Checked); }
    // The same, but the dialog is closed as confirmed without its own
    // checks, as a file that changes between the dialog and the open would
    // be; `afterDialog` runs once it is closed.
    Opened openSkippingDialogChecks(const QString& path, const std::function<void()>& afterDialog)
    {
        // Unchecked matters for paths the dialog itself might refuse or interpret: without it the
        // form's own handling of a missing file, a folder or a device might not be reached.
        return runOpen(&path, "N2", Accept::Unchecked, afterDialog);
    }
    // Drags `urls` onto the window and drops them there, as a file manager
    // does; returns whether the window took the drag, and what a box said.
    bool drop(const QList<QUrl>& urls)
    {
        // Both events keep a pointer to this object, so it has to outlive the second sendEvent.
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = f().rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f(), &enter);
        // A refused drag never becomes a drop in real use, so the drop event is not sent and
        // errorBox_ stays as it was.
        if (!enter.isAccepted())
            return false;
        // Made before the drop is sent, because the file is opened inside sendEvent and a box
        // raised there would otherwise wait for an answer.
        test::AnswerBox box;
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&f(), &dropped);
        errorBox_ = box.seen;
        return true;
    }

    // Runs Open through the menu `item` and cancels the dialog.
    Opened cancelOpen(const char* item = "N2") { return runOpen(nullptr, item, Accept::Checked); }

    // Checked goes through the dialog's own accept(), Unchecked closes it with done() and skips
    // what accept() would verify.
    enum class Accept { Checked, Unchecked };
    // Arms a dialog watcher and a box answerer, clicks the item, then judges by what was counted.
    // A null `path` cancels the dialog. Anything but exactly one dialog is WithoutDialog, whatever
    // boxes appeared; one dialog and no box is Quietly; one dialog and a box is WithErrorBox.
    Opened runOpen(const QString* path, const char* item, Accept accept, const std::function<void()>& afterDialog = {})
    {
        // Captures by reference, which holds because the function runs while click() below has not
        // yet returned and the locals are still alive.
        test::WhenShown<QFileDialog> dialog([&](QFileDialog* d) {
            if (!path) {
                d->reject();
                return;
            }
            // The dialog is made once and shown again; its name field may
            // have the focus already, and selectFile leaves a focused field
            // as it is.
            if (QWidget* focused = d->focusWidget())
                focused->clearFocus();
            d->selectFile(*path);
            // QFileDialog makes both calls protected. done() is public in QDialog, so a cast to
            // the base reaches it; accept() is called by name through the meta-object.
            if (accept == Accept::Unchecked)
                static_cast<QDialog*>(d)->done(QDialog::Accepted);
            else
                QMetaObject::invokeMethod(d, "accept");
            // The dialog is closed by now, but the menu handler that showed it has not got control
            // back. A file removed here is therefore gone after it was chosen and before it is
            // opened.
            if (afterDialog)
                afterDialog();
        });
        // Has to be in place before the click: a failed open shows its box within that same call.
        test::AnswerBox box;
        click(item);
        errorBox_ = box.seen;
        if (dialog.count() != 1)
            return Opened::WithoutDialog;
        if (box.count() == 0)
            return Opened::Quietly;
        // Puts the wording in the test log, where the text for each kind of bad file can be read
        // even when the test passes.
        qInfo("error box: %s", qPrintable(box.seen.text));
        return Opened::WithErrorBox;
    }

    // The window definition with `changes` made to the keys of `object`,
    // written where a form can load it; empty when there is no `object`.
    QString definitionWith(const QString& object, const QJsonObject& changes)
    {
        // Starts from the built-in definition each time, so changes made for one row never add up
        // with those of another.
        QFile file(QStringLiteral(":/melodin/Unit1.json"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        // Text that does not parse gives an empty object, in which change() finds nothing, so this
        // case too ends in an empty path.
        QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        if (!change(root, object, changes))
            return {};
        // Numbers the files Unit1-1.json, Unit1-2.json and so on across calls, so no definition
        // overwrites an earlier one. `out` is closed and flushed as the function returns, before
        // the caller loads the path.
        static int count = 0;
        const QString path = definitions_.filePath(QStringLiteral("Unit1-%1.json").arg(++count));
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(root).toJson()) < 0)
            return {};
        return path;
    }
    // Searches depth first and stops at the first object with that name. Returns whether it was
    // found, which also tells each level above to store its changed copy.
    static bool change(QJsonObject& o, const QString& object, const QJsonObject& changes)
    {
        // Merges at the top level of the object: a key already there is replaced, a new one added,
        // the others stay. A nested value is replaced whole, so passing {"font": {...}} drops the
        // font keys that are not repeated.
        if (o.value(u"object") == object) {
            for (auto it = changes.begin(); it != changes.end(); ++it)
                o[it.key()] = it.value();
            return true;
        }
        // Children can sit under either key, components or items; a missing key reads as an empty
        // array and is passed over.
        for (const QString& list : {QStringLiteral("components"), QStringLiteral("items")}) {
            QJsonArray children = o.value(list).toArray();
            for (qsizetype i = 0; i < children.size(); ++i) {
                QJsonObject child = children[i].toObject();
                if (change(child, object, changes)) {
                    // QJsonObject and QJsonArray are values, so `child` and `children` are copies.
                    // Without writing the child into the array and the array into `o`, the change
                    // would be lost on the way back to the root.
                    children[i] = child;
                    o[list] = children;
                    return true;
                }
            }
        }
        return false;
    }

private slots:
    // Qt Test calls this once before the first test, and init() and cleanup() around each test
    // function and each data row.
    void initTestCase() { app_ = test::startApplication(); }
    // A new form for each row keeps an open file, a switched language or a moved track bar from
    // reaching the next one. cleanup() also runs after a failed check, so a failure does not leak
    // either.
    void init() { form_.emplace(Form1); }
    void cleanup() { form_.reset(); }

    // ---- The window as defined

    void window_isFixedWithTheStartingLook()
    {
        QCOMPARE(f().Caption(), QStringLiteral("Мелодин 0.1"));
        // The height ends where the status bar does: its top at 87 plus its height of 19 makes
        // 106. A control moved in the definition has to keep this sum.
        QCOMPARE(f().clientArea()->size(), QSize(253, 106));
        f().Show();
        QVERIFY(QTest::qWaitForWindowExposed(&f()));
        // Equal minimum and maximum sizes are what keep a person from resizing the window.
        QCOMPARE(f().minimumSize(), f().maximumSize());
        QVERIFY(!(f().windowFlags() & Qt::WindowMaximizeButtonHint));
        QVERIFY(f().windowFlags() & Qt::WindowMinimizeButtonHint);
        QVERIFY(!f().windowIcon().isNull());

        QVERIFY(f().CheckBox1->Checked());
        QCOMPARE(f().CheckBox1->Caption(), kRuCheck);
        QCOMPARE(f().TrackBar1->Max(), 0);
        QCOMPARE(f().TrackBar1->Position(), 0);
        QCOMPARE(status(), QStringLiteral("Имя файла"));
        QCOMPARE(f().Menu(), f().MainMenu1);
        // isVisible() is true only for a widget whose window is shown, so this check has to follow
        // Show().
        QVERIFY(f().MainMenu1->bar()->isVisible());
        QVERIFY(!f().MainMenu2->bar()->isVisible());
        // With no file open none of the transport buttons may be usable; the loop goes by
        // ButtonCount so that a new button is covered too.
        for (int t = 0; t < TMediaPlayer::ButtonCount; ++t)
            QVERIFY(!f().MediaPlayer1->button(TMediaPlayer::TMPBtnType(t))->isEnabled());
        // The tests that wait 600 ms for a tick depend on this interval; a longer one would let
        // them pass without a tick in between.
        QCOMPARE(f().Timer1->Interval(), 500);
        QVERIFY(f().Timer1->Enabled());
    }

    void controls_sitWhereDefined_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        // The rows stack without overlapping: the player ends at 30, the check box runs from 32 to
        // 49, the track bar from 49 to 87, and the status bar starts there.
        QTest::newRow("check box") << "CheckBox1" << QRect(24, 32, 209, 17);
        QTest::newRow("track bar") << "TrackBar1" << QRect(0, 49, 253, 38);
        QTest::newRow("status bar") << "StatusBar1" << QRect(0, 87, 253, 19);
        QTest::newRow("media player") << "MediaPlayer1" << QRect(0, 0, 253, 30);
    }
    void controls_sitWhereDefined()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QCOMPARE(f().FindComponent<QWidget>(name)->geometry(), geometry);
    }

    // ---- The definition: each of its keys takes effect, or the window is not built

    // The border and its icons as the window system gets them; every border
    // keeps the size fixed.
    void border_framesTheWindowAsDefined_data()
    {
        QTest::addColumn<QJsonObject>("keys");
        // Bits in `on` must be set and bits in `off` must be clear. A flag named in neither is not
        // checked, as with the frameless flag in the row without icons.
        QTest::addColumn<Qt::WindowFlags>("on");
        QTest::addColumn<Qt::WindowFlags>("off");
        const Qt::WindowFlags title = Qt::WindowTitleHint;
        // The system menu and the close button are expected together, so they form one mask.
        const Qt::WindowFlags menu = Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
        const Qt::WindowFlags min = Qt::WindowMinimizeButtonHint, max = Qt::WindowMaximizeButtonHint;
        const Qt::WindowFlags frameless = Qt::FramelessWindowHint;
        const QJsonArray allIcons{"systemMenu", "minimize", "maximize"};
        QTest::newRow("as defined: system menu and minimise")
            << QJsonObject{} << (title | menu | min) << (max | frameless);
        QTest::newRow("all icons") << QJsonObject{{"borderIcons", allIcons}} << (title | menu | min | max) << frameless;
        QTest::newRow("no icons") << QJsonObject{{"borderIcons", QJsonArray{}}} << title << (menu | min | max);
        // Asks for all three icons on purpose: the dialog style has to win over the list and drop
        // minimise and maximise.
        QTest::newRow("a dialog has the system menu only")
            << QJsonObject{{"borderStyle", "dialog"}, {"borderIcons", allIcons}} << (title | menu) << (min | max);
        QTest::newRow("no border") << QJsonObject{{"borderStyle", "none"}} << frameless << (title | menu | min | max);
    }
    void border_framesTheWindowAsDefined()
    {
        QFETCH(QJsonObject, keys);
        QFETCH(Qt::WindowFlags, on);
        QFETCH(Qt::WindowFlags, off);
        const QString definition = definitionWith(QStringLiteral("Form1"), keys);
        QVERIFY(!definition.isEmpty());
        // A second form beside the one from init(), built from the changed file; it lives on the
        // stack and goes at the end of the row.
        TForm1 form(definition);
        form.Show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Read from the native window and not from the widget. windowHandle() is null until that
        // window has been made, hence the Show() and the wait before it.
        const Qt::WindowFlags flags = form.windowHandle()->flags();
        // Comparing with `on` itself demands every bit of the mask; a plain non-zero test would
        // pass with just one of them set.
        QCOMPARE(flags & on, on);
        QCOMPARE(flags & off, Qt::WindowFlags());
        QCOMPARE(form.windowHandle()->minimumSize(), form.windowHandle()->maximumSize());
    }

    void position_centresOrKeepsLeftAndTop_data()
    {
        QTest::addColumn<QJsonObject>("keys");
        QTest::addColumn<Placed>("placed");
        QTest::addColumn<QPoint>("leftTop");
        QTest::newRow("as defined: centred, left and top give way") << QJsonObject{} << Placed::Centred << QPoint();
        QTest::newRow("centred wherever left and top say")
            << QJsonObject{{"left", 10}, {"top", 20}} << Placed::Centred << QPoint();
        // Changes the position key alone, so 254 and 306 are the left and top already in the
        // built-in definition. They have to change here when they change there.
        QTest::newRow("designed: at left and top")
            << QJsonObject{{"position", "designed"}} << Placed::AtLeftTop << QPoint(254, 306);
        QTest::newRow("designed elsewhere") << QJsonObject{{"position", "designed"}, {"left", 10}, {"top", 20}}
                                            << Placed::AtLeftTop << QPoint(10, 20);
    }
    void position_centresOrKeepsLeftAndTop()
    {
        QFETCH(QJsonObject, keys);
        QFETCH(Placed, placed);
        QFETCH(QPoint, leftTop);
        const QString definition = definitionWith(QStringLiteral("Form1"), keys);
        QVERIFY(!definition.isEmpty());
        TForm1 form(definition);
        form.Show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // The frame geometry includes the title bar and borders, so it is the outer corner that
        // must sit at left and top, and the outer rectangle that is centred in the part of the
        // screen free of panels.
        if (placed == Placed::Centred)
            QCOMPARE(form.frameGeometry().center(), form.screen()->availableGeometry().center());
        else
            QCOMPARE(form.frameGeometry().topLeft(), leftTop);
    }

    void color_fillsTheWindow_data()
    {
        QTest::addColumn<QJsonObject>("keys");
        QTest::addColumn<QPalette::ColorRole>("role");
        QTest::newRow("as defined: button face") << QJsonObject{} << QPalette::Button;
        QTest::newRow("window") << QJsonObject{{"color", "window"}} << QPalette::Window;
    }
    void color_fillsTheWindow()
    {
        QFETCH(QJsonObject, keys);
        QFETCH(QPalette::ColorRole, role);
        const QString definition = definitionWith(QStringLiteral("Form1"), keys);
        QVERIFY(!definition.isEmpty());
        TForm1 form(definition);
        // A style may give Button and Window the same colour, and then either role would pass. Two
        // clearly different colours, set before the window is shown, make the sampled pixel tell
        // which role was used.
        QPalette palette = form.palette();
        palette.setColor(QPalette::Button, QColor(0xc0, 0x40, 0x40));
        palette.setColor(QPalette::Window, QColor(0x40, 0x40, 0xc0));
        form.setPalette(palette);
        form.Show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Bare window: left of the check box, between the buttons and the track bar.
        const QPoint bare = form.clientArea()->mapTo(&form, QPoint(4, 40));
        QCOMPARE(form.grab().toImage().pixelColor(bare), palette.color(role));
    }

    void trackBar_rangeComesFromTheDefinition()
    {
        // The position 3 lies strictly between -5 and 7, so a value pushed to either end, or a
        // range left at its starting 0, would show.
        const QString definition
            = definitionWith(QStringLiteral("TrackBar1"), {{"min", -5}, {"max", 7}, {"position", 3}});
        QVERIFY(!definition.isEmpty());
        TForm1 form(definition);
        QCOMPARE(form.TrackBar1->Min(), -5);
        QCOMPARE(form.TrackBar1->Max(), 7);
        QCOMPARE(form.TrackBar1->Position(), 3);
    }

    // Whoever edits the definition sees the edit or an error at start-up
    // that names the key and its object, never a key silently ignored.
    void definition_failsNamingWhatItCannotApply_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QJsonObject>("keys");
        // Words the error must contain: the key, the object and, where the value is at fault,
        // usually that value as well.
        QTest::addColumn<QStringList>("named");
        // The typed parameters let each row pass its keys and names as braced lists, which
        // operator<< could not take.
        auto row = [](const char* name, const char* object, const QJsonObject& keys, const QStringList& named) {
            QTest::newRow(name) << QString::fromUtf8(object) << keys << named;
        };
        row("unknown key of the window", "Form1", {{"borderWidth", 2}}, {"borderWidth", "Form1"});
        row("unknown key of a control", "CheckBox1", {{"color", "red"}}, {"color", "CheckBox1"});
        row("unknown key of a menu item", "N2", {{"hint", "Open"}}, {"hint", "N2"});
        // The font name is a plain value beside the unknown weight, so the complaint has to be
        // about the nested key, and it has to say it was found in the font of Form1.
        row("unknown key of the font", "Form1", {{"font", QJsonObject{{"name", "Liberation Sans"}, {"weight", 5}}}},
            {"weight", "Form1 font"});
        row("unknown key of a panel", "StatusBar1",
            {{"panels", QJsonArray{QJsonObject{{"text", "x"}, {"width", 50}, {"bevel", "lowered"}}}}},
            {"bevel", "StatusBar1"});
        row("border style it cannot keep fixed", "Form1", {{"borderStyle", "sizeable"}},
            {"borderStyle", "Form1", "sizeable"});
        row("border icon it does not have", "Form1", {{"borderIcons", QJsonArray{"systemMenu", "help"}}},
            {"borderIcons", "Form1", "help"});
        row("position it does not know", "Form1", {{"position", "mainFormCenter"}},
            {"position", "Form1", "mainFormCenter"});
        row("colour it does not know", "Form1", {{"color", "clRed"}}, {"color", "Form1", "clRed"});
        row("tick marks it does not paint", "TrackBar1", {{"tickMarks", "top"}}, {"tickMarks", "TrackBar1", "top"});
        row("text for true or false", "CheckBox1", {{"checked", "yes"}}, {"checked", "CheckBox1"});
        // JSON has one number type for whole and fractional values, so 2.5 parses without error
        // and has to be refused when it is applied.
        row("fraction for a whole number", "TrackBar1", {{"max", 2.5}}, {"max", "TrackBar1"});
        // Raises the minimum alone. The maximum stays at the defined 0, so 5 is above it.
        row("minimum above the maximum", "TrackBar1", {{"min", 5}}, {"min", "TrackBar1"});
        row("class it cannot build", "Timer1", {{"class", "TButton"}}, {"class", "Timer1", "TButton"});
        row("handler that is not there", "N2", {{"onClick", "N2Clik"}}, {"onClick", "N2", "N2Clik"});
        row("shortcut that is no key", "N2", {{"shortCut", "Ctrl+Nothing"}}, {"shortCut", "N2", "Ctrl+Nothing"});
        row("icon that is not there", "Form1", {{"icon", ":/melodin/none.png"}}, {"icon", "Form1", "none.png"});
        row("menu that is no main menu", "Form1", {{"menu", "Timer1"}}, {"menu", "Form1", "Timer1"});
        row("window of another class", "Form1", {{"class", "TForm2"}}, {"class", "Form1", "TForm2"});
    }
    void definition_failsNamingWhatItCannotApply()
    {
        QFETCH(QString, object);
        QFETCH(QJsonObject, keys);
        QFETCH(QStringList, named);
        const QString definition = definitionWith(object, keys);
        QVERIFY(!definition.isEmpty());
        // Stays empty when the form is built without an exception, and an empty text fails the
        // startsWith check below. That is how a silently ignored key is caught.
        QString error;
        try {
            TForm1 form(definition);
        } catch (const Exception& e) {
            error = e.Message();
        }
        // The message must open with the path of the definition, so a person knows which file to
        // correct.
        QVERIFY2(error.startsWith(QStringLiteral("The window definition %1: ").arg(definition)), qPrintable(error));
        for (const QString& name : named)
            QVERIFY2(error.contains(name), qPrintable(error));
    }

    void checkBoxCaption_fitsWhole()
    {
        const QFontMetrics metrics(f().CheckBox1->font());
        // The room the style takes before the text: the box itself and the gap after it. Adding
        // the text's width gives what has to fit in the control's defined 209 pixels; the Russian
        // caption is the one measured.
        const int indicator = f().CheckBox1->style()->pixelMetric(QStyle::PM_IndicatorWidth)
            + f().CheckBox1->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
        QVERIFY(indicator + metrics.horizontalAdvance(kRuCheck) <= f().CheckBox1->width());
    }

    void menus_matchTheirDefinition_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("shortcut");
        QTest::addColumn<bool>("checked");
        QTest::newRow("N2") << "N2" << "Открыть..." << "Ctrl+O" << false;
        // Both menus define Ctrl+O and Ctrl+X. If both answered at once Qt would find the keys
        // ambiguous, so shortcuts_answerOnlyForTheAttachedMenu checks that one menu at a time
        // does.
        QTest::newRow("N4") << "N4" << "Выход" << "Ctrl+X" << false;
        QTest::newRow("N6") << "N6" << "&Пуск" << "" << false;
        QTest::newRow("N7") << "N7" << "&Остановить" << "" << false;
        QTest::newRow("N14") << "N14" << "Русский" << "" << true;
        QTest::newRow("English1") << "English1" << "English" << "" << false;
        QTest::newRow("N12") << "N12" << "О программе..." << "" << false;
        QTest::newRow("MenuItem2") << "MenuItem2" << "Open..." << "Ctrl+O" << false;
        QTest::newRow("MenuItem4") << "MenuItem4" << "Exit" << "Ctrl+X" << false;
        QTest::newRow("MenuItem6") << "MenuItem6" << "&Play" << "" << false;
        QTest::newRow("MenuItem12") << "MenuItem12" << "Русский" << "" << false;
        QTest::newRow("MenuItem13") << "MenuItem13" << "English" << "" << true;
        QTest::newRow("MenuItem15") << "MenuItem15" << "About..." << "" << false;
    }
    void menus_matchTheirDefinition()
    {
        QFETCH(QString, item);
        QFETCH(QString, caption);
        QFETCH(QString, shortcut);
        QFETCH(bool, checked);
        auto* mi = f().FindComponent<TMenuItem>(item);
        QCOMPARE(mi->Caption(), caption);
        QCOMPARE(mi->action()->shortcut(), QKeySequence(shortcut));
        QCOMPARE(mi->Checked(), checked);
        // Triggering a checkable action normally toggles it, so without care a second click on the
        // language in use would take its mark away.
        if (checked) { // choosing it keeps the mark and changes nothing
            mi->action()->trigger();
            QVERIFY(mi->action()->isChecked());
        }
    }

    void menus_topLevelOrder()
    {
        // Reads the bar's actions in the order they are shown; the ampersand is part of the text
        // and marks the access key.
        auto captions = [](TMainMenu* m) {
            QStringList list;
            for (QAction* a : m->bar()->actions())
                list << a->text();
            return list;
        };
        QCOMPARE(captions(f().MainMenu1),
                 QStringList({"&Файл", "Управление", "Вид", "Справка"}));
        QCOMPARE(captions(f().MainMenu2), QStringList({"&File", "Control", "View", "Help"}));
    }

    // Tab walks the check box, the track bar and the usable transport
    // buttons in the order of the definition; Space and Return act.
    void keyboard_drivesTheWindow()
    {
        f().Show();
        // focusWidget() is null unless a window of the application is active, so activation comes
        // before any key is sent to it.
        QApplication::setActiveWindow(&f());
        QVERIFY(QTest::qWaitForWindowActive(&f()));
        f().CheckBox1->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(!f().CheckBox1->Checked());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(f().CheckBox1->Checked());

        // Unticked, the file opens without starting, which leaves Play enabled and able to take
        // the focus in the Tab walk below.
        f().CheckBox1->SetChecked(false);
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);
        // The Open dialog took the activation, so the window has to get it back before the next
        // keys.
        QApplication::setActiveWindow(&f());
        QVERIFY(QTest::qWaitForWindowActive(&f()));
        f().CheckBox1->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), f().TrackBar1);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), f().MediaPlayer1->button(TMediaPlayer::btPlay));
        // Playback starts in its own time, so the position is polled until it moves and not read
        // once.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(f().MediaPlayer1->Position() > 0);
        // Play turned off: the focus moved on to Pause.
        QCOMPARE(QApplication::focusWidget(), f().MediaPlayer1->button(TMediaPlayer::btPause));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), f().MediaPlayer1->button(TMediaPlayer::btStop));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        // Play becoming usable again is the visible sign that Space on Stop took effect.
        QTRY_VERIFY(f().MediaPlayer1->button(TMediaPlayer::btPlay)->isEnabled());

        // Menus open by their access keys: Alt+Ф, and Alt+F in English.
        auto opensWith = [&](const char* item, Qt::Key key, const QString& text) {
            // Waits for the submenu to show after Alt and the key, then closes it, since an open
            // popup would take the keys of the next call. For a letter outside Latin, Qt's key
            // code is the code point of the capital, here 0x0424 for Ф.
            QMenu* menu = f().FindComponent<TMenuItem>(QLatin1String(item))->submenu();
            QApplication::setActiveWindow(&f());
            QTest::sendKeyEvent(QTest::Click, &f(), key, text, Qt::AltModifier);
            const bool shown = QTest::qWaitFor([&] { return menu->isVisible(); }, 5000);
            menu->close();
            return shown;
        };
        QVERIFY(opensWith("N1", Qt::Key(0x0424), QStringLiteral("ф")));
        // The English bar is not attached until this click, so Alt+F would have no menu to open
        // before it.
        click("English1");
        QVERIFY(opensWith("MenuItem1", Qt::Key_F, QStringLiteral("f")));
    }

    // ---- Open, Play, Stop

    void open_confirmed_playsAndShowsPath()
    {
        const QString path = test::media(QStringLiteral("tone.wav"));
        QCOMPARE(open(path), Opened::Quietly);
        QCOMPARE(status(), path);
        // The range is the length in milliseconds: the three-second tone gives about 3000, with 20
        // to spare for how the length is measured.
        QVERIFY(qAbs(f().TrackBar1->Max() - 3000) <= 20);
        QTRY_VERIFY(f().MediaPlayer1->Position() > 0);
    }

    void open_unticked_staysSilentUntilPlay()
    {
        f().CheckBox1->SetChecked(false);
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);
        QTest::qWait(300); // it must stay silent: a while in which it would have started
        QCOMPARE(f().MediaPlayer1->Position(), 0);
        click("N6");
        QTRY_VERIFY(f().MediaPlayer1->Position() > 0);
        click("N7");
        // Taken after Stop, so the comparison 200 ms later is with the position at rest.
        const int at = f().MediaPlayer1->Position();
        QTest::qWait(200); // it must not move: a while in which it would have
        QCOMPARE(f().MediaPlayer1->Position(), at);
    }

    void open_secondFile_replacesFirst()
    {
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);
        const QString second = test::media(QStringLiteral("short.wav"));
        QCOMPARE(open(second), Opened::Quietly);
        QCOMPARE(status(), second);
        // About 1000 for the one-second file, far from the tone's 3000, so a range left over from
        // the first file cannot pass.
        QVERIFY(qAbs(f().TrackBar1->Max() - 1000) <= 20);
    }

    void cancel_beforeAnyFile_changesNothing()
    {
        QCOMPARE(cancelOpen(), Opened::Quietly); // no error box for a plain cancel
        QCOMPARE(status(), QStringLiteral("Имя файла"));
        QCOMPARE(f().TrackBar1->Max(), 0);
    }

    // The language switch replaces the path in the status bar by its label. Cancelling the dialog
    // must then restore the path of the file still open, without touching its range or its
    // playback.
    void cancel_withFileOpen_putsPathBack()
    {
        const QString path = test::media(QStringLiteral("tone.wav"));
        QCOMPARE(open(path), Opened::Quietly);
        const int max = f().TrackBar1->Max();
        switchTo(Language::English);
        QCOMPARE(status(), QStringLiteral("File Name"));
        QCOMPARE(cancelOpen("MenuItem2"), Opened::Quietly);
        QCOMPARE(status(), path);
        QCOMPARE(f().TrackBar1->Max(), max);
        const int at = f().MediaPlayer1->Position();
        QTRY_VERIFY(f().MediaPlayer1->Position() > at); // still playing
    }

    // One local file dropped on the window is opened as if it had been
    // confirmed in the Open dialog; anything else is refused and changes
    // nothing.
    // An idle window holds no media engine; the Open dialog starts one,
    // which warms up while the person looks for a file.
    void openDialog_startsTheEngine()
    {
        f().Show();
        QVERIFY(QTest::qWaitForWindowExposed(&f()));
        QTest::qWait(500); // none may start: a while in which one would have
        QCOMPARE(test::enginePid(), 0);
        // Starts at 0 so that the last check fails if the dialog never appeared or no engine was
        // running while it did.
        pid_t whileShown = 0;
        test::WhenShown<QFileDialog> dialog([&](QFileDialog* d) {
            whileShown = test::enginePid();
            d->reject();
        });
        click("N2");
        QCOMPARE(dialog.count(), 1);
        QVERIFY(whileShown != 0);
    }

    // Covers an accepted file, four refused drops and a file that is accepted but cannot be
    // played. drop() returning true means just that the drag was taken; whether the open worked is
    // read from the player and errorBox_.
    void drop_opensOneFileAsTheDialogWould()
    {
        const QString tone = test::media(QStringLiteral("tone.wav"));
        QVERIFY(drop({QUrl::fromLocalFile(tone)}));
        QVERIFY(f().MediaPlayer1->IsOpen());
        QCOMPARE(status(), tone);
        // The dialog's file name must follow the drop too, so that the next Open starts from the
        // same file.
        QCOMPARE(f().OpenDialog1->FileName(), tone);
        QVERIFY(qAbs(f().TrackBar1->Max() - 3000) <= 20);
        QTRY_VERIFY(f().MediaPlayer1->Position() > 0); // ticked: it plays

        const QString before = status();
        // Two files, a folder, an address that is not local, and no address at all. After each the
        // earlier file must still be shown, both in the status bar and in the dialog.
        const QList<QList<QUrl>> refused = {
            {QUrl::fromLocalFile(tone), QUrl::fromLocalFile(test::media(QStringLiteral("short.wav")))},
            {QUrl::fromLocalFile(test::media(QStringLiteral("names")))},
            {QUrl(QStringLiteral("http://127.0.0.1/tone.wav"))},
            {},
        };
        for (const QList<QUrl>& urls : refused) {
            QVERIFY2(!drop(urls), qPrintable(QUrl::toStringList(urls).join(u' ')));
            QCOMPARE(status(), before);
            QCOMPARE(f().OpenDialog1->FileName(), tone);
        }

        // One local file, so the drag is taken; it is opening it that fails. The box quotes the
        // path, and the earlier file ends up closed.
        const QString bad = test::media(QStringLiteral("bad/text.mp3"));
        QVERIFY(drop({QUrl::fromLocalFile(bad)}));
        QVERIFY2(errorBox_.text.contains(u'"' + bad + u'"'), qPrintable(errorBox_.text));
        QCOMPARE(errorBox_.title, QStringLiteral("Мелодин"));
        QVERIFY(!f().MediaPlayer1->IsOpen());
        QCOMPARE(f().OpenDialog1->FileName(), bad); // offered again by the next Open
    }

    void failedOpen_closesAndForgetsThePreviousFile_data()
    {
        QTest::addColumn<Language>("language");
        QTest::addColumn<QString>("label");
        QTest::newRow("russian") << Language::Russian << "Имя файла";
        QTest::newRow("english") << Language::English << "File Name";
    }
    void failedOpen_closesAndForgetsThePreviousFile()
    {
        QFETCH(Language, language);
        QFETCH(QString, label);
        // First gives the form something to lose: an open file with a range above zero and one
        // tick run by hand. Otherwise the zeros checked below could simply be the starting values.
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);
        QTRY_VERIFY(f().TrackBar1->Max() > 0);
        f().Timer1Timer(nullptr);
        // Done before the failing open, so the label put back in place of the path has to be the
        // one of the language now in use.
        switchTo(language);
        const QString bad = test::media(QStringLiteral("bad/random.mp3"));
        QCOMPARE(open(bad, openItem(language)), Opened::WithErrorBox);
        QVERIFY2(errorBox_.text.contains(bad), qPrintable(errorBox_.text));
        QCOMPARE(errorBox_.title, QStringLiteral("Мелодин"));
        QCOMPARE(errorBox_.icon, QMessageBox::Critical);
        QCOMPARE(status(), label);
        QCOMPARE(f().TrackBar1->Max(), 0);
        QCOMPARE(f().TrackBar1->Position(), 0);
        QVERIFY(!f().MediaPlayer1->IsOpen());
        // Open works again afterwards.
        QCOMPARE(open(test::media(QStringLiteral("short.wav")), openItem(language)), Opened::Quietly);
        QVERIFY(f().MediaPlayer1->IsOpen());
    }

    // Whatever a person picks, it plays, or an error box names the file and
    // the cause and nothing stays open; Open works again afterwards.
    void anyFile_playsOrFailsCleanly_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<Expect>("expect");
        QList<std::pair<QString, Expect>> cases;
        // Empty or random data, text and pictures under sound names, a folder, a pipe, broken
        // links and a name that looks like a URI. vanishing.wav is made by the test itself just
        // before it is opened.
        for (const char* bad : {"zero.wav", "random.wav", "random.mp3", "text.mp3", "image.mp3", "silent.webm",
                                "folder.wav", "fifo.wav", "dangling.wav", "loop-a.wav",
                                "truncated.ogg", "file:/etc/passwd", "vanishing.wav"})
            cases.append({test::media(QStringLiteral("bad/") + QLatin1String(bad)), Expect::Fails});
        cases.append({QStringLiteral("/dev/zero"), Expect::Fails});
        // Damaged files of which part may still be readable, so both endings are accepted.
        for (const char* odd : {"truncated.mp3", "truncated.flac", "huge-header.wav"})
            cases.append({test::media(QStringLiteral("bad/") + QLatin1String(odd)), Expect::Either});
        const QDir names(test::media(QStringLiteral("names")));
        for (const QString& name : names.entryList(QDir::Files)) {
            // Qt's own file dialog reads '"' as a list separator; the player
            // itself takes such names (see the player's tests).
            if (!name.contains(u'"'))
                cases.append({names.filePath(name), Expect::Plays});
        }
        // Each path runs twice, since with the box ticked playing starts as part of the open and
        // without it the open ends before any sound.
        for (const bool ticked : {true, false})
            for (const auto& [path, expect] : cases)
                QTest::addRow("%s, %s", qPrintable(QFileInfo(path).fileName().left(40)),
                              ticked ? "ticked" : "unticked")
                    << path << ticked << expect;
    }
    void anyFile_playsOrFailsCleanly()
    {
        QFETCH(QString, path);
        QFETCH(bool, ticked);
        QFETCH(Expect, expect);
        f().CheckBox1->SetChecked(ticked);
        // A good file is open first, so a bad one has to close it and not merely fail to replace
        // it.
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);

        std::function<void()> afterDialog;
        if (path.endsWith(u"vanishing.wav")) { // gone between the dialog and the open
            // QFile::copy refuses to overwrite, so the file must not exist yet. afterDialog
            // removes it again, which also lets the second row for this path make its copy.
            QVERIFY(QFile::copy(test::media(QStringLiteral("tone.wav")), path));
            afterDialog = [path] { QFile::remove(path); };
        }
        const Opened opened = openSkippingDialogChecks(path, afterDialog);
        QVERIFY(opened != Opened::WithoutDialog);
        const bool played = opened == Opened::Quietly;
        // Reads as "if it must play, it did", and the next line as "if it must fail, it did not
        // play". Either satisfies both.
        QVERIFY2(expect != Expect::Plays || played, qPrintable(errorBox_.text));
        QVERIFY2(expect != Expect::Fails || !played, "the open must fail");

        if (played) {
            QVERIFY(f().MediaPlayer1->IsOpen());
            QCOMPARE(status(), path);
            // While a file is playing Play is off, so the button must be enabled exactly when the
            // box was unticked.
            QCOMPARE(f().MediaPlayer1->button(TMediaPlayer::btPlay)->isEnabled(), !ticked);
        } else {
            QCOMPARE(errorBox_.title, QStringLiteral("Мелодин"));
            QCOMPARE(errorBox_.icon, QMessageBox::Critical);
            // Names the file by its path, never as a URI.
            QVERIFY2(errorBox_.text.contains(u'"' + QDir::toNativeSeparators(path) + u'"'),
                     qPrintable(errorBox_.text));
            QVERIFY2(!errorBox_.text.contains(QStringLiteral("file://")), qPrintable(errorBox_.text));
            QVERIFY(!f().MediaPlayer1->IsOpen());
            QCOMPARE(status(), QStringLiteral("Имя файла"));
            QCOMPARE(f().TrackBar1->Max(), 0);
            for (int t = 0; t < TMediaPlayer::ButtonCount; ++t)
                QVERIFY(!f().MediaPlayer1->button(TMediaPlayer::TMPBtnType(t))->isEnabled());
        }
        // The program writes nothing, whatever the name says.
        for (const QString& dir : {test::media(QStringLiteral("names")), QDir::currentPath(), QDir::homePath()})
            QVERIFY(!QFile::exists(QDir(dir).filePath(QStringLiteral("pwned"))));
        // Open works again.
        const QString good = test::media(QStringLiteral("short.wav"));
        // A failure must leave neither the dialog nor the player in a state that stops the next
        // open.
        QCOMPARE(open(good), Opened::Quietly);
        QCOMPARE(status(), good);
    }

    // Russian and English items both appear, though the English menu is not attached here: the
    // actions are triggered directly. The message and title are the same for both.
    void playStop_withoutFile_sayNoDeviceOpen_data()
    {
        QTest::addColumn<QString>("item");
        QTest::newRow("Пуск") << "N6";
        QTest::newRow("Остановить") << "N7";
        QTest::newRow("Play") << "MenuItem6";
        QTest::newRow("Stop") << "MenuItem7";
    }
    void playStop_withoutFile_sayNoDeviceOpen()
    {
        QFETCH(QString, item);
        test::AnswerBox box;
        f().FindComponent<TMenuItem>(item)->action()->trigger();
        QCOMPARE(box.seen.text, QStringLiteral("No MCI device open."));
        QCOMPARE(box.seen.title, QStringLiteral("Мелодин"));
    }

    // ---- The progress clock

    void tick_beforeAnyLength_changesNothing()
    {
        f().TrackBar1->SetPosition(0);
        // Runs the tick handler by hand, so the result does not depend on when the 500 ms timer
        // fires.
        f().Timer1Timer(nullptr);
        QCOMPARE(f().TrackBar1->Position(), 0);
        QCOMPARE(f().TrackBar1->Max(), 0);
    }

    void tick_followsPlaybackAndStaysAfterStop()
    {
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);
        // The form's own timer moves the thumb.
        QTRY_VERIFY_WITH_TIMEOUT(f().TrackBar1->Position() > 0, 5000);
        // Playback stops first, then one tick brings the thumb up to date. Without that tick the
        // thumb could still be behind the player by part of an interval.
        click("N7");
        f().Timer1Timer(nullptr);
        const int stoppedAt = f().TrackBar1->Position();
        QCOMPARE(stoppedAt, f().MediaPlayer1->Position());
        QTest::qWait(600); // it must stay: a while with a tick of the 500 ms timer in it
        QCOMPARE(f().TrackBar1->Position(), stoppedAt);
    }

    void tick_restsAtTheEndAndFollowsTheRewind()
    {
        QCOMPARE(open(test::media(QStringLiteral("short.wav"))), Opened::Quietly);
        // Right after the open the maximum is about 1000 and the thumb near 0, so the two become
        // equal only when the file has played to its end.
        QTRY_COMPARE_WITH_TIMEOUT(f().TrackBar1->Position(), f().TrackBar1->Max(), 5000);
        QTest::qWait(600); // it must rest there: a while with a tick in it
        QCOMPARE(f().TrackBar1->Position(), f().TrackBar1->Max());
        click("N6"); // starts again from the beginning
        QTRY_VERIFY_WITH_TIMEOUT(f().TrackBar1->Position() < f().TrackBar1->Max(), 5000);
    }

    void tick_undoesADraggedThumbWithoutSeeking()
    {
        f().CheckBox1->SetChecked(false);
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);
        // Pressing, moving and releasing the slider is what a drag does to it. The player must
        // stay at 0, and the next tick takes the thumb from 2500 back to the player's position.
        f().TrackBar1->setSliderDown(true);
        f().TrackBar1->setSliderPosition(2500); // the user drags
        f().TrackBar1->setSliderDown(false);
        QCOMPARE(f().MediaPlayer1->Position(), 0); // nothing seeks
        f().Timer1Timer(nullptr);
        QCOMPARE(f().TrackBar1->Position(), 0);
    }

    void tick_positionBeyondMax_restsAtMax()
    {
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);
        QTRY_VERIFY(f().MediaPlayer1->Position() > 100);
        // Makes the range shorter than the position already reached, more than 100, so the tick
        // has to stop at 50 and not go past the end.
        f().TrackBar1->SetMax(50);
        f().Timer1Timer(nullptr);
        QCOMPARE(f().TrackBar1->Position(), 50);
    }

    // ---- Languages

    void languageSwitch_rewritesTextsAndLeavesTheRest_data()
    {
        // The items to click in order; `language` is the one in use after the last of them.
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<Language>("language");
        QTest::newRow("to English") << QStringList{"English1"} << Language::English;
        QTest::newRow("English again is a no-op") << QStringList{"English1", "MenuItem13"} << Language::English;
        QTest::newRow("back to Russian") << QStringList{"English1", "MenuItem12"} << Language::Russian;
        QTest::newRow("Russian in Russian is a no-op") << QStringList{"N14"} << Language::Russian;
    }
    void languageSwitch_rewritesTextsAndLeavesTheRest()
    {
        QFETCH(QStringList, clicks);
        QFETCH(Language, language);
        const bool english = language == Language::English;
        const QString path = test::media(QStringLiteral("tone.wav"));
        QCOMPARE(open(path), Opened::Quietly);
        f().CheckBox1->SetChecked(false);
        QTRY_VERIFY(f().TrackBar1->Position() > 0);
        const int max = f().TrackBar1->Max();

        for (const QString& item : clicks)
            click(item.toLatin1().constData());

        QCOMPARE(f().Menu(), english ? f().MainMenu2 : f().MainMenu1);
        QCOMPARE(f().CheckBox1->Caption(), english ? kEnCheck : kRuCheck);
        // The label replaces the path only when the language really changed. "English1" alone ends
        // in English and counts; "English1" then "MenuItem12" is two clicks and counts though it
        // ends in Russian; "N14" alone is one click in Russian, so the path stays.
        const bool switched = clicks.size() > 1 || english;
        QCOMPARE(status(), switched ? (english ? QStringLiteral("File Name") : QStringLiteral("Имя файла"))
                                    : path);
        QCOMPARE(f().Caption(), english ? QStringLiteral("Melodin 0.1") : QStringLiteral("Мелодин 0.1"));
        // Untouched: the box's state, the file and its playback, the range, the title.
        QVERIFY(!f().CheckBox1->Checked());
        QCOMPARE(f().TrackBar1->Max(), max);
        // Two readings, the later one larger, show that the sound kept going through the switch.
        const int at = f().MediaPlayer1->Position();
        QTRY_VERIFY(f().MediaPlayer1->Position() > at);
        QCOMPARE(Application->Title(), QStringLiteral("Мелодин"));
    }

    // Both menus survive any number of switches, and only the attached one
    // answers its shortcuts.
    void shortcuts_answerOnlyForTheAttachedMenu()
    {
        // Counted before and after 200 switches: a menu or item rebuilt on each switch and kept
        // would make the number grow.
        const auto objects = f().findChildren<QObject*>().size();
        for (int i = 0; i < 100; ++i) {
            click("English1");
            click("MenuItem12");
        }
        QCOMPARE(f().findChildren<QObject*>().size(), objects);

        f().Show();
        // Shortcuts answer in the active window; a dialog takes that away.
        auto activate = [&] {
            QApplication::setActiveWindow(&f());
            return QTest::qWaitForWindowActive(&f());
        };
        // One spy on each Open action tells which menu answered the key, which the dialog alone
        // could not show.
        QSignalSpy ru(f().FindComponent<TMenuItem>(QStringLiteral("N2"))->action(), &QAction::triggered);
        QSignalSpy en(f().FindComponent<TMenuItem>(QStringLiteral("MenuItem2"))->action(),
                      &QAction::triggered);
        // Returns how many dialogs the key opened, or -1 when the window could not be made active,
        // which matches no expected count and so fails the comparison.
        auto ctrlO = [&] {
            test::WhenShown<QFileDialog> dialog([](QFileDialog* d) { d->reject(); });
            if (!activate())
                return -1;
            QTest::keyClick(&f(), Qt::Key_O, Qt::ControlModifier);
            return dialog.count();
        };
        QCOMPARE(ctrlO(), 1);
        QCOMPARE(ru.count(), 1);
        QCOMPARE(en.count(), 0);

        switchTo(Language::English);
        QCOMPARE(ctrlO(), 1);
        QCOMPARE(ru.count(), 1);
        QCOMPARE(en.count(), 1);

        // Answers No so that the window stays. The English question shows that the attached menu
        // took Ctrl+X, since the Russian item would ask in Russian.
        test::AnswerBox box(QMessageBox::No);
        QVERIFY(activate());
        QTest::keyClick(&f(), Qt::Key_X, Qt::ControlModifier);
        QCOMPARE(box.seen.text, QStringLiteral("Do you want to go out?"));
        QVERIFY(f().isVisible());
    }

    // ---- Exit and About

    void boxes_askAndTellInTheLanguageInUse_data()
    {
        QTest::addColumn<Language>("language");
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("caption");
        // The button to press; it also tells the test which buttons to expect, Ok alone for About
        // and Yes with No for the exit question.
        QTest::addColumn<QMessageBox::StandardButton>("answer");
        QTest::addColumn<bool>("closes");
        const auto ru = Language::Russian, en = Language::English;
        const auto yes = QMessageBox::Yes, no = QMessageBox::No, ok = QMessageBox::Ok;
        const QString ruExit = QStringLiteral("Действительно хотите выйти?");
        const QString enExit = QStringLiteral("Do you want to go out?");
        QTest::newRow("Выход, no") << ru << "N4" << ruExit << "Выход" << no << false;
        QTest::newRow("Выход, yes") << ru << "N4" << ruExit << "Выход" << yes << true;
        QTest::newRow("Exit, no") << en << "MenuItem4" << enExit << "Exit" << no << false;
        QTest::newRow("Exit, yes") << en << "MenuItem4" << enExit << "Exit" << yes << true;
        QTest::newRow("О программе") << ru << "N12" << "Это простой Мелодин! "
                                     << "Информация о программе Мелодин 0.1" << ok << false;
        QTest::newRow("About") << en << "MenuItem15" << "It's a simple Melodin! "
                               << "Information about program 'Melodin 0.1'" << ok << false;
    }
    void boxes_askAndTellInTheLanguageInUse()
    {
        QFETCH(Language, language);
        QFETCH(QString, item);
        QFETCH(QString, text);
        QFETCH(QString, caption);
        QFETCH(QMessageBox::StandardButton, answer);
        QFETCH(bool, closes);
        // A playing file is needed for the last check: a box that is answered without closing must
        // not have stopped the sound.
        QCOMPARE(open(test::media(QStringLiteral("tone.wav"))), Opened::Quietly);
        switchTo(language);
        f().Show();
        QSignalSpy closed(&f(), &TForm::closed);

        test::AnswerBox box{answer};
        click(item.toLatin1().constData());
        QCOMPARE(box.seen.text, text);
        QCOMPARE(box.seen.title, caption);
        QCOMPARE(box.seen.icon, QMessageBox::NoIcon);
        QCOMPARE(box.seen.buttons, answer == QMessageBox::Ok
                                       ? QMessageBox::StandardButtons(QMessageBox::Ok)
                                       : QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box.seen.modality, Qt::NonModal); // no owner: the window stays usable
        // Counts the form's own closed signal as well as its visibility, so a window that is
        // hidden without closing, or closed twice, is noticed.
        QCOMPARE(closed.count(), closes ? 1 : 0);
        QCOMPARE(f().isVisible(), !closes);
        if (!closes) { // playback goes on
            const int at = f().MediaPlayer1->Position();
            QTRY_VERIFY(f().MediaPlayer1->Position() > at);
        }
    }

    // The exit question belongs to the menu item. Closing the window directly must end it at once,
    // with one closed signal and no box.
    void closingTheWindow_asksNothing()
    {
        f().Show();
        test::AnswerBox box;
        QSignalSpy closed(&f(), &TForm::closed);
        QVERIFY(f().close());
        QTest::qWait(50); // no box: a while in which a queued one would show
        QCOMPARE(box.count(), 0);
        QCOMPARE(closed.count(), 1);
    }

    // The boxes have no owner: using the window meanwhile must be safe.
    void windowUsedWhileABoxIsOpen_isSafe()
    {
        f().Show();
        int step = 0;
        // Runs while click("N12") below is still waiting on the About box, so everything in it
        // happens inside that handler.
        test::WhenShown<QMessageBox> about([&](QMessageBox* box) {
            ++step;
            // Ask to exit while the About box is open, answer No, then close
            // the main window itself before dismissing the About box.
            test::AnswerBox exitBox(QMessageBox::No);
            // Raises a second box from within the first one's wait; exitBox answers it before this
            // call returns.
            click("N4");
            QCOMPARE(exitBox.seen.text, QStringLiteral("Действительно хотите выйти?"));
            // Closes the form while its own About handler is still running. The form object has to
            // survive that, since the handler returns into it once Ok is clicked.
            f().close();
            box->button(QMessageBox::Ok)->click();
        });
        click("N12");
        // The function must have run exactly once: for the About box, and not again for the exit
        // question raised inside it.
        QCOMPARE(step, 1);
        QVERIFY(!f().isVisible());
    }
};

// Provides main() with a Qt application and runs the private slots as tests. The moc file is
// included after it because the class with Q_OBJECT is defined in this source and not in a header.
QTEST_MAIN(TestForm)
#include "tst_form.moc"
