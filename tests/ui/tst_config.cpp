// Config.ini: what a start-up loads, what the two writers store, how bad
// values are reported and skipped, and where its [Records] Path may lead.

#include "domain/acquisition/Alarms.h"
#include "domain/config/ConfigCodecs.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/core/Timer.h"
#include "platform/ini/IniFile.h"
#include "platform/modbus/ModbusConnection.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/pages/TrendsPage.h"
#include "ui/widgets/AdvStringGrid.h"
#include "ui/widgets/LogMemo.h"
#include "ui/widgets/PosEdit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <memory>
#include <unistd.h>

using namespace blx;

namespace {

// Hex text for the MFCs key, built by changing the default table and encoding it, so a test states
// only the cells that matter to it. Each bed in bedsOut gets "N" in column 0. A bed of 0 means no
// cell is changed, since table rows for beds start at 1. Example: DevicesHex({3}, 2, 3, "17")
// takes bed 3 out of use and gives bed 2 the flow address 17.
QString DevicesHex(const QList<int>& bedsOut = {}, int bed = 0, int col = 0,
                   const QString& text = {}) {
    // SetCell takes the column first and the row second, while this function's own parameters name
    // the bed first.
    TDevicesTable t = DefaultDevicesTable();
    for (int b : bedsOut)
        t.SetCell(0, b, QStringLiteral("N"));
    if (bed > 0)
        t.SetCell(col, bed, text);
    return EncodeDevicesTable(t);
}

} // namespace

// Each test builds a Config.ini in a private environment, starts a form on it and compares what
// the form, its model and its connection hold. Loading happens inside the form's constructor, so
// the file has to be written before NewForm() and the message boxes of the start are already in
// FMessages when it returns. Tests that need a restart destroy the form and create another on the
// same path.
class TestConfig : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs init() before and cleanup() after each test function, and for data-driven ones
    // around each row, so neither files nor messages carry over between rows.
    void init();
    void cleanup();

    void firstStartWithoutFile();
    void fullFileLoads();
    // Qt Test finds the rows by name: a slot X takes its data from the slot X_data, so both must
    // be renamed together.
    void badValueIsReportedAndSkipped_data();
    void badValueIsReportedAndSkipped();
    void errorLimitTakesAny32BitValue_data();
    void errorLimitTakesAny32BitValue();
    void shortFlowListSetsOnlyItsBeds();
    void channelsBarList();
    void setPointsSaveLoadSave();
    void saveConfigKeepsOtherKeys();
    void trendsPageKeptAcrossRestarts();
    void hostileFileLoads();
    void unwritableFileIsReported();
    void unusableFileIsReportedAtStartAndKept_data();
    void unusableFileIsReportedAtStartAndKept();
    void recordsPathStaysInItsFolder_data();
    void recordsPathStaysInItsFolder();
    void refusedRecordsPathIsReported();

private:
    void WriteFile(const QString& text);
    std::unique_ptr<TfrmBlendex> NewForm();

    // Owns the environment whose folder holds the Config.ini under test. It must exist before
    // WriteFile() or NewForm() is called, as both ask it for the path.
    std::unique_ptr<test::TestEnv> FEnv;
    // While this object lives, message boxes are answered by the lambda in init() and their texts
    // kept.
    std::unique_ptr<ScopedMessageBoxHandler> FAnswer;
    // Texts of the boxes shown since init(), in order. Restarts within one test add to the same
    // list, so an empty list at the end covers all of that test's starts.
    QStringList FMessages;
};

