// The Modbus worker on a scripted serial line: replies come in the chunks
// and at the times each row gives, on the line's own clock, and one
// transaction runs on the test's thread in microseconds. What the worker
// made of them (outcome, tries, frames, the time each frame went out, what
// it dropped) is checked exactly. The pseudo-terminal tests (tst_modbus)
// run the same worker on a real device.

#include "platform/modbus/ModbusFrame.h"
#include "platform/modbus/ModbusWorker.h"
#include "platform/modbus/ScriptedLine.h"

#include <QTest>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

using namespace blx;

namespace {

// Bytes arriving `AfterNs` after the write with index `Write` (-1: after the
// start of the line's clock).
struct TChunk {
    int Write = 0;
    qint64 AfterNs = 0;
    QByteArray Bytes;
};
using TScript = QList<TChunk>;

constexpr qint64 Ms(qint64 ms) {
    return ms * 1000000;
}
// One character at 9600 baud with 8 data bits, even parity and a stop bit
// (the default line): 11 bits.
constexpr qint64 kChar = 11 * 1000000000LL / 9600;
// The default gap timeout: a reply silent this long has broken off.
constexpr qint64 kGap = Ms(50);

// The line of most rows: 9600 baud 8E1, a receive timeout of 100 ms, the
// given tries, the default silent interval of 4 characters.
TModbusSettings Settings(quint32 tries = 1,
                         const std::function<void(TModbusSettings&)>& more = {}) {
    TModbusSettings s;
    s.ReceiveTimeout = 100;
    s.MaxRetries = tries;
    if (more)
        more(s);
    return s;
}

TModbusRequest Read(quint8 address, quint16 start, quint16 count) {
    TModbusRequest r;
    r.ID = 7;
    r.Address = address;
    r.Function = 3;
    r.A = start;
    r.B = count;
    return r;
}

TModbusRequest Write(quint8 address, quint16 reg, quint16 value) {
    TModbusRequest r = Read(address, reg, value);
    r.Function = 6;
    return r;
}

QByteArray WithCrc(QByteArray pdu) {
    const qsizetype n = pdu.size();
    pdu.resize(n + 2);
    modbus::AppendCrc(reinterpret_cast<std::uint8_t*>(pdu.data()), static_cast<std::size_t>(n));
    return pdu;
}

QByteArray Hex(const char* hex) {
    return QByteArray::fromHex(hex);
}

// The RTU request frame the worker sends for `r`.
QByteArray RequestFrame(const TModbusRequest& r) {
    std::uint8_t f[8];
    if (r.Function == 3)
        modbus::BuildReadHolding(f, r.Address, r.A, r.B);
    else
        modbus::BuildWriteSingle(f, r.Address, r.A, r.B);
    return QByteArray(reinterpret_cast<const char*>(f), 8);
}

// A normal reply of slave 101 to a one-register read.
QByteArray ReadReply(quint16 value, quint8 address = 101) {
    QByteArray pdu;
    pdu.append(char(address)).append('\x03').append('\x02');
    pdu.append(char(value >> 8)).append(char(value & 0xFF));
    return WithCrc(pdu);
}

QByteArray AsciiFrame(const QByteArray& pdu) {
    std::uint8_t out[modbus::kMaxAsciiFrame];
    const std::size_t n = modbus::RtuToAscii(reinterpret_cast<const std::uint8_t*>(pdu.constData()),
                                             static_cast<std::size_t>(pdu.size()), out);
    return QByteArray(reinterpret_cast<const char*>(out), static_cast<qsizetype>(n));
}

// The same bytes in chunks of `size`, the first arriving `firstNs` after the
// write, each further one when its last byte is through at 9600 baud.
TScript InChunks(const QByteArray& bytes, qsizetype size, qint64 firstNs) {
    TScript s;
    for (qsizetype i = 0; i < bytes.size(); i += size) {
        const qsizetype through = std::min(i + size, bytes.size()) - std::min(size, bytes.size());
        s << TChunk{0, firstNs + through * kChar, bytes.mid(i, size)};
    }
    return s;
}

QString Rx(const QByteArray& frame) {
    return QStringLiteral("RX ") + QString::fromLatin1(frame.toHex(' '));
}

// One worker on one scripted line, driven without its thread.
class TScriptedWorker {
public:
    TScriptedWorker(const TModbusSettings& s, const TScript& script) {
        auto line = std::make_unique<TScriptedLine>(s);
        Line = line.get();
        for (const TChunk& c : script) {
            if (c.Write < 0)
                Line->ArriveAt(std::chrono::nanoseconds(c.AfterNs), c.Bytes);
            else
                Line->ArriveAfterWrite(c.Write, std::chrono::nanoseconds(c.AfterNs), c.Bytes);
        }
        Worker = std::make_unique<TModbusWorker>(std::move(line), s, 1, &HandOff);
        Line->OnStop = [this] {
            Stopped = true;
            Worker->Stop();
        };
    }

