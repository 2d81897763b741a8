#pragma once
// Shared by the fuzz targets: the entry points libFuzzer calls, a check that
// stops the run on a broken invariant, and a reader that takes typed values
// off the front of an input.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

// Unlike assert() it stays on in release builds; abort() is what libFuzzer
// reports as a crash and saves the input for.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace blx::fuzz {

class TInput {
public:
    TInput(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}

    std::size_t Left() const { return FSize - FPos; }
    std::uint8_t U8() { return FPos < FSize ? FData[FPos++] : 0; }
    std::uint16_t U16() {
        const std::uint16_t hi = U8();
        return static_cast<std::uint16_t>(hi << 8 | U8());
    }
    // Up to `max` bytes, as many as are left.
    QByteArray Bytes(std::size_t max) {
        const std::size_t n = max < Left() ? max : Left();
        QByteArray out(reinterpret_cast<const char*>(FData + FPos), static_cast<qsizetype>(n));
        FPos += n;
        return out;
    }
    QByteArray Rest() { return Bytes(Left()); }
    // A length byte, then that many bytes read as UTF-8.
    QString ShortText() { return QString::fromUtf8(Bytes(U8())); }

private:
    const std::uint8_t* FData;
    std::size_t FSize;
    std::size_t FPos = 0;
};

} // namespace blx::fuzz
