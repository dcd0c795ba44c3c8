/*
 * Makes damaged variants of sample media files, repeatably for a given random state. A parser per
 * format walks a seed's bytes into a Layout: the numeric header fields worth distorting and the
 * whole units worth copying. mutate then works on a copy of the seed, either blindly (bit flips,
 * byte runs, truncation, splicing) or guided by the Layout, and falls back to a blind kind when
 * the parser found nothing. The parsers read through bounds-checked helpers, since seeds may end
 * early. mutate leaves Ogg checksums stale, so fixOggChecksums has to run afterwards if a decoder
 * is to accept the changed pages; normalise prepares a seed beforehand.
 */
#include "Mutator.h"

#include <algorithm>
#include <array>

namespace fuzz {

namespace {

using Size = qsizetype;

// A number in the file: absolute byte offset, width in bytes (up to 8) and byte order. The offset
// may lie past the end of the data, because the parsers record fields from the format's rules
// without checking that the bytes exist.
struct Field {
    Size offset;
    int width;
    bool bigEndian;
};

// A chunk, page, box or frame; `parents` are the size fields that count it.
struct Unit {
    Size offset;
    Size length;
    // Filled for WAV chunks (the RIFF size) and MP4 boxes (each enclosing box, outermost first);
    // empty for the other formats, whose units are not counted by an outer byte size.
    std::vector<Field> parents;
};

// Extreme picks from fields and Duplicate from units, each by plain index, so an entry recorded
// twice is twice as likely to be chosen.
struct Layout {
    std::vector<Field> fields;
    std::vector<Unit> units;
};

// Reads past either end give 0, which lets the parsers look ahead in a short file without checking
// first.
std::uint8_t at(const QByteArray& d, Size i) { return i >= 0 && i < d.size() ? std::uint8_t(d[i]) : 0; }

// i counts from the least significant byte, so a big-endian field is read from its last byte
// backwards: bytes 01 02 give 0x0102 big-endian and 0x0201 little-endian.
std::uint64_t readField(const QByteArray& d, const Field& f)
{
    std::uint64_t v = 0;
    for (int i = 0; i < f.width; ++i)
        v |= std::uint64_t(at(d, f.offset + (f.bigEndian ? f.width - 1 - i : i))) << (8 * i);
    return v;
}

// Mirrors readField. Bytes that would fall outside the data are dropped, so the size never
// changes, and bits of v above the field's width are lost.
void writeField(QByteArray& d, const Field& f, std::uint64_t v)
{
    for (int i = 0; i < f.width; ++i) {
        const Size pos = f.offset + (f.bigEndian ? f.width - 1 - i : i);
        if (pos >= 0 && pos < d.size())
            d[pos] = char(v >> (8 * i));
    }
}

std::uint32_t be32(const QByteArray& d, Size i) { return std::uint32_t(readField(d, {i, 4, true})); }
std::uint32_t le32(const QByteArray& d, Size i) { return std::uint32_t(readField(d, {i, 4, false})); }
// Near the end of the data mid returns fewer bytes, which makes the comparison fail rather than
// read on.
bool tagAt(const QByteArray& d, Size i, const char* tag) { return d.mid(i, qstrlen(tag)) == tag; }

// The pairs are offset and width, with offsets relative to base.
void add(Layout& l, Size base, std::initializer_list<std::pair<int, int>> offsetWidths, bool bigEndian)
{
    for (auto [offset, width] : offsetWidths)
        l.fields.push_back({base + offset, width, bigEndian});
}

Layout wavLayout(const QByteArray& d)
{
    Layout l;
    if (!tagAt(d, 0, "RIFF"))
        return l;
    const Field riffSize{4, 4, false};
    l.fields.push_back(riffSize);
    // Chunks start after the RIFF tag, its size and the four-byte form type.
    for (Size pos = 12; pos + 8 <= d.size();) {
        const Size length = le32(d, pos + 4);
        l.fields.push_back({pos + 4, 4, false});
        if (tagAt(d, pos, "fmt "))
            add(l, pos + 8, {{0, 2}, {2, 2}, {4, 4}, {8, 4}, {12, 2}, {14, 2}}, false);
        // RIFF pads chunks to an even length without counting the pad byte: a length of 5 takes 8
        // + 5 + 1 = 14 bytes. Clamping to the data makes an oversized length end the walk.
        const Size end = std::min(d.size(), pos + 8 + length + (length & 1));
        l.units.push_back({pos, end - pos, {riffSize}});
        pos = end;
    }
    return l;
}

Layout flacLayout(const QByteArray& d, Rng& rng)
{
    Layout l;
    if (!tagAt(d, 0, "fLaC"))
        return l;
    Size pos = 4;
    while (pos + 4 <= d.size()) {
        // The top bit marks the last metadata block, the low seven bits give the block type.
        const std::uint8_t header = at(d, pos);
        const Size length = Size(readField(d, {pos + 1, 3, true}));
        add(l, pos, {{0, 1}, {1, 3}}, true);
        if ((header & 0x7f) == 0) // STREAMINFO: block and frame sizes, rate, channels, bits, samples
            add(l, pos + 4, {{0, 2}, {2, 2}, {4, 3}, {7, 3}, {10, 3}, {13, 1}, {14, 4}}, true);
        l.units.push_back({pos, std::min(d.size() - pos, 4 + length), {}});
        // Not clamped: a length that runs past the end leaves pos beyond the data, and the frame
        // scan below then finds nothing.
        pos += 4 + length;
        if (header & 0x80)
            break;
    }
    // Frames carry no length, so they are found by their sync pattern, 0xff followed by 0xf8 or
    // 0xf9, and each is taken to last until the next match or the end of the data.
    std::vector<Size> frames;
    for (Size i = pos; i + 1 < d.size(); ++i)
        if (at(d, i) == 0xff && (at(d, i + 1) & 0xfe) == 0xf8)
            frames.push_back(i);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Size end = i + 1 < frames.size() ? frames[i + 1] : d.size();
        l.units.push_back({frames[i], end - frames[i], {}});
    }
    // The frame headers' block size, rate, channel and sample size codes.
    for (int i = 0; i < 6 && !frames.empty(); ++i) {
        // The first three picks are the first three frames, the others random. With two frames the
        // fixed picks are 0, 1 and 1.
        const Size frame = frames[i < 3 ? std::min<size_t>(i, frames.size() - 1) : rng.below(frames.size())];
        add(l, frame, {{2, 1}, {3, 1}}, true);
    }
    return l;
}

std::vector<Unit> oggPages(const QByteArray& d)
{
    std::vector<Unit> pages;
    for (Size pos = d.indexOf("OggS"); pos >= 0 && pos + 27 <= d.size();) {
        // A page is a 27-byte header, a table of this many bytes, and a body as long as the
        // table's sum: two entries of 255 and 10 make 27 + 2 + 265 = 294 bytes.
        const int segments = at(d, pos + 26);
        Size length = 27 + segments;
        for (int i = 0; i < segments; ++i)
            length += at(d, pos + 27 + i);
        // A page cut off by the end of the data is left out, so every unit returned lies wholly
        // inside it.
        if (pos + length > d.size())
            break;
        pages.push_back({pos, length, {}});
        // If no page follows directly, the search resumes one byte after this page's start, so
        // that junk or a wrong length does not end the walk.
        pos = tagAt(d, pos + length, "OggS") ? pos + length : d.indexOf("OggS", pos + 1);
    }
    return pages;
}

Layout oggLayout(const QByteArray& d, Rng& rng)
{
    Layout l;
    l.units = oggPages(d);
    if (l.units.empty())
        return l;
    // Page headers of the first pages and of a few others: flags, granule
    // position, serial, sequence, segment count and table.
    for (int i = 0; i < 6; ++i) {
        const Unit& page = l.units[i < 3 ? std::min<size_t>(i, l.units.size() - 1) : rng.below(l.units.size())];
        add(l, page.offset, {{4, 1}, {5, 1}, {6, 8}, {14, 4}, {18, 4}, {26, 1}, {27, 1}}, false);
    }
    // Start of the page's body, just past the segment table.
    const auto packet = [&](size_t page) { return l.units[page].offset + 27 + at(d, l.units[page].offset + 26); };
    const Size id = packet(0);
    // A Vorbis header packet begins with a type byte before the name, so its fields start 7 bytes
    // in; OpusHead has no such byte and its fields start after 8.
    if (tagAt(d, id + 1, "vorbis")) // version, channels, rate, three bit rates, block sizes
        add(l, id + 7, {{0, 4}, {4, 1}, {5, 4}, {9, 4}, {13, 4}, {17, 4}, {21, 1}}, false);
    if (tagAt(d, id, "OpusHead")) // version, channels, pre-skip, rate, gain, mapping family
        add(l, id + 8, {{0, 1}, {1, 1}, {2, 2}, {4, 4}, {8, 2}, {10, 1}}, false);
    if (l.units.size() > 1) {
        const Size comments = packet(1);
        // Both comment headers go on with the vendor string's length, the string itself and then
        // the number of comments. With a vendor length of 4, the count lies 8 bytes after the
        // start of vendor.
        const Size vendor = tagAt(d, comments, "OpusTags") ? comments + 8 : comments + 7;
        add(l, vendor, {{0, 4}}, false);
        add(l, vendor + 4 + Size(le32(d, vendor)), {{0, 4}}, false);
    }
    return l;
}

Layout midiLayout(const QByteArray& d)
{
    Layout l;
    for (Size pos = 0; pos + 8 <= d.size();) {
        const Size length = be32(d, pos + 4);
        l.fields.push_back({pos + 4, 4, true});
        if (tagAt(d, pos, "MThd")) // format, track count, division
            add(l, pos + 8, {{0, 2}, {2, 2}, {4, 2}}, true);
        else // the first events' delta times and status bytes
            add(l, pos + 8, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1}}, true);
        // MIDI chunks have no pad byte, unlike WAV chunks.
        const Size end = std::min(d.size(), pos + 8 + length);
        l.units.push_back({pos, end - pos, {}});
        pos = end;
    }
    return l;
}

