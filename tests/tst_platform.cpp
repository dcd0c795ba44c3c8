// The platform layer without a media file: the error box, event dispatch,
// the track bar.

#include "Application.h"
#include "Controls.h"
#include "TestSupport.h"

#include <QPainter>
#include <QTest>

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
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("boxes");
        QTest::addColumn<QString>("text");
        QTest::newRow("EAbort is silent") << 0 << 0 << "";
        QTest::newRow("Exception is shown") << 1 << 1 << "Broken.";
        QTest::newRow("device error is shown") << 2 << 1 << "No MCI device open.";
        QTest::newRow("std::exception is shown") << 3 << 1 << "bad thing.";
        QTest::newRow("anything else shows an empty box") << 4 << 1 << "";
    }
    void dispatch_showsErrorsAndDropsAbort()
    {
        QFETCH(int, kind);
        QFETCH(int, boxes);
        QFETCH(QString, text);
        test::AnswerBox box;
        bool after = false;
        Dispatch([&] {
            switch (kind) {
            case 0: throw EAbort(QStringLiteral("quiet"));
            case 1: throw Exception(QStringLiteral("Broken"));
            case 2: throw EMCIDeviceError(QStringLiteral("No MCI device open"));
            case 3: throw std::runtime_error("bad thing");
            default: throw 42;
            }
        });
        after = true; // the caller goes on
        QVERIFY(after);
        QTest::qWait(30);
        QCOMPARE(box.count(), boxes);
        if (boxes)
            QCOMPARE(box.seen.text, text);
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
};

QTEST_MAIN(TestPlatform)
#include "tst_platform.moc"
