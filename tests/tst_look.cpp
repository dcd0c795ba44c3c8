// How the window looks at twice the scale and under a dark colour scheme:
// every caption whole, sharp button glyphs, glyphs that stand out from their
// buttons. Run by CTest with QT_SCALE_FACTOR=2.

#include "TestSupport.h"
#include "Unit1.h"

#include <QAction>
#include <QLabel>
#include <QMenuBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolButton>

namespace {

double luminance(QColor c)
{
    return 0.2126 * c.redF() + 0.7152 * c.greenF() + 0.0722 * c.blueF();
}

QPalette darkPalette()
{
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x20, 0x20, 0x24));
    p.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
    p.setColor(QPalette::Base, QColor(0x18, 0x18, 0x1c));
    p.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
    p.setColor(QPalette::Button, QColor(0x30, 0x30, 0x36));
    p.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
    // Must follow the call above, which sets ButtonText for every colour group, the disabled one
    // included.
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x70, 0x70, 0x70));
    return p;
}

} // namespace

class TestLook : public QObject {
    Q_OBJECT
    std::unique_ptr<TApplication> app_;

private slots:
    void initTestCase() { app_ = test::startApplication(); }

    void scaled_windowDoublesAndCaptionsStayWhole()
    {
        // Qt reads the factor when the application starts, so it has to come from the environment.
        // Without it, the run fails here and not on a puzzling size below.
        QCOMPARE(qgetenv("QT_SCALE_FACTOR"), QByteArray("2"));
        const test::ScopedForm<TForm1> form(Form1);
        form->Show();
        QVERIFY(QTest::qWaitForWindowExposed(&*form));
        const QPixmap shot = form->grab();
        QCOMPARE(shot.devicePixelRatio(), 2.0);
        // A pixmap's width counts device pixels: 253 logical ones make 506.
        QCOMPARE(shot.width(), 2 * 253);

        // Captions: the text's measured width fits the room its control gives it.
        const QFontMetrics box(form->CheckBox1->font());
        QStyleOptionButton option;
        // Copies the box's rectangle, state and font metrics, from which the style works out the
        // room left beside the indicator.
        option.initFrom(form->CheckBox1);
        option.text = form->CheckBox1->Caption();
        const QRect textRoom = form->CheckBox1->style()->subElementRect(QStyle::SE_CheckBoxContents, &option,
                                                                       form->CheckBox1);
        QVERIFY(box.horizontalAdvance(form->CheckBox1->Caption()) <= textRoom.width());
        for (QAction* action : form->MainMenu1->bar()->actions()) {
            const QRect room = form->MainMenu1->bar()->actionGeometry(action);
            // The & only marks the shortcut letter and takes no room, so it is removed from a copy
            // before measuring.
            QVERIFY2(form->MainMenu1->bar()->fontMetrics().horizontalAdvance(QString(action->text()).remove(u'&'))
                         < room.width(),
                     qPrintable(action->text()));
        }
        // Glyphs are drawn for the doubled pixels, not stretched.
        const QIcon icon = form->MediaPlayer1->button(TMediaPlayer::btPlay)->icon();
        // QIcon does not enlarge a plain 16-pixel pixmap, so 32 pixels come back only if the icon
        // can supply them.
        QCOMPARE(icon.pixmap(QSize(16, 16), 2.0).size(), QSize(32, 32));
    }

    void dark_textsAndGlyphsStayReadable()
    {
        // The palette belongs to the whole application, so the old one is kept to be put back.
        const QPalette before = QApplication::palette();
        QApplication::setPalette(darkPalette());
        {
            // Built after the dark palette is set, and gone at the end of this block, before the
            // old one returns.
            const test::ScopedForm<TForm1> form(Form1);
            const QPalette p = form->palette();
            QVERIFY(luminance(p.color(QPalette::WindowText)) - luminance(p.color(QPalette::Window)) > 0.5);
            auto* label = form->StatusBar1->findChild<QLabel*>();
            QVERIFY(luminance(label->palette().color(QPalette::WindowText))
                        - luminance(label->palette().color(QPalette::Window)) > 0.5);
            // A neutral glyph takes the button text colour: light on a dark button.
            const QImage glyph = form->MediaPlayer1->button(TMediaPlayer::btStop)
                                     ->icon()
                                     .pixmap(QSize(16, 16), 1.0, QIcon::Disabled)
                                     .toImage();
            const QColor centre = glyph.pixelColor(8, 8);
            // Mostly opaque at the centre: something is drawn there even when disabled. The
            // palette's disabled grey is only about 0.25 brighter than the button, too little for
            // the 0.5 asked of the enabled glyph.
            QVERIFY(centre.alpha() > 200);
            const QImage on = form->MediaPlayer1->button(TMediaPlayer::btStop)->icon().pixmap(QSize(16, 16)).toImage();
            // Signed on purpose: a dark glyph on the dark button gives a small or negative gap and
            // fails.
            QVERIFY(luminance(on.pixelColor(8, 8)) - luminance(p.color(QPalette::Button)) > 0.5);
        }
        QApplication::setPalette(before);
    }
};

QTEST_MAIN(TestLook)
#include "tst_look.moc"
