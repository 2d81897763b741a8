// The acquisition cycle's own bookkeeping on stand-in clients: which clients
// take part and in which order, and that exactly one request of the cycle is
// on the line at a time whatever else completes meanwhile.

#include "DomainRig.h"

#include "platform/core/SysUtils.h"

#include <QTest>
#include <algorithm>
#include <cstdint>

using namespace blx;
using namespace blx::test;

class TestCycle : public QObject {
    Q_OBJECT
    std::unique_ptr<TDomainRig> R;

    // Requests of the cycle (reads) still waiting for their reply.
    int PendingReads() const {
        return int(
            std::count_if(R->Line.Pending.begin(), R->Line.Pending.end(),
                          [](const TFakeLine::TPending& p) { return p.Request.Function == 3; }));
    }

private slots:
    void init() { R = std::make_unique<TDomainRig>(); }
    void cleanup() { R.reset(); }

    // The order of the turns is the order of the clients' keys: their
    // places in memory as fixed-width upper-case hexadecimal, whatever the
    // order they were attached in.
    void clientsOrderedByAddressKey() {
        const int order[] = {7, 3,  19, 0,  23, 11, 5, 14, 2,  21, 9,  16,
                             1, 20, 8,  12, 4,  22, 6, 18, 10, 15, 13, 17};
        for (int k : order)
            R->Cycle.AttachClient(R->Line.Clients(k));
        QCOMPARE(R->Cycle.Count(), 24);
        std::vector<std::uintptr_t> byAddress;
        for (int k = 0; k < 24; ++k)
            byAddress.push_back(
                reinterpret_cast<std::uintptr_t>(static_cast<IModbusClient*>(R->Line.Clients(k))));
        std::sort(byAddress.begin(), byAddress.end());
        for (int i = 0; i < 24; ++i) {
            const TAcquisitionCycle::TEntry& e = R->Cycle.Clients()[std::size_t(i)];
            QCOMPARE(reinterpret_cast<std::uintptr_t>(e.Client), byAddress[std::size_t(i)]);
            QCOMPARE(e.Key, TAcquisitionCycle::ClientKey(e.Client));
        }
        const QString key = TAcquisitionCycle::ClientKey(R->Line.Clients(0));
        QCOMPARE(key.size(), int(2 * sizeof(void*)));
        QCOMPARE(key, key.toUpper());
        QCOMPARE(key.toULongLong(nullptr, 16),
                 qulonglong(reinterpret_cast<std::uintptr_t>(
                     static_cast<IModbusClient*>(R->Line.Clients(0)))));
    }

    void duplicateAttachRefusedAndDetachIsExact() {
        IModbusClient* c = R->Line.Clients(3);
        R->Cycle.AttachClient(c);
        QString error;
        try {
            R->Cycle.AttachClient(c);
        } catch (const blx::Exception& e) {
            error = e.Message();
        }
        QCOMPARE(error, QStringLiteral("String list does not allow duplicates"));
        QCOMPARE(R->Cycle.Count(), 1);
        QVERIFY(R->Cycle.Attached(c));
        R->Cycle.DetachClient(R->Line.Clients(4)); // not attached: nothing changes
        QCOMPARE(R->Cycle.Count(), 1);
        R->Cycle.DetachClient(c);
        QCOMPARE(R->Cycle.Count(), 0);
        QVERIFY(!R->Cycle.Attached(c));
    }

    // Writes on attached clients and on clients outside the cycle complete
    // between the cycle's reads; the cycle still has one read on the line,
    // and its turns go on in order.
    void oneCycleRequestWhateverElseCompletes_data() {
        QTest::addColumn<int>("writeOn"); // client index of the write
        QTest::newRow("write on a client of the cycle") << TMfcId(1, TMfcPart::Flow).ClientIndex();
        QTest::newRow("write on a bed not in use") << TMfcId(9, TMfcPart::Flow).ClientIndex();
    }
    void oneCycleRequestWhateverElseCompletes() {
        QFETCH(int, writeOn);
        R->Use({1, 2});
        R->Cycle.StartActionExecute();
        QCOMPARE(PendingReads(), 1);
        for (int n = 0; n < 12; ++n) {
            R->Line.Clients(writeOn)->WriteSingleRegister(33, quint16(n));
            // The read first, then the write: neither adds a second read.
            QVERIFY(R->Line.Complete(srNormalReply, {0, 0}));
            QCOMPARE(PendingReads(), 1);
            QVERIFY(R->Line.Complete(srNormalReply));
            QCOMPARE(PendingReads(), 1);
        }
        // 12 turns of 4 clients: the capacities, the units, one round of
        // measured values.
        QCOMPARE(R->Cycle.FState, mssRead_MfcMeasure);
        QCOMPARE(R->Cycle.index, 0);
        int reads = 0;
        for (const TFakeRequest& r : R->Line.Sent)
            reads += r.Function == 3;
        QCOMPARE(reads, 13);
    }

    // A failed read moves the cycle on as a good one does; once stopped, the
    // reply still on the line asks for nothing more.
    void failedReadsMoveOnAndStopEndsTheChain() {
        R->Use({3});
        R->Cycle.StartActionExecute();
        QVERIFY(R->Line.Complete(srNone));
        QCOMPARE(PendingReads(), 1);
        QCOMPARE(
            R->Log.Mbus.filter(QRegularExpression("^InitBeds MFC # \\d+ has failed\\.$")).size(),
            1);
        R->Cycle.StopActionExecute();
        QVERIFY(!R->Cycle.Running());
        QVERIFY(R->Line.Complete(srNormalReply, {0, 0}));
        QCOMPARE(R->Line.Pending.size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCycle)
#include "tst_cycle.moc"
