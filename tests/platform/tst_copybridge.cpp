// The messaging library: the record's wire layout, the tolerant decoders, and
// every send delivered to the partner console running as a real process.

#include "platform/copybridge/CopyBridge.h"
#include "platform/core/SysUtils.h"
#include "platform/wm/WmWindow.h"
#include "support/LinkTestUtil.h"
#include "support/TestEnv.h"

#include <QtTest>
#include <cmath>
#include <cstring>

using namespace blx;
using namespace blx::test;

namespace {

// Takes raw units, not a QString, so that a test can pass lone surrogates or leave out the final
// zero. The low byte goes first whatever the host's byte order.
QByteArray Utf16(const char16_t* units, int count) {
    QByteArray b;
    for (int k = 0; k < count; ++k) {
        b += static_cast<char>(units[k] & 0xFF);
        b += static_cast<char>(units[k] >> 8);
    }
    return b;
}

// Makes the structure a receiver would get, so the decoders can be tested without a window or a
// partner. cbData is kept equal to the payload's size.
TCopyDataStruct Cds(std::uint32_t dw, const QByteArray& payload) {
    TCopyDataStruct c;
    c.dwData = dw;
    c.cbData = static_cast<std::uint32_t>(payload.size());
    c.payload = payload;
    return c;
}

} // namespace

// The decoding tests work on bytes in memory; the last two slots need a partner process. The
// dwData values handed to the decoders are 0 for text, 1 image, 2 record, 3 integer, 4 float and 5
// boolean.
class TestCopyBridge : public QObject {
    Q_OBJECT
    TestEnv env;

private slots:
    void recordWireLayout();
    void recordDecodeTolerance_data();
    void recordDecodeTolerance();
    void textDecoding_data();
    void textDecoding();
    void scalarDecoding_data();
    void scalarDecoding();
    void sendsReachThePartnerConsole();
    void refusingOrAbsentPartnerGivesZero();
};

// The record takes 272 bytes with no gaps: a length byte and 255 text bytes (0 to 255), i at 256,
// f at 260 and d at 264. Numbers are stored low byte first.
void TestCopyBridge::recordWireLayout() {
    TSampleRecord r;
    r.SetTag(QStringLiteral("WM_BDATA"));
    r.i = -2;
    r.f = 1.5f;
    r.d = 46000.25;
    const QByteArray b = r.Encode();
    QCOMPARE(b.size(), 272);
    QCOMPARE(static_cast<int>(b[0]), 8);
    QCOMPARE(b.mid(1, 8), QByteArray("WM_BDATA"));
    // The tag fills 8 of the 255 text bytes; the other 247 must be zero, so that equal records
    // give equal bytes.
    QCOMPARE(b.mid(9, 247), QByteArray(247, '\0'));
    QCOMPARE(b.mid(256, 4), QByteArray("\xFE\xFF\xFF\xFF", 4));
    // 1.5f is 0x3FC00000. The length is passed because the literal starts with a zero byte, which
    // would otherwise end it.
    QCOMPARE(b.mid(260, 4), QByteArray("\x00\x00\xC0\x3F", 4));                 // 1.5f
    QCOMPARE(b.mid(264, 8), QByteArray("\x00\x00\x00\x00\x08\x76\xE6\x40", 8)); // 46000.25

    const TSampleRecord back = TSampleRecord::Decode(b);
    QCOMPARE(back.s, QByteArray("WM_BDATA"));
    QCOMPARE(back.i, -2);
    QCOMPARE(back.f, 1.5f);
    QCOMPARE(back.d, 46000.25);

    // A tag longer than the field is cut to 255 characters.
    TSampleRecord longTag;
    longTag.SetTag(QString(300, QLatin1Char('x')));
    const QByteArray lb = longTag.Encode();
    // Plain char may be signed, and then 255 would compare as -1.
    QCOMPARE(static_cast<unsigned char>(lb[0]), 255);
    QCOMPARE(lb.size(), 272);
    QCOMPARE(TSampleRecord::Decode(lb).s, QByteArray(255, 'x'));
}

void TestCopyBridge::recordDecodeTolerance_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArray>("tag");
    QTest::addColumn<int>("i");
    // The tag has 7 characters, so the length byte and text fill the first 8 bytes, and i = 7 is
    // stored as 07 00 00 00 from byte 256.
    QByteArray full = TSampleRecord{QByteArray("WM_SBFV"), 7, 2.0f, 1.0}.Encode();
    QTest::newRow("empty") << QByteArray() << QByteArray() << 0;
    QTest::newRow("tag only, rest padded") << full.left(8) << QByteArray("WM_SBFV") << 0;
    // 258 bytes hold the first half of i, 07 00. The missing high bytes count as zero, so the
    // value is still 7.
    QTest::newRow("cut inside i") << full.left(258) << QByteArray("WM_SBFV") << 7;
    QTest::newRow("longer is cut")
        << (full + QByteArray(100, '\x55')) << QByteArray("WM_SBFV") << 7;
    QByteArray junk = full;
    junk[0] = static_cast<char>(255); // length byte claims the whole field
    // The length byte is believed: the tag is 255 bytes long, the 7 letters and 248 zeros, and
    // does not end at the first zero.
    QTest::newRow("length 255 with junk")
        << junk << (QByteArray("WM_SBFV") + QByteArray(248, '\0')) << 7;
    QByteArray shortLen = full;
    shortLen[0] = 3;
    QTest::newRow("length shorter than text") << shortLen << QByteArray("WM_") << 7;
}

