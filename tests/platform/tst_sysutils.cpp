// Number and date-time formatting under different locales.

#include "platform/core/SysUtils.h"

#include <QTest>

using namespace blx;

// Slots with a _data twin run once per row of that table; the rest run once. Two tests replace the
// process-wide default locale and set it back to the C locale as their last step, so the slots
// after them start from the same state.
class TestSysUtils : public QObject {
    Q_OBJECT
private slots:
    void formatF_data();
    void formatF();
    void formatGeneral_data();
    void formatGeneral();
    void separators_data();
    void separators();
    void runningSince();
    void timeStampUsesLocale();
    void timeStampForNow();
    void oleDate_data();
    void oleDate();
    void oleDateRejectsNonsense();
};

void TestSysUtils::formatF_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("dot") << "en_US" << 1234.5 << "1234.50";
    // Default German formatting would group this as 1.234,50; the row demands the digits without
    // the dot.
    QTest::newRow("comma, no grouping") << "de_DE" << 1234.5 << "1234,50";
    QTest::newRow("negative") << "de_DE" << -0.5 << "-0,50";
    // 0.126 lies clear of the halfway point 0.125, so the result does not depend on how ties are
    // rounded.
    QTest::newRow("rounds") << "en_US" << 0.126 << "0.13";
    QTest::newRow("zero") << "fr_FR" << 0.0 << "0,00";
}

void TestSysUtils::formatF() {
    QFETCH(QString, locale);
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(FormatF(value, QLocale(locale)), expected);
}

void TestSysUtils::formatGeneral_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("half") << "en_US" << 0.5 << "0.5";
    QTest::newRow("half, comma") << "de_DE" << 0.5 << "0,5";
    QTest::newRow("trailing zeros dropped") << "en_US" << 1.2 << "1.2";
    // The precision counts significant digits, not decimals: the leading zero is not counted, so
    // 1, 2, 3 and the rounded 5 remain.
    QTest::newRow("four digits") << "en_US" << 0.123456 << "0.1235";
    QTest::newRow("whole") << "en_US" << 600.0 << "600";
    // With precision 4 an exponent of 3 still fits: four digits reach exactly to the units and no
    // decimals are left.
    QTest::newRow("exponent 3 stays fixed") << "en_US" << 1228.78 << "1229";
    // 12346 is 1.2346 times 10^4. The exponent has reached the precision, so the text turns
    // scientific, with the exponent padded to three digits.
    QTest::newRow("exponent 4 goes scientific") << "en_US" << 12346.0 << "1.235E+004";
    QTest::newRow("tiny goes scientific") << "de_DE" << 0.000001234 << "1,234E-006";
    // Exponent -4 is still written out, while the row above with -6 is not.
    QTest::newRow("small stays fixed") << "en_US" << 0.0001 << "0.0001";
    QTest::newRow("zero") << "en_US" << 0.0 << "0";
    QTest::newRow("negative") << "en_US" << -0.25 << "-0.25";
}

void TestSysUtils::formatGeneral() {
    QFETCH(QString, locale);
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(FormatGeneral(value, 4, QLocale(locale)), expected);
}

void TestSysUtils::separators_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("time");
    QTest::newRow("en_US") << "en_US"
                           << "/"
                           << ":";
    QTest::newRow("de_DE") << "de_DE"
                           << "."
                           << ":";
    // This is the row where the time separator is no colon, so a hard-coded one fails here.
    QTest::newRow("fi_FI") << "fi_FI"
                           << "."
                           << ".";
}

void TestSysUtils::separators() {
    QFETCH(QString, locale);
    QFETCH(QString, date);
    QFETCH(QString, time);
    QCOMPARE(QString(DateSeparator(QLocale(locale))), date);
    QCOMPARE(QString(TimeSeparator(QLocale(locale))), time);
}

