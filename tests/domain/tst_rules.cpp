// The rules of the rig as pure decisions: the flow-alarm band, the
// communication-alarm count and the channel lookup, case by case.

#include "domain/acquisition/Alarms.h"
#include "domain/rig/RigModel.h"

#include <QTest>

using namespace blx;

// Table-driven checks of four rules: when a flow reading raises or clears an alarm, when failed
// requests add up to one, which bed a channel belongs to, and how a reported capacity is shown and
// used. Qt Test runs each slot once per row of the slot with the same name plus "_data", and
// QFETCH takes the row's values by column name. The two alarm rules are free functions given their
// whole state as arguments, while the other two slots build a new TRigModel for each row. The step
// enums are declared as metatypes because QTest carries column values in that form.
Q_DECLARE_METATYPE(TFlowAlarmStep)
Q_DECLARE_METATYPE(TComAlarmStep)

class TestRules : public QObject {
    Q_OBJECT
private slots:
    void flowAlarm_data() {
        QTest::addColumn<bool>("inAlarm");
        QTest::addColumn<float>("setPoint");
        // Column types must match the streamed values exactly, hence the f suffixes here and the
        // plain doubles for the flow.
        QTest::addColumn<float>("band");
        QTest::addColumn<double>("flow");
        QTest::addColumn<TFlowAlarmStep>("step");
        // Set point 100, band 10: 90 and 110 are outside, the ends included.
        QTest::newRow("at the lower end")
            << false << 100.0f << 10.0f << 90.0 << TFlowAlarmStep::Raise;
        QTest::newRow("just inside") << false << 100.0f << 10.0f << 90.5 << TFlowAlarmStep::None;
        QTest::newRow("at the upper end")
            << false << 100.0f << 10.0f << 110.0 << TFlowAlarmStep::Raise;
        QTest::newRow("far above") << false << 100.0f << 10.0f << 1000.0 << TFlowAlarmStep::Raise;
        QTest::newRow("in alarm, still outside")
            << true << 100.0f << 10.0f << 110.0 << TFlowAlarmStep::None;
        QTest::newRow("in alarm, back inside")
            << true << 100.0f << 10.0f << 109.5 << TFlowAlarmStep::Clear;
        QTest::newRow("in alarm, at an end")
            << true << 100.0f << 10.0f << 90.0 << TFlowAlarmStep::None;
        // A flow set point of 0.5 with the field at 10: a band of 0.01, ends
        // in single precision.
        QTest::newRow("0.5 +- 0.01 at the end")
            << false << 0.5f << 0.01f << double(0.5f - 0.01f) << TFlowAlarmStep::Raise;
        QTest::newRow("0.5 +- 0.01 inside")
            << false << 0.5f << 0.01f << 0.495 << TFlowAlarmStep::None;
        QTest::newRow("set point 0, flow 0")
            << false << 0.0f << 0.05f << 0.0 << TFlowAlarmStep::None;
    }
    void flowAlarm() {
        QFETCH(bool, inAlarm);
        QFETCH(float, setPoint);
        QFETCH(float, band);
        QFETCH(double, flow);
        QFETCH(TFlowAlarmStep, step);
        // For set point 100 and band 10 the ends are 90 and 110. Reaching an end already counts as
        // outside, so 90.0 raises when no alarm stands, and leaves a standing one as it is.
        const TFlowBand b = FlowAlarmBand(setPoint, band);
        QCOMPARE(b.MinE, setPoint - band);
        QCOMPARE(b.MaxE, setPoint + band);
        QCOMPARE(FlowAlarmDecision(inAlarm, flow, b), step);
    }

