#pragma once

// Deterministic mutations of sound files, aware enough of each container to
// reach its header fields, chunks and pages.

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace fuzz {

enum class Mutation { BitFlip, ByteRun, Truncate, Splice, Extreme, Duplicate };
inline constexpr int kMutationCount = 6;
const char* mutationName(Mutation mutation);

// A small generator whose sequence is the same on every platform.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform in [0, n); 0 when n is 0.
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
    bool chance(int percent) { return below(100) < std::uint64_t(percent); }

private:
    std::uint64_t state_;
};

struct Seed {
    QString format; // the file's extension, which names the format
    QByteArray data;
};

// Recomputes the checksum of every whole Ogg page in `data`.
void fixOggChecksums(QByteArray& data);

// Takes out what differs between two encodings of the same sound (Ogg
// serial numbers, MP4 creation times), so that a seed and case number make
// the same bytes on every run.
void normalise(Seed& seed);

// Returns `seeds[index]` changed by `mutation`; a splice takes its second
// half from another seed. `note` says what was done.
QByteArray mutate(const std::vector<Seed>& seeds, int index, Mutation mutation, Rng& rng, QString* note);

} // namespace fuzz
