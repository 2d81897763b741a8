// blendex-mfcsim: a Modbus slave that plays the whole rig on one serial
// device. Twenty-four MFCs (dilution 101..112, flow 201..212 by default),
// each with measured value (32), set point (33, writable), capacity-unit code
// (47) and capacity as an IEEE single over 33128/33129. Faults can be set per
// address. See docs/modbus.md.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <numbers>
#include <poll.h>
#include <random>
#include <string>
#include <sys/prctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Written by the signal handler and read at the top of each round of Sim::Serve, so a stop request
// takes effect between frames and main can still clean up.
std::atomic<bool> gStop{false};
void OnSignal(int) {
    gStop = true;
}
// --noise: SIGUSR1 stops the noise, SIGUSR2 starts it again.
std::atomic<bool> gNoise{true};
// One handler serves both signals: SIGUSR1 makes the comparison false, SIGUSR2 makes it true.
void OnNoiseSignal(int sig) {
    gNoise = sig == SIGUSR2;
}

using Clock = std::chrono::steady_clock;

// Modbus CRC-16, bit by bit with the reflected polynomial, so the low bit goes out first. The
// bytes 01 03 00 00 00 0A give 0xCDC5. An empty input gives the start value 0xFFFF.
uint16_t Crc16(const uint8_t* d, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= d[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// The low byte goes first, as RTU framing wants it: 0xCDC5 is appended as C5, CD. TakeRtu puts the
// two bytes of a request together in the same order.
void AddCrc(std::vector<uint8_t>& f) {
    const uint16_t c = Crc16(f.data(), f.size());
    f.push_back(c & 0xFF);
    f.push_back(c >> 8);
}

enum class FaultKind { None, Silent, BadCrc, Exception, Late, WrongCount, Garbage, Short, Foreign };

// One fault to play. Those from --fault sit in their Mfc and are counted down by Handle; those
// from --random-faults are kept and counted by RandomFaults, which leaves Times and After unused.
struct Fault {
    FaultKind Kind = FaultKind::None;
    // Meaning depends on Kind: the code for Exception (0 lets Handle choose 4), milliseconds for
    // Late. Handle ignores it for the other kinds.
    int Arg = 0;
    // Handle lowers a positive count on each request that gets the fault; at 0 the fault is over.
    // A negative value never changes.
    long Times = -1;  // -1: every request
    double After = 0; // seconds from the address's first request until the fault begins
    // The clock's epoch stands for "no request yet"; Handle replaces it on the first request.
    Clock::time_point FirstRequest{};
};

struct Mfc {
    bool Dilution = true;
    double Capacity = 600.0;
    uint16_t Unit = 2;
    // Changed by function 6 and read back as register 33. Measured follows it with a lag, in the
    // same raw units.
    double SetPoint = 0; // raw, 0..32000
    double Measured = 0; // raw
    // When Measured was last brought up to date; Update needs it to know how much time to account
    // for.
    Clock::time_point Last = Clock::now();
    Fault F;
    // Looked up before the simulated registers, so an entry here hides a simulated one and also
    // makes an otherwise unknown register readable.
    std::map<int, uint16_t> Fixed; // --reg: registers that always read so
    // Radians, added to the angle of the sine in ReadReg.
    double Phase = 0;              // --wander: where this MFC is in its swing
};

// Command line as parsed. Pty and Device exclude each other, which main checks. A Baud of 0 turns
// the wire-time emulation off.
struct Options {
    std::string Pty, Device, Journal;
    int DilutionBase = 101, FlowBase = 201, Count = 12;
    long Baud = 0;
    bool Ascii = false, Echo = false, NoLag = false;
    double Wander = 0; // percent of the set point
    double Noise = 0;  // random bytes a second put on the line between frames
    std::vector<std::string> Faults, Regs, SetPoints;
    std::string RandomFaults;
};

void Usage() {
    std::fprintf(
        stderr,
        "usage: blendex-mfcsim (--pty PATH | --device DEV) [--journal FILE] [--baud N]\n"
        "       [--dilution-base N] [--flow-base N] [--count N] [--ascii] [--echo]\n"
        "       [--fault ADDR:KIND[:ARG][@TIMES][+SECONDS]]... [--reg ADDR:REG=VALUE]... "
        "[--no-lag]\n"
        "       [--setpoint ADDR:RAW]... [--wander PERCENT] [--random-faults "
        "SEED:PERCENT[:KINDS[:BURST]]]\n"
        "       [--noise BYTES_PER_SECOND]\n"
        "  KIND: silent, badcrc, exception:CODE, late:MS, wrongcount, garbage, short, foreign\n"
        "  +SECONDS: the fault begins that long after the address's first request\n"
        "  --random-faults: each request to a known MFC that is not in a burst starts one with\n"
        "  PERCENT %% chance; the kind is drawn from KINDS (comma-separated, repeat a kind to\n"
        "  weight it; late=MS sets the longest delay, exception=CODE a fixed code; default all\n"
        "  kinds) and holds for 1..BURST (default 1) requests to that address. A fixed --fault\n"
        "  of the address takes precedence. The same seed gives the same faults for the same\n"
        "  requests.\n"
        "  --noise: random bytes at random moments (on average that many a second) between\n"
        "  the frames it sends; SIGUSR1 stops them, SIGUSR2 starts them again.\n");
}

// Cuts the optional parts off the end first. "105:late:300@3+10" gives After 10, Times 3, address
// 105, kind late and Arg 300. The MFCs must exist already, as an unknown address is refused. A
// second fault for the same address replaces the first.
bool ParseFault(const std::string& s, std::map<int, Mfc>& mfcs) {
    std::string spec = s;
    long times = -1;
    double after = 0;
    // The + part has to go before the @ part: cutting at '@' drops all that follows it, the
    // seconds included.
    if (auto plus = spec.rfind('+'); plus != std::string::npos) {
        char* end = nullptr;
        after = std::strtod(spec.c_str() + plus + 1, &end);
        // Refuses a missing number, trailing characters and negative values; the negated
        // comparison also catches NaN.
        if (end == spec.c_str() + plus + 1 || *end != '\0' || !(after >= 0))
            return false;
        spec.resize(plus);
    }
    if (auto at = spec.find('@'); at != std::string::npos) {
        times = std::atol(spec.c_str() + at + 1);
        spec.resize(at);
    }
    const auto c1 = spec.find(':');
    if (c1 == std::string::npos)
        return false;
    const int addr = std::atoi(spec.substr(0, c1).c_str());
    std::string kind = spec.substr(c1 + 1);
    int arg = 0;
    if (auto c2 = kind.find(':'); c2 != std::string::npos) {
        arg = std::atoi(kind.c_str() + c2 + 1);
        kind.resize(c2);
    }
    static const std::map<std::string, FaultKind> kinds = {
        {"silent", FaultKind::Silent},         {"badcrc", FaultKind::BadCrc},
        {"exception", FaultKind::Exception},   {"late", FaultKind::Late},
        {"wrongcount", FaultKind::WrongCount}, {"garbage", FaultKind::Garbage},
        {"short", FaultKind::Short},           {"foreign", FaultKind::Foreign}};
    auto it = kinds.find(kind);
    auto m = mfcs.find(addr);
    if (it == kinds.end() || m == mfcs.end())
        return false;
    // The empty last field resets FirstRequest, so After counts from the first request that is
    // served.
    m->second.F = Fault{it->second, arg, times, after, {}};
    return true;
}

// These names go into the journal and are also what RandomFaults::Parse compares its kinds with.
// None gives an empty string, so a request without a fault is journalled with "fault":"".
const char* FaultName(FaultKind k) {
    switch (k) {
    case FaultKind::None:
        return "";
    case FaultKind::Silent:
        return "silent";
    case FaultKind::BadCrc:
        return "badcrc";
    case FaultKind::Exception:
        return "exception";
    case FaultKind::Late:
        return "late";
    case FaultKind::WrongCount:
        return "wrongcount";
    case FaultKind::Garbage:
        return "garbage";
    case FaultKind::Short:
        return "short";
    case FaultKind::Foreign:
        return "foreign";
    }
    return "";
}

// Faults drawn at random per request (--random-faults), in bursts per
// address, so that an MFC can stay silent over several tries in a row.
class RandomFaults {
public:
    // Takes SEED:PERCENT[:KINDS[:BURST]]. "7:10:silent,late=50:3" means seed 7, a 10 percent
    // chance, silence or a delay of up to 50 ms, and bursts of 1 to 3 requests. Since ':'
    // separates the fields, a kind's argument is written with '='.
    bool Parse(const std::string& spec) {
        std::vector<std::string> parts;
        std::string::size_type from = 0;
        for (;;) {
            const auto c = spec.find(':', from);
            parts.push_back(
                spec.substr(from, c == std::string::npos ? std::string::npos : c - from));
            if (c == std::string::npos)
                break;
            from = c + 1;
        }
        if (parts.size() < 2 || parts.size() > 4)
            return false;
        char* end = nullptr;
        const unsigned long long seed = std::strtoull(parts[0].c_str(), &end, 10);
        if (parts[0].empty() || *end)
            return false;
        FPercent = std::strtod(parts[1].c_str(), &end);
        // Written as a negated range so that NaN is refused as well.
        if (parts[1].empty() || *end || !(FPercent >= 0 && FPercent <= 100))
            return false;
        // An empty third field also means all kinds, so that a burst can be given alone, as in
        // "7:10::3".
        std::string kinds = parts.size() > 2 && !parts[2].empty()
                                ? parts[2]
                                : "silent,badcrc,exception,late,wrongcount,garbage,short,foreign";
        // With a comma after the last kind too, the loop below finds each kind by the comma that
        // ends it.
        kinds += ',';
        for (std::string::size_type a = 0, b; (b = kinds.find(',', a)) != std::string::npos;
             a = b + 1) {
            std::string k = kinds.substr(a, b - a);
            int arg = 0;
            if (auto eq = k.find('='); eq != std::string::npos) {
                arg = std::atoi(k.c_str() + eq + 1);
                k.resize(eq);
            }
            FaultKind kind = FaultKind::None;
            // No name in this list is empty, so an empty entry, as between two commas, stays None
            // and is refused like an unknown word.
            for (FaultKind c :
                 {FaultKind::Silent, FaultKind::BadCrc, FaultKind::Exception, FaultKind::Late,
                  FaultKind::WrongCount, FaultKind::Garbage, FaultKind::Short, FaultKind::Foreign})
                if (k == FaultName(c))
                    kind = c;
            if (kind == FaultKind::None || arg < 0)
                return false;
            // Next draws the delay from 1..Arg, so Late needs a limit of at least 1.
            if (kind == FaultKind::Late && arg == 0)
                arg = 20;
            // Repeated kinds are kept on purpose: "silent,silent,late" draws silent two times out
            // of three.
            FKinds.push_back(Fault{kind, arg, -1});
        }
        FBurst = parts.size() > 3 ? std::atoi(parts[3].c_str()) : 1;
        if (FKinds.empty() || FBurst < 1)
            return false;
        FRng.seed(seed);
        // Set only once the whole text has been accepted; Handle asks On() before it calls Next.
        FOn = true;
        return true;
    }

    bool On() const { return FOn; }

    // The fault of this request to `addr` (kind None for a clean one).
    Fault Next(int addr) {
        // The first request to an address creates an entry with Left 0, that is, no burst running.
        Pending& p = FPending[addr];
        // Inside a burst the stored fault is repeated and no random number is drawn. All addresses
        // share one generator, so the faults repeat between runs only if the requests come in the
        // same order across all addresses.
        if (p.Left > 0) {
            --p.Left;
            return p.F;
        }
        // The draw lies in 0..100 without 100 itself, so 0 percent never starts a fault and 100
        // percent starts one on every draw.
        if (std::uniform_real_distribution<double>(0.0, 100.0)(FRng) >= FPercent)
            return Fault{};
        Fault f = FKinds[std::uniform_int_distribution<std::size_t>(0, FKinds.size() - 1)(FRng)];
        // Arg was the upper limit so far; here it becomes the actual delay. It is drawn once, so
        // all requests of a burst wait equally long.
        if (f.Kind == FaultKind::Late)
            f.Arg = std::uniform_int_distribution<int>(1, f.Arg)(FRng);
        else if (f.Kind == FaultKind::Exception && f.Arg == 0)
            f.Arg = std::uniform_int_distribution<int>(1, 4)(FRng);
        p.F = f;
        // Less one, because this request already uses up the first of the burst: a draw of 3
        // leaves 2 for later.
        p.Left = std::uniform_int_distribution<int>(1, FBurst)(FRng) - 1;
        return f;
    }

private:
    // The burst of one address: its fault and how many more requests will get it.
    struct Pending {
        Fault F;
        int Left = 0;
    };
    bool FOn = false;
    double FPercent = 0;
    int FBurst = 1;
    std::vector<Fault> FKinds;
    std::map<int, Pending> FPending;
    std::mt19937_64 FRng;
};

// The slave itself, run by one thread: Serve reads bytes, TakeRtu or TakeAscii cuts requests out
// of them, Handle picks a fault and answers through Send. The descriptor and the journal are
// borrowed; main opens and closes them.
class Sim {
public:
    Sim(const Options& o, std::map<int, Mfc> mfcs, int fd, FILE* journal, RandomFaults random)
        : FOpt(o), FMfcs(std::move(mfcs)), FFd(fd), FJournal(journal), FRng(12345),
          FRandom(std::move(random)) {}

    // Runs until gStop is set or the device fails with an error that waiting will not cure. Bytes
    // gather in buf, since a read may bring part of a request or several at once.
    void Serve() {
        std::vector<uint8_t> buf;
        buf.reserve(1024);
        auto lastByte = Clock::now();
        auto nextNoise = Clock::now();
        while (!gStop) {
            int wait = 100;
            if (FOpt.Noise > 0 && gNoise) {
                nextNoise = Noise(nextNoise);
                // The floor of 0 matters because poll takes a negative timeout as "wait for ever".
                // The ceiling of 100 ms keeps gStop and gNoise checked even when the next noise
                // byte is far off.
                wait = static_cast<int>(std::clamp<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(nextNoise - Clock::now())
                        .count(),
                    0, 100));
            }
            pollfd p{FFd, POLLIN, 0};
            const int n = ::poll(&p, 1, wait);
            // An interrupted poll is no failure: it is treated like a timeout below, and the loop
            // then looks at gStop again.
            if (n < 0 && errno != EINTR)
                return;
            if (n <= 0) {
                // A fragment nobody completes is dropped after a quiet spell.
                if (!buf.empty() && Clock::now() - lastByte > std::chrono::milliseconds(100))
                    buf.clear();
                continue;
            }
            // While the hang-up lasts poll returns at once, so without the pause this loop would
            // spin.
            if (p.revents & (POLLHUP | POLLERR)) {
                // The master side closed the device; wait for it to come back.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            uint8_t tmp[512];
            const ssize_t r = ::read(FFd, tmp, sizeof tmp);
            if (r <= 0) {
                // EIO is among the errors to wait out: on Linux the master of a pseudo-terminal
                // reads it while nobody has the slave side open.
                if (r < 0 && errno != EAGAIN && errno != EINTR && errno != EIO)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            lastByte = Clock::now();
            buf.insert(buf.end(), tmp, tmp + r);
            // Both take the complete requests out of buf and leave an unfinished rest for the next
            // read.
            FOpt.Ascii ? TakeAscii(buf) : TakeRtu(buf);
        }
    }

private:
    // Line noise: single random bytes whose gaps are drawn at random around
    // the mean of the rate (most are short, a long one is rare), never inside
    // a frame of ours. Writes what is due and returns when the next is due.
    Clock::time_point Noise(Clock::time_point next) {
        // Serve calls this between requests on the thread that also writes the replies, which is
        // why no noise can land inside a frame.
        const auto now = Clock::now();
        if (next < now - std::chrono::seconds(1))
            next = now; // noise was off: start afresh, not with a burst
        // The due time moves on from the previous due time and not from now, so a late wake-up is
        // made up for and the mean rate holds.
        while (next <= now) {
            // Dropped when nobody reads the line and its buffer is full.
            const uint8_t b = static_cast<uint8_t>(FNoiseRng());
            (void)!::write(FFd, &b, 1);
            // The mean gap is 1 / Noise seconds: at a rate of 50 it is 20 ms.
            const double gap = std::exponential_distribution<double>(FOpt.Noise)(FNoiseRng);
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(gap));
        }
        return next;
    }

    void TakeRtu(std::vector<uint8_t>& buf) {
        // Requests of functions 3 and 6 are 8 bytes long; resynchronise on
        // anything that does not check.
        while (buf.size() >= 8) {
            // CRC over the first six bytes, compared with the last two, low byte first.
            if (Crc16(buf.data(), 6) == (buf[6] | buf[7] << 8)) {
                Handle(buf.data(), 6, buf.data(), 8);
                buf.erase(buf.begin(), buf.begin() + 8);
            } else {
                // Dropping a single byte and trying again means a stray byte costs only itself:
                // with one noise byte before a request, the second try finds the request.
                buf.erase(buf.begin());
            }
        }
    }

    void TakeAscii(std::vector<uint8_t>& buf) {
        for (;;) {
            auto nl = std::find(buf.begin(), buf.end(), '\n');
            if (nl == buf.end())
                return;
            // Copied before the erase, which makes iterators into buf invalid. The whole line is
            // kept because Handle may echo it.
            std::vector<uint8_t> line(buf.begin(), nl + 1);
            buf.erase(buf.begin(), nl + 1);
            // Whatever stands before the first colon, such as line noise, is skipped.
            auto colon = std::find(line.begin(), line.end(), ':');
            if (colon == line.end())
                continue;
            std::vector<uint8_t> bin;
            bool ok = true;
            // Two characters make one byte. The check on it + 1 keeps the pair inside the line,
            // and '\r' ends the data.
            for (auto it = colon + 1; it + 1 < line.end() && *it != '\r'; it += 2) {
                const std::string pair(it, it + 2);
                char* end = nullptr;
                const long v = std::strtol(pair.c_str(), &end, 16);
                // Both characters must have been used up; one bad pair spoils the whole line.
                ok = ok && end == pair.c_str() + 2;
                bin.push_back(static_cast<uint8_t>(v));
            }
            if (!ok)
                continue; // not hex: not a request
            uint8_t sum = 0;
            for (uint8_t b : bin)
                sum += b;
            // Six request bytes and the LRC, which makes the sum 0 modulo 256: 01 03 00 00 00 0A
            // add up to 0x0E, so the LRC is 0xF2.
            if (bin.size() == 7 && sum == 0)
                Handle(bin.data(), 6, line.data(), line.size());
        }
    }

    // Moves Measured on by the time since the last call. The exponential makes the result
    // independent of how often it is called: from 0 towards 16000, one second gives about 10114
    // whether in one step or ten. Call it before changing SetPoint, or the time already past would
    // count towards the new one.
    void Update(Mfc& m) {
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - m.Last).count();
        m.Last = now;
        // First-order lag of about a second towards the set point.
        m.Measured += (m.SetPoint - m.Measured) * (1.0 - std::exp(-dt / 1.0));
    }

    // Returns false for a register that does not exist; Handle turns that into exception 2.
    // Reading register 32 also moves the simulated flow on, unless the lag is off.
    bool ReadReg(Mfc& m, int reg, uint16_t& v) {
        if (auto fx = m.Fixed.find(reg); fx != m.Fixed.end()) {
            v = fx->second;
            return true;
        }
        uint32_t capBits;
        // The capacity goes out as the bits of a 32-bit float, high word in 33128. 600.0 is
        // 0x44160000, so the two registers read 0x4416 and 0x0000.
        const float cap = static_cast<float>(m.Capacity);
        std::memcpy(&capBits, &cap, 4);
        switch (reg) {
        case 32: {
            // Without lag the reading is exactly the set point: no noise and no wander either.
            if (FOpt.NoLag) {
                v = static_cast<uint16_t>(m.SetPoint);
                return true;
            }
            Update(m);
            std::uniform_int_distribution<int> noise(-8, 8);
            // Up to 8 raw units of jitter either way, left out at set point 0 so that the reading
            // settles at zero.
            double raw = m.Measured + (m.SetPoint > 0 ? noise(FRng) : 0);
            if (FOpt.Wander > 0) {
                // A slow swing of about half a minute, out of step between MFCs.
                const double t = std::chrono::duration<double>(m.Last.time_since_epoch()).count();
                // In proportion to the flow: at 5 percent and a measured 16000 the swing is 800 up
                // and down.
                raw += m.Measured * FOpt.Wander / 100.0 *
                       std::sin(2 * std::numbers::pi * t / 30.0 + m.Phase);
            }
            // Jitter and swing can push the value below 0, and converting a negative double to an
            // unsigned type is undefined, so it is clamped first.
            v = static_cast<uint16_t>(std::clamp(raw, 0.0, 65535.0));
            return true;
        }
        case 33:
            v = static_cast<uint16_t>(m.SetPoint);
            return true;
        case 47:
            v = m.Unit;
            return true;
        case 33128:
            v = static_cast<uint16_t>(capBits >> 16);
            return true;
        case 33129:
            v = static_cast<uint16_t>(capBits & 0xFFFF);
            return true;
        default:
            return false;
        }
    }

    // Takes the frame without its checksum and adds it. Callers pass withCrc as false when they
    // have already prepared the end of the frame themselves.
    void Send(std::vector<uint8_t> frame, bool withCrc = true) {
        if (withCrc)
            AddCrc(frame);
        std::vector<uint8_t> out;
        if (FOpt.Ascii) {
            // Replace the CRC by the LRC and write the frame in hex.
            if (withCrc)
                frame.resize(frame.size() - 2);
            uint8_t sum = 0;
            for (uint8_t b : frame)
                sum += b;
            // The two's complement of the sum, so that a receiver adding up all bytes gets 0.
            frame.push_back(static_cast<uint8_t>(-sum));
            static const char hex[] = "0123456789ABCDEF";
            out.push_back(':');
            for (uint8_t b : frame) {
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 15]);
            }
            out.push_back('\r');
            out.push_back('\n');
        } else {
            out = std::move(frame);
        }
        // The wait comes first because the write delivers the whole frame at once; the receiver
        // gets it when its last byte would have arrived.
        WireDelay(out.size());
        Write(out.data(), out.size());
    }

    // With wire-time emulation: the end of the request on the wire, from its
    // arrival; the reply is written when it would have ended on the wire.
    // One deadline for both frames, so that the sleeps' lateness does not
    // add up.
    Clock::time_point FWireDue{};

    // The descriptor is non-blocking, so a write may take only part of the data or none. This goes
    // on until all is written, and gives up the rest on a real error.
    void Write(const uint8_t* d, size_t n) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(FFd, d + done, n - done);
            if (w > 0)
                done += static_cast<size_t>(w);
            else if (w < 0 && errno != EAGAIN && errno != EINTR)
                return;
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // Counts 11 bits per byte, the Modbus RTU character with start, parity and stop bits. Eight
    // bytes at 9600 baud take 9166 us. Baud must not be 0 here; both callers check that.
    std::chrono::microseconds WireTime(size_t bytes) const {
        return std::chrono::microseconds(static_cast<long long>(bytes) * 11 * 1000000 / FOpt.Baud);
    }

    // The request of `bytes` has just arrived.
    void RequestOnWire(size_t bytes) {
        if (FOpt.Baud > 0)
            FWireDue = Clock::now() + WireTime(bytes);
    }

    // Waits until a reply of `bytes` would have ended on the wire.
    void WireDelay(size_t bytes) {
        if (FOpt.Baud <= 0)
            return;
        // Normally the reply follows on from the end of the request: at 9600 baud, 8 bytes in and
        // 7 out end about 17.2 ms after arrival. If that moment has passed, say after a Late
        // fault, the reply's time counts from now.
        FWireDue = std::max(FWireDue, Clock::now()) + WireTime(bytes);
        // Asleep until shortly before, then awake: a woken thread runs late.
        std::this_thread::sleep_until(FWireDue - std::chrono::microseconds(150));
        while (Clock::now() < FWireDue)
            std::this_thread::yield();
    }

    // Answers one checked request. pdu is address, function and two 16-bit values with the high
    // byte first; raw is the request as received, used for the echo and for its length on the
    // wire. Faults act at different points below, so the order of the steps decides what each one
    // still lets through.
    void Handle(const uint8_t* pdu, size_t, const uint8_t* raw, size_t rawLen) {
        // Done before address and fault are looked at, so a request that gets no answer is echoed
        // too.
        if (FOpt.Echo)
            Write(raw, rawLen);
        RequestOnWire(rawLen);
        const int addr = pdu[0], func = pdu[1];
        const int a = pdu[2] << 8 | pdu[3], b = pdu[4] << 8 | pdu[5];
        auto it = FMfcs.find(addr);
        FaultKind fault = FaultKind::None;
        int arg = 0;
        if (it != FMfcs.end()) {
            // A reference, since the first request time and the remaining count have to stay with
            // the MFC.
            Fault& f = it->second.F;
            const auto now = Clock::now();
            if (f.FirstRequest == Clock::time_point{})
                f.FirstRequest = now;
            const bool begun =
                std::chrono::duration<double>(now - f.FirstRequest).count() >= f.After;
            // Only requests that actually get the fault use up Times; those before After has
            // passed do not.
            if (f.Kind != FaultKind::None && f.Times != 0 && begun) {
                fault = f.Kind;
                arg = f.Arg;
                if (f.Times > 0)
                    --f.Times;
            }
        }
        // A fixed fault that has not begun yet or has run out leaves the request open to a random
        // one.
        if (fault == FaultKind::None && it != FMfcs.end() && FRandom.On()) {
            const Fault r = FRandom.Next(addr);
            fault = r.Kind;
            arg = r.Arg;
        }
        // Before the returns below, so that silent faults and unknown addresses are recorded as
        // well.
        Journal(addr, func, a, b, it != FMfcs.end(), fault);
        if (it == FMfcs.end() || fault == FaultKind::Silent)
            return;
        Mfc& m = it->second;
        // This holds up the only thread, so requests to other addresses wait as well. Afterwards
        // the normal reply is sent.
        if (fault == FaultKind::Late)
            std::this_thread::sleep_for(std::chrono::milliseconds(arg));
        if (fault == FaultKind::Garbage) {
            // Noise, never a frame that checks: whatever length the master
            // takes it for (5 to 7 bytes), the CRC is wrong.
            std::vector<uint8_t> g(7);
            do {
                for (auto& x : g)
                    x = static_cast<uint8_t>(FRng());
            } while (std::any_of(g.begin(), g.end() - 2, [&](const uint8_t& x) {
                // For the byte at index i this is the frame whose CRC sits at i + 1 and i + 2. The
                // range ends two bytes early so that both exist; lengths 3 and 4 are passed over.
                const size_t n =
                    static_cast<size_t>(&x - g.data()) + 3; // frame length ending 2 bytes later
                return n >= 5 && Crc16(g.data(), n - 2) == (g[n - 2] | g[n - 1] << 8);
            }));
            Send(g, false);
            return;
        }
        // Foreign changes only the address; the CRC is added later over the changed bytes, so the
        // frame itself checks.
        std::vector<uint8_t> r{static_cast<uint8_t>(fault == FaultKind::Foreign ? addr + 1 : addr),
                               static_cast<uint8_t>(func)};
        // An exception reply repeats the function with its top bit set, 3 becoming 0x83, followed
        // by the code. It leaves with a good CRC, so BadCrc and Short do not touch it.
        auto exception = [&](int code) {
            r[1] = static_cast<uint8_t>(func | 0x80);
            r.push_back(static_cast<uint8_t>(code));
            Send(r);
        };
        // Decided before the function is carried out, so a write that gets this fault leaves the
        // set point as it was.
        if (fault == FaultKind::Exception)
            return exception(arg ? arg : 4);
        if (func == 3) {
            // 125 registers are the most Modbus allows in one read.
            if (b < 1 || b > 125)
                return exception(3);
            std::vector<uint16_t> vals;
            for (int i = 0; i < b; ++i) {
                uint16_t v;
                // One unknown register refuses the whole read: 3 registers from 32 on fail at 34,
                // unless --reg defines it.
                if (!ReadReg(m, a + i, v))
                    return exception(2);
                vals.push_back(v);
            }
            // One register too many in an otherwise correct reply: a request for 2 gets 6 data
            // bytes where 4 are due. Writes are not affected by this kind.
            if (fault == FaultKind::WrongCount)
                vals.push_back(0);
            r.push_back(static_cast<uint8_t>(vals.size() * 2));
            for (uint16_t v : vals) {
                r.push_back(v >> 8);
                r.push_back(v & 0xFF);
            }
        } else if (func == 6) {
            if (a != 33)
                return exception(2);
            // Settles the flow up to this moment under the old set point before the new one takes
            // over.
            Update(m);
            // Values above 32000 are stored as 32000, while the reply repeats the request's own
            // value; reading register 33 shows what was kept. BadCrc, Short and Foreign spoil only
            // the reply, so the write still counts.
            m.SetPoint = std::min(b, 32000);
            for (int i = 2; i < 6; ++i)
                r.push_back(pdu[i]);
        } else {
            return exception(1);
        }
        if (fault == FaultKind::BadCrc) {
            AddCrc(r);
            // XOR with a non-zero constant always changes the byte, so the CRC cannot happen to be
            // right.
            r.back() ^= 0x5A;
            Send(r, false);
        } else if (fault == FaultKind::Short) {
            AddCrc(r);
            // Keeps the first half, rounded down: a reply with one register has 7 bytes, of which
            // 3 are sent.
            r.resize(r.size() / 2);
            Send(r, false);
        } else {
            Send(r);
        }
    }

    // One JSON object per line. The last number is called "value" for function 6 and "count" for
    // all others.
    void Journal(int addr, int func, int a, int b, bool known, FaultKind fault) {
        if (!FJournal)
            return;
        // Wall-clock time, unlike the steady clock used elsewhere, so that entries can be matched
        // with other logs.
        const double t =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        std::fprintf(FJournal,
                     "{\"time\":%.6f,\"address\":%d,\"function\":%d,\"register\":%d,\"%s\":%d,"
                     "\"known\":%s,\"fault\":\"%s\"}\n",
                     t, addr, func, a, func == 6 ? "value" : "count", b, known ? "true" : "false",
                     FaultName(fault));
        // Flushed line by line, so a reader can follow along and a killed process loses no earlier
        // entry.
        std::fflush(FJournal);
    }

    Options FOpt;
    std::map<int, Mfc> FMfcs;
    int FFd;
    FILE* FJournal;
    std::mt19937 FRng;
    RandomFaults FRandom;
    // Separate from FRng, so that line noise does not shift the jitter of the measured values.
    // Both have fixed seeds.
    std::mt19937 FNoiseRng{4242};
};

