// A recorded run of the main window against the simulated rig, read back
// through blendex-records: every MFC's flows as the simulator served them,
// the run's events in order, and line statistics that match the simulator's
// journal with faults injected.

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/rig/RigModel.h"
#include "domain/setpoints/SetPointWriter.h"
#include "platform/copybridge/SampleRecord.h"
#include "records/RecordStore.h"
#include "support/AcqRig.h"
#include "support/JournalCounts.h"
#include "support/LinkTestUtil.h"
#include "support/TestMain.h"
#include "ui/widgets/AdvStringGrid.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>

#include <cmath>

using namespace blx;
using namespace blx::test;

namespace {

// One CSV line into its fields (quotes as the export writes them).
QStringList CsvFields(const QString& line) {
    QStringList out;
    QString field;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < line.size() && line[i + 1] == QLatin1Char('"'))
                field += c, ++i;
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                field += c;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            out << field;
            field.clear();
        } else {
            field += c;
        }
    }
    out << field;
    return out;
}

// blendex-records with the arguments, under a locale whose decimal
// separator is a comma; its lines (header first), or empty on failure.
QList<QStringList> Export(const QString& db, const QStringList& args, QString* header) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("de_DE.UTF-8"));
    p.setProcessEnvironment(env);
    p.start(TestEnv::BinDir() + QStringLiteral("/blendex-records"),
            QStringList{QStringLiteral("--db"), db} + args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("blendex-records: %s", p.readAllStandardError().constData());
        return {};
    }
    QList<QStringList> rows;
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString& l : lines) {
        if (l.isEmpty())
            continue;
        if (header && header->isNull())
            *header = l;
        else
            rows << CsvFields(l);
    }
    return rows;
}

QByteArray FileHash(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly)
               ? QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256)
               : QByteArray();
}

} // namespace

namespace QTest {
template <> char* toString(const TLineCounts& c) {
    return qstrdup(QStringLiteral("ok=%1 no_reply=%2 bad_crc=%3 exception=%4 retries=%5")
                       .arg(c.Ok)
                       .arg(c.NoReply)
                       .arg(c.BadCrc)
                       .arg(c.Exception)
                       .arg(c.Retries)
                       .toUtf8()
                       .constData());
}
} // namespace QTest

class TestRecordsRig : public QObject {
    Q_OBJECT
private slots:
    void recordedRunReadsBack();
};

