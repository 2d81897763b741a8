// Decoding of MFC replies into the grid and the bed table, driven through the
// shared read handler with the values a reply carries.

#include "domain/acquisition/ReplyDecoder.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/modbus/ModbusConnection.h"
#include "support/AcqRig.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/PosEdit.h"

#include <memory>

using namespace blx;

namespace {

// Hands made-up replies straight to the window's decoder, with no port open, and checks what
// arrives in the grid, the bed table and the flush limits. Read picks a client by its tag, wraps
// the reply status and calls the handler that all clients share; the client's tag tells the
// decoder which bed and which of its two MFCs is meant, the register how to read the values.
// Capacity has to be known before a measurement, since raw readings are scaled by it. Each test
// gets a new environment and window from init.
TTransactionInfo Reply(TServerReply r) {
    TTransactionInfo i;
    i.Reply = r;
    return i;
}

} // namespace

class TestAcquisitionDecoding : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TestEnv> FEnv;
    // Declared after the environment, so it is also destroyed first; cleanup keeps the same order,
    // as the window's configuration path comes from the environment.
    std::unique_ptr<TfrmBlendex> W;

    // Tags from 101 are dilution clients, those from 201 flow clients, in bed order: 202 gives
    // mbcFBed[1], bed 2. The tag has to name an existing client, as the index is not checked.
    TModbusClient* Client(int tag) {
        return tag < 200 ? W->mbcDBed[tag - 101] : W->mbcFBed[tag - 201];
    }
    // The register count is taken from the values, so the two agree in every reply sent this way.
    void Read(int tag, quint16 reg, TRegValues values, TServerReply r = srNormalReply) {
        W->Decoder().mbcBedD1HoldingRegistersRead(Client(tag), Reply(r), reg,
                                                  quint16(values.size()), values);
    }

