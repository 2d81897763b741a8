// The partner link without a window or a socket: what each message the
// partner sends leaves in the log and what it sets off, and the data answer.

#include "DomainRig.h"

#include "platform/copybridge/CopyBridge.h"
#include "platform/core/SysUtils.h"

#include <QTest>

using namespace blx;
using namespace blx::test;

namespace {

// cbData is taken from the payload itself, so the two cannot disagree. kind goes into dwData
// unmasked, which lets a test pass a value with higher bits set.
TCopyDataStruct Cds(std::uint32_t kind, const QByteArray& payload) {
    TCopyDataStruct c;
    c.dwData = kind;
    c.cbData = static_cast<std::uint32_t>(payload.size());
    c.payload = payload;
    return c;
}

TCopyDataStruct RecordCds(const char* tag, int i) {
    TSampleRecord r;
    r.SetTag(QString::fromLatin1(tag));
    r.i = i;
    return Cds(cdkRecord, r.Encode());
}

} // namespace

class TestDomainLink : public QObject {
    Q_OBJECT
    std::unique_ptr<TDomainRig> R;

private slots:
    // QtTest runs this before each test and each data row, so no log line or model state carries
    // over from one row to the next.
    void init() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        R = std::make_unique<TDomainRig>();
    }
    void cleanup() { R.reset(); }

    void lockAndUnlockAsText() {
        R->Partner.WMCopyData(7, Cds(cdkString, EncodeString(QStringLiteral("WM_LOCK"))));
        QVERIFY(!R->Model.ControlsEnabled());
        // Only the exact text counts; a record of that tag does nothing.
        R->Partner.WMCopyData(7, Cds(cdkString, EncodeString(QStringLiteral("wm_unlock"))));
        QVERIFY(!R->Model.ControlsEnabled());
        R->Partner.WMCopyData(7, RecordCds("WM_UNLOCK", 0));
        QVERIFY(!R->Model.ControlsEnabled());
        // 256 is 0x100, so its low byte is 0, and the payload is still taken as text.
        R->Partner.WMCopyData(
            7, Cds(256, EncodeString(QStringLiteral("WM_UNLOCK")))); // only the low byte
        QVERIFY(R->Model.ControlsEnabled());
        QCOMPARE(R->Log.WM.first(), QStringLiteral("WM_CopyData from: 7"));
        // The time is read from the rig's clock after all four messages, so the match relies on
        // that clock not having moved on meanwhile.
        QCOMPARE(R->Log.WM[1],
                 QStringLiteral("Received string \"WM_LOCK\" at ") + DateTimeToStr(R->Clock.Now()));
    }

    void dataRequest_data() {
        // Halves go to the even neighbour, 12.5 to 12 and 13.5 to 14. 12.499 is 12.50 at two
        // places and then 12, where rounding the shown value half up would give 13.
        QTest::addColumn<double>("flow");
        QTest::addColumn<int>("i");
        QTest::newRow("12.50 to even") << 12.5 << 12;
        QTest::newRow("13.50 to even") << 13.5 << 14;
        QTest::newRow("12.499 shows 12.50") << 12.499 << 12;
        QTest::newRow("12.51") << 12.51 << 13;
    }
    void dataRequest() {
        QFETCH(double, flow);
        QFETCH(int, i);
        // Bed 3 lists channels 9 and 4, so the request for channel 4 must be led to this bed's
        // dilution reading.
        R->Model.SetChannels(3, QStringLiteral("9,4"));
        R->Model.SetReading(TMfcId(3, TMfcPart::Dilution), flow);
        R->Partner.WMCopyData(1, RecordCds("WM_GETDATA", 4));
        // Six lines of receipt, then the answer's.
        QCOMPARE(R->Log.WM.size(), 7);
        QCOMPARE(R->Log.WM[2], QStringLiteral("sampleRecord.s = WM_GETDATA"));
        QCOMPARE(R->Link.Records.size(), 1);
        QCOMPARE(R->Link.Records[0].Tag(), QStringLiteral("WM_BDATA"));
        QCOMPARE(R->Link.Records[0].i, i);
        QCOMPARE(R->Link.Records[0].f, 0.0f);
        QCOMPARE(R->Log.WM[6],
                 QStringLiteral("[WM_BDATA] Receiver HWND 4242 message confirmed! at ") +
                     DateTimeToStr(R->Clock.Now()));
        // A channel no bed lists gets no answer, and a partner that does not
        // take the record is logged.
        R->Partner.WMCopyData(1, RecordCds("WM_GETDATA", 5));
        QCOMPARE(R->Link.Records.size(), 1);
        R->Link.Answer = 0;
        // Channel 9 stands in the same bed's list, so a record is due, and an Answer of 0 counts
        // as not taken.
        R->Partner.SendBedData(9);
        QCOMPARE(R->Log.WM.last(), QStringLiteral("CopyData Receiver NOT found!"));
    }

    void announcement_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QString>("line");
        QTest::newRow("partner takes it") << true << 42 << "*** Receiver Active";
        QTest::newRow("partner refuses") << true << 0 << "*** Receiver not Active";
        QTest::newRow("no partner") << false << 42 << "*** Receiver not Active";
    }
    void announcement() {
        QFETCH(bool, present);
        QFETCH(int, answer);
        QFETCH(QString, line);
        R->Link.PartnerPresent = present;
        R->Link.Answer = answer;
        R->Partner.AnnounceToPartner();
        // A partner that is present gets the text even when it answers 0; an absent one gets
        // nothing.
        QCOMPARE(R->Link.Texts, present ? QStringList{QStringLiteral("WM_OPENED")} : QStringList());
        QCOMPARE(R->Log.WM.last(), TimeStampPrefix(R->Clock.Now()) + line);
        // The answer alone decides here: the row without a partner still carries 42, so false is
        // expected for it.
        QCOMPARE(R->Partner.PartnerLetsClose(), answer <= 0);
    }
};

QTEST_GUILESS_MAIN(TestDomainLink)
#include "tst_domain_link.moc"