void TestCopyBridge::recordDecodeTolerance() {
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArray, tag);
    QFETCH(int, i);
    TSampleRecord r;
    HandleCopyDataRecord(&r, Cds(2, bytes));
    QCOMPARE(r.s, tag);
    QCOMPARE(r.i, i);
}

void TestCopyBridge::textDecoding_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("text");
    // The final 0 is the eighth unit: a count of 8 includes it, a count of 7 leaves the text
    // unterminated.
    static const char16_t lock[] = {u'W', u'M', u'_', u'L', u'O', u'C', u'K', 0};
    QTest::newRow("terminated") << Utf16(lock, 8) << QStringLiteral("WM_LOCK");
    QTest::newRow("no zero unit") << Utf16(lock, 7) << QStringLiteral("WM_LOCK");
    QTest::newRow("odd size drops the last byte")
        << (Utf16(lock, 7) + 'X') << QStringLiteral("WM_LOCK");
    static const char16_t early[] = {u'A', 0, u'B', 0};
    QTest::newRow("ends at the first zero") << Utf16(early, 4) << QStringLiteral("A");
    static const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    // Each half without its partner becomes one U+FFFD, and the letters around it survive.
    QTest::newRow("unpaired surrogates") << Utf16(lone, 5) << QStringLiteral("a\uFFFDb\uFFFD");
    // The two units form one character: 0x10000 + (0x3D << 10) + 0x200 = U+1F600, the four UTF-8
    // bytes expected here.
    static const char16_t pair[] = {0xD83D, 0xDE00, 0};
    QTest::newRow("surrogate pair") << Utf16(pair, 3) << QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("empty payload") << QByteArray() << QString();
    QTest::newRow("one byte") << QByteArray("A") << QString();
    QTest::newRow("encoder round trip")
        << EncodeString(QStringLiteral("<b>%1 \u00fc</b>")) << QStringLiteral("<b>%1 \u00fc</b>");
}

void TestCopyBridge::textDecoding() {
    QFETCH(QByteArray, payload);
    QFETCH(QString, text);
    QCOMPARE(HandleCopyDataString(Cds(0, payload)), text);
}

// Every payload goes through all the decoders, so each row also shows what the wrong decoder
// answers: 0, 0.0 or false for a size that does not fit, with no error raised.
void TestCopyBridge::scalarDecoding_data() {
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("asInteger");
    QTest::addColumn<float>("asFloat");
    QTest::addColumn<bool>("asBoolean");
    // -5 is the pattern 0xFFFFFFFB. Read as a float it is a NaN, and as a boolean it is false
    // although its bytes are not zero.
    QTest::newRow("4 bytes") << EncodeInteger(-5) << -5 << std::bit_cast<float>(0xFFFFFFFBu)
                             << false;
    QTest::newRow("float 2.5") << EncodeFloat(2.5f) << 0x40200000 << 2.5f << false;
    QTest::newRow("3 bytes") << QByteArray("\x01\x02\x03", 3) << 0 << 0.0f << false;
    QTest::newRow("5 bytes") << QByteArray("\x01\x02\x03\x04\x05", 5) << 0 << 0.0f << false;
    QTest::newRow("true") << EncodeBoolean(true) << 0 << 0.0f << true;
    QTest::newRow("false") << EncodeBoolean(false) << 0 << 0.0f << false;
    QTest::newRow("empty") << QByteArray() << 0 << 0.0f << false;
}

void TestCopyBridge::scalarDecoding() {
    QFETCH(QByteArray, payload);
    QFETCH(int, asInteger);
    QFETCH(float, asFloat);
    QFETCH(bool, asBoolean);
    QCOMPARE(HandleCopyDataInteger(Cds(3, payload)), asInteger);
    // Compared as bits, because a NaN is not equal to itself and the exact pattern has to come
    // through.
    QCOMPARE(std::bit_cast<std::uint32_t>(HandleCopyDataFloat(Cds(4, payload))),
             std::bit_cast<std::uint32_t>(asFloat));
    QCOMPARE(HandleCopyDataBoolean(Cds(5, payload)), asBoolean);
    // The image decoder has no size rule: any payload, even an empty one, must come back
    // unchanged.
    const auto image = HandleCopyDataImage(Cds(1, payload));
    QCOMPARE(image->data(), payload);
}

