// The rig model's beds: checked indexing, start values and the totaliser
// arithmetic.

#include "domain/rig/RigModel.h"
#include "platform/core/SysUtils.h"

#include <QTest>
#include <climits>

using namespace blx;

class TestBeds : public QObject {
    Q_OBJECT
private slots:
    void indexOutsideRaises_data();
    void indexOutsideRaises();
    void everyBedIsReachable();
    void startValues();
    void totaliser_data();
    void totaliser();
    void totaliserCountsWholeMillisecondsAtAnyStart();
};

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
    TRigModel model;
    QVERIFY_THROWS_EXCEPTION(ERangeError, model.Bed(bed));
    QVERIFY_THROWS_EXCEPTION(ERangeError, model.SetEnabled(bed, true));
    QVERIFY_THROWS_EXCEPTION(ERangeError, TMfcId(bed, TMfcPart::Flow));
}

void TestBeds::everyBedIsReachable() {
    TRigModel model;
    for (int b = 1; b <= 12; ++b)
        for (int n = 0; n < b; ++n)
            model.CountMissingReply(TMfcId(b, TMfcPart::Dilution));
    // Each index reaches its own record and no other.
    for (int b = 1; b <= 12; ++b) {
        QCOMPARE(model.Bed(b).Dilution.ErrorCount, b);
        QCOMPARE(model.Bed(b).Flow.ErrorCount, 0);
    }
}

void TestBeds::startValues() {
    const TRigModel model;
    for (int b = 1; b <= 12; ++b) {
        const TBedState& bed = model.Bed(b);
        QVERIFY(bed.FirstSample);
        QVERIFY(!bed.Enabled);
        QCOMPARE(double(bed.Totaliser), 0.0);
        QCOMPARE(bed.Dilution.Capacity, 600.0f);
        QCOMPARE(bed.Flow.Capacity, 1.0f);
        // The capacity cells stay empty until the MFCs report.
        QVERIFY(bed.Dilution.CapacityText.isEmpty());
        QCOMPARE(bed.Dilution.ShownCapacity, 0.0f);
        QCOMPARE(int(bed.Dilution.Address), 100 + b);
        QCOMPARE(int(bed.Flow.Address), 200 + b);
    }
}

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
    TBedState bed;
    const QDateTime t0(QDate(2026, 12, 15), QTime(10, 0));
    // The first sample only records its time.
    QVERIFY(!AdvanceTotaliser(bed, flow, t0.toMSecsSinceEpoch()));
    QVERIFY(!bed.FirstSample);
    QCOMPARE(double(bed.Totaliser), 0.0);
    QVERIFY(AdvanceTotaliser(bed, flow, t0.addMSecs(ms).toMSecsSinceEpoch()));
    QVERIFY(qFuzzyCompare(double(bed.Totaliser), added));
    QCOMPARE(bed.LastSampleTime, t0.addMSecs(ms).toMSecsSinceEpoch());
}

// A minute is 60000 ms whatever the time of day it starts at: taken as a
// difference of day-based times it lost a millisecond for about a third of
// start times, and the totaliser the gas of that millisecond.
void TestBeds::totaliserCountsWholeMillisecondsAtAnyStart() {
    const QDateTime day(QDate(2026, 12, 15), QTime(0, 0));
    int short_ = 0;
    for (qint64 start = 0; start < 86400000; start += 86400000 / 997) {
        TBedState bed;
        const QDateTime t0 = day.addMSecs(start);
        // At 60000 units a minute each millisecond adds exactly one.
        AdvanceTotaliser(bed, 60000.0L, t0.toMSecsSinceEpoch());
        AdvanceTotaliser(bed, 60000.0L, t0.addMSecs(60000).toMSecsSinceEpoch());
        if (bed.Totaliser != 60000.0L)
            ++short_;
    }
    QCOMPARE(short_, 0);
}

QTEST_APPLESS_MAIN(TestBeds)
#include "tst_beds.moc"