// Length in bytes of the Layer III frame whose header starts at i, or 0 if there is no usable
// header there. FF FB 90 is MPEG-1 at 128 kbit/s and 44100 Hz: 144 * 128000 / 44100 gives 417, or
// 418 with the padding bit set.
Size mp3FrameLength(const QByteArray& d, Size i)
{
    static constexpr std::array<int, 16> v1{0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static constexpr std::array<int, 16> v2{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static constexpr std::array<int, 3> rates{44100, 48000, 32000};
    const std::uint8_t b1 = at(d, i + 1), b2 = at(d, i + 2);
    if (at(d, i) != 0xff || (b1 & 0xe0) != 0xe0 || ((b1 >> 1) & 3) != 1)
        return 0;
    const int version = (b1 >> 3) & 3; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int bitrate = (version == 3 ? v1 : v2)[b2 >> 4];
    const int rateIndex = (b2 >> 2) & 3;
    // Has to come before the table lookup below: rates has no entry 3. A bit rate of 0 stands for
    // both the free-format and the forbidden index, neither of which gives a length.
    if (version == 1 || !bitrate || rateIndex == 3)
        return 0;
    // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them.
    const int rate = rates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    return (version == 3 ? 144 : 72) * bitrate * 1000 / rate + ((b2 >> 1) & 1);
}

Layout mp3Layout(const QByteArray& d, Rng& rng)
{
    Layout l;
    Size pos = 0;
    if (tagAt(d, 0, "ID3")) {
        add(l, 0, {{3, 1}, {5, 1}, {6, 4}}, true);
        // The ID3 size holds seven bits per byte and leaves out the 10-byte header: 00 00 02 01
        // means 257, so the audio starts at 267.
        pos = 10 + Size((at(d, 6) & 0x7f) << 21 | (at(d, 7) & 0x7f) << 14 | (at(d, 8) & 0x7f) << 7 | (at(d, 9) & 0x7f));
        l.units.push_back({0, std::min(pos, d.size()), {}});
    }
    while (pos + 4 <= d.size()) {
        const Size length = mp3FrameLength(d, pos);
        // Without a header here, move on one byte at a time until frames start again.
        if (!length) {
            ++pos;
            continue;
        }
        l.units.push_back({pos, std::min(length, d.size() - pos), {}});
        pos += length;
    }
    const size_t frames = l.units.size();
    for (int i = 0; i < 6 && frames; ++i) {
        const Unit& frame = l.units[i < 3 ? std::min<size_t>(i, frames - 1) : rng.below(frames)];
        add(l, frame.offset, {{1, 1}, {2, 1}, {3, 1}}, true);
    }
    if (frames) {
        const QByteArray first = d.mid(l.units.front().offset, l.units.front().length);
        Size xing = first.indexOf("Xing");
        if (xing < 0)
            xing = first.indexOf("Info");
        if (xing >= 0) // flags, frame count, byte count
            add(l, l.units.front().offset + xing, {{4, 4}, {8, 4}, {12, 4}}, true);
    }
    return l;
}

// Walks the sibling boxes between begin and end and recurses into those that hold others. parents
// grows by one size field per level, so each unit knows every size that must change when it grows.
void mp4Boxes(const QByteArray& d, Size begin, Size end, const std::vector<Field>& parents, Layout& l, Rng& rng)
{
    static const QList<QByteArray> containers{"moov", "trak", "mdia", "minf", "stbl", "udta", "edts", "dinf", "mvex"};
    static const QList<QByteArray> fullBoxes{"mvhd", "tkhd", "mdhd", "hdlr", "stts", "stsc", "stsz", "stco", "co64", "elst", "dref"};
    for (Size pos = begin; pos + 8 <= end;) {
        Size size = be32(d, pos);
        const QByteArray type = d.mid(pos + 4, 4);
        // A size of 0 means that the box runs to the end of its container.
        if (size == 0)
            size = end - pos;
        const Field sizeField{pos, 4, true};
        l.fields.push_back(sizeField);
        // Stops this level, as the next box can't be located; a size of 1, which announces a
        // 64-bit size, ends up here too. The size field is already recorded, so Extreme can still
        // pick it.
        if (size < 8 || pos + size > end)
            return;
        l.units.push_back({pos, size, parents});
        std::vector<Field> inner = parents;
        inner.push_back(sizeField);
        // Children start after whatever precedes them: 8 bytes of box header, 12 with version and
        // flags (meta), 16 with an entry count as well (stsd), 36 after the fixed audio sample
        // entry (mp4a). A box too short for that yields an empty range.
        if (containers.contains(type))
            mp4Boxes(d, pos + 8, pos + size, inner, l, rng);
        else if (type == "stsd")
            mp4Boxes(d, pos + 16, pos + size, inner, l, rng);
        else if (type == "meta")
            mp4Boxes(d, pos + 12, pos + size, inner, l, rng);
        else if (type == "mp4a") { // channels, sample size, rate; then its esds
            add(l, pos, {{24, 2}, {26, 2}, {32, 4}}, true);
            mp4Boxes(d, pos + 36, pos + size, inner, l, rng);
        } else if (fullBoxes.contains(type)) {
            // Takes every 32-bit word from the version and flags up to byte 32, six at most,
            // whatever the box type really keeps there.
            for (int offset = 8; offset + 4 <= std::min<Size>(size, 32); offset += 4)
                l.fields.push_back({pos + offset, 4, true});
        } else if (type == "esds") { // descriptor tags, lengths, the decoder's configuration
            for (int i = 0; i < 4; ++i)
                l.fields.push_back({pos + 12 + Size(rng.below(size - 12)), 1, true});
        }
        pos += size;
    }
}

// An unknown format gives an empty Layout, which mutate answers with a blind mutation.
Layout layoutOf(const Seed& seed, Rng& rng)
{
    const QString& f = seed.format;
    if (f == QLatin1String("wav"))
        return wavLayout(seed.data);
    if (f == QLatin1String("flac"))
        return flacLayout(seed.data, rng);
    if (f == QLatin1String("ogg") || f == QLatin1String("opus"))
        return oggLayout(seed.data, rng);
    if (f == QLatin1String("mid"))
        return midiLayout(seed.data);
    if (f == QLatin1String("mp3"))
        return mp3Layout(seed.data, rng);
    Layout l;
    if (f == QLatin1String("m4a"))
        mp4Boxes(seed.data, 0, seed.data.size(), {}, l, rng);
    return l;
}

// Half the time near the start, where the headers are.
Size position(Rng& rng, Size size, Size head)
{
    if (size <= 0)
        return 0;
    return Size(rng.below(rng.chance(50) ? std::min(size, head) : size));
}

// The checksum Ogg defines: polynomial 0x04c11db7, most significant bit first, starting at 0 and
// with no final inversion. The common zlib CRC-32 gives other values and can't stand in for it.
std::uint32_t oggCrc(const char* data, Size size)
{
    // Built once, on the first call: entry i is the effect of shifting the byte i out of the top
    // of the register.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = r & 0x80000000u ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (Size i = 0; i < size; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ std::uint8_t(data[i])) & 0xff];
    return crc;
}

} // namespace

const char* mutationName(Mutation mutation)
{
    switch (mutation) {
    case Mutation::BitFlip: return "bitflip";
    case Mutation::ByteRun: return "byterun";
    case Mutation::Truncate: return "truncate";
    case Mutation::Splice: return "splice";
    case Mutation::Extreme: return "extreme";
    case Mutation::Duplicate: return "duplicate";
    }
    return "?";
}

// The state only moves by a constant and the output is mixed from it, so the same starting state
// replays the same sequence. Adding, removing or reordering draws anywhere in this file therefore
// changes what a given state produces.
std::uint64_t Rng::next()
{
    // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void fixOggChecksums(QByteArray& data)
{
    for (const Unit& page : oggPages(data)) {
        // The checksum is defined over the page with this field set to zero, so clearing it must
        // come first. Neither write touches the lengths or tags that oggPages relied on.
        writeField(data, {page.offset + 22, 4, false}, 0);
        writeField(data, {page.offset + 22, 4, false}, oggCrc(data.constData() + page.offset, page.length));
    }
}

// Overwrites values that vary between encodings of the same sound: stream serials in Ogg, time
// stamps in MP4. The checksums are redone last because they cover the serials.
void normalise(Seed& seed)
{
    if (seed.format == QLatin1String("ogg") || seed.format == QLatin1String("opus")) {
        for (const Unit& page : oggPages(seed.data))
            writeField(seed.data, {page.offset + 14, 4, false}, 0x4d656c6f);
        fixOggChecksums(seed.data);
    } else if (seed.format == QLatin1String("m4a")) {
        // The parser draws random numbers for some fields, but just the units are used here, so
        // the generator has no effect on the result.
        Rng unused(0);
        Layout l;
        mp4Boxes(seed.data, 0, seed.data.size(), {}, l, unused);
        for (const Unit& box : l.units) {
            const QByteArray type = seed.data.mid(box.offset + 4, 4);
            // Version 0 keeps the two times as adjacent 32-bit values at bytes 12 and 16, so one
            // 8-byte write clears both. Other versions use wider times and are left as they are.
            if ((type == "mvhd" || type == "tkhd" || type == "mdhd") && at(seed.data, box.offset + 8) == 0)
                writeField(seed.data, {box.offset + 12, 8, true}, 0); // creation and modification times
        }
    }
}

// The seed itself stays unchanged. note must point to a string; BitFlip appends to it while the
// other kinds replace it.
QByteArray mutate(const std::vector<Seed>& seeds, int index, Mutation mutation, Rng& rng, QString* note)
{
    const Seed& seed = seeds[size_t(index)];
    QByteArray d = seed.data;
    const Size size = d.size();
    switch (mutation) {
    case Mutation::BitFlip: {
        const int flips = 1 + int(rng.below(8));
        // Empty data has no byte to flip. Two flips that hit the same bit cancel out.
        for (int i = 0; i < flips && size; ++i) {
            const Size pos = position(rng, size, 4096);
            const int bit = int(rng.below(8));
            d[pos] = char(d[pos] ^ (1 << bit));
            *note += QStringLiteral("flip %1.%2 ").arg(pos).arg(bit);
        }
        break;
    }
    case Mutation::ByteRun: {
        const Size pos = position(rng, size, 1024);
        // Lengths are powers of two from 1 to 256, cut off at the end of the data.
        const Size length = std::min<Size>(size - pos, Size(1) << rng.below(9));
        const int kind = int(rng.below(4)); // zeros, ones, one random byte, random bytes
        const char fill = kind == 0 ? 0 : kind == 1 ? char(0xff) : char(rng.below(256));
        for (Size i = 0; i < length; ++i)
            d[pos + i] = kind == 3 ? char(rng.below(256)) : fill;
        *note = QStringLiteral("%1 bytes of kind %2 at %3").arg(length).arg(kind).arg(pos);
        break;
    }
    case Mutation::Truncate: {
        // Almost a third of the cuts fall within the first 256 bytes, leaving headers half
        // finished.
        const Size length = rng.chance(30) ? Size(rng.below(std::min<Size>(size, 256))) : Size(rng.below(size));
        d.truncate(length);
        *note = QStringLiteral("first %1 of %2 bytes").arg(length).arg(size);
        break;
    }
    case Mutation::Splice: {
        // Adding 1 to n - 1 before wrapping skips the seed itself: with four seeds and index 2,
        // the draws 0, 1 and 2 give 3, 0 and 1.
        const size_t other = (size_t(index) + 1 + rng.below(seeds.size() - 1)) % seeds.size();
        const QByteArray& tail = seeds[other].data;
        const Size cut = position(rng, size, 4096);
        const Size from = Size(rng.below(tail.size()));
        d = d.left(cut) + tail.mid(from);
        *note = QStringLiteral("first %1 bytes, then %2 from byte %3").arg(cut).arg(seeds[other].format).arg(from);
        break;
    }
    case Mutation::Extreme: {
        const Layout l = layoutOf(seed, rng);
        if (l.fields.empty())
            return mutate(seeds, index, Mutation::BitFlip, rng, note);
        const Field& f = l.fields[rng.below(l.fields.size())];
        // Shifting a 64-bit value by 64 is undefined, so a width of 8 needs its own case.
        const std::uint64_t ones = f.width >= 8 ? ~0ull : (1ull << (8 * f.width)) - 1;
        // Zero, the largest unsigned and signed values, the smallest signed one, 1, and double the
        // old value plus one. The mask below trims that last one: in two bytes 0x9000 becomes
        // 0x12001, then 0x2001.
        const std::array<std::uint64_t, 6> values{0, ones, ones >> 1, (ones >> 1) + 1, 1, readField(d, f) * 2 + 1};
        const std::uint64_t v = values[rng.below(values.size())] & ones;
        writeField(d, f, v);
        *note = QStringLiteral("%1 bytes at %2 set to 0x%3").arg(f.width).arg(f.offset).arg(v, 0, 16);
        break;
    }
    case Mutation::Duplicate: {
        const Layout l = layoutOf(seed, rng);
        if (l.units.empty())
            return mutate(seeds, index, Mutation::ByteRun, rng, note);
        const Unit& u = l.units[rng.below(l.units.size())];
        // One time in five there are 2 to 8 copies, otherwise one.
        const int copies = rng.chance(20) ? 2 + int(rng.below(7)) : 1;
        const Unit& where = rng.chance(20) ? l.units[rng.below(l.units.size())] : u;
        // Computed before inserting. Size fields in front of this point keep their offsets, so the
        // parents among them can still be written at the positions the Layout recorded.
        const Size at = where.offset + where.length;
        const QByteArray chunk = d.mid(u.offset, u.length);
        for (int i = 0; i < copies; ++i)
            d.insert(at, chunk);
        // The containing sizes grow with it, so that the parser reads on.
        for (const Field& parent : u.parents)
            if (parent.offset < at)
                writeField(d, parent, readField(d, parent) + std::uint64_t(chunk.size()) * copies);
        // The track count sits at byte 10, after the 8-byte chunk header and the format. Raising
        // it half the time gives files whose count includes the copies as well as files with more
        // tracks than they declare.
        if (seed.format == QLatin1String("mid") && tagAt(d, u.offset, "MTrk") && rng.chance(50))
            writeField(d, {10, 2, true}, readField(d, {10, 2, true}) + copies);
        *note = QStringLiteral("%1 × %2 bytes from %3 inserted at %4").arg(copies).arg(chunk.size()).arg(u.offset).arg(at);
        break;
    }
    }
    return d;
}

} // namespace fuzz
