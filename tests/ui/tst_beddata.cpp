// The answer to the partner's data request, asked by the partner console
// over the real message link.

#include "domain/rig/RigModel.h"
#include "support/AcqRig.h"
#include "support/LinkTestUtil.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/LogMemo.h"

#include <memory>

using namespace blx;
using namespace blx::test;

// Checks which bed answers when the partner console asks for a channel, and with which values.
// Each data row fills the rig model with channel lists, a dilution reading and a totaliser amount,
// then has the partner process send a WM_GETDATA record. The reply is judged from two sides: the
// lines added to the window's log and the records the partner received. Rows with bed 0 expect the
// request to be logged and no record to come back.
class TestBedData : public QObject {
    Q_OBJECT
    TestEnv FEnv;

private slots:
    void answer_data();
    void answer();
};

void TestBedData::answer_data() {
    QTest::addColumn<QStringList>("lists"); // channel lists of beds 1, 2, ...
    QTest::addColumn<QString>("dilution");  // column 4 of the bed that answers
    QTest::addColumn<QString>("totaliser"); // column 8
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("bed"); // 0: no answer
    QTest::addColumn<int>("i");
    QTest::addColumn<double>("f");
    // Both beds list channel 3 and the lower number wins. The dilution flow goes out as a whole
    // number with halves going to the even one, so 12.50 becomes 12 and, in the next row, 13.50
    // becomes 14.
    QTest::newRow("lower-numbered bed, half down to even") << QStringList{"2,3", "3"} << "12.50"
                                                           << "7.25" << 3 << 1 << 12 << 7.25;
    QTest::newRow("half up to even") << QStringList{"", "1,3"} << "13.50"
                                     << "0.10" << 3 << 2 << 14 << 0.1;
    QTest::newRow("comma and blank") << QStringList{"", "", "3, 4"} << "12.49"
                                     << "" << 4 << 3 << 12 << 0.0;
    QTest::newRow("empty cells") << QStringList{"9"} << ""
                                 << "" << 9 << 1 << 0 << 0.0;
    // List entries are matched as text, so a request for 3 does not find "03".
    QTest::newRow("03 is not 3") << QStringList{"03"} << "1.00"
                                 << "1.00" << 3 << 0 << 0 << 0.0;
    QTest::newRow("unknown channel") << QStringList{"1", "2"} << "1.00"
                                     << "1.00" << 64 << 0 << 0 << 0.0;
    QTest::newRow("negative channel") << QStringList{"-1"} << "5.00"
                                      << "1.00" << -1 << 1 << 5 << 1.0;
}

void TestBedData::answer() {
    QFETCH(QStringList, lists);
    QFETCH(QString, dilution);
    QFETCH(QString, totaliser);
    QFETCH(int, channel);
    QFETCH(int, bed);
    QFETCH(int, i);
    QFETCH(double, f);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    AcqConfig cfg;
    cfg.BedsInUse = {1, 2, 3};
    cfg.Port = QStringLiteral("/nonexistent");
    WriteAcqConfig(FEnv.ConfigPath(), cfg);
    TBlendexOptions o;
    o.ConfigPath = FEnv.ConfigPath();
    TfrmBlendex w(o);
    w.show();
    TRigModel& rig = w.Model();
    for (int r = 1; r <= 12; ++r)
        rig.SetChannels(r, r <= lists.size() ? lists[r - 1] : QString());
    // Rows without an answer still fill bed 1, so the missing reply comes from the channel and not
    // from missing values.
    const int target = bed ? bed : 1;
    if (!dilution.isEmpty())
        rig.SetReading(TMfcId(target, TMfcPart::Dilution), dilution.toDouble());
    if (!totaliser.isEmpty()) {
        // A minute of flow at the rate the totaliser is to show.
        const QDateTime t0(QDate(2026, 12, 16), QTime(9, 0));
        // The first sample only starts the totaliser; the second, 60 s later at 7.25 per minute,
        // brings it to 7.25.
        rig.AddFlowSample(target, 0.0L, t0.toMSecsSinceEpoch());
        rig.AddFlowSample(target, totaliser.toDouble(), t0.addSecs(60).toMSecsSinceEpoch());
    }
    QCOMPARE(w.sgMfcBeds->Cells(4, target), dilution.isEmpty() ? QStringLiteral("0.00") : dilution);
    QCOMPARE(w.sgMfcBeds->Cells(8, target), totaliser);

    // Lines logged while the window started are left out of the count.
    const int before = w.WMLogMemo->LineCount();
    PartnerProcess p;
    QVERIFY(p.Run({"--json", "send-record", "WM_GETDATA", QString::number(channel), "0"}));
    const QStringList lines = w.WMLogMemo->Lines().mid(before);
    QList<QJsonObject> answers;
    for (const QJsonObject& m : p.Received())
        answers << m.value("record").toObject();
    QCOMPARE(lines.value(2), QStringLiteral("sampleRecord.s = WM_GETDATA"));
    if (!bed) {
        QCOMPARE(lines.size(), 6);
        QCOMPARE(answers.size(), 0);
        return;
    }
    // One line more than without an answer: the confirmation that the WM_BDATA record was
    // delivered.
    QCOMPARE(lines.size(), 7);
    QVERIFY2(lines[6].startsWith(QStringLiteral("[WM_BDATA] Receiver HWND ")),
             qPrintable(lines[6]));
    QVERIFY(lines[6].contains(QLatin1String(" message confirmed! at ")));
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers[0].value("s").toString(), QStringLiteral("WM_BDATA"));
    QCOMPARE(answers[0].value("i").toInt(), i);
    // Compared in single precision, since 0.1 held as a float and widened again is not the double
    // 0.1.
    QCOMPARE(float(answers[0].value("f").toDouble()), float(f));
    // OLE dates count in days, so 1/1440 allows one minute of difference.
    QVERIFY(qAbs(answers[0].value("d").toDouble() - DateTimeToOle(QDateTime::currentDateTime())) <
            1.0 / 1440);
}

BLX_TEST_MAIN(TestBedData)
#include "tst_beddata.moc"
