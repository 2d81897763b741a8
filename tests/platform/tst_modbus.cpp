// The Modbus master against the rig simulator on a real pseudo-terminal:
// outcomes, retries, framing, event order, delivery conditions, errors and a
// port that vanishes.

#include "platform/core/Dialogs.h"
#include "platform/core/SysUtils.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/modbus/ModbusFrame.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <termios.h>
#include <unistd.h>

using namespace blx;
using blx::test::TMfcsim;

// The outcomes table has a TServerReply column, and QTest::addColumn and QFETCH pass values
// through Qt's meta-type system, so the type has to be known there.
Q_DECLARE_METATYPE(blx::TServerReply)

namespace {

// Holds what Watch() copies out of a completion, so a test can look at it after the handler has
// returned. Assigning a fresh TReadResult() resets it in place, and the handler's reference to it
// stays good.
struct TReadResult {
    bool Done = false;
    TTransactionInfo Info;
    quint16 Start = 0, Count = 0;
    TRegValues Values;
    // Counts completions of any function, while Done is set by reads alone; a doubled or
    // unexpected completion shows up here.
    int Processed = 0;
};

// Joins two registers into an IEEE float, high word first: 0x4416 and 0x0000 give 0x44160000,
// which is 600.0. v needs at least two entries. The bits are copied with memcpy because reading
// them through a float pointer would break the aliasing rules.
float FloatOf(const TRegValues& v) {
    const quint32 bits = quint32(v.at(0)) << 16 | v.at(1);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace

// Runs the master and the simulator against each other, one fresh pair per test or data row. A
// test calls OpenOn(), makes its clients, installs handlers, opens the port and queues requests.
// Requests return at once and completions arrive while the event loop runs, so each expected
// result is waited for with QTRY_*, qWait or qWaitFor. Frame hooks and some handlers write to
// FEvents, which keeps the order in which they ran.
class TestModbus : public QObject {
    Q_OBJECT

    blx::test::TestEnv FEnv;
    // Declared before FConn, so it is destroyed after it: the connection goes while its device
    // still exists. cleanup() keeps the same order.
    std::unique_ptr<TMfcsim> FSim;
    std::unique_ptr<TModbusConnection> FConn;
    // Log of "TX ..." and "RX ..." lines from the frame hooks, plus "DONE ..." lines in the event
    // order test.
    QStringList FEvents;

    // A connection on the simulator's device with short timeouts.
    TModbusConnection* OpenOn(const QStringList& simArgs, int maxRetries = 1,
                              int receiveTimeout = 150) {
        // Both timeouts and delays here are in milliseconds. maxRetries is the total number of
        // tries, the first one included, so 1 means no second try.
        FSim = std::make_unique<TMfcsim>();
        // QVERIFY contains a plain return and cannot be used in a function that returns a value,
        // so a failed start ends the whole program.
        if (!FSim->Start(simArgs))
            qFatal("simulator did not start: %s", qPrintable(FSim->Error()));
        FConn = std::make_unique<TModbusConnection>();
        FConn->SetPort(FSim->Link());
        FConn->SetMaxRetries(maxRetries);
        FConn->SetReceiveTimeout(receiveTimeout);
        // toHex(' ') gives lower-case bytes with spaces, such as "TX 01 03 00"; tests filter on
        // the prefix and compare whole lines.
        FConn->OnFrameSend = [this](const QByteArray& f) {
            FEvents << QStringLiteral("TX ") + f.toHex(' ');
        };
        FConn->OnFrameReceive = [this](const QByteArray& f) {
            FEvents << QStringLiteral("RX ") + f.toHex(' ');
        };
        // The port is still closed at this point. Callers add settings, hooks and clients first
        // and then call Open() themselves. FConn keeps ownership.
        return FConn.get();
    }

    // Replaces the client's completion handler with one that writes into r. The handler holds a
    // reference, so r must exist for as long as completions can arrive. Two clients may share one
    // r if only one request is pending at a time.
    static void Watch(TModbusClient* c, TReadResult& r) {
        c->OnTransactionCompleted = [&r](IModbusClient*, const TModbusReply& reply) {
            ++r.Processed;
            // Function 3 is a register read. A write completion is counted but leaves Done and the
            // values alone, so waiting for Done means waiting for the read.
            if (reply.Function != 3)
                return;
            r.Done = true;
            r.Info = reply.Info;
            r.Start = reply.Register;
            r.Count = reply.Count;
            r.Values = reply.Values;
        };
    }

private slots:
    // QTest calls this after each test function and each data row, after failed ones too. Clearing
    // FEvents lets the next row count its frames from zero.
    void cleanup() {
        FConn.reset();
        FSim.reset();
        FEvents.clear();
    }

    void crcAndAsciiFraming() {
        // Well-known request: read 10 registers from 0 of slave 1.
        std::uint8_t f[8];
        // The eight bytes are address, function, register, count (both high byte first) and the
        // CRC. The CRC value 0xCDC5 goes out low byte first, hence c5 cd at the end.
        QCOMPARE(modbus::BuildReadHolding(f, 1, 0, 10), std::size_t(8));
        QCOMPARE(QByteArray(reinterpret_cast<char*>(f), 8).toHex(), QByteArray("01030000000ac5cd"));
        QVERIFY(modbus::CheckCrc(f, 8));
        // Flips one bit in the low byte of the register number; a 16-bit CRC detects any
        // single-bit error.
        f[3] ^= 1;
        QVERIFY(!modbus::CheckCrc(f, 8));
        std::uint8_t pdu[6] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A};
        std::uint8_t ascii[32];
        // The LRC is the two's complement of the byte sum: 01 + 03 + 0A = 0E, which gives F2. The
        // text is a colon, 14 hex digits for seven bytes, CR and LF, 17 characters in all.
        const std::size_t n = modbus::RtuToAscii(pdu, 6, ascii);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(ascii), qsizetype(n)),
                 QByteArray(":01030000000AF2\r\n"));
        std::uint8_t back[16];
        // The result is the number of bytes without the LRC; a frame that does not check out gives
        // -1.
        QCOMPARE(modbus::AsciiToRtu(ascii, n, back), 6);
        QCOMPARE(std::memcmp(back, pdu, 6), 0);
        // Index 5 is the first digit of the register's high byte, so 00 becomes F0. The bytes and
        // the LRC then add up to 1F0, and its low byte is no longer zero.
        ascii[5] = 'F'; // damaged: the LRC no longer fits
        QCOMPARE(modbus::AsciiToRtu(ascii, n, back), -1);
    }

    // The connection is never opened here: this checks the stored values and the range checks in
    // the setters.
    void settingsDefaultsAndRanges() {
        TModbusConnection c;
        QCOMPARE(c.Port(), QStringLiteral("COM1"));
        QCOMPARE(c.BaudRate(), br9600);
        QCOMPARE(c.DataBits(), db8);
        QCOMPARE(c.Parity(), psEven);
        QCOMPARE(c.StopBits(), sb1);
        QCOMPARE(c.FlowControl(), fcNone);
        QVERIFY(c.DTREnabled() && c.RTSEnabled() && !c.EchoQueryBeforeReply());
        QCOMPARE(c.TransmissionMode(), tmRTU);
        QCOMPARE(c.SilentInterval(), 4u);
        QCOMPARE(c.ConnectionMode(), cmClient);
        QCOMPARE(c.ThreadPriority(), tpNormal);
        QCOMPARE(c.RefetchDelay(), 0u);
        QCOMPARE(c.SendTimeout(), 1000u);
        QCOMPARE(c.ReceiveTimeout(), 1000u);
        QCOMPARE(c.MaxRetries(), 1);
        QCOMPARE(c.TurnaroundDelay(), 100u);
        // Zero is refused because the value counts all tries: nothing would be sent at all.
        QVERIFY_THROWS_EXCEPTION(blx::Exception, c.SetMaxRetries(0));
        QVERIFY_THROWS_EXCEPTION(blx::Exception, c.SetReceiveTimeout(-1));
        QVERIFY_THROWS_EXCEPTION(blx::Exception, c.SetSilentInterval(-1));
        // 4294967296 is 2^32, one past the range. Cut to 32 bits it would become 0, so the setter
        // has to see the full value in order to refuse it.
        QVERIFY_THROWS_EXCEPTION(blx::Exception, c.SetMaxRetries(4294967296LL));
        QVERIFY_THROWS_EXCEPTION(blx::Exception, c.SetSendTimeout(4294967296LL));
        // The top of the unsigned 32-bit range is taken as it is.
        c.SetReceiveTimeout(4294967295LL);
        c.SetSilentInterval(4294967295LL);
        c.SetCustomBaudRate(4294967295LL);
        QCOMPARE(qint64(c.ReceiveTimeout()), 4294967295LL);
        QCOMPARE(qint64(c.SilentInterval()), 4294967295LL);
        QCOMPARE(qint64(c.CustomBaudRate()), 4294967295LL);
        // The refused calls above left the earlier value in place.
        QCOMPARE(c.MaxRetries(), 1);
        TModbusClient client(&c, QStringLiteral("x"));
        // The address is a single byte in the frame, and 256 is the first value that does not fit.
        QVERIFY_THROWS_EXCEPTION(blx::Exception, client.SetServerAddress(256));

        // Starts with a value other than the expected one, so the comparison proves that FromIdent
        // wrote to it.
        TBaudRate b = br110;
        QVERIFY(FromIdent(QStringLiteral("br115200"), b));
        QCOMPARE(b, br115200);
        QCOMPARE(ToIdent(brCustom), QStringLiteral("brCustom"));
        // An unknown name returns false and leaves the output argument as it was.
        QVERIFY(!FromIdent(QStringLiteral("br9601"), b));
        QCOMPARE(b, br115200);
        TThreadPriority p = tpIdle;
        QVERIFY(FromIdent(ToIdent(tpTimeCritical), p) && p == tpTimeCritical);
        TParity par = psNone;
        QVERIFY(FromIdent(QStringLiteral("psEven"), par) && par == psEven);
    }

    // Bad requests throw straight from the call that makes them, so nothing here has to be waited
    // for.
    void requestErrors() {
        TModbusConnection c;
        TModbusClient client(&c, QStringLiteral("mbc"));
        // Returns the text of a blx::Exception, or an empty string if fn did not throw. Other
        // exception types pass through and fail the test.
        auto message = [&](auto fn) {
            try {
                fn();
            } catch (const blx::Exception& e) {
                return e.Message();
            }
            return QString();
        };
        QCOMPARE(message([&] { client.ReadHoldingRegisters(32, 1); }),
                 QStringLiteral("There is no active connection"));
        QCOMPARE(message([&] { client.WriteSingleRegister(33, 1); }),
                 QStringLiteral("There is no active connection"));

        // The argument checks below are tried on an open connection, otherwise the missing
        // connection would be reported instead.
        OpenOn({});
        TModbusClient c2(FConn.get(), QStringLiteral("mbc2"));
        FConn->Open();
        // 125 registers are the protocol's limit for one read; 0 and 126 lie just outside on
        // either side.
        QCOMPARE(message([&] { c2.ReadHoldingRegisters(0, 0); }),
                 QStringLiteral("Register count must be between 1 and 125"));
        QCOMPARE(message([&] { c2.ReadHoldingRegisters(0, 126); }),
                 QStringLiteral("Register count must be between 1 and 125"));
        // The count is fine, but the second register would be 65536, past the end of the address
        // space.
        QCOMPARE(message([&] { c2.ReadHoldingRegisters(65535, 2); }),
                 QStringLiteral("Starting register index is invalid (65535)"));
        // The last register on its own is a legal request. It is queued, and cleanup() may drop it
        // while it is still under way.
        QVERIFY(message([&] { c2.ReadHoldingRegisters(65535, 1); }).isEmpty());
    }

    void openMissingPortNamesPortAndReason() {
        TModbusConnection c;
        // A path inside the test's own directory, so that no device on the machine can match it.
        c.SetPort(FEnv.Dir() + QStringLiteral("/ttyNONE"));
        try {
            c.Open();
            QFAIL("opened a port that does not exist");
        } catch (const blx::Exception& e) {
            QVERIFY2(e.Message().contains(c.Port()), qPrintable(e.Message()));
            // This is the system's text for ENOENT, so the reason given by the operating system
            // has to reach the user along with the port name.
            QVERIFY2(e.Message().contains(QStringLiteral("No such file or directory")),
                     qPrintable(e.Message()));
        }
        // A failed Open() must not leave the connection marked as active.
        QVERIFY(!c.Active());
    }

    // A fault reads address:kind, with an optional value (late:400, exception:2) and an optional
    // @1 that limits it to the first request. Requests go to slave 101, the one the faults name.
    void outcomes_data() {
        QTest::addColumn<QStringList>("sim");
        QTest::addColumn<int>("maxRetries");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<TServerReply>("reply");
        // Retries counts the tries after the first, so in each row the frames sent are one more
        // than the retries.
        QTest::addColumn<int>("retries");
        QTest::addColumn<int>("exceptionCode");
        QTest::addColumn<int>("sent");
        // What the tries met: bad check sums, broken-off replies (-1: not
        // checked), and whether a reply time was taken.
        QTest::addColumn<int>("crcErrors");
        QTest::addColumn<int>("broken");
        QTest::addColumn<bool>("replyTime");

        QTest::newRow("normal") << QStringList{} << 3 << 500 << srNormalReply << 0 << 0 << 1 << 0
                                << 0 << true;
        // Three tries with no reply at all: the outcome is srNone, and there is no reply time to
        // report.
        QTest::newRow("silent: every try") << QStringList{"--fault", "101:silent"} << 3 << 100
                                           << srNone << 2 << 0 << 3 << 0 << 0 << false;
        QTest::newRow("silent once, retry answers")
            << QStringList{"--fault", "101:silent@1"} << 2 << 100 << srNormalReply << 1 << 0 << 2
            << 0 << 0 << true;
        // A damaged frame is worth another try. Both tries fail here, so two check sum errors are
        // counted and the last outcome stands.
        QTest::newRow("bad crc") << QStringList{"--fault", "101:badcrc"} << 2 << 300
                                 << srInvalidFrame << 1 << 0 << 2 << 2 << 0 << true;
        // The error counters cover all tries: one bad check sum remains on record although the
        // transaction ended well.
        QTest::newRow("bad crc once") << QStringList{"--fault", "101:badcrc@1"} << 2 << 300
                                      << srNormalReply << 1 << 0 << 2 << 1 << 0 << true;
        // A reply that breaks off is counted as broken and not as a check sum error.
        QTest::newRow("short frame") << QStringList{"--fault", "101:short"} << 1 << 300
                                     << srInvalidFrame << 0 << 0 << 1 << 0 << 1 << true;
        QTest::newRow("garbage") << QStringList{"--fault", "101:garbage"} << 1 << 300
                                 << srInvalidFrame << 0 << 0 << 1 << -1 << -1 << true;
        // In this row and the next two, three tries are allowed but only one frame is sent. A
        // reply with an intact check sum ends the transaction, even if it is from the wrong slave,
        // has the wrong size or reports an exception.
        QTest::newRow("foreign address") << QStringList{"--fault", "101:foreign"} << 3 << 300
                                         << srUnexpectedReply << 0 << 0 << 1 << 0 << 0 << true;
        QTest::newRow("wrong byte count") << QStringList{"--fault", "101:wrongcount"} << 3 << 300
                                          << srUnmatchedReply << 0 << 0 << 1 << 0 << 0 << true;
        QTest::newRow("exception") << QStringList{"--fault", "101:exception:2"} << 3 << 300
                                   << srExceptionReply << 0 << 2 << 1 << 0 << 0 << true;
        // With one try of 100 ms the transaction is over before the reply comes at 400 ms; the
        // next row has the reply at 50 ms, well within 500.
        QTest::newRow("late beyond timeout") << QStringList{"--fault", "101:late:400"} << 1 << 100
                                             << srNone << 0 << 0 << 1 << 0 << 0 << false;
        QTest::newRow("late within timeout") << QStringList{"--fault", "101:late:50"} << 1 << 500
                                             << srNormalReply << 0 << 0 << 1 << 0 << 0 << true;
    }

    void outcomes() {
        QFETCH(QStringList, sim);
        QFETCH(int, maxRetries);
        QFETCH(int, timeout);
        QFETCH(TServerReply, reply);
        QFETCH(int, retries);
        QFETCH(int, exceptionCode);
        QFETCH(int, sent);
        QFETCH(int, crcErrors);
        QFETCH(int, broken);
        QFETCH(bool, replyTime);

        OpenOn(sim, maxRetries, timeout);
        TModbusClient c(FConn.get(), QStringLiteral("mbcDBed1"));
        c.SetServerAddress(101);
        TReadResult r;
        Watch(&c, r);
        FConn->Open();
        // Returns the transaction's ID at once; the completion carries the same ID, which ties the
        // two together.
        const quint32 id = c.ReadHoldingRegisters(33128, 2);
        QTRY_VERIFY_WITH_TIMEOUT(r.Done, 10000);
        QCOMPARE(r.Info.ID, id);
        QCOMPARE(r.Info.Address, quint8(101));
        QCOMPARE(r.Info.Reply, reply);
        QCOMPARE(int(r.Info.Retries), retries);
        QCOMPARE(int(r.Info.ExceptionCode), exceptionCode);
        if (crcErrors >= 0)
            QCOMPARE(int(r.Info.CrcErrors), crcErrors);
        if (broken >= 0)
            QCOMPARE(int(r.Info.BrokenReplies), broken);
        QCOMPARE(r.Info.ReplyMicros > 0, replyTime);
        if (exceptionCode == 2)
            QCOMPARE(r.Info.Exception, seIllegalDataAddress);
        // One completion per transaction, however many tries it took.
        QCOMPARE(r.Processed, 1);
        QCOMPARE(r.Start, quint16(33128));
        // The values have the requested length even when nothing usable came back; they are then
        // all zero, as checked below.
        QCOMPARE(r.Values.size(), 2);
        if (reply == srNormalReply)
            QCOMPARE(FloatOf(r.Values), 600.0f);
        else
            QCOMPARE(r.Values, TRegValues({0, 0}));
        // The master's own record and the simulator's journal must agree on the number of
        // requests. The journal also lists requests that the simulator leaves unanswered.
        QCOMPARE(FEvents.filter(QRegularExpression("^TX ")).size(), sent);
        QCOMPARE(FSim->Journal().size(), sent);
    }

    void noiseOnTheLineNeverStallsTheWorker() {
        // Random bytes keep coming between the frames: a read must still end
        // (the wait for a quiet line has a bound), and once the noise stops
        // the line works again by itself.
        OpenOn({"--noise", "1000", "--fault", "101:garbage"}, 3, 150);
        TModbusClient damaged(FConn.get(), QStringLiteral("damaged"));
        damaged.SetServerAddress(101);
        // Shares r with the other client. That works because read() waits for each request to
        // finish before the next one is made.
        TModbusClient good(FConn.get(), QStringLiteral("good"));
        good.SetServerAddress(102);
        TReadResult r;
        Watch(&damaged, r);
        Watch(&good, r);
        FConn->Open();
        // Makes one read and runs the event loop until it completes; false means that no
        // completion came within 10 s. r is cleared before the request, or an old Done would end
        // the wait at once.
        auto read = [&](TModbusClient& c) {
            r = TReadResult();
            c.ReadHoldingRegisters(47, 1);
            return QTest::qWaitFor([&] { return r.Done; }, 10000);
        };
        for (int i = 0; i < 5; ++i) {
            // A damaged reply and no quiet line to retry on: no reply.
            QVERIFY(read(damaged));
            QCOMPARE(r.Info.Reply, srNone);
        }
        // Only the end of each read is checked, not its outcome, because noise may damage these
        // frames too.
        for (int i = 0; i < 5; ++i)
            QVERIFY(read(good));

        FSim->Signal(SIGUSR1); // the noise stops
        // Leftover noise may still spoil a read or two, so reads are repeated until one succeeds.
        // After that five in a row must succeed, which shows that the recovery lasts.
        QVERIFY(
            QTest::qWaitFor([&] { return read(good) && r.Info.Reply == srNormalReply; }, 10000));
        for (int i = 0; i < 5; ++i) {
            QVERIFY(read(good));
            QCOMPARE(r.Info.Reply, srNormalReply);
            QCOMPARE(r.Values, TRegValues({2}));
        }
    }

    void writeThenReadBack_data() {
        QTest::addColumn<QStringList>("sim");
        QTest::addColumn<bool>("ascii");
        QTest::addColumn<bool>("echo");
        QTest::newRow("rtu") << QStringList{} << false << false;
        QTest::newRow("ascii") << QStringList{"--ascii"} << true << false;
        QTest::newRow("rtu with echo") << QStringList{"--echo"} << false << true;
    }

    void writeThenReadBack() {
        QFETCH(QStringList, sim);
        QFETCH(bool, ascii);
        QFETCH(bool, echo);
        // A single try, so an error cannot be hidden by a successful retry.
        OpenOn(sim, 1, 1000);
        // The mode has to match the simulator's options in the same data row, and it is set before
        // the port is opened.
        FConn->SetTransmissionMode(ascii ? tmASCII : tmRTU);
        FConn->SetEchoQueryBeforeReply(echo);
        TModbusClient c(FConn.get(), QStringLiteral("mbcFBed3"));
        c.SetServerAddress(203);
        TTransactionInfo writeInfo;
        bool written = false;
        TReadResult r;
        Watch(&c, r);
        // Keeps a copy of Watch()'s handler. The new handler looks at the write and then passes
        // each reply on, so r.Processed counts both transactions.
        const auto read = c.OnTransactionCompleted;
        c.OnTransactionCompleted = [&](IModbusClient* s, const TModbusReply& reply) {
            if (reply.Function == 6) {
                written = true;
                writeInfo = reply.Info;
                // Inside a lambda a failed QCOMPARE returns from the lambda only; the test is
                // marked as failed but its body runs on.
                QCOMPARE(reply.Register, quint16(33));
                QCOMPARE(reply.Value, quint16(16000));
                // A write reports its data in Value; Values is left to reads.
                QVERIFY(reply.Values.isEmpty());
            }
            read(s, reply);
        };
        FConn->Open();
        // Both requests are queued without waiting between them. Reading back 16000 shows that the
        // write was carried out first.
        c.WriteSingleRegister(33, 16000);
        c.ReadHoldingRegisters(33, 1);
        QTRY_VERIFY_WITH_TIMEOUT(r.Done, 5000);
        QVERIFY(written);
        QCOMPARE(writeInfo.Reply, srNormalReply);
        QCOMPARE(r.Info.Reply, srNormalReply);
        QCOMPARE(r.Values, TRegValues({16000}));
        QCOMPARE(r.Processed, 2);
        // Makes sure that ASCII framing was really in use: 3a is the colon that starts such a
        // frame.
        if (ascii)
            QVERIFY(FEvents.first().startsWith(QStringLiteral("TX 3a"))); // ':'
    }

    void eventsInOrderAcrossClients() {
        // Every transaction: frame sent, frame received, its one
        // completion, and the transactions in the order they were queued.
        OpenOn({}, 1, 1000);
        std::vector<std::unique_ptr<TModbusClient>> clients;
        // The addresses are deliberately not in rising order, so completions sorted by address
        // would be noticed.
        for (int a : {101, 212, 105, 201}) {
            clients.push_back(std::make_unique<TModbusClient>(FConn.get(), QString::number(a)));
            TModbusClient* c = clients.back().get();
            c->SetServerAddress(a);
            c->OnTransactionCompleted = [this](IModbusClient* s, const TModbusReply& r) {
                FEvents << QStringLiteral("DONE %1 %2 %3 %4 %5")
                               .arg(s->ServerAddress())
                               .arg(r.Info.ID)
                               .arg(r.Function)
                               .arg(r.Register)
                               .arg(r.Values.at(0));
            };
        }
        QCOMPARE(FConn->ClientCount(), 4);
        // Clients are indexed in the order of their creation, so index 1 is slave 212.
        QCOMPARE(FConn->Clients(1), clients[1].get());
        FConn->Open();
        QStringList expected;
        // Queues all 12 requests before the event loop runs again. With three events each, 36
        // lines are expected.
        for (int round = 0; round < 3; ++round) {
            for (auto& c : clients) {
                const quint32 id = c->ReadHoldingRegisters(47, 1);
                // In the simulator, register 47 holds 2 for slaves 101 and 105 and 0 for 201 and
                // 212.
                const int unit = c->ServerAddress() < 200 ? 2 : 0;
                const QByteArray req = [&] {
                    std::uint8_t f[8];
                    modbus::BuildReadHolding(f, c->ServerAddress(), 47, 1);
                    return QByteArray(reinterpret_cast<char*>(f), 8).toHex(' ');
                }();
                expected << QStringLiteral("TX ") + req;
                // A placeholder: only the position of the received frame is checked, not its
                // bytes.
                expected << QStringLiteral("RX *");
                expected << QStringLiteral("DONE %1 %2 3 47 %3")
                                .arg(c->ServerAddress())
                                .arg(id)
                                .arg(unit);
            }
        }
        // If fewer events arrive, the test ends here, so FEvents[i] below stays within the list.
        QTRY_COMPARE_WITH_TIMEOUT(FEvents.size(), expected.size(), 10000);
        for (int i = 0; i < expected.size(); ++i) {
            if (expected[i] == QStringLiteral("RX *"))
                QVERIFY2(FEvents[i].startsWith(QStringLiteral("RX ")), qPrintable(FEvents[i]));
            else
                QCOMPARE(FEvents[i], expected[i]);
        }
    }

    // The tries of a slave that does not answer show while they run: each
    // frame sent reaches the GUI thread long before the transaction ends,
    // not all of them together with its completion.
    void framesReachTheGuiThreadWhileTheTriesRun() {
        OpenOn({}, 3, 300);
        TModbusClient client(FConn.get(), QStringLiteral("silent"));
        client.SetServerAddress(150); // nobody answers at 150
        QElapsedTimer clock;
        QList<qint64> sentAt;
        qint64 doneAt = -1;
        // Replaces the hook from OpenOn(), so FEvents gets no TX lines in this test. The time is
        // taken when the handler runs, not when the worker writes the frame.
        FConn->OnFrameSend = [&](const QByteArray&) { sentAt << clock.elapsed(); };
        client.OnTransactionCompleted = [&](IModbusClient*, const TModbusReply&) {
            doneAt = clock.elapsed();
        };
        FConn->Open();
        // Started before the request, so the clock is already running when the first handler reads
        // it.
        clock.start();
        client.ReadHoldingRegisters(32, 1);
        QTRY_VERIFY_WITH_TIMEOUT(doneAt >= 0, 10000);
        QCOMPARE(sentAt.size(), 3);
        // Three tries of 300 ms each: the first frame is handed over within
        // the first try, the second within the second.
        QVERIFY2(doneAt - sentAt[0] >= 600, qPrintable(QString::number(doneAt - sentAt[0])));
        QVERIFY2(doneAt - sentAt[1] >= 300, qPrintable(QString::number(doneAt - sentAt[1])));
    }

    // Each row is a change that must stop a pending completion from reaching the handler.
    void deliveryConditions_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("client deleted") << "delete";
        QTest::newRow("slave address changed") << "address";
        QTest::newRow("connection closed") << "close";
        QTest::newRow("connection reopened") << "reopen";
    }

    void deliveryConditions() {
        QFETCH(QString, change);
        // The reply comes late so that the change is made while it is in flight.
        OpenOn({"--fault", "101:late:200"}, 1, 1000);
        auto c = std::make_unique<TModbusClient>(FConn.get(), QStringLiteral("mbc"));
        c->SetServerAddress(101);
        TReadResult r;
        Watch(c.get(), r);
        // Slave 102 has no fault and answers at once; this client's transaction marks the point by
        // which the first one is over.
        TModbusClient other(FConn.get(), QStringLiteral("other"));
        other.SetServerAddress(102);
        TReadResult ro;
        Watch(&other, ro);
        FConn->Open();
        c->ReadHoldingRegisters(32, 1);
        // The client goes away with its request in flight, while r lives on and would show a late
        // delivery.
        if (change == "delete")
            c.reset();
        else if (change == "address")
            c->SetServerAddress(103);
        else if (change == "close")
            FConn->Close();
        else {
            // The connection is active again afterwards, but the request belongs to the session
            // that was closed and must not be delivered in the new one.
            FConn->Close();
            try {
                FConn->Open();
            } catch (const blx::Exception& e) {
                QFAIL(qPrintable(e.Message()));
            }
        }
        if (FConn->Active()) {
            // A later transaction completes: by then the first one has been
            // handed over, or dropped.
            other.ReadHoldingRegisters(32, 1);
            QTRY_VERIFY_WITH_TIMEOUT(ro.Done, 5000);
        } else {
            // Nothing can be sent on a closed connection to mark the time, so this waits twice the
            // 200 ms that the reply is late.
            QTest::qWait(400);
        }
        QVERIFY(!r.Done);
        QCOMPARE(r.Processed, 0);
    }

    void completionHandlerErrorIsReportedAndTheLineGoesOn() {
        OpenOn({}, 1, 1000);
        TModbusClient c(FConn.get(), QStringLiteral("mbc"));
        c.SetServerAddress(101);
        int processed = 0;
        // The exception leaves the handler inside the event loop. The connection has to catch it
        // there and show its text.
        c.OnTransactionCompleted = [](IModbusClient*, const TModbusReply&) {
            throw blx::Exception(QStringLiteral("decoder failed"));
        };
        QStringList shown;
        // Collects message texts instead of showing boxes, as long as this object is in scope.
        ScopedMessageBoxHandler boxes([&](const TMessageBoxRequest& req) {
            shown << req.Text;
            return 1;
        });
        FConn->Open();
        c.ReadHoldingRegisters(32, 1);
        // Compares the whole list, so a second message box for the same error would fail as well.
        QTRY_COMPARE_WITH_TIMEOUT(shown, QStringList{QStringLiteral("decoder failed")}, 5000);
        // The next one goes through: the connection carries on.
        c.OnTransactionCompleted = [&](IModbusClient*, const TModbusReply&) { ++processed; };
        c.ReadHoldingRegisters(32, 1);
        QTRY_COMPARE_WITH_TIMEOUT(processed, 1, 5000);
    }

    void portVanishesMidRun() {
        // The reply is 300 ms late and the kill comes after 50, so the first read is in flight and
        // the second is still queued.
        OpenOn({"--fault", "101:late:300"}, 3, 1000);
        QStringList conn;
        FConn->OnBeforeClose = [&] { conn << QStringLiteral("before close"); };
        FConn->OnAfterClose = [&] { conn << QStringLiteral("after close"); };
        FConn->OnAfterOpen = [&] { conn << QStringLiteral("open"); };
        TModbusClient c(FConn.get(), QStringLiteral("mbc"));
        c.SetServerAddress(101);
        TReadResult r;
        Watch(&c, r);
        FConn->Open();
        c.ReadHoldingRegisters(32, 1);
        c.ReadHoldingRegisters(32, 1);
        QTest::qWait(50);
        FSim->Kill(); // the pseudo-terminal disappears under the worker
        // The test does not call Close(): the connection has to notice the loss and close itself.
        QTRY_VERIFY_WITH_TIMEOUT(!FConn->Active(), 5000);
        // The hooks run once each and in this order. The extra parentheses keep the macro from
        // splitting the list at its commas.
        QCOMPARE(conn, (QStringList{"open", "before close", "after close"}));
        QVERIFY(!FConn->LastError().isEmpty());
        // Tells a lost port from an ordinary Close(); the checks at the end show it false after a
        // new Open() and after a normal close.
        QVERIFY(FConn->ClosedByLoss());
        // The transaction in flight ends without a reply; the one queued
        // behind it is dropped with the connection.
        QVERIFY(r.Done);
        QCOMPARE(r.Info.Reply, srNone);
        // The queued read gets no completion at all, not even one without a reply.
        QCOMPARE(r.Processed, 1);
        // Cleared here so that the Done waited for further down can only come from the read after
        // the restart.
        r = TReadResult();
        FConn->Close(); // closed already: returns, changes nothing
        QCOMPARE(conn.size(), 3);

        // The same stable name finds the device again.
        QVERIFY(FSim->Start());
        FConn->Open();
        QVERIFY(FConn->Active());
        QVERIFY(!FConn->ClosedByLoss());
        c.ReadHoldingRegisters(47, 1);
        QTRY_VERIFY_WITH_TIMEOUT(r.Done, 5000);
        QCOMPARE(r.Info.Reply, srNormalReply);
        QCOMPARE(r.Values, TRegValues({2}));
        FConn->Close();
        QVERIFY(!FConn->ClosedByLoss());
    }

    // The request count shows where the transaction is held up: after the only frame, between many
    // tries, or before anything is sent.
    void largeSettingsWaitAsEntered_data() {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("requests"); // seen by the slave while it waits; -1: more than 2
        QTest::newRow("receive timeout 4294967295 ms") << "receive"
                                                       << "101:silent" << 1;
        // With a 20 ms timeout, some 20 tries fit into the 400 ms wait. More than 2 are required,
        // which leaves room for a slow machine.
        QTest::newRow("4294967295 tries") << "retries"
                                          << "101:silent" << -1;
        // The hold delay comes after the frame has been sent, so the slave sees one request.
        QTest::newRow("rts hold delay 4294967295 ms") << "rtshold"
                                                      << "" << 1;
        // The quiet time comes before the first frame, so the slave sees nothing. At 11 bits a
        // character it is 47244640245 bit times, far more than 32 bits can hold.
        QTest::newRow("silent interval 4294967295 at 1 bit/s") << "silent"
                                                               << "" << 0;
    }

    void largeSettingsWaitAsEntered() {
        // None of these may wrap round into a short (or no) wait: the
        // transaction is still going on when it is abandoned.
        QFETCH(QString, setting);
        QFETCH(QString, fault);
        QFETCH(int, requests);
        // The short 20 ms timeout applies unless the row replaces it. A wait that wrapped round
        // would therefore end well within the 400 ms below.
        OpenOn(fault.isEmpty() ? QStringList() : QStringList{"--fault", fault}, 1, 20);
        if (setting == "receive") {
            FConn->SetReceiveTimeout(4294967295LL);
        } else if (setting == "retries") {
            FConn->SetMaxRetries(4294967295LL);
        } else if (setting == "rtshold") {
            FConn->SetFlowControl(fcRtsToggle);
            FConn->SetRTSHoldDelay(4294967295LL);
        } else {
            FConn->SetBaudRate(brCustom);
            FConn->SetCustomBaudRate(1);
            FConn->SetSilentInterval(4294967295LL);
        }
        TModbusClient c(FConn.get(), QStringLiteral("mbc"));
        c.SetServerAddress(101);
        TReadResult r;
        Watch(&c, r);
        FConn->Open();
        c.ReadHoldingRegisters(32, 1);
        QTest::qWait(400);
        QVERIFY(!r.Done);
        const qsizetype seen = FSim->Journal().size();
        if (requests < 0)
            QVERIFY2(seen > 2, qPrintable(QString::number(seen)));
        else
            QCOMPARE(seen, qsizetype(requests));
        QElapsedTimer t;
        t.start();
        FConn->Close();
        // 4294967295 ms is about 49 days, so Close() has to interrupt the wait rather than sit it
        // out.
        QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
        QVERIFY(!r.Done);
    }

    void closeWithTransactionsQueuedReturns() {
        OpenOn({"--fault", "101:silent"}, 5, 2000);
        FConn->SetRefetchDelay(1000);
        TModbusClient c(FConn.get(), QStringLiteral("mbc"));
        c.SetServerAddress(101);
        TReadResult r;
        Watch(&c, r);
        FConn->Open();
        // One request is in flight and the others are queued; Close() must get rid of them all
        // without a completion.
        for (int i = 0; i < 20; ++i)
            c.ReadHoldingRegisters(32, 1);
        QTest::qWait(50);
        QElapsedTimer t;
        t.start();
        FConn->Close();
        // The worker is interrupted in its wait, not after 5 x 2 s.
        QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
        QVERIFY(!FConn->Active());
        // Runs the event loop once more, so that a completion posted during Close() would show.
        QTest::qWait(50);
        QVERIFY(!r.Done);
    }

    void lineSettingsOnPseudoTerminal_data() {
        // A pseudo-terminal has no modem lines and no parity: none of these
        // may keep the line from working.
        QTest::addColumn<QString>("setting");
        QTest::newRow("custom rate") << "custom";
        QTest::newRow("rate without termios constant") << "14400";
        QTest::newRow("rts toggle") << "rtstoggle";
        QTest::newRow("rts/cts") << "rtscts";
        QTest::newRow("no parity, two stop bits") << "8N2";
        QTest::newRow("low thread priority") << "priority";
        QTest::newRow("lines off") << "linesoff";
    }

    void lineSettingsOnPseudoTerminal() {
        QFETCH(QString, setting);
        OpenOn({}, 1, 1000);
        if (setting == "custom") {
            FConn->SetBaudRate(brCustom);
            // A rate outside the usual series, which can only be set as a custom one.
            FConn->SetCustomBaudRate(250000);
        } else if (setting == "14400") {
            FConn->SetBaudRate(br14400);
        } else if (setting == "rtstoggle") {
            FConn->SetFlowControl(fcRtsToggle);
            FConn->SetRTSHoldDelay(1);
        } else if (setting == "rtscts") {
            FConn->SetFlowControl(fcRtsCts);
        } else if (setting == "8N2") {
            FConn->SetParity(psNone);
            FConn->SetStopBits(sb2);
        } else if (setting == "priority") {
            FConn->SetThreadPriority(tpLowest);
        } else {
            FConn->SetDTREnabled(false);
            FConn->SetRTSEnabled(false);
        }
        TModbusClient c(FConn.get(), QStringLiteral("mbc"));
        // Slave 212 holds 0 in register 47, so the reply's outcome is checked as well; zeros alone
        // would also fit a failed read.
        c.SetServerAddress(212);
        TReadResult r;
        Watch(&c, r);
        FConn->Open();
        c.ReadHoldingRegisters(47, 1);
        QTRY_VERIFY_WITH_TIMEOUT(r.Done, 5000);
        QCOMPARE(r.Info.Reply, srNormalReply);
        QCOMPARE(r.Values, TRegValues({0}));
        // Closed and opened again (the device was set up by the first open).
        FConn->Close();
        FConn->Open();
        // Cleared before the second read, or the Done from the first would satisfy the wait.
        r = TReadResult();
        c.ReadHoldingRegisters(47, 1);
        QTRY_VERIFY_WITH_TIMEOUT(r.Done, 5000);
        QCOMPARE(r.Info.Reply, srNormalReply);
    }

    void settingsChangedWhileOpenReachTheLine() {
        OpenOn({}, 1, 1000);
        TModbusClient c(FConn.get(), QStringLiteral("mbc"));
        c.SetServerAddress(101);
        TReadResult r;
        Watch(&c, r);
        int opens = 0;
        // Opening adds 1 and closing adds 100, so one number tells both: 1 means opened once and
        // never closed, while a hidden reopen would give 102.
        FConn->OnBeforeOpen = [&opens] { ++opens; };
        FConn->OnBeforeClose = [&opens] { opens += 100; };
        FConn->Open();
        FConn->SetBaudRate(br19200);
        FConn->SetStopBits(sb2);
        // This read is completed before the device is examined, so the new settings have been
        // through a whole transaction by then.
        c.ReadHoldingRegisters(47, 1);
        QTRY_VERIFY_WITH_TIMEOUT(r.Done, 5000);
        QCOMPARE(r.Info.Reply, srNormalReply);
        QCOMPARE(opens, 1); // neither closed nor opened again
        // The device itself now runs at the new speed and framing.
        const int fd =
            ::open(QFile::encodeName(FSim->Link()).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        termios tio{};
        QCOMPARE(::tcgetattr(fd, &tio), 0);
        ::close(fd);
        QCOMPARE(cfgetospeed(&tio), speed_t(B19200));
        // CSTOPB stands for two stop bits, set by SetStopBits(sb2) above.
        QVERIFY(tio.c_cflag & CSTOPB);
    }

    void customRateZeroLeavesOpenLineAsItWas() {
        OpenOn({}, 1, 1000);
        TModbusClient c(FConn.get(), QStringLiteral("mbc"));
        c.SetServerAddress(101);
        TReadResult r;
        Watch(&c, r);
        FConn->Open();
        // No line runs at 0 bit/s: the device keeps its speed, and the
        // silent interval its length (at 1 bit/s it would be 44 s).
        FConn->SetBaudRate(brCustom);
        // The 44 s come from the default interval of 4 characters of 11 bits each (start, 8 data,
        // parity, stop). Such a pause would outlast the 5 s wait below.
        FConn->SetCustomBaudRate(0);
        c.ReadHoldingRegisters(47, 1);
        QTRY_VERIFY_WITH_TIMEOUT(r.Done, 5000);
        QCOMPARE(r.Info.Reply, srNormalReply);
        const int fd =
            ::open(QFile::encodeName(FSim->Link()).constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        termios tio{};
        QCOMPARE(::tcgetattr(fd, &tio), 0);
        ::close(fd);
        // 9600 is the default rate with which the port was opened.
        QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
        // Opened anew, the rate is refused.
        FConn->Close();
        // On an open line a rate of 0 is passed over, but Open() has no earlier speed to keep and
        // throws. The port must be closed first for Open() to set the line up again.
        QVERIFY_THROWS_EXCEPTION(ERangeError, FConn->Open());
    }

    void broadcastWaitsTurnaroundWithoutReply() {
        // Three tries are allowed, so the single frame counted below shows that a broadcast is not
        // treated like a silent slave.
        OpenOn({}, 3, 1000);
        FConn->SetTurnaroundDelay(20);
        TModbusClient all(FConn.get(), QStringLiteral("all"));
        // Address 0 is the Modbus broadcast: slaves carry out the request and none of them
        // answers.
        all.SetServerAddress(0);
        bool written = false;
        TTransactionInfo info;
        all.OnTransactionCompleted = [&](IModbusClient*, const TModbusReply& r) {
            written = true;
            info = r.Info;
        };
        FConn->Open();
        all.WriteSingleRegister(33, 5);
        QTRY_VERIFY_WITH_TIMEOUT(written, 5000);
        // No reply is the expected course here, so the write counts as normal once the turnaround
        // delay is over.
        QCOMPARE(info.Reply, srNormalReply);
        QCOMPARE(int(info.Retries), 0);
        QCOMPARE(FSim->Journal().size(), 1); // sent once, no retries
        QCOMPARE(FEvents.filter(QRegularExpression("^RX ")).size(), 0);
    }

    void serialPortsListsExistingDevicesOnly() {
        // The list may be empty on a machine without serial ports, and the test then passes; it
        // only rules out names with no device behind them.
        const QStringList ports = TModbusConnection::SerialPorts();
        for (const QString& p : ports)
            QVERIFY2(QFileInfo::exists(p), qPrintable(p));
    }
};

// Creates a QCoreApplication, which gives the event loop that completions need without requiring a
// display.
QTEST_GUILESS_MAIN(TestModbus)
#include "tst_modbus.moc"
