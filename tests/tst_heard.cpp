// The sink's clock: the position heard, from the sound server's reports.
// It must neither jump ahead (a machine back from sleep, a report from
// before a cork) nor start anywhere but the stream's beginning.

#include "HeardPosition.h"

#include <QTest>

// Lets the optional travel through a test column as a QVariant.
Q_DECLARE_METATYPE(std::optional<int64_t>)

class TestHeard : public QObject {
    Q_OBJECT

private slots:
    void heard_data()
    {
        // The rows' values follow this column order, and each must have exactly its column's type,
        // hence int64_t(0) and 0 * ms.
        QTest::addColumn<int64_t>("readUs");
        QTest::addColumn<int64_t>("deviceUs");
        QTest::addColumn<bool>("playing");
        QTest::addColumn<int64_t>("sinceReportUs");
        QTest::addColumn<bool>("corked");
        QTest::addColumn<int64_t>("writtenUs");
        QTest::addColumn<std::optional<int64_t>>("heard");

        constexpr int64_t ms = 1000, hour = 3600 * 1000 * ms;
        const std::optional<int64_t> unknown;
        QTest::newRow("held, corked, never played: the beginning, however long it waited")
            << int64_t(0) << int64_t(0) << false << 5 * 1000 * ms << true << int64_t(0) << std::optional<int64_t>(0);
        // 500 + 100 - 40 = 560 ms.
        QTest::newRow("playing: the report, moved on, less what the device holds")
            << 500 * ms << 40 * ms << true << 100 * ms << false << 2000 * ms << std::optional<int64_t>(560 * ms);
        // The cap comes before the device's share is taken off: 1500 - 40 = 1460 ms.
        QTest::newRow("back from an hour's sleep: no further than what was written")
            << 500 * ms << 40 * ms << true << hour << false << 1500 * ms << std::optional<int64_t>(1460 * ms);
        // 10 + 0 - 40 would be -30 ms, so it is held at 0.
        QTest::newRow("just started: the device's queue is not heard yet")
            << 10 * ms << 40 * ms << true << 0 * ms << false << 1000 * ms << std::optional<int64_t>(0);
        QTest::newRow("corked, the report from before the cork: wait for the next")
            << 700 * ms << 40 * ms << true << 5 * ms << true << 1700 * ms << unknown;
        // With playing false the 700 ms stands as it is: no 300 ms added, no 40 ms taken off.
        QTest::newRow("corked, the server says so: where it stopped")
            << 700 * ms << 40 * ms << false << 300 * ms << true << 1700 * ms << std::optional<int64_t>(700 * ms);
        QTest::newRow("uncorked, no playing report yet: where it stood")
            << 700 * ms << 40 * ms << false << 300 * ms << false << 1700 * ms << std::optional<int64_t>(700 * ms);
    }

    void heard()
    {
        QFETCH(int64_t, readUs);
        QFETCH(int64_t, deviceUs);
        QFETCH(bool, playing);
        QFETCH(int64_t, sinceReportUs);
        QFETCH(bool, corked);
        QFETCH(int64_t, writtenUs);
        QFETCH(std::optional<int64_t>, heard);
        constexpr int64_t arrived = 1'000'000'000;
        // Positional: the first three are all times, so a swap would still compile.
        const ServerReport report{readUs, deviceUs, arrived, playing};
        // An empty optional equals only another empty one, so unknown never passes for 0.
        QCOMPARE(heardUs(report, arrived + sinceReportUs, corked, writtenUs), heard);
    }
};

QTEST_GUILESS_MAIN(TestHeard)
#include "tst_heard.moc"
