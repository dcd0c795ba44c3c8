// The window's link to the engine on its own: however an engine is lost, it
// is dropped, counted as such, and a fresh one is wanted only when the lost
// one had got ready.

#include "EngineLink.h"
#include "EngineSupport.h"

#include <QTest>

#include <csignal>
#include <optional>

namespace {

enum class Fault {
    KilledThenAsked,    // the next request finds it dead
    KilledWhileIdle,    // its socket says so with no request waiting
    StoppedThenAsked,   // the next request waits in vain
    RingBroken,         // the sound output finds its ring broken
    GivenUpAsHung,      // the player's watch over the reports gives up
};

using Kind = EngineLink::Loss::Kind;

// Long enough for a cold start.
constexpr std::chrono::milliseconds kAnswerWait{15000};
// A short wait for an engine that was stopped on purpose.
constexpr std::chrono::milliseconds kStoppedWait{300};

} // namespace

Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Kind)

class TestEngineLink : public QObject {
    Q_OBJECT

    // What the link told.
    struct Heard {
        int lost = 0;
        bool restart = false;
        int detached = 0;
        int generation = 0;
        std::optional<ring::Consumer> ring;
    };

    static EngineLink::Events listen(Heard& heard)
    {
        return {
            .status = [](const protocol::Status&) {},
            .playbackError = [](protocol::Failure, const QString&, const protocol::Status&) {},
            .tags = [](protocol::Tags) {},
            .lost =
                [&heard](bool restart) {
                    ++heard.lost;
                    heard.restart = restart;
                },
            .ringAttached =
                [&heard](ring::Consumer consumer, int generation) {
                    heard.ring.emplace(std::move(consumer));
                    heard.generation = generation;
                },
            .ringDetached = [&heard] { ++heard.detached; },
        };
    }

    // Starts an engine and waits until it has said hello.
    static bool startReady(EngineLink& link)
    {
        link.start(true);
        const EngineLink::Answer answer = link.request(protocol::Type::Close, {}, kAnswerWait);
        return answer.reply && answer.reply->failure == protocol::Failure::None
            && answer.reply->status.mode == protocol::Mode::NotOpen;
    }

private slots:
    void loss_dropsCountsAndWantsAFreshEngine_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("signal");
        // Whether the link itself tells of the loss, there being no request
        // or caller to hear it.
        QTest::addColumn<bool>("told");
        QTest::newRow("killed, then asked") << Fault::KilledThenAsked << Kind::Died << SIGKILL << false;
        QTest::newRow("killed while idle") << Fault::KilledWhileIdle << Kind::Died << SIGKILL << true;
        // Killed by the link, which is not the engine dying.
        QTest::newRow("stopped, then asked") << Fault::StoppedThenAsked << Kind::Hung << 0 << false;
        QTest::newRow("ring broken") << Fault::RingBroken << Kind::Garbled << 0 << true;
        QTest::newRow("given up as hung") << Fault::GivenUpAsHung << Kind::Hung << 0 << false;
    }
    void loss_dropsCountsAndWantsAFreshEngine()
    {
        QFETCH(Fault, fault);
        QFETCH(Kind, kind);
        QFETCH(int, signal);
        QFETCH(bool, told);
        Heard heard;
        EngineLink link(listen(heard));
        QVERIFY(startReady(link));
        const pid_t engine = test::enginePid();
        QVERIFY(engine > 0);
        const int generation = heard.generation;
        QVERIFY(heard.ring);

        bool restart = false;
        switch (fault) {
        case Fault::KilledThenAsked:
        case Fault::StoppedThenAsked: {
            QVERIFY(::kill(engine, fault == Fault::KilledThenAsked ? SIGKILL : SIGSTOP) == 0);
            const EngineLink::Answer answer = link.request(protocol::Type::Close, {}, kStoppedWait);
            QVERIFY(!answer.reply);
            QVERIFY(answer.unavailable.isEmpty());
            restart = answer.restart;
            break;
        }
        case Fault::KilledWhileIdle:
            QVERIFY(::kill(engine, SIGKILL) == 0);
            QTRY_COMPARE(heard.lost, 1);
            restart = heard.restart;
            break;
        case Fault::RingBroken:
            link.ringBroken(generation);
            restart = heard.restart;
            break;
        case Fault::GivenUpAsHung:
            restart = link.drop(Kind::Hung);
            break;
        }

        QCOMPARE(heard.lost, told ? 1 : 0);
        QVERIFY(restart);
        QVERIFY(!link.running());
        QCOMPARE(heard.detached, 1);
        QCOMPARE(int(link.lastLoss().kind), int(kind));
        QCOMPARE(link.lastLoss().signal, signal);
        QCOMPARE(link.lastLoss().count, 1);
        // Killed and reaped, whatever state it was left in.
        QCOMPARE(::kill(engine, 0), -1);

        // The fresh engine answers; a late word about the lost one's ring
        // does not drop it.
        QVERIFY(startReady(link));
        QVERIFY(heard.generation > generation);
        link.ringBroken(generation);
        QVERIFY(link.running());
        QCOMPARE(link.lastLoss().count, 1);
        QVERIFY(link.request(protocol::Type::Close, {}, kAnswerWait).reply);
    }

    // An engine that never said hello is not started again until asked for:
    // it may not start at all.
    void lossBeforeTheHello_wantsNoFreshEngine()
    {
        Heard heard;
        EngineLink link(listen(heard));
        link.start(true);
        QVERIFY(link.running());
        QVERIFY(!link.drop(Kind::Hung));
        QVERIFY(!link.running());
        QCOMPARE(link.lastLoss().count, 1);
    }

    // Without an engine, a request says why in words for a person, and no
    // engine is counted as lost.
    void noEngine_requestSaysWhy()
    {
        Heard heard;
        EngineLink link(listen(heard));
        const EngineLink::Answer answer = link.request(protocol::Type::Close, {}, kAnswerWait);
        QVERIFY(!answer.reply);
        QVERIFY2(answer.unavailable.contains(QStringLiteral("cannot be started")), qPrintable(answer.unavailable));
        QCOMPARE(link.lastLoss().count, 0);
        QCOMPARE(int(link.lastLoss().kind), int(Kind::None));
    }
};

QTEST_GUILESS_MAIN(TestEngineLink)
#include "tst_enginelink.moc"