// The environment is made first because forms depend on it; the list is cleared before the handler
// that appends to it is installed.
void TestConfig::init() {
    FEnv = std::make_unique<test::TestEnv>();
    FMessages.clear();
    // Returning 1 answers the box at once, so a start that reports a bad value does not wait for
    // an operator.
    FAnswer = std::make_unique<ScopedMessageBoxHandler>([this](const TMessageBoxRequest& r) {
        FMessages << r.Text;
        return 1;
    });
    // Locale objects created from here on use English number formats, so the decimal point in
    // texts such as 12.5 does not depend on the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// Undoes init() in reverse order. The forms are locals of the tests and are already destroyed when
// this runs.
void TestConfig::cleanup() {
    FAnswer.reset();
    FEnv.reset();
}

// Replaces the whole Config.ini. Callers write plain \n, which is turned into the \r\n used on
// disk; a text that already held \r\n would end up with \r\r\n. The file is closed when f goes out
// of scope, so a form created next reads it complete.
void TestConfig::WriteFile(const QString& text) {
    QFile f(FEnv->ConfigPath());
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QString crlf = text;
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    f.write(crlf.toUtf8());
}

// One program start on the test's Config.ini. The caller owns the form; destroying it and calling
// this again stands for a restart.
std::unique_ptr<TfrmBlendex> TestConfig::NewForm() {
    TBlendexOptions options;
    options.ConfigPath = FEnv->ConfigPath();
    return std::make_unique<TfrmBlendex>(options);
}

// Pins the defaults used when there is no file. Other tests rely on the same numbers to show that
// a refused value left its setting alone, so a changed default has to be changed there too.
void TestConfig::firstStartWithoutFile() {
    auto f = NewForm();
    const TModbusConnection* c = f->ModbusConnection1;
    QCOMPARE(c->Port(), QStringLiteral("COM1"));
    QCOMPARE(c->BaudRate(), br9600);
    QCOMPARE(c->DataBits(), db8);
    QCOMPARE(c->Parity(), psEven);
    QCOMPARE(c->StopBits(), sb1);
    QCOMPARE(c->FlowControl(), fcNone);
    QVERIFY(c->DTREnabled() && c->RTSEnabled() && !c->EchoQueryBeforeReply());
    QCOMPARE(c->TransmissionMode(), tmRTU);
    QCOMPARE(c->SilentInterval(), 4u);
    QCOMPARE(c->ConnectionMode(), cmClient);
    QCOMPARE(c->ThreadPriority(), tpNormal);
    QCOMPARE(c->RefetchDelay(), 0u);
    QCOMPARE(c->SendTimeout(), 1000u);
    QCOMPARE(c->ReceiveTimeout(), 1000u);
    QCOMPARE(qint64(c->MaxRetries()), qint64(1));
    QCOMPARE(c->TurnaroundDelay(), 100u);
    QCOMPARE(c->RequestTimer(), 500);
    QCOMPARE(f->edtDilutorInput->Value(), 120);
    QCOMPARE(f->edtBedFlushD->Value(), 500);
    QCOMPARE(f->edtBedFlushF->Value(), 500);
    QCOMPARE(f->edtAlarmBand->Value(), 50);
    QCOMPARE(f->edtTransitionTime->Value(), 10);
    // The transition time is in seconds and the timer in milliseconds: 10 * 1000 = 10000.
    QCOMPARE(f->MbusRequestTimer->Interval(), 10000);
    QCOMPARE(f->Model().MaxErr(), 3);
    for (int b = 1; b <= 12; ++b) {
        // Grid rows match bed numbers because row 0 is the header. Column 1 holds the channel
        // label, column 3 the dilution set point and column 6 the flow set point.
        QCOMPARE(f->sgMfcBeds->Cells(1, b), QString::number(b));
        // Without an MFCs key no bed is in use, although the default table that DevicesHex()
        // encodes has all twelve in use.
        QVERIFY(!f->Model().Bed(b).Enabled);
        QCOMPARE(f->sgMfcBeds->Cells(3, b), QString());
        QCOMPARE(f->sgMfcBeds->Cells(6, b), QString());
    }
    // Two clients per bed, dilution and flow, make 24. Their addresses stay 0 until a devices
    // table is loaded.
    for (int k = 0; k < 24; ++k)
        QCOMPARE(int(c->Clients(k)->ServerAddress()), 0);
    QCOMPARE(FMessages, QStringList());
    // Loading wrote nothing.
    QVERIFY(!QFile::exists(FEnv->ConfigPath()));
}

// Gives nearly every key a value other than its default, so a key that was silently ignored shows
// up as a wrong number. ConnectionMode is the exception, as it repeats the default.
void TestConfig::fullFileLoads() {
    // The numbers cover both notations and the upper limit: SilentInterval=0x4E20 is hexadecimal
    // for 20000, and SendTimeout=4294967295 is the largest unsigned 32-bit value.
    WriteFile(
        QStringLiteral(
            "; kept by hand\n[ModbusConnection]\nPort=/dev/ttyUSB0\nBaudRate=br19200\n"
            "EchoQueryBeforeReply=1\nDataBits=db7\nParity=psOdd\nStopBits=sb2\nFlowControl="
            "fcRtsToggle\n"
            "DTREnabled=0\nRTSEnabled=0\nTransmissionMode=tmASCII\nSilentInterval=0x4E20\n"
            "ConnectionMode=cmClient\nThreadPriority=tpHigher\nRefetchDelay=5\nSendTimeout="
            "4294967295\n"
            "ReceiveTimeout=250\nMaxRetries=5000\nTurnaroundDelay=0\nRequestTimer=1000\n"
            "[Devices]\nMFCs=%1\n"
            "[Setpoints]\nDilution_SPs=100,200,\" \",12.5,,,,,,,,\nFlow_SPs=0.5,1,,,,,,,,,,\n"
            "Dilutor_Input=110\nBed_Flush=400\nBed_FlushF=450\nAlarm_Band=20\nTransition_Time=60\n"
            "Com_MaxError=5\nChannels=1,5|2||3|4|6|7|8|9|10|11|12\n")
            .arg(DevicesHex({3}, 2, 3, QStringLiteral("17"))));
    auto f = NewForm();
    QVERIFY2(FMessages.isEmpty(), qPrintable(FMessages.join(QLatin1Char('\n'))));
    const TModbusConnection* c = f->ModbusConnection1;
    QCOMPARE(c->Port(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(c->BaudRate(), br19200);
    QVERIFY(c->EchoQueryBeforeReply());
    QCOMPARE(c->DataBits(), db7);
    QCOMPARE(c->Parity(), psOdd);
    QCOMPARE(c->StopBits(), sb2);
    QCOMPARE(c->FlowControl(), fcRtsToggle);
    QVERIFY(!c->DTREnabled() && !c->RTSEnabled());
    QCOMPARE(c->TransmissionMode(), tmASCII);
    QCOMPARE(c->SilentInterval(), 20000u);
    QCOMPARE(c->ThreadPriority(), tpHigher);
    QCOMPARE(c->RefetchDelay(), 5u);
    QCOMPARE(c->SendTimeout(), 4294967295u);
    QCOMPARE(c->ReceiveTimeout(), 250u);
    QCOMPARE(qint64(c->MaxRetries()), qint64(5000));
    QCOMPARE(c->TurnaroundDelay(), 0u);
    QCOMPARE(c->RequestTimer(), 1000);
    // Addresses by column and in-use flags from the devices table.
    QCOMPARE(int(f->mbcDBed[0]->ServerAddress()), 101);
    // The client arrays count from 0, so index 11 is bed 12.
    QCOMPARE(int(f->mbcDBed[11]->ServerAddress()), 112);
    QCOMPARE(int(f->mbcFBed[0]->ServerAddress()), 201);
    // Bed 2 with the address 17 that DevicesHex() put in column 3, which shows that column 3 feeds
    // the flow clients and not the dilution ones.
    QCOMPARE(int(f->mbcFBed[1]->ServerAddress()), 17);
    for (int b = 1; b <= 12; ++b)
        QCOMPARE(f->Model().Bed(b).Enabled, b != 3);
    // Set points: the grid shows the stored texts; the table holds numbers.
    QCOMPARE(f->sgMfcBeds->Cells(3, 3), QStringLiteral(" "));
    // The fourth item, 12.5, lands in row 4: the quoted space before it counts as an item of its
    // own and does not shift the list.
    QCOMPARE(f->sgMfcBeds->Cells(3, 4), QStringLiteral("12.5"));
    // Bed 5 has an empty item between two commas, and the grid shows it as one space, just like
    // the quoted space of bed 3.
    QCOMPARE(f->sgMfcBeds->Cells(3, 5), QStringLiteral(" "));
    QCOMPARE(f->Model().Bed(1).Dilution.SetPoint, 100.0f);
    QCOMPARE(f->Model().Bed(4).Dilution.SetPoint, 12.5f);
    QCOMPARE(f->Model().Bed(1).Flow.SetPoint, 0.5f);
    QCOMPARE(f->Model().Bed(2).Flow.SetPoint, 1.0f);
    QCOMPARE(f->edtDilutorInput->Value(), 110);
    QCOMPARE(f->edtBedFlushD->Value(), 400);
    QCOMPARE(f->edtBedFlushF->Value(), 450);
    QCOMPARE(f->edtAlarmBand->Value(), 20);
    // The alarm band is a single setting, but the model keeps it per controller; bed 7 stands for
    // the beds that must have received it.
    QCOMPARE(f->Model().Bed(7).Dilution.AlarmBand, 20.0f);
    // 60 seconds from the file become 60000 ms.
    QCOMPARE(f->MbusRequestTimer->Interval(), 60000);
    QCOMPARE(f->Model().MaxErr(), 5);
    // Channels is split at the bars only, so the comma in "1,5" belongs to the label.
    QCOMPARE(f->sgMfcBeds->Cells(1, 1), QStringLiteral("1,5"));
    // The empty third item, from "2||3", is shown as one space and moves the later labels down a
    // row: row 4 gets "3", and the twelfth item is "12".
    QCOMPARE(f->sgMfcBeds->Cells(1, 3), QStringLiteral(" "));
    QCOMPARE(f->sgMfcBeds->Cells(1, 12), QStringLiteral("12"));
}

// Each row is one bad line for one section. The named column is what the message has to contain:
// the key, or for the devices table the row and column of the cell.
void TestConfig::badValueIsReportedAndSkipped_data() {
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("named");
    QTest::newRow("negative silent interval") << "ModbusConnection"
                                              << "SilentInterval=-1"
                                              << "SilentInterval";
    QTest::newRow("negative refetch delay") << "ModbusConnection"
                                            << "RefetchDelay=-5"
                                            << "RefetchDelay";
    QTest::newRow("negative send timeout") << "ModbusConnection"
                                           << "SendTimeout=-1"
                                           << "SendTimeout";
    QTest::newRow("negative receive timeout") << "ModbusConnection"
                                              << "ReceiveTimeout=-2"
                                              << "ReceiveTimeout";
    QTest::newRow("negative turnaround") << "ModbusConnection"
                                         << "TurnaroundDelay=-1"
                                         << "TurnaroundDelay";
    QTest::newRow("no retries") << "ModbusConnection"
                                << "MaxRetries=0"
                                << "MaxRetries";
    // 4294967296 is 2^32, one more than an unsigned 32-bit setting can hold; cut to 32 bits it
    // would turn into 0.
    QTest::newRow("retries beyond 32 bits") << "ModbusConnection"
                                            << "MaxRetries=4294967296"
                                            << "MaxRetries";
    QTest::newRow("receive timeout beyond 32 bits") << "ModbusConnection"
                                                    << "ReceiveTimeout=4294967296"
                                                    << "ReceiveTimeout";
    QTest::newRow("unknown parity") << "ModbusConnection"
                                    << "Parity=psMark"
                                    << "Parity";
    // The row is the bed and column 2 its dilution address. The message is expected to give the
    // cell, since the hex text of the key tells an operator nothing.
    QTest::newRow("address above 255")
        << "Devices"
        << "MFCs=" + DevicesHex({}, 4, 2, "300") << "row 4, column 2";
    QTest::newRow("address not a number")
        << "Devices"
        << "MFCs=" + DevicesHex({}, 5, 3, "abc") << "row 5, column 3";
    // Beds are numbered from 1 to 12 in the file, so the valid 2 stands beside one number too
    // many.
    QTest::newRow("Trends: no bed 13") << "Trends"
                                       << "Beds=2,13"
                                       << "Beds";
    QTest::newRow("Trends: no such range") << "Trends"
                                           << "Range=5"
                                           << "Range";
    QTest::newRow("Trends: lock neither 0 nor 1") << "Trends"
                                                  << "LockValues=2"
                                                  << "LockValues";
    // Thirteen items for twelve beds are an error, whereas a list that is too short is accepted,
    // as shortFlowListSetsOnlyItsBeds checks.
    QTest::newRow("thirteen flow set points") << "Setpoints"
                                              << "Flow_SPs=1,1,1,1,1,1,1,1,1,1,1,1,1"
                                              << "Flow_SPs";
    // Two keys in one row on purpose. A bed without a flow item keeps a dilution set point of 0 in
    // the model, so Flow_SPs=1,1 is needed for the bad item of bed 2 to have a way into the model
    // at all.
    QTest::newRow("set point not a number") << "Setpoints"
                                            << "Dilution_SPs=100,abc,,,,,,,,,,\nFlow_SPs=1,1"
                                            << "Dilution_SPs";
    // 1e40 is a valid double but lies above the largest float, about 3.4e38, and would become
    // infinity in the model. The finite check at the end of the test looks for that.
    QTest::newRow("set point beyond single precision")
        << "Setpoints"
        << "Dilution_SPs=1e40,,,,,,,,,,,\nFlow_SPs=1,1"
        << "Dilution_SPs";
    // 3000000 s would be 3000000000 ms, more than the 2147483647 a signed 32-bit interval can
    // hold.
    QTest::newRow("transition period too long") << "Setpoints"
                                                << "Transition_Time=3000000"
                                                << "Transition_Time";
    QTest::newRow("negative transition period") << "Setpoints"
                                                << "Transition_Time=-1"
                                                << "Transition_Time";
    // Twenty nines are about 1e20, above even the unsigned 64-bit maximum of about 1.8e19, so the
    // text fails as a number before any range of the setting applies.
    QTest::newRow("sample window beyond 64 bits") << "Records"
                                                  << "SampleSeconds=99999999999999999999"
                                                  << "SampleSeconds";
    QTest::newRow("timeout beyond 64 bits") << "ModbusConnection"
                                            << "ReceiveTimeout=-99999999999999999999"
                                            << "ReceiveTimeout";
}

// Puts the bad line among good ones and checks three things: exactly one message that names the
// section and the key, good keys loaded as if nothing were wrong, and the default kept for the bad
// one.
void TestConfig::badValueIsReportedAndSkipped() {
    QFETCH(QString, section);
    QFETCH(QString, line);
    QFETCH(QString, named);
    // The bad key in its section, with keys of every section that must
    // still load around it.
    QMap<QString, QStringList> sections;
    // These good values differ from the defaults (7 against 100, 900 against 500), so a load that
    // stopped early is noticed. In the row with a negative turnaround the key occurs twice, which
    // is why the check for 7 leaves that row out.
    sections[QStringLiteral("ModbusConnection")] << QStringLiteral("TurnaroundDelay=7")
                                                 << QStringLiteral("RequestTimer=900");
    sections[QStringLiteral("Devices")] << QStringLiteral("MFCs=") + DevicesHex();
    sections[QStringLiteral("Setpoints")] << QStringLiteral("Alarm_Band=25")
                                          << QStringLiteral("Com_MaxError=6")
                                          << QStringLiteral("Channels=9|8");
    // The good MFCs line has to go, or the section would hold the key twice and the result would
    // depend on which of the two is read.
    if (section == QLatin1String("Devices"))
        sections[section].clear();
    // The bad line comes first, so the good keys of its section are read from behind it. For
    // Records and Trends, operator[] creates the section here.
    sections[section].prepend(line);
    QString text;
    // QMap iterates in key order, so the sections are written alphabetically, whatever order they
    // were added in.
    for (auto it = sections.cbegin(); it != sections.cend(); ++it)
        text += QStringLiteral("[%1]\n%2\n").arg(it.key(), it.value().join(QLatin1Char('\n')));
    WriteFile(text);
    auto f = NewForm();
    // One bad value gives one box: neither silence nor a second complaint about the same key.
    QCOMPARE(FMessages.size(), 1);
    QVERIFY2(FMessages[0].contains(QStringLiteral("[%1]").arg(section)), qPrintable(FMessages[0]));
    QVERIFY2(FMessages[0].contains(named), qPrintable(FMessages[0]));
    // The rest of the file still loaded.
    if (!line.startsWith(QLatin1String("TurnaroundDelay")))
        QCOMPARE(f->ModbusConnection1->TurnaroundDelay(), 7u);
    QCOMPARE(f->ModbusConnection1->RequestTimer(), 900);
    QCOMPARE(f->edtAlarmBand->Value(), 25);
    QCOMPARE(f->Model().MaxErr(), 6);
    QCOMPARE(f->sgMfcBeds->Cells(1, 1), QStringLiteral("9"));
    // Holds for the Devices rows as well: one bad address cell does not discard the rest of the
    // table.
    QVERIFY(f->Model().Bed(12).Enabled);
    // The bad key kept its default.
    const TModbusConnection* c = f->ModbusConnection1;
    // These defaults are checked in every row, not just the one that concerns them, because no row
    // gives any of these keys a valid value.
    QCOMPARE(c->SilentInterval(), 4u);
    QCOMPARE(c->RefetchDelay(), 0u);
    QCOMPARE(c->SendTimeout(), 1000u);
    QCOMPARE(c->ReceiveTimeout(), 1000u);
    QCOMPARE(qint64(c->MaxRetries()), qint64(1));
    QCOMPARE(c->Parity(), psEven);
    // Whatever was loaded or refused, the box in seconds and the timer in milliseconds must agree.
    QCOMPARE(f->edtTransitionTime->Value() * 1000, qint64(f->MbusRequestTimer->Interval()));
    if (line.startsWith(QLatin1String("Transition_Time")))
        QCOMPARE(f->MbusRequestTimer->Interval(), 10000);
    // The bad cell belongs to bed 4 or 5, so the address of bed 1 must still come from the table.
    if (line.startsWith(QLatin1String("MFCs")))
        QCOMPARE(int(f->mbcDBed[0]->ServerAddress()), 101);
    // The refused value must be missing in both places that keep it, the stored settings and the
    // page showing them. Beds=2,13 is dropped as a whole: bed 2 is not ticked either.
    if (section == QLatin1String("Trends")) {
        QCOMPARE(f->Config().Trends(), TTrendsSettings{});
        QCOMPARE(f->TrendsPage->State().Beds, TTrendsSettings{}.Beds);
        QCOMPARE(f->TrendsPage->RangeBox->currentIndex(), 0);
    }
    for (int b = 1; b <= 12; ++b)
        QVERIFY(std::isfinite(f->Model().Bed(b).Dilution.SetPoint) &&
                std::isfinite(f->Model().Bed(b).Flow.SetPoint));
}

// The limit is a signed 32-bit number, so both ends are tried together with the first value past
// each. An empty value counts as not set and gives the default 3 without a message, while text
// that is no whole number gives 3 with one.
void TestConfig::errorLimitTakesAny32BitValue_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("maxErr");
    QTest::addColumn<bool>("reported");
    QTest::newRow("five") << "5" << 5 << false;
    QTest::newRow("zero") << "0" << 0 << false;
    QTest::newRow("minus one") << "-1" << -1 << false;
    QTest::newRow("lowest 32-bit") << "-2147483648" << INT32_MIN << false;
    QTest::newRow("highest 32-bit") << "2147483647" << INT32_MAX << false;
    QTest::newRow("empty: the default") << "" << 3 << false;
    QTest::newRow("not a number") << "three" << 3 << true;
    QTest::newRow("a fraction") << "2.5" << 3 << true;
    QTest::newRow("beyond 32 bits") << "2147483648" << 3 << true;
    QTest::newRow("below 32 bits") << "-2147483649" << 3 << true;
}

void TestConfig::errorLimitTakesAny32BitValue() {
    QFETCH(QString, value);
    QFETCH(int, maxErr);
    QFETCH(bool, reported);
    WriteFile(QStringLiteral("[Setpoints]\nAlarm_Band=25\nCom_MaxError=%1\n").arg(value));
    auto f = NewForm();
    QCOMPARE(FMessages.size(), reported ? 1 : 0);
    if (reported)
        QVERIFY2(FMessages[0].contains(QLatin1String("Com_MaxError")), qPrintable(FMessages[0]));
    QCOMPARE(f->Model().MaxErr(), maxErr);
    // The key before Com_MaxError loads whether or not the limit is refused.
    QCOMPARE(f->edtAlarmBand->Value(), 25);
    // The comparison the limit feeds: below zero, the first missed reply
    // raises the alarm; otherwise that many only count.
    QCOMPARE(ComAlarmDecision(0, maxErr), maxErr > 0 ? TComAlarmStep::Count : TComAlarmStep::Raise);
    // Reaching the limit raises. With 3, a count of 0 only counts and a count of 3 raises; with 0
    // or -1 the count of 0 already raises. std::max keeps the count from going negative along with
    // the limit.
    QCOMPARE(ComAlarmDecision(std::max(0, maxErr), maxErr), TComAlarmStep::Raise);
}

// The two lists are coupled: a bed's dilution set point reaches the model only if the flow list
// has an item for that bed. The grid still shows all the dilution texts.
void TestConfig::shortFlowListSetsOnlyItsBeds() {
    WriteFile(QStringLiteral(
        "[Setpoints]\nDilution_SPs=1,2,3,4,5,6,7,8,9,10,11,12\nFlow_SPs=0.1,0.2,0.3,0.4,0.5\n"));
    auto f = NewForm();
    for (int b = 1; b <= 12; ++b) {
        QCOMPARE(f->sgMfcBeds->Cells(3, b), QString::number(b));
        // Beds past the end of the list have truly empty cells, unlike an empty item between
        // commas, which becomes one space.
        QCOMPARE(f->sgMfcBeds->Cells(6, b).isEmpty(), b > 5);
        // Bed 5 has a flow item and gets 5.0; bed 6 shows "6" in the grid but stays at 0 in the
        // model.
        QCOMPARE(f->Model().Bed(b).Dilution.SetPoint, b <= 5 ? float(b) : 0.0f);
    }
    QCOMPARE(f->Model().Bed(5).Flow.SetPoint, 0.5f);
    QCOMPARE(f->Model().Bed(6).Flow.SetPoint, 0.0f);
    QCOMPARE(FMessages, QStringList());
}

// Commas are part of a label and bars separate labels, both when reading and when writing.
void TestConfig::channelsBarList() {
    WriteFile(QStringLiteral("[Setpoints]\nChannels=1,2|3|4\n"));
    auto f = NewForm();
    QCOMPARE(f->sgMfcBeds->Cells(1, 1), QStringLiteral("1,2"));
    QCOMPARE(f->sgMfcBeds->Cells(1, 2), QStringLiteral("3"));
    QCOMPARE(f->sgMfcBeds->Cells(1, 3), QStringLiteral("4"));
    // Rows for which the list has no item end up empty; they do not keep the numbers 1 to 12 of a
    // start without a file.
    for (int b = 4; b <= 12; ++b)
        QCOMPARE(f->sgMfcBeds->Cells(1, b), QString());
    // Saved back, the list keeps "1,2" unquoted.
    f->Config().SaveSetpoints();
    // A fresh TIniFile reads what reached the disk. The nine empty labels are written too, so each
    // remaining label keeps its row at the next load.
    QCOMPARE(TIniFile(FEnv->ConfigPath())
                 .ReadString(QStringLiteral("Setpoints"), QStringLiteral("Channels"), {}),
             QStringLiteral("1,2|3|4|||||||||"));
}

// Follows an empty set point through two saves and three starts, because its text changes on the
// way: nothing between the commas at first, then one space, then a quoted space.
void TestConfig::setPointsSaveLoadSave() {
    auto f = NewForm();
    f->Model().SetSetPointText(TMfcId(1, TMfcPart::Dilution), QStringLiteral("12.5"));
    f->Model().SetSetPointText(TMfcId(2, TMfcPart::Dilution), QString());
    f->Model().SetSetPointText(TMfcId(1, TMfcPart::Flow), QStringLiteral("0.5"));
    f->edtAlarmBand->SetValue(33);
    f->Config().SaveSetpoints();
    QFile file(FEnv->ConfigPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    file.close();
    // The keys in their order, each on its own line.
    QCOMPARE(text, QStringLiteral(
                       "[Setpoints]\r\nDilution_SPs=12.5,,,,,,,,,,,\r\nFlow_SPs=0.5,,,,,,,,,,,\r\n"
                       "Dilutor_Input=120\r\nBed_Flush=500\r\nBed_FlushF=500\r\nAlarm_Band=33\r\n"
                       "Transition_Time=10\r\nChannels=1|2|3|4|5|6|7|8|9|10|11|12\r\n"));
    // The old form has to go before the next start. Assigning NewForm() directly would build the
    // second form while the first one is still alive.
    f.reset();
    // Loaded again, an empty item becomes one space and is saved quoted.
    f = NewForm();
    QCOMPARE(f->sgMfcBeds->Cells(3, 1), QStringLiteral("12.5"));
    QCOMPARE(f->sgMfcBeds->Cells(3, 2), QStringLiteral(" "));
    // A text of one space counts as no set point: 0 in the model and no message.
    QCOMPARE(f->Model().Bed(2).Dilution.SetPoint, 0.0f);
    f->Config().SaveSetpoints();
    const QString list =
        TIniFile(FEnv->ConfigPath())
            .ReadString(QStringLiteral("Setpoints"), QStringLiteral("Dilution_SPs"), {});
    // The quotes keep the space from being lost as padding when the list is read again.
    QVERIFY2(list.startsWith(QStringLiteral("12.5,\" \",\" \"")), qPrintable(list));
    f.reset();
    // And that list loads once more without complaint.
    f = NewForm();
    QCOMPARE(f->sgMfcBeds->Cells(3, 1), QStringLiteral("12.5"));
    QCOMPARE(FMessages, QStringList());
}

// Both writers may change only their own keys. Com_MaxError is not among the keys SaveSetpoints()
// writes, so it must survive from the file, as must the unknown key Foreign.
void TestConfig::saveConfigKeepsOtherKeys() {
    WriteFile(QStringLiteral("[Setpoints]\nCom_MaxError=5\n; a "
                             "note\n[ModbusConnection]\nPort=/dev/ttyS1\nForeign=kept\n"));
    auto f = NewForm();
    f->ModbusConnection1->SetRequestTimer(1000);
    // The largest signed 32-bit value, to show that it goes through text and back unchanged.
    f->ModbusConnection1->SetSendTimeout(2147483647LL);
    f->Config().SaveConfig();
    f->Config().SaveSetpoints();
    f.reset();
    f = NewForm();
    QCOMPARE(f->ModbusConnection1->RequestTimer(), 1000);
    QCOMPARE(f->ModbusConnection1->SendTimeout(), 2147483647u);
    QCOMPARE(f->ModbusConnection1->Port(), QStringLiteral("/dev/ttyS1"));
    QCOMPARE(f->Model().MaxErr(), 5);
    TIniFile ini(FEnv->ConfigPath());
    QCOMPARE(ini.ReadString(QStringLiteral("ModbusConnection"), QStringLiteral("Foreign"), {}),
             QStringLiteral("kept"));
    // Keys already in the section keep their places, Port and then Foreign, and the new ones
    // follow, beginning with BaudRate.
    QCOMPARE(ini.ReadSection(QStringLiteral("ModbusConnection")).mid(0, 3),
             (QStringList{QStringLiteral("Port"), QStringLiteral("Foreign"),
                          QStringLiteral("BaudRate")}));
    QCOMPARE(ini.ReadString(QStringLiteral("ModbusConnection"), QStringLiteral("RequestTimer"), {}),
             QStringLiteral("1000"));
}

// The Trends page as the operator left it (beds, range, From/to, locked
// axes) comes back at the next start; saving it writes [Trends] only, so
// every byte of the file before stays as it was.
void TestConfig::trendsPageKeptAcrossRestarts() {
    WriteFile(QStringLiteral("; the lab's notes\n[Setpoints]\nCom_MaxError=5\nAlarm_Band=25\n"
                             "[ModbusConnection]\nPort=/dev/ttyS1\nForeign=kept\n"));
    // The bytes are read back from disk instead of taken from the literal, because WriteFile() has
    // changed the line ends.
    QFile file(FEnv->ConfigPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    TTrendsSettings wanted;
    // The array counts from 0 and the file from 1: indexes 1 and 4 are the "Beds=2,5" expected
    // below.
    wanted.Beds[1] = wanted.Beds[4] = true;
    wanted.Range = TTrendsPage::rChosen;
    wanted.From = 1'800'000'000;
    wanted.To = 1'800'007'200;
    wanted.LockValues = true;
    {
        auto f = NewForm();
        TTrendsPage* page = f->TrendsPage;
        QCOMPARE(page->State().Range, qint64(0));
        page->BedBoxes[1]->setChecked(true);
        page->BedBoxes[4]->setChecked(true);
        page->RangeBox->setCurrentIndex(TTrendsPage::rChosen);
        page->FromEdit->setDateTime(QDateTime::fromSecsSinceEpoch(wanted.From));
        page->ToEdit->setDateTime(QDateTime::fromSecsSinceEpoch(wanted.To));
        // Setting a date from code does not emit editingFinished, which Qt sends when a user
        // leaves the field or presses Enter. Emitting it once after both times are set makes the
        // page take them over.
        emit page->ToEdit->editingFinished();
        page->LockValueBox->setChecked(true);
        QCOMPARE(page->State(), wanted);
        // The configuration already holds the new state before the form is closed.
        QCOMPARE(f->Config().Trends(), wanted);
        f->CloseWithoutQuery();
    }
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray after = file.readAll();
    file.close();
    // The new section may only be appended: the earlier content, comment and foreign key included,
    // must be an exact prefix of the new file.
    QVERIFY2(after.startsWith(before), after.constData());
    QVERIFY2(after.mid(before.size()).contains("[Trends]"), after.constData());
    QVERIFY(after.contains("Beds=2,5"));
    QCOMPARE(FMessages, QStringList{});

    // The second start has nothing but the file to go by, as the first form was destroyed at the
    // end of its block.
    auto f = NewForm();
    QCOMPARE(f->TrendsPage->State(), wanted);
    QVERIFY(f->TrendsPage->BedBoxes[4]->isChecked());
    QVERIFY(!f->TrendsPage->BedBoxes[0]->isChecked());
    QCOMPARE(f->TrendsPage->FromEdit->dateTime().toSecsSinceEpoch(), wanted.From);
    QVERIFY(f->TrendsPage->LockValueBox->isChecked());
    QCOMPARE(f->Model().MaxErr(), 5);
    f->CloseWithoutQuery();
}

// Start-up has to survive a damaged file: the form must come up with its grid intact and no bed in
// use. Which messages appear is left open.
void TestConfig::hostileFileLoads() {
    QByteArray junk;
    // A fixed seed gives the same bytes in every run, so a failure can be repeated. The
    // multiplication wraps modulo 2^32, which is well defined for unsigned numbers, and the top
    // byte is taken because the low bits of such a generator repeat quickly.
    quint32 x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        junk.append(char(x >> 24));
    }
    // The noise starts as the value of Flow_SPs, so it reaches the list reader and not just the
    // search for sections.
    junk.prepend("[Devices]\r\nMFCs=34002C003100300030003000300030003000300030000D000A00\r\n["
                 "Setpoints]\r\nFlow_SPs=");
    // Written directly because WriteFile() takes text: converting to UTF-8 and replacing line ends
    // would alter the bytes.
    QFile f(FEnv->ConfigPath());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(junk);
    f.close();
    auto form = NewForm();
    // One header row and twelve beds.
    QVERIFY(form->sgMfcBeds->RowCount() == 13);
    for (int b = 1; b <= 12; ++b)
        QVERIFY(!form->Model().Bed(b).Enabled);
}

// A missing file is no obstacle to the start, so the failure shows only on saving, as an exception
// carrying the full path and the system's reason.
void TestConfig::unwritableFileIsReported() {
    // A file standing where the folder should be: no write can succeed.
    QFile blocker(FEnv->Dir() + QStringLiteral("/blocked"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    TBlendexOptions options;
    // The path runs through a regular file as if it were a folder, which the system refuses with
    // "Not a directory", whatever rights the account has.
    options.ConfigPath = FEnv->Dir() + QStringLiteral("/blocked/Config.ini");
    TfrmBlendex f(options);
    try {
        f.Config().SaveSetpoints();
        QFAIL("the write did not fail");
    } catch (const EIniWriteError& e) {
        QCOMPARE(e.Message(), QStringLiteral("Unable to write to ") + options.ConfigPath +
                                  QStringLiteral(": Not a directory"));
    }
}

// The kind selects what is put at the path of Config.ini. The reason must appear both in the box
// at the start and in the error of a later save.
void TestConfig::unusableFileIsReportedAtStartAndKept_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no read permission") << "mode000"
                                        << "Permission denied";
    QTest::newRow("a folder") << "folder"
                              << "Is a directory";
    QTest::newRow("beyond the size read") << "oversize"
                                          << "larger than 16 MiB";
}

// A file that could not be read completely must not be written either, since saving would replace
// content the program has never seen.
void TestConfig::unusableFileIsReportedAtStartAndKept() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString path = FEnv->ConfigPath();
    // Valid content that differs from the defaults, so the checks can tell whether it was used: an
    // alarm band of 25 if it was, 50 if not.
    const QByteArray start =
        "[Devices]\r\nMFCs=" + DevicesHex().toLatin1() + "\r\n[Setpoints]\r\nAlarm_Band=25\r\n";
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(start);
        if (kind == QLatin1String("oversize")) {
            // Comment lines of 1026 bytes (2 + 1022 + 2) add size but no keys. They follow the
            // real content, which therefore lies within the part that is read, and the last one
            // takes the file just past the limit.
            const QByteArray filler = "; " + QByteArray(1022, 'x') + "\r\n";
            while (f.size() <= TIniFile::kMaxFileSize)
                f.write(filler);
        }
        f.close();
        if (kind == QLatin1String("mode000")) {
            QVERIFY(QFile::setPermissions(path, {}));
            // Root can read a file whatever its mode, so the case cannot be produced under such an
            // account and is skipped.
            if (::access(QFile::encodeName(path).constData(), R_OK) == 0)
                QSKIP("this account reads a file of mode 000 (root)");
        }
    }
    const QFileInfo before(path);

    auto f = NewForm();
    // One box at start naming the file and why.
    QCOMPARE(FMessages.size(), 1);
    QVERIFY2(FMessages[0].contains(path) && FMessages[0].contains(reason),
             qPrintable(FMessages[0]));
    if (kind == QLatin1String("oversize")) {
        // What lies within the size read is still used.
        QVERIFY(f->Model().Bed(1).Enabled);
        QCOMPARE(f->edtAlarmBand->Value(), 25);
    } else {
        // Nothing could be read, so the form starts as it does without a file.
        for (int b = 1; b <= 12; ++b)
            QVERIFY(!f->Model().Bed(b).Enabled);
        QCOMPARE(f->edtAlarmBand->Value(), 50);
    }

    // Saving does not overwrite it, and says why.
    for (const auto& save : {std::function<void()>([&] { f->Config().SaveSetpoints(); }),
                             std::function<void()>([&] { f->Config().SaveConfig(); })}) {
        // Both writers must throw. A save that returns normally reaches QFAIL, which ends the
        // test.
        try {
            save();
            QFAIL("the file was written");
        } catch (const EIniWriteError& e) {
            QVERIFY2(e.Message().startsWith(QStringLiteral("Unable to write to ") + path),
                     qPrintable(e.Message()));
            QVERIFY2(e.Message().contains(reason), qPrintable(e.Message()));
        }
    }
    const QFileInfo after(path);
    QCOMPARE(after.isDir(), before.isDir());
    QCOMPARE(after.size(), before.size());
    QCOMPARE(after.lastModified(), before.lastModified());
    QCOMPARE(after.permissions(), before.permissions());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// Whoever may write the shared Config.ini must not point the store at
// another user's file: only the folder of the Config.ini in use (the link's
// target for an installed one) and the user's own data folder are taken.
void TestConfig::recordsPathStaysInItsFolder_data() {
    QTest::addColumn<bool>("viaLink"); // Config.ini a link into the shared folder
    QTest::addColumn<QString>("path"); // {dir}: the shared folder, {other}, {data}
    QTest::addColumn<QString>("store");
    // The fallback, used both when no path is set and when the one given is refused.
    const QString def = QStringLiteral("{dir}/records.sqlite");
    QTest::newRow("none") << false << "" << def;
    // A relative path counts from the folder of Config.ini, not from the working directory of the
    // process.
    QTest::newRow("relative, inside") << false << "data/run.sqlite"
                                      << "{dir}/data/run.sqlite";
    QTest::newRow("absolute, inside") << true << "{dir}/run.sqlite"
                                      << "{dir}/run.sqlite";
    // With a linked Config.ini, a relative path counts from the folder of the link's target.
    QTest::newRow("relative, through the link's folder") << true << "run.sqlite"
                                                         << "{dir}/run.sqlite";
    QTest::newRow("another user's file") << false << "{other}/notes.txt" << def;
    // From {dir}/data two steps up lead to the parent of {dir}, so a path that begins inside must
    // be judged by where it ends.
    QTest::newRow("climbing out") << false << "data/../../notes.txt" << def;
    // The link itself lies in {other}, but only the folder of its target counts.
    QTest::newRow("the link's own folder") << true << "{other}/run.sqlite" << def;
    // The text of the path stays inside; "out" is a link to {other} that the test creates, so
    // folder links have to be resolved before comparing.
    QTest::newRow("a folder link leading out") << false << "out/notes.txt" << def;
    // "{dir}-x" begins with the same characters as {dir} but is a different folder, which a plain
    // comparison of prefixes would miss.
    QTest::newRow("the folder's name as a prefix") << false << "{dir}-x/run.sqlite" << def;
    QTest::newRow("the user's data folder") << false << "{data}/blendex-test/run.sqlite"
                                            << "{data}/blendex-test/run.sqlite";
}

// Calls RecordsStorePath() directly, without a form, using one temporary folder for the shared
// side and one for the other user.
void TestConfig::recordsPathStaysInItsFolder() {
    QFETCH(bool, viaLink);
    QFETCH(QString, path);
    QFETCH(QString, store);
    QTemporaryDir shared, other;
    QVERIFY(shared.isValid() && other.isValid());
    // The temporary folder may itself be reached through a link. The results are compared as text,
    // so the expected paths start from the resolved form.
    const QString dir = QFileInfo(shared.path()).canonicalFilePath();
    const QString otherDir = QFileInfo(other.path()).canonicalFilePath();
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    QVERIFY(QFile::link(otherDir, dir + QStringLiteral("/out")));
    QString config = dir + QStringLiteral("/Config.ini");
    // Creates the empty file the link will point to; the temporary QFile closes it at the end of
    // the statement.
    QFile(config).open(QIODevice::WriteOnly);
    if (viaLink) {
        // As installed: the program's folder holds a link to the shared file.
        const QString link = otherDir + QStringLiteral("/Config.ini");
        QVERIFY(QFile::link(config, link));
        config = link;
    }
    // Takes the text by value because replace() changes it in place, so the row's own strings stay
    // as they are.
    const auto fill = [&](QString t) {
        return t.replace(QStringLiteral("{dir}"), dir)
            .replace(QStringLiteral("{other}"), otherDir)
            .replace(QStringLiteral("{data}"), data);
    };
    TRecordsSettings settings;
    settings.Path = fill(path);
    QString refused;
    QCOMPARE(RecordsStorePath(config, settings, &refused), fill(store));
    // A refusal is recognised by the default store in spite of a given path, and its message must
    // name both the path asked for and the one used instead. An empty path also gives the default
    // but is no refusal, so nothing is reported.
    if (store.contains(QLatin1String("records.sqlite")) && !path.isEmpty())
        QVERIFY2(refused.contains(settings.Path) && refused.contains(fill(store)),
                 qPrintable(refused));
    else
        QCOMPARE(refused, QString());
}

// The same refusal seen from a whole start: it appears as a red line in the log, and the file
// outside is not created.
void TestConfig::refusedRecordsPathIsReported() {
    QTemporaryDir other;
    const QString notes = other.filePath(QStringLiteral("notes.txt"));
    WriteFile(QStringLiteral("[Records]\nPath=%1\n").arg(notes));
    auto f = NewForm();
    const QStringList lines = f->WMLogMemo->Lines();
    int at = -1;
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].contains(QLatin1String("*** [Records] Path=") + notes))
            at = i;
    QVERIFY2(at >= 0, qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(f->WMLogMemo->LineColor(at), QColor(255, 0, 0));
    QVERIFY(!QFileInfo::exists(notes));
}

// The class is declared in a .cpp file, so its moc output has to be included here for the slots to
// be found.
BLX_TEST_MAIN(TestConfig)
#include "tst_config.moc"
