// The simulator options that describe a running rig: set points held from
// before, faults that begin later, and the refusal of bad option values.

#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"

#include <QDir>
#include <QProcess>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace blx;

namespace {

quint16 Crc16(const QByteArray& d) {
    quint16 crc = 0xFFFF;
    for (char ch : d) {
        crc ^= static_cast<quint8>(ch);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

// One read of a holding register over the device; -1 without a reply.
int ReadRegister(int fd, int address, int reg) {
    QByteArray req;
    req.append(char(address)).append(char(3)).append(char(reg >> 8)).append(char(reg & 0xFF));
    req.append(char(0)).append(char(1));
    const quint16 crc = Crc16(req);
    req.append(char(crc & 0xFF)).append(char(crc >> 8));
    tcflush(fd, TCIOFLUSH);
    if (::write(fd, req.constData(), size_t(req.size())) != req.size())
        return -1;
    QByteArray reply;
    while (reply.size() < 7) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return -1;
        char buf[16];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return -1;
        reply.append(buf, n);
    }
    if (Crc16(reply.left(5)) != (quint8(reply[5]) | quint8(reply[6]) << 8))
        return -1;
    return quint8(reply[3]) << 8 | quint8(reply[4]);
}

int OpenRaw(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

} // namespace

class TestMfcsimRig : public QObject {
    Q_OBJECT
private slots:
    void heldSetPointsAndLateFault();
    void badValuesRefused_data();
    void badValuesRefused();
};

// An MFC with a held set point reports its flow from the first read, with
// the simulator's small noise only; a fault set to begin in an hour has not
// begun.
void TestMfcsimRig::heldSetPointsAndLateFault() {
    test::TMfcsim sim;
    QVERIFY2(sim.Start({"--setpoint", "101:16000", "--setpoint", "201:32000", "--fault",
                        "102:silent+3600", "--fault", "202:silent@1+0"}),
             qPrintable(sim.Error()));
    const int fd = OpenRaw(sim.Link());
    QVERIFY(fd >= 0);
    const int flow = ReadRegister(fd, 101, 32);
    QVERIFY2(flow >= 16000 - 8 && flow <= 16000 + 8, qPrintable(QString::number(flow)));
    QCOMPARE(ReadRegister(fd, 101, 33), 16000);
    QCOMPARE(ReadRegister(fd, 201, 33), 32000);
    QCOMPARE(ReadRegister(fd, 102, 33), 0);  // not silent yet
    QCOMPARE(ReadRegister(fd, 202, 33), -1); // begun at once, for one request
    QCOMPARE(ReadRegister(fd, 202, 33), 0);
    ::close(fd);
}

void TestMfcsimRig::badValuesRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("set point above full scale") << QStringList{"--setpoint", "101:32001"};
    QTest::newRow("set point of an unknown address") << QStringList{"--setpoint", "150:100"};
    QTest::newRow("set point without value") << QStringList{"--setpoint", "101"};
    QTest::newRow("delay not a number") << QStringList{"--fault", "101:silent+soon"};
    QTest::newRow("delay negative") << QStringList{"--fault", "101:silent+-1"};
    QTest::newRow("delay empty") << QStringList{"--fault", "101:silent+"};
}

void TestMfcsimRig::badValuesRefused() {
    QFETCH(QStringList, args);
    QTemporaryDir dir;
    QProcess p;
    p.start(QDir(test::TestEnv::BinDir()).filePath(QStringLiteral("blendex-mfcsim")),
            QStringList{"--pty", QDir(dir.path()).filePath("tty")} + args);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(!QFileInfo::exists(QDir(dir.path()).filePath("tty")));
}

BLX_TEST_MAIN(TestMfcsimRig)
#include "tst_mfcsim_rig.moc"
