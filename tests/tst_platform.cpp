// The platform layer without a media file: the error box, event dispatch,
// the track bar.

#include "Application.h"
#include "Controls.h"
#include "TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QPainter>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

// A handler's body that fails in one way.
using Thrower = std::function<void()>;

template <class E>
Thrower raise(const char* message)
{
    return [message] { throw E(QString::fromUtf8(message)); };
}

template <class E>
Thrower report(const char* message)
{
    return [message] { ReportException(E(QString::fromUtf8(message))); };
}

enum class Box { None, Shown };

// Waits for the box `box` says comes, and answers whether exactly that came.
bool boxAsExpected(const test::AnswerBox& answer, Box box)
{
    if (box == Box::Shown)
        return QTest::qWaitFor([&answer] { return answer.count() == 1; });
    QTest::qWait(30); // none must come: a moment in which a queued one would show
    return answer.count() == 0;
}

} // namespace

class TestPlatform : public QObject {
    Q_OBJECT
    std::unique_ptr<TApplication> app_;

private slots:
    void initTestCase() { app_ = test::startApplication(); }

    void errorBoxText_addsFullStopOnlyAfterHigherCodes_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "No MCI device open" << "No MCI device open.";
        QTest::newRow("cyrillic") << "Ошибка" << "Ошибка.";
        QTest::newRow("digit") << "Code 7" << "Code 7.";
        QTest::newRow("full stop") << "Done." << "Done.";
        QTest::newRow("exclamation") << "Stop!" << "Stop!";
        QTest::newRow("comma") << "a," << "a,";
        QTest::newRow("hyphen") << "a-" << "a-";
        QTest::newRow("parenthesis") << "(a)" << "(a)";
        QTest::newRow("slash") << "a/" << "a/.";
        QTest::newRow("empty") << "" << "";
    }
    void errorBoxText_addsFullStopOnlyAfterHigherCodes()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ErrorBoxText(message), shown);
    }

    void showException_isStopBoxCaptionedWithTitle()
    {
        test::AnswerBox box;
        Application->ShowException(EMCIDeviceError(QStringLiteral("No MCI device open")));
        QCOMPARE(box.count(), 1);
        QCOMPARE(box.seen.text, QStringLiteral("No MCI device open."));
        QCOMPARE(box.seen.title, QStringLiteral("Мелодин"));
        QCOMPARE(box.seen.icon, QMessageBox::Critical);
        QCOMPARE(box.seen.buttons, QMessageBox::Ok);
        QCOMPARE(box.seen.modality, Qt::ApplicationModal);
    }

    void dispatch_showsErrorsAndDropsAbort_data()
    {
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<Box>("box");
        QTest::addColumn<QString>("text");
        QTest::newRow("EAbort is silent") << raise<EAbort>("quiet") << Box::None << "";
        QTest::newRow("Exception is shown") << raise<Exception>("Broken") << Box::Shown << "Broken.";
        QTest::newRow("device error is shown")
            << raise<EMCIDeviceError>("No MCI device open") << Box::Shown << "No MCI device open.";
        QTest::newRow("std::exception is shown")
            << Thrower([] { throw std::runtime_error("bad thing"); }) << Box::Shown << "bad thing.";
        QTest::newRow("anything else shows an empty box") << Thrower([] { throw 42; }) << Box::Shown << "";
    }
    void dispatch_showsErrorsAndDropsAbort()
    {
        QFETCH(Thrower, thrower);
        QFETCH(Box, box);
        QFETCH(QString, text);
        test::AnswerBox answer;
        int steps = 0;
        Dispatch([&] {
            ++steps;
            thrower();
            ++steps;
        });
        QCOMPARE(steps, 1); // the handler is left at the throw, and the caller goes on
        QVERIFY(boxAsExpected(answer, box));
        QCOMPARE(answer.seen.text, text);
    }

    // An error found outside a handler (a failure reported by the media
    // system) is shown exactly as if a handler had thrown it.
    void reportException_showsWhatDispatchShows_data()
    {
        QTest::addColumn<Thrower>("thrower");
        QTest::addColumn<Thrower>("report");
        QTest::addColumn<Box>("box");
        QTest::newRow("Exception") << raise<Exception>("Broken") << report<Exception>("Broken") << Box::Shown;
        QTest::newRow("device error") << raise<EMCIDeviceError>("No MCI device open")
                                      << report<EMCIDeviceError>("No MCI device open") << Box::Shown;
        QTest::newRow("EAbort") << raise<EAbort>("quiet") << report<EAbort>("quiet") << Box::None;
    }
    void reportException_showsWhatDispatchShows()
    {
        QFETCH(Thrower, thrower);
        QFETCH(Thrower, report);
        QFETCH(Box, box);
        test::AnswerBox dispatched;
        Dispatch(thrower);
        QVERIFY(boxAsExpected(dispatched, box));
        test::AnswerBox reported;
        report();
        QVERIFY(boxAsExpected(reported, box));
        QCOMPARE(reported.count(), dispatched.count());
        QCOMPARE(reported.seen, dispatched.seen);
    }

    // Menu items and timers hand their handler themselves as the sender, run
    // only the handler set last, and show what it throws.
    void events_reachTheLastHandlerWithTheirSender()
    {
        QWidget owner;
        TMainMenu menu(&owner);
        TMenuItem* item = menu.addItem(nullptr, QStringLiteral("Item"), false);
        TTimer timer(&owner);
        timer.SetInterval(1);

        QList<std::pair<QString, TObject*>> calls;
        auto replaced = [&calls](TObject* sender) { calls.append({QStringLiteral("replaced"), sender}); };
        auto failing = [&calls, &timer](const QString& name) {
            return [&calls, &timer, name](TObject* sender) {
                calls.append({name, sender});
                timer.SetEnabled(false);
                throw Exception(name);
            };
        };
        item->SetOnClick(replaced);
        item->SetOnClick(failing(QStringLiteral("click")));
        timer.SetOnTimer(replaced);
        timer.SetOnTimer(failing(QStringLiteral("tick")));

        {
            test::AnswerBox box;
            item->action()->trigger();
            QCOMPARE(box.seen.text, QStringLiteral("click."));
        }
        {
            test::AnswerBox box;
            timer.SetEnabled(true);
            QTRY_COMPARE(box.seen.text, QStringLiteral("tick."));
        }
        const QList<std::pair<QString, TObject*>> expected = {{QStringLiteral("click"), item},
                                                              {QStringLiteral("tick"), &timer}};
        QCOMPARE(calls, expected);

        item->SetOnClick({});
        item->action()->trigger(); // no handler: nothing runs
        QCOMPARE(calls.size(), 2);
    }

    void trackBar_keepsItsRange()
    {
        TTrackBar bar;
        QCOMPARE(bar.Max(), 0);
        bar.SetMax(100);
        bar.SetPosition(150);
        QCOMPARE(bar.Position(), 100); // pulled to the nearer end
        bar.SetPosition(-5);
        QCOMPARE(bar.Position(), 0);
        bar.SetPosition(80);
        bar.SetMax(-1); // below the minimum: ignored
        QCOMPARE(bar.Max(), 100);
        QCOMPARE(bar.Position(), 80);
        bar.SetMax(50); // pulls the position down
        QCOMPARE(bar.Position(), 50);
        bar.SetMax(0);
        QCOMPARE(bar.Max(), 0);
        QCOMPARE(bar.Position(), 0);
    }

    // Ticks are one per pixel at most: a range wider than the bar paints the
    // same band whatever its size.
    void trackBar_ticksAreBoundedByPixels()
    {
        auto render = [](int max) {
            TTrackBar bar;
            bar.resize(253, 38);
            bar.SetMax(max);
            QImage image(bar.size(), QImage::Format_ARGB32);
            image.fill(Qt::white);
            bar.render(&image);
            return image;
        };
        QCOMPARE(render(3000), render(36'000'000));

        // A small range shows each tick apart: count them on the tick row.
        const QImage few = render(10);
        const int row = few.height() - 4;
        int ticks = 0;
        bool inTick = false;
        for (int x = 0; x < few.width(); ++x) {
            const bool dark = qGray(few.pixel(x, row)) < 128;
            ticks += dark && !inTick;
            inTick = dark;
        }
        QCOMPARE(ticks, 11);
    }

    // A position that leaves the thumb where it is paints nothing; one that
    // moves it, or a new range, paints the bar again.
    void trackBar_paintsOnlyWhenTheThumbMoves()
    {
        struct Bar : TTrackBar {
            int paints = 0;
            void paintEvent(QPaintEvent* event) override
            {
                ++paints;
                TTrackBar::paintEvent(event);
            }
        } bar;
        bar.resize(253, 38);
        bar.SetMax(600'000); // ten minutes in milliseconds: about 2.5 s a pixel
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QTRY_VERIFY(bar.paints > 0);
        // Paints whatever is due now, as the event loop would once it got to
        // it: the count is the same on a slow machine as on a fast one.
        const auto paintPending = [&bar] {
            QEvent request(QEvent::UpdateRequest);
            QCoreApplication::sendEvent(&bar, &request);
        };
        paintPending();
        const auto paintsAfter = [&bar, &paintPending](auto&& change) {
            const int before = bar.paints;
            change();
            paintPending();
            return bar.paints - before;
        };
        QCOMPARE(paintsAfter([&] { bar.SetPosition(500); }), 0);
        QCOMPARE(paintsAfter([&] { bar.SetPosition(1000); }), 0);
        QCOMPARE(bar.Position(), 1000);
        QCOMPARE(paintsAfter([&] { bar.SetPosition(300'000); }), 1);
        QCOMPARE(paintsAfter([&] { bar.SetMax(1000); }), 1);
    }

    // The chosen file reaches the caller while the dialog still shows, so that
    // opening it does not wait for the dialog to go; it goes as soon as
    // control is back in the event loop. Cancelling chooses nothing.
    void openDialog_handsOverTheFileBeforeItGoes_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("confirmed") << true;
        QTest::newRow("cancelled") << false;
    }
    void openDialog_handsOverTheFileBeforeItGoes()
    {
        QFETCH(bool, confirm);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("chosen.wav"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();

        QWidget owner;
        TOpenDialog open(&owner);
        QPointer<QFileDialog> shown;
        QTimer::singleShot(0, [&] {
            shown = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!shown)
                return;
            shown->selectFile(path);
            QDialog* dialog = shown;
            confirm ? dialog->accept() : dialog->reject();
        });
        QCOMPARE(open.Execute(), confirm);
        QVERIFY(shown);
        if (confirm) {
            QCOMPARE(open.FileName(), path);
            QVERIFY(shown->isVisible());
        }
        QTRY_VERIFY(!shown->isVisible());
    }
};

QTEST_MAIN(TestPlatform)
#include "tst_platform.moc"
