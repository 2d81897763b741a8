// The bed table: checked indexing, start values and the totaliser arithmetic.

#include "beds/SharedGlobals.h"
#include "platform/core/SysUtils.h"

#include <QTest>
#include <climits>

using namespace blx;

// Checks the global Beds table and the functions that work on one bed's record. Tests that fill
// the table call Clear() first, because Beds is shared and keeps what an earlier test left, while
// totaliser() uses a record of its own. The slots ending in _data supply the rows for the slot of
// the same name.
class TestBeds : public QObject {
    Q_OBJECT
private slots:
    void indexOutsideRaises_data();
    void indexOutsideRaises();
    void everyBedIsReachable();
    void startValues();
    void totaliser_data();
    void totaliser();
};

// The neighbours of the valid range 1 to 12, and the extremes of int, where arithmetic such as bed
// - 1 would overflow.
void TestBeds::indexOutsideRaises_data() {
    QTest::addColumn<int>("bed");
    QTest::newRow("0") << 0;
    QTest::newRow("13") << 13;
    QTest::newRow("-1") << -1;
    QTest::newRow("INT_MIN") << INT_MIN;
    QTest::newRow("INT_MAX") << INT_MAX;
}

void TestBeds::indexOutsideRaises() {
    QFETCH(int, bed);
    QVERIFY_THROWS_EXCEPTION(ERangeError, Beds[bed]);
    // The const operator is an overload of its own and needs its own check.
    const TBeds& constBeds = Beds;
    QVERIFY_THROWS_EXCEPTION(ERangeError, constBeds[bed]);
}

void TestBeds::everyBedIsReachable() {
    Beds.Clear();
    // All are written before any is read, so two indexes sharing a record would show the later
    // number.
    for (int b = 1; b <= 12; ++b)
        Beds[b].Dilution.ErrorCount = b;
    // Each index reaches its own record and no other.
    for (int b = 1; b <= 12; ++b)
        QCOMPARE(Beds[b].Dilution.ErrorCount, b);
}

void TestBeds::startValues() {
    Beds.Clear();
    Beds[4].Enabled = true;
    Beds[4].Flow.SetPoint = 0.5f;
    Beds[4].Totaliser = 7.0L;
    InitBedStartValues(Beds[4]);
    QVERIFY(Beds[4].FirstSample);
    QCOMPARE(double(Beds[4].Totaliser), 0.0);
    QCOMPARE(Beds[4].Dilution.Capacity, 600.0f);
    QCOMPARE(Beds[4].Flow.Capacity, 1.0f);
    // What the configuration set stays.
    QVERIFY(Beds[4].Enabled);
    QCOMPARE(Beds[4].Flow.SetPoint, 0.5f);
}

// Flow is per minute: added = flow * ms / 60000, so 2.0 over 30000 ms gives 1.0.
void TestBeds::totaliser_data() {
    QTest::addColumn<double>("flow");
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<double>("added");
    QTest::newRow("30 s at 2.0") << 2.0 << qint64(30000) << 1.0;
    QTest::newRow("60 s at 0.6") << 0.6 << qint64(60000) << 0.6;
    QTest::newRow("1 ms at 60") << 60.0 << qint64(1) << 0.001;
    QTest::newRow("a day at 1.0") << 1.0 << qint64(86400000) << 1440.0;
}

void TestBeds::totaliser() {
    QFETCH(double, flow);
    QFETCH(qint64, ms);
    QFETCH(double, added);
    TBedRec bed;
    InitBedStartValues(bed);
    const QDateTime t0(QDate(2026, 12, 15), QTime(10, 0));
    // The first sample only records its time.
    QVERIFY(!AdvanceTotaliser(bed, flow, DateTimeToOle(t0)));
    QVERIFY(!bed.FirstSample);
    QCOMPARE(double(bed.Totaliser), 0.0);
    QVERIFY(AdvanceTotaliser(bed, flow, DateTimeToOle(t0.addMSecs(ms))));
    // A relative comparison, as 0.6 and 0.001 have no exact binary form.
    QVERIFY(qFuzzyCompare(double(bed.Totaliser), added));
    // If the time did not move on, the next sample would count this interval again.
    QCOMPARE(bed.LastSampleTime, DateTimeToOle(t0.addMSecs(ms)));
}

QTEST_APPLESS_MAIN(TestBeds)
#include "tst_beds.moc"
