/*
 * Packs typed fields into one packet per message and unpacks them at the other end. A caller fills
 * a Writer, takes its bytes and gives them to send(), which puts a Header in front; receive()
 * checks that header and returns the bare body for a Reader. Fields carry no names or types, so a
 * body must be read in the order it was written. Numbers cross in the machine's own byte order. A
 * Reader stays bad after its first error, so one ok() at the end covers all its reads.
 */
#include "Protocol.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>

namespace protocol {
namespace {

// Every packet starts with this; the body follows.
struct Header {
    std::uint32_t type;
    std::uint32_t id;
    // Bytes after the header, which takes 12 itself: a body of 8 must arrive as a packet of 20, or
    // receive() calls it Garbage.
    std::uint32_t bodySize;
};

// The groups 1 to 4, 16 to 23 and 32 leave gaps, and a number in a gap, such as 5, is refused. A
// type added at the end of a group must move its bound here, or receive() turns it away.
bool knownType(std::uint32_t type)
{
    return (type >= std::uint32_t(Type::Hello) && type <= std::uint32_t(Type::Tags))
        || (type >= std::uint32_t(Type::Open) && type <= std::uint32_t(Type::Length))
        || type == std::uint32_t(Type::Reply);
}

} // namespace

Writer& Writer::u32(std::uint32_t value)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof value);
    return *this;
}

Writer& Writer::i64(std::int64_t value)
{
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), p, p + sizeof value);
    return *this;
}

// The size goes first and no terminator follows, so "ab" takes 6 bytes and a zero inside the text
// survives.
Writer& Writer::str(std::string_view value)
{
    u32(std::uint32_t(value.size()));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
}

Writer& Writer::status(const Status& status)
{
    return i64(std::int64_t(status.mode)).i64(status.positionMs).i64(status.lengthMs);
}

Writer& Writer::tags(const Tags& tags)
{
    return str(tags.title).str(tags.artist).str(tags.album);
}

// pos_ never passes the end, so the subtraction cannot wrap. A failed read clears `out`, because
// u32() and i64() return their variable without having set it.
bool Reader::take(void* out, std::size_t n)
{
    if (!ok_ || body_.size() - pos_ < n) {
        ok_ = false;
        std::memset(out, 0, n);
        return false;
    }
    std::memcpy(out, body_.data() + pos_, n);
    pos_ += n;
    return true;
}

std::uint32_t Reader::u32()
{
    std::uint32_t value;
    take(&value, sizeof value);
    return value;
}

std::int64_t Reader::i64()
{
    std::int64_t value;
    take(&value, sizeof value);
    return value;
}

std::string Reader::str()
{
    const std::uint32_t size = u32();
    // Tested before the string is made, so a false size cannot cause a huge allocation.
    if (!ok_ || body_.size() - pos_ < size) {
        ok_ = false;
        return {};
    }
    std::string value(reinterpret_cast<const char*>(body_.data() + pos_), size);
    pos_ += size;
    return value;
}

Status Reader::status()
{
    Status s;
    const std::int64_t mode = i64();
    s.positionMs = i64();
    s.lengthMs = i64();
    // The mode is tested while still a plain number; out of range, it leaves s.mode at NotOpen. A
    // length of -1 passes, as it means not known.
    if (mode < std::int64_t(Mode::NotOpen) || mode > std::int64_t(Mode::Paused) || s.positionMs < 0
        || s.lengthMs < -1)
        ok_ = false;
    else
        s.mode = Mode(mode);
    return s;
}

Tags Reader::tags()
{
    Tags t;
    t.title = str();
    t.artist = str();
    t.album = str();
    return t;
}

Failure Reader::failure()
{
    const std::int64_t value = i64();
    if (value < std::int64_t(Failure::None) || value > std::int64_t(Failure::BadRequest)) {
        ok_ = false;
        return Failure::None;
    }
    return Failure(value);
}

std::int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

IoResult send(int fd, Type type, std::uint32_t id, const std::vector<std::uint8_t>& body,
              const std::vector<int>& descriptors)
{
    // The header counts towards the limit, which leaves 65524 bytes for the body. The limit on
    // descriptors also keeps the copy into `control` within its bounds.
    if (sizeof(Header) + body.size() > kMaxMessage || descriptors.size() > kMaxDescriptors)
        return IoResult::Failed;
    std::vector<std::uint8_t> packet(sizeof(Header) + body.size());
    const Header header{std::uint32_t(type), id, std::uint32_t(body.size())};
    std::memcpy(packet.data(), &header, sizeof header);
    if (!body.empty())
        std::memcpy(packet.data() + sizeof header, body.data(), body.size());
    iovec part{packet.data(), packet.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)]{};
    if (!descriptors.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(rights), descriptors.data(), sizeof(int) * descriptors.size());
    }
    for (;;) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and by default end
        // the process; this way it comes back as EPIPE.
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n == ssize_t(packet.size()))
            return IoResult::Ok;
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EPIPE || errno == ECONNRESET) ? IoResult::Closed : IoResult::Failed;
    }
}

IoResult receive(int fd, std::int64_t deadlineNs, Message* out)
{
    for (;;) {
        // Worked out afresh on each round, so a signal does not lengthen the wait. With 1'200'000
        // ns left, poll gets 2 ms; a deadline of 0 has long passed and gives 0.
        const std::int64_t left = deadlineNs - monotonicNs();
        pollfd p{fd, POLLIN, 0};
        // Round up, so that a wait never ends before its deadline.
        const int ms = left <= 0 ? 0 : int((left + 999'999) / 1'000'000);
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return IoResult::Failed;
        if (ready == 0)
            return IoResult::TimedOut;
        break;
    }
    // One buffer per thread: each side reads on one thread, several times a
    // second while playing.
    thread_local std::vector<std::uint8_t> packet(kMaxMessage);
    iovec part{packet.data(), packet.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    // MSG_TRUNC makes the result the packet's real length even when the buffer was too small,
    // which is how an oversized packet is noticed below. MSG_CMSG_CLOEXEC keeps received
    // descriptors out of programs started later.
    do
        n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    // Whatever came along is ours to close, whether the message is good or not.
    std::vector<UniqueFd> descriptors;
    for (cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        // cmsg_len includes the control header, so that is taken off first: two descriptors leave
        // 8 bytes, and 8 / 4 gives 2.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            descriptors.emplace_back(received);
        }
    }
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::TimedOut
            : errno == ECONNRESET                      ? IoResult::Closed
                                                       : IoResult::Failed;
    // send() always includes a header, so an empty result means that the peer has closed.
    if (n == 0)
        return IoResult::Closed;
    Header header{};
    // MSG_CTRUNC means that some control data, and perhaps a descriptor, did not fit. Returning
    // here closes those that did arrive and leaves *out untouched.
    if (std::size_t(n) > packet.size() || std::size_t(n) < sizeof header || (message.msg_flags & MSG_CTRUNC))
        return IoResult::Garbage;
    std::memcpy(&header, packet.data(), sizeof header);
    if (header.bodySize != std::size_t(n) - sizeof header || !knownType(header.type))
        return IoResult::Garbage;
    out->type = Type(header.type);
    out->id = header.id;
    out->body.assign(packet.begin() + sizeof header, packet.begin() + n);
    out->descriptors = std::move(descriptors);
    return IoResult::Ok;
}

} // namespace protocol
