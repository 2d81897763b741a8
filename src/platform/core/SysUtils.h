#pragma once
// Small runtime layer: the exception types the program raises, and the number
// and date-time formatting that every log line and record uses.

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <optional>
#include <stdexcept>

namespace blx {

// Base of every error the program raises. Carries the text shown to the
// operator; what() gives it in UTF-8 for std::exception handlers.
class Exception : public std::runtime_error {
public:
    explicit Exception(const QString& message)
        : std::runtime_error(message.toStdString()), FMessage(message) {}
    const QString& Message() const noexcept { return FMessage; }

private:
    QString FMessage;
};

// An index outside the bounds of a range-checked array.
class ERangeError : public Exception {
public:
    explicit ERangeError(const QString& message = QStringLiteral("Range check error"))
        : Exception(message) {}
};

// A text that does not convert to the number it should hold.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// Value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int HexDigitValue(char32_t c) noexcept {
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A') + 10;
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a') + 10;
    return -1;
}

// Text of an exception for display: our own message, or what() of any other.
QString ExceptionMessage(const std::exception& e);

// %f: fixed point, two decimals, the locale's decimal separator, no grouping.
QString FormatF(double value, const QLocale& locale = QLocale());

// %.Nf with the locale's decimal separator and no grouping.
QString FormatFixed(double value, int decimals, const QLocale& locale = QLocale());

// %.4g-style general format: `digits` significant digits, shortest form,
// trailing zeros dropped, scientific notation with at least three exponent
// digits when the exponent is `digits` or more or the value is below 1e-5.
QString FormatGeneral(long double value, int digits, const QLocale& locale = QLocale());

// Formats a number with a printf-style format: "%.Nf" and "%f" (fixed, two
// decimals by default), "%.Ng" and "%g" (general, N significant digits), "%d"
// (rounded whole number), "%.Ne"; the locale's decimal separator, no
// grouping. Text around the conversion is kept. An unknown format gives the
// number with two decimals.
QString FormatFloat(const QString& format, double value, const QLocale& locale = QLocale());

// A number as a text cell holds it: the locale's number format, group
// separators refused; a blank text is 0. Nothing for any other text (and
// for infinity or NaN).
std::optional<double> CellFloat(const QString& text, const QLocale& locale = QLocale());
// A whole number as a text cell holds it: decimal with an optional sign,
// 32 bits; a blank text is 0. Nothing for any other text.
std::optional<int> CellInt(const QString& text);

// The user's default date-and-time text (short date, time with seconds), as
// used in every log time stamp.
QString DateTimeToStr(const QDateTime& when, const QLocale& locale = QLocale());

// "[" + DateTimeToStr(when) + "] ". The text is made once a second (and again
// when the locale changes): the many log lines of one second share it.
QString TimeStampPrefix(const QDateTime& when, const QLocale& locale = QLocale());
// The same for now in the default locale.
QString TimeStampPrefix();

// The locale's date and time separators (what "/" and ":" stand for in a date-time pattern).
QChar DateSeparator(const QLocale& locale = QLocale());
QChar TimeSeparator(const QLocale& locale = QLocale());

// "dd/mm/yyyy hh:nn:ss" with the locale's separators.
QString FormatRunningSince(const QDateTime& when, const QLocale& locale = QLocale());

// Keeps the process on the local time zone it started with. Without TZ the
// C library looks at the system's zone file again on every conversion to
// local time, a file system call for every time stamp; with TZ naming that
// same file it reads it once. A zone changed while the program runs is then
// seen at its next start. Does nothing when TZ is set already.
void PinLocalTimeZone();

// Date-time as days since 30 December 1899, local time (OLE Automation date).
double DateTimeToOle(const QDateTime& when);
QDateTime OleToDateTime(double oleDate);

} // namespace blx