// Beds 1 to 3 with held flows; the dilution MFC of bed 2 never answers, the
// flow MFC of bed 3 answers twice with a bad CRC and the dilution MFC of
// bed 3 twice with an exception. A partner's flow command to bed 1 midway.
void TestRecordsRig::recordedRunReadsBack() {
    TAcqRig rig;
    AcqConfig cfg;
    cfg.BedsInUse = {1, 2, 3};
    cfg.ReceiveTimeoutMs = 100;
    cfg.FlowSPs = {QStringLiteral("0.5"), QStringLiteral("0.5"), QStringLiteral("0.5")};
    const int retries = 1;
    // MaxRetries counts the tries of a request.
    cfg.Tune = [&](TConfig& c) { c.Connection.MaxRetries = retries + 1; };
    const QMap<int, int> held{{101, 16000}, {103, 8000}, {201, 12800}, {202, 3200}, {203, 24000}};
    QStringList sim{QStringLiteral("--no-lag"),         QStringLiteral("--fault"),
                    QStringLiteral("102:silent"),       QStringLiteral("--fault"),
                    QStringLiteral("203:badcrc@2+1"),   QStringLiteral("--fault"),
                    QStringLiteral("103:exception@2+1")};
    for (auto it = held.begin(); it != held.end(); ++it)
        sim << QStringLiteral("--setpoint")
            << QStringLiteral("%1:%2").arg(it.key()).arg(it.value());
    QVERIFY2(rig.Open(sim, cfg), qPrintable(rig.Sim.Error()));
    const QByteArray configBefore = FileHash(rig.Env.ConfigPath());
    TfrmBlendex* w = rig.Window.get();
    QVERIFY(w->RecordStore());
    const QString db = w->RecordStore()->Path();
    QCOMPARE(QFileInfo(db).absolutePath(), QFileInfo(rig.Env.ConfigPath()).absolutePath());

    w->Cycle().StartActionExecute();
    QTest::qWait(3500);
    TSampleRecord command;
    command.SetTag(QStringLiteral("WM_SBFR"));
    command.i = 1;
    w->Model().SetStoredSetPoint(TMfcId(1, TMfcPart::Flow), 0.25f);
    w->SetPoints().SetBedFlow(command);
    const double commanded = w->sgMfcBeds->Cells(6, 1).toDouble();
    QTest::qWait(2500);
    w->Cycle().StopActionExecute();
    // The request in flight completes before the window closes.
    QTest::qWait(500);
    w->CloseWithoutQuery();
    rig.Window.reset();
    rig.Rig.reset();

    // --- samples: every MFC that answered, at the flows it served ---
    QString header;
    const QList<QStringList> samples = Export(db, {QStringLiteral("samples")}, &header);
    QCOMPARE(header,
             QStringLiteral("time,bed,part,address,mean,min,max,readings,set_point,capacity,unit"));
    QMap<int, int> rowsPer;
    QMap<int, double> lastSetPoint;
    const QRegularExpression isoLocal(
        QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)"));
    for (const QStringList& s : samples) {
        QCOMPARE(s.size(), 11);
        QVERIFY2(isoLocal.match(s[0]).hasMatch(), qPrintable(s[0]));
        const int address = s[3].toInt();
        QCOMPARE(s[1].toInt(), address % 100);
        QCOMPARE(s[2], address < 200 ? QStringLiteral("dilution") : QStringLiteral("flow"));
        ++rowsPer[address];
        const double capacity = s[9].toDouble();
        QVERIFY(capacity > 0);
        // The simulator's noise is within 8 register steps of the held value;
        // the commanded MFC goes over to the commanded flow.
        double lo = held.value(address) / 32000.0 * capacity;
        double hi = lo;
        if (address == 201) {
            const double now = std::trunc(32000.0 / capacity * commanded) / 32000.0 * capacity;
            lo = std::min(lo, now);
            hi = std::max(hi, now);
        }
        const double tolerance = 8.5 / 32000.0 * capacity + 0.01;
        bool ok = false;
        for (int col : {4, 5, 6}) {
            const double v = s[col].toDouble(&ok);
            QVERIFY2(ok, qPrintable(s.join(QLatin1Char(','))));
            QVERIFY2(v >= lo - tolerance && v <= hi + tolerance,
                     qPrintable(s.join(QLatin1Char(','))));
        }
        QVERIFY(s[5].toDouble() <= s[4].toDouble() && s[4].toDouble() <= s[6].toDouble());
        QVERIFY(s[7].toInt() >= 1);
        if (address == 201)
            lastSetPoint[address] = s[8].toDouble();
    }
    QCOMPARE(QSet<int>(rowsPer.keyBegin(), rowsPer.keyEnd()), QSet<int>({101, 103, 201, 202, 203}));
    for (int n : rowsPer)
        QVERIFY2(n >= 4, qPrintable(QString::number(n))); // about one a second for 6 s
    // After the partner's command the row holds the commanded set point.
    QCOMPARE(lastSetPoint.value(201), commanded);

    // --- events: the run in order ---
    header.clear();
    const QList<QStringList> events = Export(db, {QStringLiteral("events")}, &header);
    QCOMPARE(header, QStringLiteral("time,kind,bed,part,address,detail"));
    QStringList kinds;
    for (const QStringList& e : events) {
        QCOMPARE(e.size(), 6);
        QVERIFY2(isoLocal.match(e[0]).hasMatch(), qPrintable(e[0]));
        kinds << e[1];
        if (e[1] == QLatin1String("com_alarm"))
            QCOMPARE(e.mid(2, 3), (QStringList{"2", "dilution", "102"}));
        if (e[1] == QLatin1String("partner_command")) {
            QCOMPARE(e.mid(2, 3), (QStringList{"1", "flow", "201"}));
            QVERIFY2(e[5].startsWith(QLatin1String("tag=WM_SBFR channel=1 ")), qPrintable(e[5]));
        }
        if (e[1] == QLatin1String("start") || e[1] == QLatin1String("stop"))
            QCOMPARE(e.mid(2, 3), (QStringList{"", "", ""}));
    }
    QStringList main;
    for (const QString& k : kinds)
        if (k == QLatin1String("program_started") || k == QLatin1String("start") ||
            k == QLatin1String("com_alarm") || k == QLatin1String("partner_command") ||
            k == QLatin1String("stop") || k == QLatin1String("program_closed"))
            main << k;
    QCOMPARE(main, (QStringList{"program_started", "start", "com_alarm", "partner_command", "stop",
                                "program_closed"}));
    QVERIFY(kinds.contains(QLatin1String("connection_opened")));

    // --- health: the counts of the simulator's journal ---
    header.clear();
    const QList<QStringList> health = Export(db, {QStringLiteral("health")}, &header);
    QCOMPARE(header, QStringLiteral("bed,part,address,ok,no_reply,bad_crc,exception,other,retries,"
                                    "last_ms,mean_ms,last_error"));
    const QMap<int, TLineCounts> expected = CountsFromJournal(rig.Requests(), retries);
    QCOMPARE(health.size(), expected.size());
    for (const QStringList& h : health) {
        const int address = h[2].toInt();
        const TLineCounts got{h[3].toLongLong(), h[4].toLongLong(), h[5].toLongLong(),
                              h[6].toLongLong(), h[8].toLongLong()};
        QCOMPARE(got, expected.value(address));
        QCOMPARE(h[7], QStringLiteral("0"));
        if (address == 102)
            QVERIFY2(h[11].endsWith(QLatin1String(" no reply")), qPrintable(h[11]));
        else
            QVERIFY(h[10].toDouble() > 0);
    }
    QVERIFY(expected.value(102).NoReply > 0);
    QCOMPARE(expected.value(203).BadCrc, 2);
    QCOMPARE(expected.value(103).Exception, 2);

    // Recording left the Config.ini without [Records] as it was.
    QCOMPARE(FileHash(rig.Env.ConfigPath()), configBefore);
}

BLX_TEST_MAIN(TestRecordsRig)
#include "tst_records_rig.moc"
