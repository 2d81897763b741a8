// The transaction sequencer on real clients and a simulated rig: how it
// takes over and gives back completion handlers, when it asks for the next
// transaction, and the order of its entries.

#include "domain/acquisition/ModbusSequencer.h"
#include "platform/core/SysUtils.h"
#include "support/MfcsimFixture.h"
#include "support/TestEnv.h"

#include <QTest>
#include <algorithm>
#include <cstdint>
#include <memory>

using namespace blx;

// Runs a TModbusSequencer against a real client whose requests go over a simulated link. Attaching
// puts the sequencer's handler in place of the client's own; each completion then reaches
// OnProcess and, while the sequencer runs, leads to OnAdvance, where a test sends the next request
// or lets the chain end. The handlers count their calls in members that init resets, and the tests
// compare those counts once the event loop has delivered the replies. The sequencer itself is
// shared by all tests, so cleanup has to leave it stopped and without clients.
class TestSequencer : public QObject {
    Q_OBJECT

    blx::test::TestEnv FEnv;
    blx::test::TMfcsim FSim;
    std::unique_ptr<TModbusConnection> FConn;
    std::unique_ptr<TModbusClient> FClient;
    int FAdvances = 0;
    int FProcessed = 0;
    // Calls of the client's own completion handler, the one the sequencer replaces on attach and
    // gives back on detach.
    int FOldCalls = 0;
    TModbusSequencer FSeq;

private slots:
    void initTestCase() { QVERIFY2(FSim.Start(), qPrintable(FSim.Error())); }

    void init() {
        FConn = std::make_unique<TModbusConnection>();
        FConn->SetPort(FSim.Link());
        FClient = std::make_unique<TModbusClient>(FConn.get(), QStringLiteral("mbcDBed1"));
        FClient->SetServerAddress(101);
        FClient->SetTag(101);
        FAdvances = FProcessed = FOldCalls = 0;
        // Set anew for every test, since several tests install handlers that capture their local
        // variables by reference, and these must not outlive the test.
        FSeq.OnAdvance = [this](TModbusSequencer*) { ++FAdvances; };
        FSeq.OnProcess = [this](TModbusSequencer*, const TTransactionInfo&) { ++FProcessed; };
        FConn->Open();
    }

    // The client is detached while it still exists, and freed before the connection it was built
    // on. Detaching a client that is not attached changes nothing, so this also suits tests that
    // never attached it or have already detached it.
    void cleanup() {
        FSeq.Stop();
        FSeq.DetachClient(FClient.get());
        FClient.reset();
        FConn.reset();
    }

    void startOnlyOnceAndWithoutClients() {
        QVERIFY(!FSeq.Running());
        QCOMPARE(FSeq.Count(), 0);
        FSeq.Start(); // no client: the owner is still asked once
        QVERIFY(FSeq.Running());
        QCOMPARE(FAdvances, 1);
        FSeq.Start();
        QCOMPARE(FAdvances, 1);
        FSeq.Stop();
        QVERIFY(!FSeq.Running());
        FSeq.Start();
        QCOMPARE(FAdvances, 2);
    }

    // Only the first five advances send a read. The sixth, after the fifth reply, sends nothing,
    // and so the chain ends: five transactions, six advances.
    void chainRunsOneTransactionAtATime() {
        FSeq.AttachClient(FClient.get());
        int inFlight = 0, maxInFlight = 0;
        FSeq.OnAdvance = [&](TModbusSequencer*) {
            ++FAdvances;
            if (FAdvances <= 5) {
                FClient->ReadHoldingRegisters(32, 1);
                // Raised on sending and lowered in OnProcess; a second request sent before the
                // first completed would take the maximum to 2.
                maxInFlight = std::max(maxInFlight, ++inFlight);
            }
        };
        FSeq.OnProcess = [&](TModbusSequencer*, const TTransactionInfo& i) {
            --inFlight;
            ++FProcessed;
            QCOMPARE(i.Reply, srNormalReply);
        };
        FSeq.Start();
        QTRY_COMPARE_WITH_TIMEOUT(FProcessed, 5, 5000);
        QCOMPARE(FAdvances, 6);
        QCOMPARE(maxInFlight, 1);
    }