void TestSysUtils::runningSince() {
    // Day, month, hour, minute and second are all different single digits, so a swapped field or a
    // missing leading zero shows in the text.
    const QDateTime when(QDate(2026, 3, 7), QTime(9, 5, 4));
    // The day comes first even for en_US: the order of the fields is fixed and only the separators
    // follow the locale.
    QCOMPARE(FormatRunningSince(when, QLocale(QStringLiteral("en_US"))),
             QStringLiteral("07/03/2026 09:05:04"));
    QCOMPARE(FormatRunningSince(when, QLocale(QStringLiteral("de_DE"))),
             QStringLiteral("07.03.2026 09:05:04"));
    QCOMPARE(FormatRunningSince(when, QLocale(QStringLiteral("fi_FI"))),
             QStringLiteral("07.03.2026 09.05.04"));
}

void TestSysUtils::timeStampUsesLocale() {
    const QDateTime when(QDate(2026, 3, 7), QTime(9, 5, 4));
    const QLocale de(QStringLiteral("de_DE"));
    const QString stamp = TimeStampPrefix(when, de);
    QVERIFY(stamp.startsWith(QLatin1Char('[')));
    QVERIFY(stamp.endsWith(QStringLiteral("] ")));
    // The expected date is taken from QLocale, because the short format comes from Qt's locale
    // data.
    QVERIFY2(stamp.contains(de.toString(when.date(), QLocale::ShortFormat)), qPrintable(stamp));
    QVERIFY2(stamp.contains(QStringLiteral("09:05:04")), qPrintable(stamp));
    // The default locale is what the program uses when none is given.
    QLocale::setDefault(de);
    QCOMPARE(TimeStampPrefix(when), stamp);
    QLocale::setDefault(QLocale::c());
}

void TestSysUtils::timeStampForNow() {
    // The text for now is that of the current time in the default locale,
    // also right after the locale changed and once the second has passed.
    auto check = [](const QLocale& locale) {
        const QDateTime before = QDateTime::currentDateTime();
        const QString now = TimeStampPrefix();
        const QDateTime after = QDateTime::currentDateTime();
        // The clock may move on between the calls, say from 09:05:04 to 09:05:05, so a match with
        // either neighbour counts.
        QVERIFY2(now == TimeStampPrefix(before, locale) || now == TimeStampPrefix(after, locale),
                 qPrintable(now));
    };
    const QLocale de(QStringLiteral("de_DE"));
    const QLocale us(QStringLiteral("en_US"));
    // If both locales gave the same text, the checks below could not tell which one was used.
    QVERIFY(TimeStampPrefix(QDateTime::currentDateTime(), de) !=
            TimeStampPrefix(QDateTime::currentDateTime(), us));
    QLocale::setDefault(de);
    check(de);
    QLocale::setDefault(us);
    check(us);
    const int second = QTime::currentTime().second();
    // Here only the time changes and the locale stays, so a text kept from the second before would
    // be caught. Comparing for inequality also covers the step from 59 to 0.
    QTRY_VERIFY(QTime::currentTime().second() != second);
    check(us);
    QLocale::setDefault(QLocale::c());
}

void TestSysUtils::oleDate_data() {
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<double>("ole");
    QTest::newRow("epoch") << QDateTime(QDate(1899, 12, 30), QTime(0, 0)) << 0.0;
    // The whole part counts days from 30 December 1899 and the fraction is the part of the day:
    // two days plus 12/24 give 2.5.
    QTest::newRow("noon, 1 January 1900") << QDateTime(QDate(1900, 1, 1), QTime(12, 0)) << 2.5;
    QTest::newRow("6 am, 2026-12-15") << QDateTime(QDate(2026, 12, 15), QTime(6, 0)) << 46371.25;
}

void TestSysUtils::oleDate() {
    QFETCH(QDateTime, when);
    QFETCH(double, ole);
    QCOMPARE(DateTimeToOle(when), ole);
    QCOMPARE(OleToDateTime(ole), when);
}

void TestSysUtils::oleDateRejectsNonsense() {
    // NaN makes every ordered comparison false, so a check that only asks for too small or too
    // large would let it through.
    QVERIFY(!OleToDateTime(std::numeric_limits<double>::quiet_NaN()).isValid());
    QVERIFY(!OleToDateTime(1e300).isValid());
}

QTEST_APPLESS_MAIN(TestSysUtils)
#include "tst_sysutils.moc"