// Without raw mode the terminal layer would echo input and treat bytes such as 0x03 or 0x0D as
// control characters. The line speed stays as it is, and a descriptor that is no terminal is left
// alone.
void MakeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Fetches an option's value and moves i past it, so the loop does not take the value for
        // an option.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--pty")
            o.Pty = next();
        else if (a == "--device")
            o.Device = next();
        else if (a == "--journal")
            o.Journal = next();
        else if (a == "--baud")
            o.Baud = std::atol(next().c_str());
        else if (a == "--dilution-base")
            o.DilutionBase = std::atoi(next().c_str());
        else if (a == "--flow-base")
            o.FlowBase = std::atoi(next().c_str());
        else if (a == "--count")
            o.Count = std::atoi(next().c_str());
        else if (a == "--ascii")
            o.Ascii = true;
        else if (a == "--echo")
            o.Echo = true;
        else if (a == "--fault")
            o.Faults.push_back(next());
        else if (a == "--reg")
            o.Regs.push_back(next());
        else if (a == "--no-lag")
            o.NoLag = true;
        else if (a == "--setpoint")
            o.SetPoints.push_back(next());
        else if (a == "--wander")
            o.Wander = std::atof(next().c_str());
        else if (a == "--random-faults")
            o.RandomFaults = next();
        else if (a == "--noise") {
            o.Noise = std::atof(next().c_str());
            if (!(o.Noise > 0 && o.Noise <= 100000)) {
                std::fprintf(stderr, "blendex-mfcsim: bad noise rate\n");
                return 2;
            }
        } else {
            Usage();
            return 2;
        }
    }
    // True when both or neither are given; exactly one is needed.
    if (o.Pty.empty() == o.Device.empty()) {
        Usage();
        return 2;
    }

    std::map<int, Mfc> mfcs;
    // Has to come before the faults, registers and set points, which look their addresses up in
    // this map. Where the two ranges overlap, the later assignment wins.
    for (int i = 0; i < o.Count; ++i) {
        Mfc d;
        d.Dilution = true;
        d.Capacity = 600.0; // ml/min
        d.Unit = 2;
        mfcs[o.DilutionBase + i] = d;
        Mfc f;
        f.Dilution = false;
        f.Capacity = 1.0; // l/min
        f.Unit = 0;
        mfcs[o.FlowBase + i] = f;
    }
    for (const auto& f : o.Faults) {
        if (!ParseFault(f, mfcs)) {
            std::fprintf(stderr, "blendex-mfcsim: bad fault '%s'\n", f.c_str());
            return 2;
        }
    }

    RandomFaults random;
    if (!o.RandomFaults.empty() && !random.Parse(o.RandomFaults)) {
        std::fprintf(stderr, "blendex-mfcsim: bad random faults '%s'\n", o.RandomFaults.c_str());
        return 2;
    }

    for (const auto& r : o.Regs) {
        // ADDR:REG=VALUE, VALUE decimal or 0x-hex.
        unsigned addr = 0, reg = 0;
        char val[32] = {};
        auto m = mfcs.end();
        // Only a full match looks the address up; otherwise m stays at end() and the entry is
        // refused. The width 31 leaves room for the terminating zero in val.
        if (std::sscanf(r.c_str(), "%u:%u=%31s", &addr, &reg, val) == 3)
            m = mfcs.find(static_cast<int>(addr));
        if (m == mfcs.end() || reg > 65535) {
            std::fprintf(stderr, "blendex-mfcsim: bad register '%s'\n", r.c_str());
            return 2;
        }
        m->second.Fixed[static_cast<int>(reg)] =
            static_cast<uint16_t>(std::strtoul(val, nullptr, 0));
    }

    for (const auto& sp : o.SetPoints) {
        // ADDR:RAW, the set point the MFC holds from before (0..32000); the
        // flow is already there.
        unsigned addr = 0, raw = 0;
        auto m = mfcs.end();
        if (std::sscanf(sp.c_str(), "%u:%u", &addr, &raw) == 2)
            m = mfcs.find(static_cast<int>(addr));
        if (m == mfcs.end() || raw > 32000) {
            std::fprintf(stderr, "blendex-mfcsim: bad set point '%s'\n", sp.c_str());
            return 2;
        }
        // Setting both means there is no ramp at the start.
        m->second.SetPoint = m->second.Measured = raw;
    }
    for (auto& [addr, m] : mfcs)
        m.Phase = addr * 2.399; // golden angle: neighbours swing apart

    int fd = -1;
    int slaveHold = -1;
    std::string path;
    if (!o.Pty.empty()) {
        fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
            std::perror("blendex-mfcsim: pseudo-terminal");
            return 1;
        }
        path = ptsname(fd);
        // Hold the slave side open so that the master never sees a hang-up
        // while the program under test closes and reopens the device.
        slaveHold = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (slaveHold >= 0)
            MakeRaw(slaveHold);
        ::unlink(o.Pty.c_str());
        // The number of the pseudo-terminal varies between runs, so the link gives it a fixed
        // name. An old link is removed first because symlink fails if the name exists.
        if (::symlink(path.c_str(), o.Pty.c_str()) != 0) {
            std::perror("blendex-mfcsim: symlink");
            return 1;
        }
    } else {
        path = o.Device;
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) {
            std::fprintf(stderr, "blendex-mfcsim: %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        MakeRaw(fd);
    }
    // The non-blocking flag set next is what lets Noise drop bytes on a full line and Write retry
    // where they would otherwise hang.
    MakeRaw(fd);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Wire time is emulated with sleeps: the default 50 us of timer slack
    // would add to every frame.
    if (o.Baud > 0)
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

    FILE* journal = nullptr;
    if (!o.Journal.empty()) {
        // Opened for appending, so entries of earlier runs stay.
        journal = std::fopen(o.Journal.c_str(), "a");
        if (!journal) {
            std::fprintf(stderr, "blendex-mfcsim: %s: %s\n", o.Journal.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }

    // Never outlive the program that started us (a test that crashed).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before the prctl above, its signal will never come; being adopted by
    // process 1 shows that.
    if (getppid() == 1)
        return 0;

    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction noise {};
    noise.sa_handler = OnNoiseSignal;
    sigaction(SIGUSR1, &noise, nullptr);
    sigaction(SIGUSR2, &noise, nullptr);

    // Printed once the device is open and the handlers are in place, so a starter can wait for
    // this line. The flush matters when stdout is a pipe, which is buffered.
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);

    // The MFCs and the random faults move into sim and must not be used here afterwards.
    Sim sim(o, std::move(mfcs), fd, journal, std::move(random));
    sim.Serve();

    // Reached after a stop signal and also when Serve gives up on the device.
    if (!o.Pty.empty())
        ::unlink(o.Pty.c_str());
    if (journal)
        std::fclose(journal);
    if (slaveHold >= 0)
        ::close(slaveHold);
    ::close(fd);
    return 0;
}