    // Start has already sent one read when Stop comes. Stop does not cancel it: its reply is still
    // processed, but no further advance follows.
    void stopWithReadInFlight() {
        FSeq.AttachClient(FClient.get());
        FSeq.OnAdvance = [&](TModbusSequencer*) {
            ++FAdvances;
            FClient->ReadHoldingRegisters(32, 1);
        };
        FSeq.Start();
        FSeq.Stop();
        QTRY_COMPARE_WITH_TIMEOUT(FProcessed, 1, 5000);
        // Gives an unwanted advance time to show; it would send another read and raise both
        // counts.
        QTest::qWait(100);
        QCOMPARE(FAdvances, 1);
        QCOMPARE(FProcessed, 1);
    }

    // Start advances once and that advance sends a read; the write is sent from outside the chain.
    // Each of the two completions asks for an advance, which makes 1 + 2 = 3. Later advances send
    // nothing, so the counts come to rest.
    void writeWhileRunningAddsAChain() {
        FSeq.AttachClient(FClient.get());
        FSeq.OnAdvance = [&](TModbusSequencer*) {
            ++FAdvances;
            if (FAdvances == 1)
                FClient->ReadHoldingRegisters(32, 1);
        };
        FSeq.Start();
        FClient->WriteSingleRegister(33, 100);
        QTRY_COMPARE_WITH_TIMEOUT(FProcessed, 2, 5000);
        QCOMPARE(FAdvances, 3);
    }

    // For one reply the read event comes before the completion event. Detaching in the first puts
    // the old handler back in time for the second, so that reply counts in FOldCalls and not in
    // FProcessed.
    void detachInsideReadEvent() {
        FClient->OnTransactionProcessed = [this](IModbusClient*, const TTransactionInfo&, quint8,
                                                 bool) { ++FOldCalls; };
        FSeq.AttachClient(FClient.get());
        bool read = false;
        FClient->OnHoldingRegistersRead = [&](IModbusClient* s, const TTransactionInfo&, quint16,
                                              quint16, const TRegValues&) {
            read = true;
            FSeq.DetachClient(s);
        };
        FClient->ReadHoldingRegisters(32, 1);
        QTRY_VERIFY_WITH_TIMEOUT(read, 5000);
        QCOMPARE(FSeq.Count(), 0);
        QCOMPARE(FProcessed, 0);
        QCOMPARE(FOldCalls, 1); // its own handler is back in time
    }

    void oldHandlerRestoredAndSilentWhileAttached() {
        FClient->OnTransactionProcessed = [this](IModbusClient*, const TTransactionInfo&, quint8,
                                                 bool) { ++FOldCalls; };
        FSeq.AttachClient(FClient.get());
        // The sequencer is never started here: completions of an attached client reach OnProcess
        // all the same.
        FClient->ReadHoldingRegisters(47, 1);
        QTRY_COMPARE_WITH_TIMEOUT(FProcessed, 1, 5000);
        QCOMPARE(FOldCalls, 0);
        FSeq.DetachClient(FClient.get());
        QCOMPARE(FSeq.Count(), 0);
        FClient->ReadHoldingRegisters(47, 1);
        QTRY_COMPARE_WITH_TIMEOUT(FOldCalls, 1, 5000);
        QCOMPARE(FProcessed, 1);
        // A client without a handler of its own gets none back.
        TModbusClient bare(FConn.get(), QStringLiteral("bare"));
        FSeq.AttachClient(&bare);
        QVERIFY(bool(bare.OnTransactionProcessed));
        FSeq.DetachClient(&bare);
        QVERIFY(!bare.OnTransactionProcessed);
        FSeq.DetachClient(&bare); // not attached: nothing changes
        QCOMPARE(FSeq.Count(), 0);
    }