    // Runs one transaction and takes what the worker posted.
    bool Run(const TModbusRequest& r) {
        const bool kept = Worker->Transact(r);
        std::size_t n = 0;
        HandOff.Take(Events, n);
        for (std::size_t i = 0; i < n; ++i) {
            const TWorkerEvent& e = Events[i];
            switch (e.Kind) {
            case TWorkerEvent::FrameSent:
                Frames << QStringLiteral("TX");
                break;
            case TWorkerEvent::FrameReceived:
                Frames << Rx(e.Frame);
                break;
            case TWorkerEvent::Completed:
                Completions.push_back(e);
                break;
            case TWorkerEvent::PortLost:
                Lost << e.Error;
                break;
            }
        }
        return kept;
    }

    // Times of the frames written, from the first one.
    QList<qint64> WriteTimes() const {
        QList<qint64> out;
        for (const auto& e : Line->Events())
            if (e.Kind == TScriptedLine::TEvent::Written)
                out << (e.At - FirstWrite()).count();
        return out;
    }
    std::chrono::nanoseconds FirstWrite() const {
        for (const auto& e : Line->Events())
            if (e.Kind == TScriptedLine::TEvent::Written)
                return e.At;
        return std::chrono::nanoseconds::max();
    }

    // Declared first: the worker posts into it until it is destroyed.
    TModbusHandOff HandOff;
    std::vector<TWorkerEvent> Events;
    TScriptedLine* Line = nullptr;
    std::unique_ptr<TModbusWorker> Worker;
    QStringList Frames;
    std::vector<TWorkerEvent> Completions;
    QStringList Lost;
    bool Stopped = false; // Close reached the worker
};

// Register value of a normal one-register read, the code of an exception
// reply, -1 otherwise.
int ValueOf(const TWorkerEvent& e) {
    if (e.Info.Reply == srExceptionReply)
        return e.Info.ExceptionCode;
    if (e.Info.Reply == srNormalReply && e.DataLen == 2)
        return e.Data[0] << 8 | e.Data[1];
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(TChunk)
Q_DECLARE_METATYPE(blx::TModbusSettings)
Q_DECLARE_METATYPE(blx::TModbusRequest)
Q_DECLARE_METATYPE(blx::TServerReply)

class TestModbusScripted : public QObject {
    Q_OBJECT

private slots:
    void oneRequest_data() {
        QTest::addColumn<TModbusSettings>("settings");
        QTest::addColumn<TModbusRequest>("request");
        QTest::addColumn<TScript>("script");
        QTest::addColumn<TServerReply>("reply");
        QTest::addColumn<int>("value"); // see ValueOf
        QTest::addColumn<int>("retries");
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<int>("crcErrors");
        QTest::addColumn<int>("broken");
        QTest::addColumn<qint64>("replyUs");
        QTest::addColumn<QList<qint64>>("writes"); // from the first frame written

        const TModbusRequest read = Read(101, 32, 1);
        const QByteArray r42 = ReadReply(42);
        const QByteArray exception = WithCrc(Hex("658302"));
        using L = QList<qint64>;

        QTest::newRow("reply in one piece")
            << Settings() << read << TScript{{0, Ms(10), r42}} << srNormalReply << 42 << 0
            << QStringList{"TX", Rx(r42)} << 0 << 0 << qint64(10000) << L{0};
        QTest::newRow("reply in seven chunks")
            << Settings() << read << InChunks(r42, 1, Ms(10)) << srNormalReply << 42 << 0
            << QStringList{"TX", Rx(r42)} << 0 << 0 << (Ms(10) + 6 * kChar) / 1000 << L{0};
        // The gap timeout is never below 50 ms, since pseudo-terminals and USB
        // adapters deliver in bursts: gaps of 1.5 and 3.5 characters are
        // taken as part of the reply.
        QTest::newRow("gap of 1.5 characters inside the reply")
            << Settings() << read
            << TScript{{0, Ms(10), r42.left(3)},
                       {0, Ms(10) + 3 * kChar / 2 + 4 * kChar, r42.mid(3)}}
            << srNormalReply << 42 << 0 << QStringList{"TX", Rx(r42)} << 0 << 0
            << (Ms(10) + 3 * kChar / 2 + 4 * kChar) / 1000 << L{0};
        QTest::newRow("gap of 3.5 characters inside the reply")
            << Settings() << read
            << TScript{{0, Ms(10), r42.left(3)},
                       {0, Ms(10) + 7 * kChar / 2 + 4 * kChar, r42.mid(3)}}
            << srNormalReply << 42 << 0 << QStringList{"TX", Rx(r42)} << 0 << 0
            << (Ms(10) + 7 * kChar / 2 + 4 * kChar) / 1000 << L{0};
        // Broken off after the gap timeout; the rest is read away until the
        // line is quiet for a gap, and only then does the retry go out.
        QTest::newRow("gap beyond the gap timeout, retried")
            << Settings(2) << read
            << TScript{{0, Ms(10), r42.left(3)}, {0, Ms(70), r42.mid(3)}, {1, Ms(10), r42}}
            << srNormalReply << 42 << 1 << QStringList{"TX", Rx(r42.left(3)), "TX", Rx(r42)} << 0
            << 1 << qint64(10000) << L{0, Ms(70) + kGap};
        QTest::newRow("reply breaks off")
            << Settings() << read << TScript{{0, Ms(10), r42.left(4)}} << srInvalidFrame << -1 << 0
            << QStringList{"TX", Rx(r42.left(4))} << 0 << 1 << (Ms(10) + kGap) / 1000 << L{0};
        // The garbage runs into the reply: one bad frame, dropped with the
        // rest of the reply once the line is quiet, then the retry.
        QTest::newRow("garbage before the reply, retried")
            << Settings(2) << read
            << TScript{{0, Ms(3), Hex("ffff")}, {0, Ms(10), r42}, {1, Ms(10), r42}} << srNormalReply
            << 42 << 1 << QStringList{"TX", Rx(Hex("ffff") + r42.left(3)), "TX", Rx(r42)} << 1 << 0
            << qint64(10000) << L{0, Ms(10) + kGap};
        QTest::newRow("reply from another slave, not retried")
            << Settings(3) << read << TScript{{0, Ms(10), ReadReply(42, 102)}} << srUnexpectedReply
            << -1 << 0 << QStringList{"TX", Rx(ReadReply(42, 102))} << 0 << 0 << qint64(10000)
            << L{0};
        QTest::newRow("reply of a function not asked for")
            << Settings() << read << TScript{{0, Ms(10), WithCrc(Hex("650402002a"))}}
            << srUnexpectedReply << -1 << 0 << QStringList{"TX", Rx(WithCrc(Hex("650402002a")))}
            << 0 << 0 << (Ms(10) + kGap) / 1000 << L{0};
        QTest::newRow("exception reply")
            << Settings() << read << TScript{{0, Ms(10), exception}} << srExceptionReply << 2 << 0
            << QStringList{"TX", Rx(exception)} << 0 << 0 << qint64(10000) << L{0};
        QTest::newRow("exception reply with bytes behind it")
            << Settings() << read << TScript{{0, Ms(10), exception + Hex("0000")}}
            << srExceptionReply << 2 << 0 << QStringList{"TX", Rx(exception)} << 0 << 0
            << qint64(10000) << L{0};
        QTest::newRow("byte count too small")
            << Settings() << read << TScript{{0, Ms(10), WithCrc(Hex("650300"))}}
            << srUnmatchedReply << -1 << 0 << QStringList{"TX", Rx(WithCrc(Hex("650300")))} << 0
            << 0 << qint64(10000) << L{0};
        QTest::newRow("byte count too large")
            << Settings() << read << TScript{{0, Ms(10), WithCrc(Hex("650304002a0000"))}}
            << srUnmatchedReply << -1 << 0 << QStringList{"TX", Rx(WithCrc(Hex("650304002a0000")))}
            << 0 << 0 << qint64(10000) << L{0};
        QTest::newRow("reply longer than its byte count")
            << Settings() << read << TScript{{0, Ms(10), r42 + Hex("1234")}} << srNormalReply << 42
            << 0 << QStringList{"TX", Rx(r42)} << 0 << 0 << qint64(10000) << L{0};
        QTest::newRow("bad crc") << Settings() << read
                                 << TScript{{0, Ms(10), r42.left(6) + char(r42.at(6) ^ 1)}}
                                 << srInvalidFrame << -1 << 0
                                 << QStringList{"TX", Rx(r42.left(6) + char(r42.at(6) ^ 1))} << 1
                                 << 0 << qint64(10000) << L{0};
        QTest::newRow("no reply: every try times out")
            << Settings(3, [](TModbusSettings& s) { s.RefetchDelay = 10; }) << read << TScript{}
            << srNone << -1 << 2 << QStringList{"TX", "TX", "TX"} << 0 << 0 << qint64(0)
            << L{0, Ms(110), Ms(220)};
        QTest::newRow("second try answered")
            << Settings(2) << read << TScript{{1, Ms(10), r42}} << srNormalReply << 42 << 1
            << QStringList{"TX", "TX", Rx(r42)} << 0 << 0 << qint64(10000) << L{0, Ms(100)};
        QTest::newRow("reply after the timeout")
            << Settings() << read << TScript{{0, Ms(150), r42}} << srNone << -1 << 0
            << QStringList{"TX"} << 0 << 0 << qint64(0) << L{0};
        // The first try's reply comes during the refetch delay: the retry
        // drops it and takes its own (another value).
        QTest::newRow("late reply dropped before the retry")
            << Settings(2, [](TModbusSettings& s) { s.RefetchDelay = 20; }) << read
            << TScript{{0, Ms(105), ReadReply(7)}, {1, Ms(10), r42}} << srNormalReply << 42 << 1
            << QStringList{"TX", "TX", Rx(r42)} << 0 << 0 << qint64(10000) << L{0, Ms(120)};
        // The reply time counts from the end of the echo.
        QTest::newRow("echo, then the reply")
            << Settings(1, [](TModbusSettings& s) { s.EchoQueryBeforeReply = true; }) << read
            << TScript{{0, 8 * kChar, RequestFrame(read)}, {0, Ms(20), r42}} << srNormalReply << 42
            << 0 << QStringList{"TX", Rx(r42)} << 0 << 0 << (Ms(20) - 8 * kChar) / 1000 << L{0};
        QTest::newRow("echo in pieces, with the reply behind it")
            << Settings(1, [](TModbusSettings& s) { s.EchoQueryBeforeReply = true; }) << read
            << (InChunks(RequestFrame(read), 3, 3 * kChar) << TChunk{0, Ms(20), r42})
            << srNormalReply << 42 << 0 << QStringList{"TX", Rx(r42)} << 0 << 0
            << (Ms(20) - 8 * kChar) / 1000 << L{0};
        QTest::newRow("echo missing")
            << Settings(1, [](TModbusSettings& s) { s.EchoQueryBeforeReply = true; }) << read
            << TScript{} << srNone << -1 << 0 << QStringList{"TX"} << 0 << 0 << qint64(0) << L{0};
        QTest::newRow("write answered by its echo")
            << Settings() << Write(101, 33, 16000)
            << TScript{{0, Ms(10), RequestFrame(Write(101, 33, 16000))}} << srNormalReply << -1 << 0
            << QStringList{"TX", Rx(RequestFrame(Write(101, 33, 16000)))} << 0 << 0 << qint64(10000)
            << L{0};
        QTest::newRow("ascii reply in pieces")
            << Settings(1, [](TModbusSettings& s) { s.TransmissionMode = tmASCII; }) << read
            << InChunks(AsciiFrame(Hex("650302002a")), 4, Ms(10)) << srNormalReply << 42 << 0
            << QStringList{"TX", Rx(AsciiFrame(Hex("650302002a")))} << 0 << 0
            << (Ms(10) + 11 * kChar) / 1000 << L{0}; // 15 characters, the first 4 at 10 ms
        QTest::newRow("ascii reply without its line end")
            << Settings(1, [](TModbusSettings& s) { s.TransmissionMode = tmASCII; }) << read
            << TScript{{0, Ms(10), AsciiFrame(Hex("650302002a")).chopped(1)}} << srInvalidFrame
            << -1 << 0 << QStringList{"TX", Rx(AsciiFrame(Hex("650302002a")).chopped(1))} << 0 << 1
            << (Ms(10) + kGap) / 1000 << L{0};
    }

    void oneRequest() {
        QFETCH(TModbusSettings, settings);
        QFETCH(TModbusRequest, request);
        QFETCH(TScript, script);
        QFETCH(TServerReply, reply);
        QFETCH(int, value);
        QFETCH(int, retries);
        QFETCH(QStringList, frames);
        QFETCH(int, crcErrors);
        QFETCH(int, broken);
        QFETCH(qint64, replyUs);
        QFETCH(QList<qint64>, writes);

        TScriptedWorker w(settings, script);
        QVERIFY(w.Run(request));
        QCOMPARE(w.Frames, frames);
        QCOMPARE(w.Completions.size(), std::size_t(1));
        const TWorkerEvent& done = w.Completions.front();
        QCOMPARE(done.Info.ID, request.ID);
        QCOMPARE(done.Info.Reply, reply);
        QCOMPARE(ValueOf(done), value);
        QCOMPARE(int(done.Info.Retries), retries);
        QCOMPARE(int(done.Info.CrcErrors), crcErrors);
        QCOMPARE(int(done.Info.BrokenReplies), broken);
        QCOMPARE(qint64(done.Info.ReplyMicros), replyUs);
        QCOMPARE(w.WriteTimes(), writes);
        QVERIFY(w.Lost.isEmpty());
    }

    void betweenRequests_data() {
        QTest::addColumn<TModbusSettings>("settings");
        QTest::addColumn<TModbusRequest>("first");
        QTest::addColumn<TScript>("script");
        QTest::addColumn<qint64>("pauseNs"); // between the two transactions
        QTest::addColumn<TServerReply>("firstReply");
        QTest::addColumn<int>("secondValue");
        // When the second frame went out, after the first; and what was
        // dropped from the input right before it ("-": no flush at all).
        QTest::addColumn<qint64>("secondAt");
        QTest::addColumn<QString>("dropped");

        const TModbusRequest read = Read(101, 32, 1);
        const QByteArray r42 = ReadReply(42);

        // The reply to the first request comes after its timeout, just
        // before the second request: it is dropped, never taken as the
        // second one's reply (which has another value).
        QTest::newRow("late reply just before the next request")
            << Settings() << read << TScript{{0, Ms(103), ReadReply(7)}, {1, Ms(10), r42}} << Ms(5)
            << srNone << 42 << Ms(105) << QString::fromLatin1(ReadReply(7).toHex());
        // With a short receive timeout the late reply comes while the next
        // frame waits for the silent interval after the first one.
        QTest::newRow("late reply during the silent interval")
            << Settings(1, [](TModbusSettings& s) { s.ReceiveTimeout = 5; }) << read
            << TScript{{0, Ms(10), ReadReply(7)}, {1, Ms(3), r42}} << 0LL << srNone << 42
            << 12 * kChar << QString::fromLatin1(ReadReply(7).toHex());
        QTest::newRow("silent interval after a reply")
            << Settings() << read << TScript{{0, Ms(10), ReadReply(7)}, {1, Ms(10), r42}} << 0LL
            << srNormalReply << 42 << Ms(10) + 4 * kChar << "-";
        QTest::newRow("silent interval after a reply in pieces")
            << Settings() << read << (InChunks(ReadReply(7), 4, Ms(10)) << TChunk{1, Ms(10), r42})
            << 0LL << srNormalReply << 42 << Ms(10) + 3 * kChar + 4 * kChar << "-";
        QTest::newRow("silent interval of 10 characters at 1200 baud")
            << Settings(1,
                        [](TModbusSettings& s) {
                            s.BaudRate = br1200;
                            s.SilentInterval = 10;
                        })
            << read << TScript{{0, Ms(80), ReadReply(7)}, {1, Ms(80), r42}} << 0LL << srNormalReply
            << 42 << Ms(80) + 10 * (11 * 1000000000LL / 1200) << "-";
        QTest::newRow("no silent interval")
            << Settings(1, [](TModbusSettings& s) { s.SilentInterval = 0; }) << read
            << TScript{{0, Ms(10), ReadReply(7)}, {1, Ms(10), r42}} << 0LL << srNormalReply << 42
            << Ms(10) << "-";
        QTest::newRow("pause longer than the silent interval")
            << Settings() << read << TScript{{0, Ms(10), ReadReply(7)}, {1, Ms(10), r42}} << Ms(20)
            << srNormalReply << 42 << Ms(30) << "-";
        // The exception reply is read as far as a normal one would go; what
        // is beyond that is dropped before the next frame.
        QTest::newRow("bytes behind an exception reply")
            << Settings() << read
            << TScript{{0, Ms(10), WithCrc(Hex("658302")) + Hex("abcd0102")}, {1, Ms(10), r42}}
            << 0LL << srExceptionReply << 42 << Ms(10) + 4 * kChar << "0102";
        // Nobody answers a broadcast: the next frame waits for the
        // turnaround delay (100 ms), and whatever came back meanwhile (the
        // echo of a two-wire adapter, say) is dropped before it.
        QTest::newRow("after a broadcast")
            << Settings() << Write(0, 33, 5) << TScript{{1, Ms(10), r42}} << 0LL << srNormalReply
            << 42 << Ms(100) << "";
        QTest::newRow("after a broadcast, its echo")
            << Settings(1, [](TModbusSettings& s) { s.EchoQueryBeforeReply = true; })
            << Write(0, 33, 5)
            << TScript{{0, 8 * kChar, RequestFrame(Write(0, 33, 5))},
                       {1, 8 * kChar, RequestFrame(Read(101, 32, 1))},
                       {1, Ms(20), r42}}
            << 0LL << srNormalReply << 42 << Ms(100)
            << QString::fromLatin1(RequestFrame(Write(0, 33, 5)).toHex());
    }

    void betweenRequests() {
        QFETCH(TModbusSettings, settings);
        QFETCH(TModbusRequest, first);
        QFETCH(TScript, script);
        QFETCH(qint64, pauseNs);
        QFETCH(TServerReply, firstReply);
        QFETCH(int, secondValue);
        QFETCH(qint64, secondAt);
        QFETCH(QString, dropped);

        TScriptedWorker w(settings, script);
        QVERIFY(w.Run(first));
        w.Line->Advance(std::chrono::nanoseconds(pauseNs));
        const std::size_t before = w.Line->Events().size();
        TModbusRequest second = Read(101, 32, 1);
        second.ID = 8;
        QVERIFY(w.Run(second));

        QCOMPARE(w.Completions.size(), std::size_t(2));
        QCOMPARE(w.Completions[0].Info.Reply, firstReply);
        QCOMPARE(w.Completions[1].Info.ID, 8u);
        QCOMPARE(w.Completions[1].Info.Reply, srNormalReply);
        QCOMPARE(ValueOf(w.Completions[1]), secondValue);
        QCOMPARE(w.Frames.filter(QStringLiteral("RX ")).last(), Rx(ReadReply(42)));
        QCOMPARE(w.WriteTimes().size(), 2);
        QCOMPARE(w.WriteTimes().at(1), secondAt);
        QString flushed = QStringLiteral("-");
        for (std::size_t i = before; i < w.Line->Events().size(); ++i) {
            const auto& e = w.Line->Events()[i];
            if (e.Kind == TScriptedLine::TEvent::Written)
                break;
            if (e.Kind == TScriptedLine::TEvent::Discarded)
                flushed = QString::fromLatin1(e.Bytes.toHex());
        }
        QCOMPARE(flushed, dropped);
    }

    void rtsToggle_data() {
        // The line's events from the first frame on, as "kind time" with the
        // time in nanoseconds after that frame.
        QTest::addColumn<quint32>("holdMs");
        QTest::addColumn<bool>("echo");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<TServerReply>("reply");
        QTest::addColumn<qint64>("replyUs");

        const QString drained = QString::number(8 * kChar);
        QTest::newRow("no hold delay")
            << 0u << false << false
            << QStringList{"rts-on 0", "written 0", "drained " + drained, "rts-off " + drained}
            << srNormalReply << (Ms(20) - 8 * kChar) / 1000;
        // The echo came while the driver was still enabled; it is read
        // after RTS has gone off, and the reply time counts from there.
        QTest::newRow("hold delay 2 ms, echo")
            << 2u << true << false
            << QStringList{"rts-on 0", "written 0", "drained " + drained,
                           "rts-off " + QString::number(8 * kChar + Ms(2))}
            << srNormalReply << (Ms(20) - 8 * kChar - Ms(2)) / 1000;
        QTest::newRow("send timeout")
            << 2u << false << true
            << QStringList{"rts-on 0", "refused 0", "rts-off " + QString::number(Ms(1000))}
            << srNone << qint64(0);
    }

    void rtsToggle() {
        QFETCH(quint32, holdMs);
        QFETCH(bool, echo);
        QFETCH(bool, refused);
        QFETCH(QStringList, events);
        QFETCH(TServerReply, reply);
        QFETCH(qint64, replyUs);

        const TModbusRequest read = Read(101, 32, 1);
        TScriptedWorker w(Settings(1,
                                   [&](TModbusSettings& s) {
                                       s.FlowControl = fcRtsToggle;
                                       s.RTSHoldDelay = holdMs;
                                       s.EchoQueryBeforeReply = echo;
                                   }),
                          TScript{{0, 8 * kChar, echo ? RequestFrame(read) : QByteArray()},
                                  {0, Ms(20), ReadReply(42)}});
        if (refused)
            w.Line->RefuseWrite(0);
        QVERIFY(w.Run(read));
        QStringList seen;
        std::chrono::nanoseconds start{-1};
        for (const auto& e : w.Line->Events()) {
            static const char* const kKinds[] = {"written", "refused", "rts-on",
                                                 "rts-off", "drained", "discarded"};
            if (e.Kind == TScriptedLine::TEvent::RtsOn && start.count() < 0)
                start = e.At;
            if (start.count() >= 0)
                seen << QStringLiteral("%1 %2").arg(kKinds[e.Kind]).arg((e.At - start).count());
        }
        QCOMPARE(seen, events);
        QCOMPARE(w.Completions.size(), std::size_t(1));
        QCOMPARE(w.Completions.front().Info.Reply, reply);
        QCOMPARE(qint64(w.Completions.front().Info.ReplyMicros), replyUs);
    }

    void lineLostOrStopped_data() {
        // Silent interval 0: the first frame goes out at the clock's zero.
        QTest::addColumn<TModbusSettings>("settings");
        QTest::addColumn<TScript>("script");
        QTest::addColumn<qint64>("loseAt"); // -1: never
        QTest::addColumn<qint64>("stopAt"); // -1: never
        QTest::addColumn<QStringList>("frames");
        QTest::addColumn<bool>("completed");
        QTest::addColumn<bool>("lost");

        const auto line = [](quint32 tries, quint32 refetch) {
            return Settings(tries, [=](TModbusSettings& s) {
                s.SilentInterval = 0;
                s.RefetchDelay = refetch;
            });
        };
        const QByteArray r42 = ReadReply(42);
        QTest::newRow("stopped before the frame")
            << line(1, 0) << TScript{} << -1LL << 0LL << QStringList{} << false << false;
        QTest::newRow("lost before the frame")
            << line(1, 0) << TScript{} << 0LL << -1LL << QStringList{} << true << true;
        QTest::newRow("lost while waiting for the reply")
            << line(3, 0) << TScript{} << Ms(50) << -1LL << QStringList{"TX"} << true << true;
        QTest::newRow("lost inside the reply")
            << line(3, 0) << TScript{{0, Ms(10), r42.left(3)}} << Ms(20) << -1LL
            << QStringList{"TX"} << true << true;
        QTest::newRow("stopped while waiting for the reply")
            << line(3, 0) << TScript{} << -1LL << Ms(50) << QStringList{"TX"} << false << false;
        QTest::newRow("stopped inside the reply")
            << line(1, 0) << TScript{{0, Ms(10), r42.left(3)}} << -1LL << Ms(20)
            << QStringList{"TX"} << false << false;
        QTest::newRow("stopped in the refetch delay")
            << line(2, 1000) << TScript{} << -1LL << Ms(500) << QStringList{"TX"} << false << false;
    }

    void lineLostOrStopped() {
        QFETCH(TModbusSettings, settings);
        QFETCH(TScript, script);
        QFETCH(qint64, loseAt);
        QFETCH(qint64, stopAt);
        QFETCH(QStringList, frames);
        QFETCH(bool, completed);
        QFETCH(bool, lost);

        TScriptedWorker w(settings, script);
        if (loseAt >= 0)
            w.Line->LoseAt(std::chrono::nanoseconds(loseAt));
        if (stopAt >= 0)
            w.Line->StopAt(std::chrono::nanoseconds(stopAt));
        QCOMPARE(w.Run(Read(101, 32, 1)), !lost);
        QCOMPARE(w.Frames, frames);
        QCOMPARE(w.Completions.size(), std::size_t(completed ? 1 : 0));
        if (completed)
            QCOMPARE(w.Completions.front().Info.Reply, srNone);
        QCOMPARE(w.Lost, lost ? QStringList{"The device has been disconnected"} : QStringList{});
        QCOMPARE(w.Stopped, stopAt >= 0);
        // Whatever ended it, it ended when the line said so, not later.
        const qint64 end = lost ? loseAt : stopAt;
        QCOMPARE(w.Line->Elapsed().count(), end);
    }
};

QTEST_GUILESS_MAIN(TestModbusScripted)
#include "tst_modbus_scripted.moc"