void TestCopyBridge::sendsReachThePartnerConsole() {
    PartnerProcess partner;
    QVERIFY(partner.Listen());
    // The window gives this side a handle. The partner reports it as the sender of each message,
    // which is checked below.
    TWmWindow own(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"),
                  [](const TWindowMessage&) { return 0; });
    QVERIFY(own.IsValid());
    InitLibrary(own.Handle(), QStringLiteral("TPagesDlg"), QStringLiteral("Online"));

    TSampleRecord r;
    r.SetTag(QStringLiteral("WM_COMALARM"));
    r.i = 203;
    r.f = 0.25f;
    r.d = 46000.5;
    // A send that was accepted returns the partner's window handle; 0 stands for failure, as the
    // next test shows.
    QCOMPARE(SendString(QStringLiteral("WM_OPENED \u00fc")), partner.Handle());
    QCOMPARE(SendRecord(r), partner.Handle());
    QCOMPARE(SendInteger(-42), partner.Handle());
    QCOMPARE(SendFloat(3.5f), partner.Handle());
    QCOMPARE(SendBoolean(true), partner.Handle());
    QCOMPARE(SendImage(QByteArray("\x89PNG", 4)), partner.Handle());
    // The partner must report the full dwData 0x100 and yet treat the message as kind 0, so the
    // bits above the low byte do not change the kind.
    QCOMPARE(SendCopyData(0x100, EncodeString(QStringLiteral("high"))), partner.Handle());

    // The partner is another process, so its reports arrive later. The indexes below follow the
    // order of the seven sends.
    QVERIFY(partner.WaitReceived(7));
    const QList<QJsonObject> got = partner.Received();
    for (const QJsonObject& o : got) {
        QCOMPARE(o.value(QStringLiteral("from")).toInt(), own.Handle());
        QCOMPARE(o.value(QStringLiteral("msg")).toInt(), 0x4A);
    }
    QCOMPARE(got[0].value(QStringLiteral("kind")).toInt(), 0);
    QCOMPARE(got[0].value(QStringLiteral("text")).toString(), QStringLiteral("WM_OPENED \u00fc"));
    const QJsonObject rec = got[1].value(QStringLiteral("record")).toObject();
    QCOMPARE(got[1].value(QStringLiteral("size")).toInt(), 272);
    QCOMPARE(rec.value(QStringLiteral("s")).toString(), QStringLiteral("WM_COMALARM"));
    QCOMPARE(rec.value(QStringLiteral("i")).toInt(), 203);
    QCOMPARE(rec.value(QStringLiteral("f")).toDouble(), 0.25);
    QCOMPARE(rec.value(QStringLiteral("d")).toDouble(), 46000.5);
    QCOMPARE(got[2].value(QStringLiteral("value")).toInt(), -42);
    QCOMPARE(got[3].value(QStringLiteral("value")).toDouble(), 3.5);
    QCOMPARE(got[4].value(QStringLiteral("value")).toBool(), true);
    QCOMPARE(got[5].value(QStringLiteral("kind")).toInt(), 1);
    QCOMPARE(got[5].value(QStringLiteral("size")).toInt(), 4);
    QCOMPARE(got[6].value(QStringLiteral("dwData")).toInt(), 0x100);
    QCOMPARE(got[6].value(QStringLiteral("kind")).toInt(), 0);
}

void TestCopyBridge::refusingOrAbsentPartnerGivesZero() {
    TWmWindow own(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"),
                  [](const TWindowMessage&) { return 0; });
    // Called before any partner exists, yet a later send reaches the one started below: the
    // partner is looked up at the time of sending.
    InitLibrary(own.Handle(), QStringLiteral("TPagesDlg"), QStringLiteral("Online"));
    QCOMPARE(SendString(QStringLiteral("WM_CLOSED")), 0); // nobody there
    {
        // The block ends this partner's lifetime before the stranger starts, so that the last send
        // cannot find it.
        PartnerProcess partner;
        QVERIFY(partner.Listen({QStringLiteral("--refuse")}));
        QCOMPARE(SendString(QStringLiteral("WM_CLOSED")), 0);
        // Refusal and absence both give 0. The partner's own report shows that the message did
        // arrive this time.
        QVERIFY(partner.WaitReceived(1));
        QCOMPARE(partner.Received()[0].value(QStringLiteral("answer")).toInt(), 0);
    }
    // A window of the right class with another caption is not the partner.
    PartnerProcess stranger;
    QVERIFY(stranger.Listen({QStringLiteral("--caption"), QStringLiteral("Offline")}));
    QCOMPARE(SendString(QStringLiteral("WM_CLOSED")), 0);
    // Gives a wrongly delivered message time to be reported; a count of 0 taken at once would
    // prove little.
    QTest::qWait(100);
    QCOMPARE(stranger.Received().size(), 0);
}

QTEST_GUILESS_MAIN(TestCopyBridge)
#include "tst_copybridge.moc"