    // A refused attach must leave the saved handler alone. Had it saved the handler in place at
    // that moment, the sequencer's own, the later detach would hand that back instead of the
    // client's.
    void duplicateAttachRefused() {
        FClient->OnTransactionProcessed = [this](IModbusClient*, const TTransactionInfo&, quint8,
                                                 bool) { ++FOldCalls; };
        FSeq.AttachClient(FClient.get());
        QString error;
        try {
            FSeq.AttachClient(FClient.get());
        } catch (const blx::Exception& e) {
            error = e.Message();
        }
        QCOMPARE(error, QStringLiteral("String list does not allow duplicates"));
        QCOMPARE(FSeq.Count(), 1);
        // Still attached exactly once...
        FClient->ReadHoldingRegisters(47, 1);
        QTRY_COMPARE_WITH_TIMEOUT(FProcessed, 1, 5000);
        QCOMPARE(FOldCalls, 0);
        // ...and one detach gives back the client's own handler.
        FSeq.DetachClient(FClient.get());
        FClient->ReadHoldingRegisters(47, 1);
        QTRY_COMPARE_WITH_TIMEOUT(FOldCalls, 1, 5000);
        QCOMPARE(FProcessed, 1);
    }

    // Start marks the sequencer as running before it asks for an advance, and lets the exception
    // through without undoing that. A caller that catches it still has to call Stop.
    void advanceErrorLeavesRunning() {
        FSeq.OnAdvance = [](TModbusSequencer*) {
            throw blx::Exception(QStringLiteral("There is no active connection"));
        };
        QVERIFY_THROWS_EXCEPTION(blx::Exception, FSeq.Start());
        QVERIFY(FSeq.Running());
    }

    void entriesOrderedByAddressKey() {
        std::vector<std::unique_ptr<TModbusClient>> clients;
        for (int i = 0; i < 24; ++i)
            clients.push_back(std::make_unique<TModbusClient>(FConn.get(), QString::number(i)));
        // Attach in an order unrelated to the addresses.
        for (int i :
             {7, 3, 19, 0, 23, 11, 5, 14, 2, 21, 9, 16, 1, 20, 8, 12, 4, 22, 6, 18, 10, 15, 13, 17})
            FSeq.AttachClient(clients[i].get());
        QCOMPARE(FSeq.Count(), 24);
        std::vector<std::uintptr_t> byAddress;
        // The cast matters: the key is made from the interface pointer, which can differ from the
        // address of the whole object.
        for (auto& c : clients)
            byAddress.push_back(
                reinterpret_cast<std::uintptr_t>(static_cast<IModbusClient*>(c.get())));
        std::sort(byAddress.begin(), byAddress.end());
        for (int i = 0; i < 24; ++i) {
            const auto& e = FSeq.Clients()[i];
            QCOMPARE(reinterpret_cast<std::uintptr_t>(e.Item->Client()), byAddress[i]);
            QCOMPARE(e.Key, TModbusSequencer::ClientKey(e.Item->Client()));
        }
        const QString key = TModbusSequencer::ClientKey(clients[0].get());
        // Two hex digits per byte, 16 with 8-byte pointers. With a fixed width and upper case
        // only, ordering keys as text gives the same order as ordering the addresses as numbers.
        QCOMPARE(key.size(), int(2 * sizeof(void*)));
        QCOMPARE(key, key.toUpper());
        QCOMPARE(key.toULongLong(nullptr, 16), qulonglong(reinterpret_cast<std::uintptr_t>(
                                                   static_cast<IModbusClient*>(clients[0].get()))));
        // These clients are local to the test and cleanup knows nothing of them, so they are
        // detached before they go out of scope.
        for (auto& c : clients)
            FSeq.DetachClient(c.get());
        QCOMPARE(FSeq.Count(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSequencer)
#include "tst_sequencer.moc"
