// The main window's Modbus connection: its components and the lines its
// handlers write to the Modbus log, on a simulated rig.

#include "platform/modbus/ModbusConnection.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"
#include "support/WindowParts.h"
#include "ui/widgets/LogMemo.h"

#include <QRegularExpression>
#include <QTest>

using namespace blx;

class TestModbusLog : public QObject {
    Q_OBJECT

    blx::test::TestEnv FEnv;
    blx::test::TMfcsim FSim;

    TBlendexOptions Options() const {
        TBlendexOptions o;
        o.ConfigPath = FEnv.ConfigPath();
        return o;
    }

private slots:
    void initTestCase() { QVERIFY2(FSim.Start(), qPrintable(FSim.Error())); }

    void componentsInRegistrationOrder() {
        TfrmBlendex w(Options());
        TModbusConnection* c = w.ModbusConnection1;
        QVERIFY(c);
        QCOMPARE(c->RequestTimer(), 500);
        QCOMPARE(c->BaudRate(), br9600);
        QCOMPARE(c->ClientCount(), 24);
        for (int k = 0; k < 24; ++k) {
            const bool dil = k < 12;
            const int bed = dil ? k + 1 : k - 11;
            TModbusClient* cl = c->Clients(k);
            QCOMPARE(cl, dil ? w.mbcDBed[bed - 1] : w.mbcFBed[bed - 1]);
            QCOMPARE(cl->Name(), QStringLiteral("%1%2").arg(dil ? "mbcDBed" : "mbcFBed").arg(bed));
            QCOMPARE(cl->Tag(), (dil ? 100 : 200) + bed);
            // A first start without a devices table gives every client address 0.
            QCOMPARE(int(cl->ServerAddress()), 0);
        }
    }

    void openFramesAndCloseAreLogged() {
        TfrmBlendex w(Options());
        w.mbcDBed[0]->SetServerAddress(101);
        w.ModbusConnection1->SetPort(FSim.Link());
        w.ModbusConnection1->Open();
        QCOMPARE(w.MbusLogMemo->Lines(),
                 (QStringList{QStringLiteral("Opening Modbus connection on %1...").arg(FSim.Link()),
                              QStringLiteral("Modbus connection has been successfully opened."),
                              QString()}));
        bool read = false;
        w.mbcDBed[0]->OnTransactionCompleted = [&](IModbusClient*, const TModbusReply&) {
            read = true;
        };
        w.mbcDBed[0]->ReadHoldingRegisters(47, 1);
        QTRY_VERIFY_WITH_TIMEOUT(read, 5000);
        const QStringList lines = w.MbusLogMemo->Lines();
        QCOMPARE(lines.size(), 5);
        // Slave 101 = 0x65; register 47 = 0x2F; a reply of one register (2).
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^\\[.+\\] TX: 65 03 00 2F 00 01 [0-9A-F]{2} [0-9A-F]{2} $"))
                     .match(lines[3])
                     .hasMatch(),
                 qPrintable(lines[3]));
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^\\[.+\\] RX: 65 03 02 00 02 [0-9A-F]{2} [0-9A-F]{2} $"))
                     .match(lines[4])
                     .hasMatch(),
                 qPrintable(lines[4]));

        // Closing the window closes the connection with its two lines.
        w.CloseWithoutQuery();
        QVERIFY(!w.ModbusConnection1->Active());
        QCOMPARE(w.MbusLogMemo->Lines().mid(5),
                 (QStringList{QStringLiteral("Closing Modbus connection..."),
                              QStringLiteral("Modbus Connection has been closed."), QString()}));
    }

    void destroyingWindowClosesWithoutClosingLines() {
        auto* w = new TfrmBlendex(Options());
        w->ModbusConnection1->SetPort(FSim.Link());
        w->ModbusConnection1->Open();
        w->mbcFBed[0]->ReadHoldingRegisters(32, 1); // still in flight
        int calls = 0;
        int added = -1;
        // Wrap the window's own handlers to see what they do while the
        // window goes away.
        w->ModbusConnection1->OnBeforeClose = [w, &calls, &added] {
            ++calls;
            const int before = w->MbusLogMemo->LineCount();
            QVERIFY(w->Destroying());
            w->LineEvents().ModbusConnection1BeforeClose();
            w->LineEvents().ModbusConnection1AfterClose();
            added = w->MbusLogMemo->LineCount() - before;
        };
        delete w;
        QCOMPARE(calls, 1);
        QCOMPARE(added, 0);
        QTest::qWait(100); // a late completion finds nobody and is dropped
    }
};

QTEST_MAIN(TestModbusLog)
#include "tst_modbus_log.moc"
