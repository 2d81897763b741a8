/*
 * Text and date helpers: exceptions, numbers, time stamps and table cells are converted here,
 * mostly by the rules of a given locale. FormatFloat chooses between FormatFixed and FormatGeneral
 * by the conversion letter, and the date functions take their separators from the locale's own
 * short formats. Two things outlast a call: the per-thread cache in TimeStampPrefix and the TZ
 * variable that PinLocalTimeZone may set for the whole process.
 */
#include "platform/core/SysUtils.h"

#include <QFileInfo>
#include <QTimeZone>
#include <cmath>
#include <cstdio>

namespace blx {

QString ExceptionMessage(const std::exception& e) {
    if (auto* own = dynamic_cast<const Exception*>(&e))
        return own->Message();
    return QString::fromUtf8(e.what());
}

// Works on a copy and adds to the options already set, so 1234.5 comes out without a thousands
// separator and the caller's locale is unchanged.
static QLocale NoGrouping(const QLocale& locale) {
    QLocale l(locale);
    l.setNumberOptions(l.numberOptions() | QLocale::OmitGroupSeparator);
    return l;
}

QString FormatFixed(double value, int decimals, const QLocale& locale) {
    // These spellings are fixed, whatever the locale would use for infinity or not-a-number.
    if (!std::isfinite(value)) {
        if (std::isnan(value))
            return QStringLiteral("NAN");
        return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    }
    return NoGrouping(locale).toString(value, 'f', decimals);
}

QString FormatF(double value, const QLocale& locale) {
    return FormatFixed(value, 2, locale);
}

QString FormatGeneral(long double value, int digits, const QLocale& locale) {
    if (!std::isfinite(value))
        return FormatFixed(static_cast<double>(value), 0, locale);
    // Zero lies below the 0.00001 limit further down and would otherwise come out as 0E+000.
    if (value == 0)
        return QStringLiteral("0");
    // Round to the wanted significant digits first; the exponent after
    // rounding decides between fixed and scientific notation.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*Le", digits - 1, value);
    QString sci = QString::fromLatin1(buf);
    const int ePos = sci.indexOf(QLatin1Char('e'));
    const int exponent = sci.mid(ePos + 1).toInt();
    const QChar dec = locale.decimalPoint().at(0);
    QString out;
    // With 3 digits, 999.6 rounds to 1.00e+03; exponent 3 reaches the digit count and the result
    // is 1E+003. 99.96 rounds to 1.00e+02 and stays fixed, as 100.
    if (exponent >= digits || std::fabs(static_cast<double>(value)) < 0.00001) {
        QString mant = sci.left(ePos);
        if (mant.contains(QLatin1Char('.'))) {
            while (mant.endsWith(QLatin1Char('0')))
                mant.chop(1);
            if (mant.endsWith(QLatin1Char('.')))
                mant.chop(1);
        }
        mant.replace(QLatin1Char('.'), dec);
        const QString expDigits =
            QString::number(std::abs(exponent)).rightJustified(3, QLatin1Char('0'));
        out = mant + QLatin1Char('E') + (exponent < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
              expDigits;
    } else {
        // Leading zeros after the point do not count as significant: 0.001234 with 3 digits has
        // exponent -3, so 5 decimals give 0.00123.
        const int decimals = std::max(0, digits - 1 - exponent);
        std::snprintf(buf, sizeof buf, "%.*Lf", decimals, value);
        out = QString::fromLatin1(buf);
        // Zeros are stripped only behind a decimal point; without this test 100 would shrink to 1.
        if (out.contains(QLatin1Char('.'))) {
            while (out.endsWith(QLatin1Char('0')))
                out.chop(1);
            if (out.endsWith(QLatin1Char('.')))
                out.chop(1);
        }
        out.replace(QLatin1Char('.'), dec);
    }
    return out;
}

// Finds the first character that is no letter, space or quoted text: "dd.MM.yyyy" gives the full
// stop. The fallback serves a format that has none.
static QChar FirstSeparator(const QString& format, QChar fallback) {
    bool quoted = false;
    for (QChar c : format) {
        if (c == QLatin1Char('\'')) {
            quoted = !quoted;
            continue;
        }
        if (!quoted && !c.isLetter() && !c.isSpace())
            return c;
    }
    return fallback;
}

QChar DateSeparator(const QLocale& locale) {
    return FirstSeparator(locale.dateFormat(QLocale::ShortFormat), QLatin1Char('/'));
}

QChar TimeSeparator(const QLocale& locale) {
    return FirstSeparator(locale.timeFormat(QLocale::ShortFormat), QLatin1Char(':'));
}

// The locale's long time format without its time-zone part: the user's
// default time with seconds.
static QString TimeFormatWithSeconds(const QLocale& locale) {
    QString fmt = locale.timeFormat(QLocale::LongFormat);
    // In Qt's format strings t stands for the time zone; the trim then removes the space it leaves
    // behind, as in "HH:mm:ss t".
    fmt.remove(QLatin1Char('t'));
    fmt = fmt.trimmed();
    if (!fmt.contains(QLatin1Char('s'))) {
        const QChar sep = TimeSeparator(locale);
        fmt = QStringLiteral("HH") + sep + QStringLiteral("mm") + sep + QStringLiteral("ss");
    }
    return fmt;
}

QString DateTimeToStr(const QDateTime& when, const QLocale& locale) {
    return locale.toString(when.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(when.time(), TimeFormatWithSeconds(locale));
}

namespace {

// The last time stamp made, for the lines of the same second. Formatting
// with the locale costs microseconds; a log line of the same second (there
// are thousands a second at full speed) takes the text made for the first.
struct TStampCache {
    qint64 Day = 0;
    // -1 marks a cache that has not been filled yet; real values start at 0.
    int Second = -1;
    bool WholeSeconds = false; // the locale's time shows no fractions
    QLocale Locale;
    QString Text;
};

} // namespace

QString TimeStampPrefix(const QDateTime& when, const QLocale& locale) {
    // One cache for each thread, so logging threads need no lock here.
    thread_local TStampCache cache;
    const qint64 day = when.date().toJulianDay();
    // Counted from midnight, so 01:00:05 is 3605 and, together with the day, names one second.
    const int second = when.time().msecsSinceStartOfDay() / 1000;
    // A format that shows fractions is never served from the cache, since its text changes within
    // the second.
    if (cache.Second >= 0 && cache.WholeSeconds && cache.Day == day && cache.Second == second &&
        cache.Locale == locale)
        return cache.Text;
    // Examining the locale's format is the costly part, so it is done only on first use or after a
    // change of locale.
    if (cache.Second < 0 || cache.Locale != locale) {
        cache.Locale = locale;
        cache.WholeSeconds = !TimeFormatWithSeconds(locale).contains(QLatin1Char('z'));
    }
    cache.Day = day;
    cache.Second = second;
    cache.Text = QLatin1Char('[') + DateTimeToStr(when, locale) + QStringLiteral("] ");
    return cache.Text;
}

QString TimeStampPrefix() {
    return TimeStampPrefix(QDateTime::currentDateTime(), QLocale());
}

// The order day, month, year is fixed and padded with zeros; only the separators follow the
// locale.
QString FormatRunningSince(const QDateTime& when, const QLocale& locale) {
    const QChar d = DateSeparator(locale);
    const QChar t = TimeSeparator(locale);
    const QDate date = when.date();
    const QTime time = when.time();
    auto two = [](int v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    return two(date.day()) + d + two(date.month()) + d +
           QString::number(date.year()).rightJustified(4, QLatin1Char('0')) + QLatin1Char(' ') +
           two(time.hour()) + t + two(time.minute()) + t + two(time.second());
}

// A TZ that is already set wins. The leading colon makes the C library read the zone from the
// named file. As this changes the environment, it belongs before other threads start.
void PinLocalTimeZone() {
    if (qEnvironmentVariableIsSet("TZ"))
        return;
    if (QFileInfo::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", ":/etc/localtime");
}

static const QDate kOleEpoch(1899, 12, 30);

// Uses the wall-clock time, so 06:00 is 0.25 even on a day when the clocks change. 06:00 on 29
// December 1899 is day -1 and gives -1.25, not -0.75.
double DateTimeToOle(const QDateTime& when) {
    const QDateTime local = when.toLocalTime();
    const double days = static_cast<double>(kOleEpoch.daysTo(local.date()));
    const double frac = local.time().msecsSinceStartOfDay() / 86400000.0;
    // Before the epoch the fraction keeps its sign apart from the day count.
    return days >= 0 ? days + frac : days - frac;
}

QDateTime OleToDateTime(double oleDate) {
    // Also keeps the conversion to qint64 below within range; the caller gets an invalid QDateTime
    // and has to test for it.
    if (!std::isfinite(oleDate) || std::fabs(oleDate) > 2958466.0) // beyond year 9999
        return QDateTime();
    const double whole = std::trunc(oleDate);
    // The fraction counts forward from midnight on either side of the epoch: -1.25 splits into day
    // -1 and 0.25, which is 06:00 on 29 December 1899.
    const double frac = std::fabs(oleDate - whole);
    const QDate date = kOleEpoch.addDays(static_cast<qint64>(whole));
    qint64 ms = std::llround(frac * 86400000.0);
    // Rounding can reach a full 24 hours, which QTime cannot hold, so it stays at the day's last
    // millisecond.
    if (ms >= 86400000)
        ms = 86399999;
    return QDateTime(date, QTime::fromMSecsSinceStartOfDay(static_cast<int>(ms)));
}

// Replaces the first conversion and keeps the text around it: "%.1f bar" with 2.26 gives "2.3 bar"
// where the locale uses a point. If there is no usable conversion, the format text is dropped and
// the value alone returned with two decimals.
QString FormatFloat(const QString& format, double value, const QLocale& locale) {
    const qsizetype pct = format.indexOf(QLatin1Char('%'));
    if (pct < 0)
        return FormatFixed(value, 2, locale);
    qsizetype i = pct + 1;
    // -1 means no precision was given, which differs from 0: "%f" shows two decimals, "%.0f" none.
    int precision = -1;
    if (i < format.size() && format[i] == QLatin1Char('.')) {
        ++i;
        precision = 0;
        // Stopping once the value reaches 100 caps it at 999, so a long run of digits cannot
        // overflow the int.
        while (i < format.size() && format[i].isDigit() && precision < 100)
            precision = precision * 10 + format[i++].digitValue();
    }
    if (i >= format.size())
        return FormatFixed(value, 2, locale);
    const QChar conv = format[i].toLower();
    QString number;
    if (conv == QLatin1Char('f'))
        number = FormatFixed(value, precision < 0 ? 2 : precision, locale);
    else if (conv == QLatin1Char('g'))
        number = FormatGeneral(value, precision <= 0 ? 15 : precision, locale);
    else if (conv == QLatin1Char('d'))
        number = FormatFixed(std::nearbyint(value), 0, locale);
    else if (conv == QLatin1Char('e')) {
        QLocale l(locale);
        l.setNumberOptions(QLocale::OmitGroupSeparator);
        number = l.toString(value, 'E', precision < 0 ? 6 : precision);
    } else
        return FormatFixed(value, 2, locale);
    return format.left(pct) + number + format.mid(i + 1);
}

// An empty cell counts as 0, while nullopt means the text is no number, so callers can tell the
// two apart.
std::optional<double> CellFloat(const QString& text, const QLocale& locale) {
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0.0;
    QLocale l(locale);
    // "1,234" in an English locale is refused rather than read as 1234.
    l.setNumberOptions(QLocale::RejectGroupSeparator);
    bool ok = false;
    const double v = l.toDouble(t, &ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Base 10 is explicit, so "010" is 10 and "0x10" is refused; a number too large for int also gives
// nullopt.
std::optional<int> CellInt(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0;
    bool ok = false;
    const int v = t.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return v;
}

} // namespace blx