    void comAlarm_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("maxErr");
        QTest::addColumn<TComAlarmStep>("step");
        // The count holds the errors before the present one: with a limit of 3, counts 0 to 2 only
        // add up and the fourth error, at count 3, raises.
        QTest::newRow("first of three") << 0 << 3 << TComAlarmStep::Count;
        QTest::newRow("third of three") << 2 << 3 << TComAlarmStep::Count;
        QTest::newRow("fourth of three") << 3 << 3 << TComAlarmStep::Raise;
        QTest::newRow("limit 0: the first") << 0 << 0 << TComAlarmStep::Raise;
        QTest::newRow("count beyond the limit") << 7 << 3 << TComAlarmStep::Raise;
    }
    void comAlarm() {
        QFETCH(int, count);
        QFETCH(int, maxErr);
        QFETCH(TComAlarmStep, step);
        QCOMPARE(ComAlarmDecision(count, maxErr), step);
    }

    void channelLookup_data() {
        QTest::addColumn<QStringList>("lists"); // beds 1, 2, ...
        QTest::addColumn<int>("channel");
        QTest::addColumn<int>("bed");
        QTest::newRow("in a list") << QStringList{"1,5,12"} << 5 << 1;
        QTest::newRow("listed twice: the lower bed") << QStringList{"2", "5", "7", "5"} << 5 << 2;
        QTest::newRow("12 in 12,3") << QStringList{"", "12,3"} << 12 << 2;
        QTest::newRow("3 in 12,3") << QStringList{"", "12,3"} << 3 << 2;
        // Entries are matched whole, so neither 3 nor 12 answers for 30; 0 means no bed has the
        // channel.
        QTest::newRow("30 in 12,3") << QStringList{"", "12,3"} << 30 << 0;
        QTest::newRow("comma and blank") << QStringList{"3, 4"} << 4 << 1;
        QTest::newRow("03 is not 3") << QStringList{"03"} << 3 << 0;
        QTest::newRow("no lists") << QStringList{} << 1 << 0;
        QTest::newRow("negative channel") << QStringList{"", "-1"} << -1 << 2;
    }
    void channelLookup() {
        QFETCH(QStringList, lists);
        QFETCH(int, channel);
        QFETCH(int, bed);
        TRigModel model;
        // Beds beyond the row's lists get an empty text, which must match no channel.
        for (int b = 1; b <= 12; ++b)
            model.SetChannels(b, b <= lists.size() ? lists[b - 1] : QString());
        QCOMPARE(model.FindBedByChannel(channel), bed);
    }

    void capacityAsShown_data() {
        QTest::addColumn<float>("reported");
        QTest::addColumn<QString>("cell");
        QTest::addColumn<float>("capacity");
        QTest::addColumn<int>("barMax");
        QTest::newRow("400") << 400.0f << "400.00" << 400.0f << 400;
        QTest::newRow("1.2 from a single") << 1.2f << "1.20" << 1.2f << 1;
        QTest::newRow("600.9") << 600.9f << "600.90" << 600.9f << 600;
        // The capacity in use comes from the cell's text, not the reported number: 0.126 is shown
        // as 0.13, gives 0.13, and the bar's whole-number maximum drops to 0.
        QTest::newRow("rounded to two decimals") << 0.126f << "0.13" << 0.13f << 0;
    }
    void capacityAsShown() {
        QFETCH(float, reported);
        QFETCH(QString, cell);
        QFETCH(float, capacity);
        QFETCH(int, barMax);
        // The expected cells use a decimal point, so the default locale is fixed whatever the
        // machine's own is.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        TRigModel model;
        const TMfcId id(1, TMfcPart::Dilution);
        QCOMPARE(TRigModel::CapacityCellText(reported), cell);
        model.SetReportedCapacity(id, TRigModel::CapacityCellText(reported));
        model.UpdateMfcProgress(1, id.Kind());
        QCOMPARE(model.Mfc(id).Capacity, capacity);
        QCOMPARE(model.Mfc(id).ShownCapacity, capacity);
        QCOMPARE(model.Mfc(id).BarMax, barMax);
        // The flush entry field's upper limit follows the truncated bar maximum, 600 for a
        // capacity of 600.9.
        QCOMPARE(model.EntryFieldUpper(TEntryField::BedFlushD), qint64(barMax));
    }
};

QTEST_GUILESS_MAIN(TestRules)
#include "tst_rules.moc"
