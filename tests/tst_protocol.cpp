// The window and its engine speak through framed messages; whatever the
// other side sends, a malformed message is reported as such and never read
// past its end.

#include "Protocol.h"

#include <QTest>

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Both ends of each exchange live in this one process, so a test plays the sender and then the
// receiver. Sound messages go out through protocol::send and come back through receive and Reader.
// Malformed ones are put together by hand and pushed through the plain socket call, or given to
// Reader directly with no socket at all. Each test makes its own sockets or bytes, so nothing
// carries over from one to the next.
Q_DECLARE_METATYPE(protocol::IoResult)

namespace {

// A connected pair of packet sockets, closed when this goes.
struct SocketPair {
    int fd[2] = {-1, -1};
    // SOCK_SEQPACKET keeps each send a packet of its own, so a packet's real length can disagree
    // with the size its header states.
    SocketPair() { QVERIFY(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd) == 0); }
    ~SocketPair()
    {
        // An entry of -1 is skipped: a test that closes an end itself must leave -1 there, or the
        // number would be closed twice.
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
};

// Three 32-bit words in the machine's own byte order, then the body. bodySize is written as given
// and never compared with body, which lets a row lie: a size of 40 with 8 bytes of body makes a
// packet of 20 bytes that claims 52.
QByteArray packet(std::uint32_t type, std::uint32_t id, std::uint32_t bodySize, const QByteArray& body)
{
    QByteArray bytes(12, '\0');
    std::memcpy(bytes.data(), &type, 4);
    std::memcpy(bytes.data() + 4, &id, 4);
    std::memcpy(bytes.data() + 8, &bodySize, 4);
    return bytes + body;
}

} // namespace

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    void roundTrip_keepsEveryField()
    {
        SocketPair pair;
        protocol::Writer writer;
        // Fields carry no names, so the reads below must follow this order. The empty artist
        // checks that an empty string still keeps its place between its neighbours.
        writer.i64(std::int64_t(protocol::Failure::PluginMissing)).str("Vorbis decoder").status(
            {protocol::Mode::Paused, 1234, 60000}).tags({"Тон", "", "Tests"});
        QCOMPARE(protocol::send(pair.fd[0], protocol::Type::Reply, 7, writer.take()), protocol::IoResult::Ok);
        protocol::Message message;
        // The deadline is a point on the monotonic clock, not a duration: now plus one second.
        QCOMPARE(protocol::receive(pair.fd[1], protocol::monotonicNs() + 1'000'000'000, &message),
                 protocol::IoResult::Ok);
        QCOMPARE(message.type, protocol::Type::Reply);
        QCOMPARE(message.id, 7u);
        protocol::Reader reader(message.body);
        QCOMPARE(reader.failure(), protocol::Failure::PluginMissing);
        QCOMPARE(reader.str(), std::string("Vorbis decoder"));
        const protocol::Status status = reader.status();
        const protocol::Tags tags = reader.tags();
        // Asked only after the last field, since bytes still unread make a reader bad too.
        QVERIFY(reader.ok());
        QCOMPARE(tags.title, std::string("Тон"));
        QCOMPARE(tags.artist, std::string());
        QCOMPARE(tags.album, std::string("Tests"));
        QCOMPARE(status.mode, protocol::Mode::Paused);
        QCOMPARE(status.positionMs, 1234);
        QCOMPARE(status.lengthMs, 60000);
    }

    void malformedPacket_isGarbage_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // The length is given because the literal holds zeros, at which a plain C string would
        // end.
        QTest::newRow("shorter than a header") << QByteArray("\x20\0\0", 3);
        QTest::newRow("body shorter than its size") << packet(32, 1, 40, QByteArray(8, 'x'));
        QTest::newRow("body longer than its size") << packet(32, 1, 2, QByteArray(8, 'x'));
        QTest::newRow("unknown type") << packet(99, 1, 0, {});
        // The stated size is true here, so only the limit on size can refuse it.
        QTest::newRow("larger than any message") << packet(32, 1, 70000, QByteArray(70000, 'x'));
    }
    void malformedPacket_isGarbage()
    {
        QFETCH(QByteArray, bytes);
        SocketPair pair;
        QCOMPARE(::send(pair.fd[0], bytes.constData(), size_t(bytes.size()), 0), ssize_t(bytes.size()));
        protocol::Message message;
        QCOMPARE(protocol::receive(pair.fd[1], protocol::monotonicNs() + 1'000'000'000, &message),
                 protocol::IoResult::Garbage);
    }

    // An open file crosses as a descriptor of its own on the other side,
    // reading the same file; more than a message may carry is refused.
    void descriptors_crossWithTheirMessage()
    {
        SocketPair pair;
        int pipe[2];
        QVERIFY(::pipe(pipe) == 0);
        const UniqueFd readEnd(pipe[0]), writeEnd(pipe[1]);
        QCOMPARE(protocol::send(pair.fd[0], protocol::Type::Open, 9, {}, {readEnd.get()}), protocol::IoResult::Ok);
        protocol::Message got;
        // The deadline 0 has long passed, but the packet is already queued: what waits must be
        // handed over without any waiting.
        QCOMPARE(protocol::receive(pair.fd[1], 0, &got), protocol::IoResult::Ok);
        QCOMPARE(got.descriptors.size(), std::size_t(1));
        QVERIFY(got.descriptors[0].get() != readEnd.get());
        QVERIFY(::write(writeEnd.get(), "x", 1) == 1);
        char c = 0;
        QVERIFY(::read(got.descriptors[0].get(), &c, 1) == 1 && c == 'x');
        QVERIFY(::fcntl(got.descriptors[0].get(), F_GETFD) & FD_CLOEXEC);

        // One descriptor repeated is enough, as it is the count that goes one over the limit.
        const std::vector<int> tooMany(protocol::kMaxDescriptors + 1, readEnd.get());
        QCOMPARE(protocol::send(pair.fd[0], protocol::Type::Open, 10, {}, tooMany), protocol::IoResult::Failed);
    }

    void closedOrSilentPeer_isToldApart()
    {
        SocketPair pair;
        protocol::Message message;
        QCOMPARE(protocol::receive(pair.fd[1], protocol::monotonicNs() + 50'000'000, &message),
                 protocol::IoResult::TimedOut);
        ::close(std::exchange(pair.fd[0], -1));
        // The deadline is as far off as before, yet a peer that has gone must not be taken for a
        // slow one.
        QCOMPARE(protocol::receive(pair.fd[1], protocol::monotonicNs() + 50'000'000, &message),
                 protocol::IoResult::Closed);
    }

    // Fields that run past the body, or values out of range, make the
    // reader bad instead of reading on.
    void malformedBody_makesTheReaderBad_data()
    {
        // Each body follows the order of the reads in the test: failure, string length and bytes,
        // then mode, position and length.
        QTest::addColumn<QByteArray>("body");
        const auto i64 = [](std::int64_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 8); };
        const auto u32 = [](std::uint32_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("failure out of range") << i64(1000) + u32(0) + i64(0) + i64(0) + i64(-1);
        QTest::newRow("string longer than the body") << i64(0) + u32(1u << 30) + QByteArray("abc");
        QTest::newRow("mode out of range") << i64(0) + u32(0) + i64(9) + i64(0) + i64(-1);
        QTest::newRow("negative position") << i64(0) + u32(0) + i64(1) + i64(-5) + i64(-1);
        // Every field is complete here; only the one byte after them is wrong.
        QTest::newRow("bytes left over") << i64(0) + u32(0) + i64(1) + i64(0) + i64(-1) + QByteArray("x");
    }
    void malformedBody_makesTheReaderBad()
    {
        QFETCH(QByteArray, body);
        const std::vector<std::uint8_t> bytes(body.begin(), body.end());
        protocol::Reader reader(bytes);
        // The results are dropped on purpose. A reader that has gone bad must still bear further
        // reads, as with the empty body, where the first one already fails, and must stay bad
        // until ok() is asked.
        reader.failure();
        reader.str();
        reader.status();
        QVERIFY(!reader.ok());
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