private slots:
    void init() {
        FEnv = std::make_unique<test::TestEnv>();
        // One test switches to German; the others expect a decimal point, so the default is set
        // again before each window is built.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        test::AcqConfig cfg;
        cfg.BedsInUse = {1, 2};
        cfg.Port = QStringLiteral("/nonexistent");
        test::WriteAcqConfig(FEnv->ConfigPath(), cfg);
        TBlendexOptions o;
        o.ConfigPath = FEnv->ConfigPath();
        W = std::make_unique<TfrmBlendex>(o);
        W->Model().RefreshBedGrid();
    }
    void cleanup() {
        W.reset();
        FEnv.reset();
    }

    // Registers 33128 and 33129 hold the upper and lower half of a 32-bit float. A flushBound of
    // -1 means the limit must stay as it was before the reply.
    void capacity_data() {
        QTest::addColumn<int>("tag");
        QTest::addColumn<int>("r0");
        QTest::addColumn<int>("r1");
        QTest::addColumn<QString>("shown");  // what the capacity column shows
        QTest::addColumn<float>("capacity"); // bed table afterwards
        QTest::addColumn<int>("barMax");
        QTest::addColumn<qint64>("flushBound");
        // 43C8 0000 is 400.0.
        QTest::newRow("dilution 400")
            << 101 << 0x43C8 << 0x0000 << "400" << 400.0f << 400 << qint64(400);
        // A lower half with its top bit set; the grid's two decimals give 1.2.
        QTest::newRow("flow 1.2") << 201 << 0x3F99 << 0x999A << "1" << 1.2f << 1 << qint64(1000);
        // 600.9 is rounded for display, to 601, but cut to 600 for the bar and the flush limit.
        QTest::newRow("dilution 600.9")
            << 101 << 0x4416 << 0x399A << "601" << 600.9f << 600 << qint64(600);
        // Zero is accepted as a capacity, unlike the rows below.
        QTest::newRow("zero") << 101 << 0x0000 << 0x0000 << "0" << 0.0f << 0 << qint64(0);
        // Not taken: the default capacity stays and nothing is touched.
        QTest::newRow("NaN") << 101 << 0x7FC0 << 0x0000 << "" << 600.0f << 600 << qint64(-1);
        QTest::newRow("+inf") << 201 << 0x7F80 << 0x0000 << "" << 1.0f << 1 << qint64(-1);
        QTest::newRow("-inf") << 101 << 0xFF80 << 0x0000 << "" << 600.0f << 600 << qint64(-1);
        // A proper finite number, -400, refused for its sign alone.
        QTest::newRow("negative") << 201 << 0xC3C8 << 0x0000 << "" << 1.0f << 1 << qint64(-1);
    }
    void capacity() {
        QFETCH(int, tag);
        QFETCH(int, r0);
        QFETCH(int, r1);
        QFETCH(QString, shown);
        QFETCH(float, capacity);
        QFETCH(int, barMax);
        QFETCH(qint64, flushBound);
        const bool dil = tag < 200;
        TPosEdit* flush = dil ? W->edtBedFlushD : W->edtBedFlushF;
        // Read before the reply is handed over, since a refused capacity is checked against this
        // value.
        const qint64 boundBefore = flush->BoundUpper();
        Read(tag, 33128, {quint16(r0), quint16(r1)});
        const int col = dil ? 2 : 5;
        QCOMPARE(W->sgMfcBeds->DisplayText(col, 1), shown);
        QCOMPARE(dil ? W->Model().Bed(1).Dilution.Capacity : W->Model().Bed(1).Flow.Capacity,
                 capacity);
        // The bar belongs to the measurement column, 4 or 7, though it is the capacity reply that
        // sets its range.
        QCOMPARE(W->sgMfcBeds->ProgressRange(dil ? 4 : 7, 1), std::make_pair(0, barMax));
        QCOMPARE(flush->BoundUpper(), flushBound < 0 ? boundBefore : flushBound);
        // The measurement after a refused capacity still runs on the number shown.
        Read(tag, 32, {16000});
    }

    // The cell shows raw / 32000 * capacity: 16000 / 32000 * 600 = 300. Nothing is cut off at the
    // capacity, so 65535 gives 1228.78. Dilution has two decimals; flow has four significant
    // digits, so 12345 / 32000 * 1.2 = 0.4629375 becomes 0.4629.
    void measuredValue_data() {
        QTest::addColumn<int>("tag");
        QTest::addColumn<QString>("capacityCell");
        QTest::addColumn<int>("raw");
        QTest::addColumn<QString>("cell");
        QTest::newRow("dilution half of 600") << 101 << "600.00" << 16000 << "300.00";
        QTest::newRow("dilution full") << 101 << "600.00" << 32000 << "600.00";
        QTest::newRow("dilution above capacity") << 101 << "600.00" << 65535 << "1228.78";
        QTest::newRow("flow half of 1.0") << 201 << "1.00" << 16000 << "0.5";
        QTest::newRow("flow four digits") << 201 << "1.20" << 12345 << "0.4629";
        // 1 / 32000 * 0.01 = 0.0000003125, small enough for the scientific form, which has a
        // three-digit exponent.
        QTest::newRow("flow tiny, scientific") << 201 << "0.01" << 1 << "3.125E-007";
        // An empty capacity cell counts as zero and raises no error.
        QTest::newRow("no capacity shown") << 101 << "" << 16000 << "0.00";
    }
    void measuredValue() {
        QFETCH(int, tag);
        QFETCH(QString, capacityCell);
        QFETCH(int, raw);
        QFETCH(QString, cell);
        const bool dil = tag < 200;
        W->Model().SetReportedCapacity(TMfcId(1, dil ? TMfcPart::Dilution : TMfcPart::Flow),
                                       capacityCell);
        Read(tag, 32, {quint16(raw)});
        QCOMPARE(W->sgMfcBeds->Cells(dil ? 4 : 7, 1), cell);
    }

    // The separator matters both ways: the capacity "1,00" has to be read as 1, and the result 0.5
    // written with a comma.
    void flowTextUsesLocaleSeparator() {
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        W->Model().SetReportedCapacity(TMfcId(1, TMfcPart::Flow), QStringLiteral("1,00"));
        Read(201, 32, {16000});
        QCOMPARE(W->sgMfcBeds->Cells(7, 1), QStringLiteral("0,5"));
    }

    void unitHeaders() {
        // The exponent is a soft hyphen followed by a superscript one, so a header with an
        // ordinary minus sign would not match.
        const QString per = QString::fromUtf8("\u00AD\u00B9");
        Read(101, 47, {1});
        QCOMPARE(W->sgMfcBeds->Cells(2, 0), "Dilution MFC Vol (mln h" + per + ")");
        QCOMPARE(W->sgMfcBeds->Cells(3, 0), "Dilution MFC SP (mln h" + per + ")");
        QCOMPARE(W->sgMfcBeds->Cells(4, 0), "Dilution MFC (mln h" + per + ")");
        // The totaliser belongs to the flow MFC, so a dilution unit leaves its header without one.
        // A flow unit gives it the volume part only, without the time and the normal-volume mark:
        // m3n per hour becomes m3.
        QCOMPARE(W->sgMfcBeds->Cells(8, 0), QStringLiteral("Flow MFC Totaliser"));
        Read(201, 47, {4});
        QCOMPARE(W->sgMfcBeds->Cells(5, 0), "Flow MFC Vol (m3n h" + per + ")");
        QCOMPARE(W->sgMfcBeds->Cells(7, 0), "    Flow MFC     (m3n h" + per + ")");
        QCOMPARE(W->sgMfcBeds->Cells(8, 0), QStringLiteral("Flow MFC Totaliser (m3)"));
        Read(201, 47, {1});
        QCOMPARE(W->sgMfcBeds->Cells(8, 0), QStringLiteral("Flow MFC Totaliser (ml)"));
        // A code without a unit text leaves the headers alone.
        Read(201, 47, {12});
        QCOMPARE(W->sgMfcBeds->Cells(8, 0), QStringLiteral("Flow MFC Totaliser (ml)"));
    }

    void totaliser() {
        const qint64 t0 = QDateTime(QDate(2026, 1, 1), QTime(12, 0)).toMSecsSinceEpoch();
        // The first sample only sets the starting time: nothing is added and the cell stays empty.
        // The second, 60000 ms later, adds 0.6 for a flow of 0.6.
        W->Decoder().UpdateTotaliser(2, 0.6L, t0);
        QCOMPARE(double(W->Model().Bed(2).Totaliser), 0.0);
        QCOMPARE(W->sgMfcBeds->Cells(8, 2), QString());
        W->Decoder().UpdateTotaliser(2, 0.6L, t0 + 60000);
        QVERIFY(qAbs(double(W->Model().Bed(2).Totaliser) - 0.6) < 1e-9);
        QCOMPARE(W->sgMfcBeds->Cells(8, 2), QStringLiteral("0.60"));
        // Through the handler: the flow MFC's measurements feed it.
        W->Model().SetReportedCapacity(TMfcId(2, TMfcPart::Flow), QStringLiteral("1.00"));
        Read(202, 32, {32000});
        // The handler is given no time, so how much it adds depends on the clock; only the lower
        // limit can be checked.
        QVERIFY(double(W->Model().Bed(2).Totaliser) >= 0.6);
    }

    // Only a missing reply counts as an error of the MFC. Replies that arrived but were faulty or
    // unexpected leave the count alone.
    void errorCounting_data() {
        QTest::addColumn<int>("reply");
        QTest::addColumn<int>("counted");
        QTest::newRow("no reply") << int(srNone) << 1;
        QTest::newRow("invalid frame") << int(srInvalidFrame) << 0;
        QTest::newRow("unexpected") << int(srUnexpectedReply) << 0;
        QTest::newRow("unmatched") << int(srUnmatchedReply) << 0;
        QTest::newRow("exception") << int(srExceptionReply) << 0;
    }
    void errorCounting() {
        QFETCH(int, reply);
        QFETCH(int, counted);
        W->Model().SetReportedCapacity(TMfcId(1, TMfcPart::Dilution), QStringLiteral("600.00"));
        W->Model().SetReading(TMfcId(1, TMfcPart::Dilution), 12.0L);
        Read(101, 32, {0}, TServerReply(reply));
        Read(101, 33128, {0, 0}, TServerReply(reply));
        // A measurement and a capacity read both fail, and each counts: 2 for a missing reply, 0
        // for the other kinds. The zeros they carry must not replace the 12.00 and 600.00 set
        // before.
        QCOMPARE(W->Model().Bed(1).Dilution.ErrorCount, 2 * counted);
        QCOMPARE(W->sgMfcBeds->Cells(4, 1), QStringLiteral("12.00"));
        QCOMPARE(W->sgMfcBeds->Cells(2, 1), QStringLiteral("600.00"));
    }

    void hexToSingle() {
        QCOMPARE(TReplyDecoder::HexToSingle(QStringLiteral("43c80000")), 400.0f);
        QCOMPARE(TReplyDecoder::HexToSingle(QStringLiteral("3F99999A")), 1.2f);
        // Exactly eight digits are required, in either case; seven and nine both raise EIEEEMath.
        QVERIFY_THROWS_EXCEPTION(EIEEEMath, TReplyDecoder::HexToSingle(QStringLiteral("43C8000")));
        QVERIFY_THROWS_EXCEPTION(EIEEEMath,
                                 TReplyDecoder::HexToSingle(QStringLiteral("43C80000F")));
    }

    void otherTagsIgnored() {
        // The client is still bed 1's, but its tag fits no MFC. The missing reply would otherwise
        // raise bed 1's error count. The handler is called directly because Read would look the
        // client up by tag.
        W->mbcDBed[0]->SetTag(150);
        W->Decoder().mbcBedD1HoldingRegistersRead(W->mbcDBed[0], Reply(srNone), 32, 1,
                                                  TRegValues{16000});
        QCOMPARE(W->Model().Bed(1).Dilution.ErrorCount, 0);
        W->mbcDBed[0]->SetTag(101);
    }
};

BLX_TEST_MAIN(TestAcquisitionDecoding)
#include "tst_acquisition_decoding.moc"
