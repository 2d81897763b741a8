/*
 * Reads and edits an INI file as a list of classified lines held in memory. Reads go through
 * Load(), which compares a stamp of the file with the one kept and, only if they differ, reads the
 * bytes again and has Parse() turn them into lines. A change copies that content, edits the copy
 * and hands it to Save(), which writes Serialise()'s bytes to the disk and then makes the copy the
 * new cache. Load() fills mutable members from const methods and nothing here locks them, so
 * threads sharing one object need a lock of their own.
 */
#include "platform/ini/IniFile.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace blx {

// Without a reason the message ends after the path, with no dangling colon.
EIniWriteError::EIniWriteError(const QString& path, const QString& reason)
    : Exception(reason.isEmpty() ? QStringLiteral("Unable to write to %1").arg(path)
                                 : QStringLiteral("Unable to write to %1: %2").arg(path, reason)) {}

namespace {
QString SystemReason(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}
} // namespace

namespace {

// Only space and tab count. A carriage return or a no-break space is kept as part of a name or
// value.
bool IsBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// Moves both ends inwards until they meet a non-blank character; a text of blanks alone makes them
// meet and gives an empty string.
QString TrimBlanks(QStringView s) {
    qsizetype b = 0, e = s.size();
    while (b < e && IsBlank(s[b]))
        ++b;
    while (e > b && IsBlank(s[e - 1]))
        --e;
    return s.mid(b, e - b).toString();
}

bool IsQuote(QChar c) {
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

// Takes off one matching pair only: ""a"" becomes "a", which is what lets StoredValue() protect a
// value that has quotes of its own. A lone quote character is shorter than a pair and stays.
QString Unquote(QString v) {
    if (v.size() >= 2 && IsQuote(v.front()) && v.back() == v.front())
        return v.mid(1, v.size() - 2);
    return v;
}

// Derives the kind, name and value from the line's text and leaves the text alone, so an untouched
// line is written back as it was read. Name and Value are not cleared first, so pass a fresh Line.
void ClassifyLine(TIniFile::Line& line) {
    const QStringView t(line.Text);
    qsizetype i = 0;
    while (i < t.size() && IsBlank(t[i]))
        ++i;
    // A semicolon starts a comment only as the first non-blank character; further on it belongs to
    // the name or value.
    if (i == t.size() || t[i] == QLatin1Char(';')) {
        line.K = TIniFile::Line::Other;
        return;
    }
    if (t[i] == QLatin1Char('[')) {
        qsizetype close = t.indexOf(QLatin1Char(']'), i + 1);
        // A header without its closing bracket takes the rest of the line as its name. Text after
        // a closing bracket is ignored.
        if (close < 0)
            close = t.size();
        line.K = TIniFile::Line::Section;
        line.Name = TrimBlanks(t.mid(i + 1, close - i - 1));
        return;
    }
    // The first equals sign splits the line, so a=b=c is key a with value b=c.
    const qsizetype eq = t.indexOf(QLatin1Char('='), i);
    if (eq < 0) {
        line.K = TIniFile::Line::Other;
        return;
    }
    line.Name = TrimBlanks(t.mid(i, eq - i));
    // A line such as =5 has no name to look up; it is kept as plain text.
    if (line.Name.isEmpty()) {
        line.K = TIniFile::Line::Other;
        return;
    }
    line.K = TIniFile::Line::Key;
    // Blanks go before the quotes do, so blanks inside the quotes survive.
    line.Value = Unquote(TrimBlanks(t.mid(eq + 1)));
}

bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A value that the reading rules would alter is wrapped in double quotes.
QString StoredValue(const QString& value) {
    // Needed before front() and back() below, which must not be called on an empty string.
    if (value.isEmpty())
        return value;
    const bool blankEnds = IsBlank(value.front()) || IsBlank(value.back());
    const bool quoted =
        value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front();
    // The value "a" with its own quotes is stored as ""a"", and Unquote() then removes just the
    // outer pair.
    if (blankEnds || quoted)
        return QLatin1Char('"') + value + QLatin1Char('"');
    return value;
}

// Characters beyond U+FFFF fail as well, since both halves of a surrogate pair lie above 0xFF.
bool FitsLatin1(const QString& s) {
    for (QChar c : s)
        if (c.unicode() > 0xFF)
            return false;
    return true;
}

bool HasLineBreak(const QString& s) {
    for (QChar c : s)
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n') || c.unicode() == 0)
            return true;
    return false;
}

} // namespace

TIniFile::TIniFile(const QString& fileName) : FFileName(fileName) {}

// ---------------------------------------------------------------- parsing

TIniFile::Content TIniFile::Parse(const QByteArray& raw) {
    Content c;
    QByteArray bytes = raw;
    // Load() passes at most one byte more than the cap, and that byte is what trips this test:
    // 16777216 bytes are whole, 16777217 are cut.
    if (bytes.size() > kMaxFileSize) {
        c.Truncated = true;
        bytes.truncate(kMaxFileSize);
    }
    QString text;
    if (bytes.startsWith("\xFF\xFE")) {
        c.Encoding = TIniEncoding::Utf16LE;
        // The mark itself is sliced off here. The flag keeps the decoder from swallowing a second
        // one, which the loop below then removes.
        text = QStringDecoder(QStringDecoder::Utf16LE, QStringDecoder::Flag::ConvertInitialBom)(
            QByteArrayView(bytes).sliced(2));
    } else if (bytes.startsWith("\xFE\xFF")) {
        c.Encoding = TIniEncoding::Utf16BE;
        text = QStringDecoder(QStringDecoder::Utf16BE, QStringDecoder::Flag::ConvertInitialBom)(
            QByteArrayView(bytes).sliced(2));
    } else if (bytes.startsWith("\xEF\xBB\xBF")) {
        c.Encoding = TIniEncoding::Utf8Bom;
        text = QString::fromUtf8(QByteArrayView(bytes).sliced(3));
    } else {
        // Stateless makes an incomplete sequence at the end of the data an error instead of
        // something held back for a next call. Plain ASCII passes and counts as UTF-8.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8(bytes);
        if (utf8.hasError()) {
            c.Encoding = TIniEncoding::Ansi;
            // Latin-1 maps each byte to the character of the same number, so this cannot fail and
            // Serialise() gets the same bytes back.
            text = QString::fromLatin1(bytes);
        } else {
            c.Encoding = TIniEncoding::Utf8;
        }
    }
    // A repeated mark (two tools that each wrote one) is still the mark, not
    // the start of the first line: the first section reads, and a rewrite
    // writes the mark once.
    qsizetype marks = 0;
    if (c.Encoding != TIniEncoding::Utf8 && c.Encoding != TIniEncoding::Ansi)
        while (marks < text.size() && text[marks] == QChar(0xFEFF))
            ++marks;
    text.remove(0, marks);
    if (c.Truncated) {
        // Keep whole lines only.
        const qsizetype lastLf = text.lastIndexOf(QLatin1Char('\n'));
        // The last line may have been cut in the middle: a=1, LF, b=2 keeps only the first line
        // and its line end. With no LF at all nothing is kept.
        text.truncate(lastLf < 0 ? 0 : lastLf + 1);
    }

    const qsizetype firstLf = text.indexOf(QLatin1Char('\n'));
    // The first line end decides for the whole file, so one that mixes both kinds is rewritten in
    // the style of its first line. Text without any LF counts as CR LF.
    c.CrLf = firstLf < 0 || (firstLf > 0 && text[firstLf - 1] == QLatin1Char('\r'));
    // A CR at the very end ends the last line as well (it is not kept in the
    // line's text, so it must not be lost from the file either).
    c.FinalLineEnd =
        text.isEmpty() || text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r'));

    const QStringView all(text);
    qsizetype pos = 0;
    c.Lines.reserve(all.count(QLatin1Char('\n')) + 1);
    // A text that ends in a line end leaves pos at its size, so no empty last line is added;
    // FinalLineEnd remembers that line end instead.
    while (pos < all.size()) {
        qsizetype lf = all.indexOf(QLatin1Char('\n'), pos);
        const qsizetype next = lf < 0 ? all.size() : lf + 1;
        if (lf < 0)
            lf = all.size();
        qsizetype end = lf;
        // Drops a single CR, and only within this line: pos guards an empty line from looking at
        // the one before.
        if (end > pos && all[end - 1] == QLatin1Char('\r'))
            --end;
        Line line;
        line.Text = all.mid(pos, end - pos).toString();
        ClassifyLine(line);
        c.Lines.append(std::move(line));
        pos = next;
    }
    return c;
}

// Reverse of Parse(): joins the line texts and puts the encoding's mark in front. Name and Value
// are not used, so an edit must change Text to reach the disk.
QByteArray TIniFile::Serialise(const Content& c) {
    const QLatin1StringView eol(c.CrLf ? "\r\n" : "\n");
    QString text;
    qsizetype total = 0;
    for (const Line& l : c.Lines)
        total += l.Text.size() + 2;
    text.reserve(total);
    for (qsizetype i = 0; i < c.Lines.size(); ++i) {
        const QString& t = c.Lines[i].Text;
        text += t;
        // The last line gets a line end only if the file had one: lines a and b without it give a,
        // line end, b.
        if (i + 1 < c.Lines.size() || c.FinalLineEnd) {
            // A line that ends in CR came with CR CR LF: only CR LF gives
            // that CR back on reading, also in a file of LF line ends.
            if (t.endsWith(QLatin1Char('\r')))
                text += QLatin1StringView("\r\n");
            else
                text += eol;
        }
    }
    switch (c.Encoding) {
    case TIniEncoding::Ansi:
        // toLatin1() cannot carry characters above U+00FF, which is why WriteString() changes the
        // encoding before such text gets here.
        return text.toLatin1();
    case TIniEncoding::Utf8:
        return text.toUtf8();
    case TIniEncoding::Utf8Bom:
        return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
    case TIniEncoding::Utf16LE:
        // The encoder writes no byte-order mark by default, so it is added by hand.
        return QByteArray("\xFF\xFE") + QByteArray(QStringEncoder(QStringEncoder::Utf16LE)(text));
    case TIniEncoding::Utf16BE:
        return QByteArray("\xFE\xFF") + QByteArray(QStringEncoder(QStringEncoder::Utf16BE)(text));
    }
    return text.toUtf8();
}

// ---------------------------------------------------------------- file access

TIniFile::Stamp TIniFile::CurrentStamp(int* error) const {
    Stamp s;
    struct stat st {};
    if (error)
        *error = 0;
    // stat() follows a symbolic link, so the stamp describes the target. On failure the stamp
    // keeps its defaults, and two stamps of a missing file compare equal.
    if (::stat(QFile::encodeName(FFileName).constData(), &st) != 0) {
        if (error)
            *error = errno;
        return s;
    }
    s.Exists = true;
    s.Size = st.st_size;
    // Whole nanoseconds, so that writes within one second can differ: 5 s and 20 ns give
    // 5000000020.
    s.MTimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.CTimeNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    s.Inode = st.st_ino;
    return s;
}

// The reference is to the cache itself. A later Load() that finds another stamp, or a Save(),
// replaces what it refers to, so copy the content before changing it.
const TIniFile::Content& TIniFile::Load() const {
    int statError = 0;
    const Stamp now = CurrentStamp(&statError);
    if (FLoaded && now == FStamp)
        return FContent;
    // The stamp was taken before the file is read, so a change made during the read shows as a
    // different stamp next time. A failed read is remembered too and is tried again only after the
    // stamp changes.
    FStamp = now;
    FLoaded = true;
    FContent = Content();
    auto unreadable = [this](int error) -> const Content& {
        FContent = Content();
        FContent.Unreadable = true;
        FContent.Error = SystemReason(error);
        return FContent;
    };
    if (!now.Exists) {
        // Missing (also below a path component that is no folder): a first
        // start. Anything else (a folder on the way that may not be searched)
        // hides a file that may well exist.
        if (statError != ENOENT && statError != ENOTDIR && statError != 0)
            return unreadable(statError);
        // The default content stands for a new file: no lines, UTF-8, CR LF.
        return FContent;
    }
    const int fd = ::open(QFile::encodeName(FFileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return unreadable(errno);
    struct stat st {};
    // A folder can be opened for reading, so it is recognised here rather than by a failing read.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return unreadable(EISDIR);
    }
    // Read one byte beyond the cap so that an over-size file is recognised;
    // in pieces, so that a small file costs no buffer of the cap's size.
    constexpr qint64 kLimit = kMaxFileSize + 1;
    QByteArray bytes;
    char piece[64 * 1024];
    while (bytes.size() < kLimit) {
        const ssize_t n = ::read(
            fd, piece, static_cast<size_t>(std::min<qint64>(kLimit - bytes.size(), sizeof piece)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved first, because close() may change errno.
            const int error = errno;
            ::close(fd);
            return unreadable(error);
        }
        if (n == 0)
            break;
        bytes.append(piece, static_cast<qsizetype>(n));
    }
    ::close(fd);
    FContent = Parse(bytes);
    // The lines that were kept can still be read; the flag only makes the writing methods refuse.
    if (FContent.Truncated)
        FContent.Error = QStringLiteral("larger than %1 MiB, the most that is read")
                             .arg(kMaxFileSize / (1024 * 1024));
    return FContent;
}

QString TIniFile::ReadError() const {
    return Load().Error;
}

// Called by each method that changes the file, before Save(). A missing file sets neither flag and
// passes, so that a first write can create it.
void TIniFile::RefuseUnseenContent(const Content& c) const {
    if (c.Unreadable)
        throw EIniWriteError(
            FFileName,
            QStringLiteral("the file cannot be read (%1); it is left as it is").arg(c.Error));
    if (c.Truncated)
        throw EIniWriteError(FFileName,
                             QStringLiteral("the file is %1; it is left as it is").arg(c.Error));
}

namespace {

// The whole text into the existing regular file at `path`, never through a
// link: the file keeps its owner, group and mode.
bool WriteInPlace(const QByteArray& path, const QByteArray& data) {
    // There is no O_TRUNC: the old text is not emptied before the new one is written. O_NONBLOCK
    // keeps the open from waiting if the path is a pipe, which the regular-file test then rejects.
    const int fd = ::open(path.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    qsizetype done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += n;
    }
    // The length is set after writing, so that 80 new bytes over 100 old ones leave no tail of 20.
    ok = ok && ::ftruncate(fd, data.size()) == 0 && ::fsync(fd) == 0;
    // close() stands first so that it runs even when an earlier step failed.
    return ::close(fd) == 0 && ok;
}

} // namespace

void TIniFile::Save(const Content& content) {
    // Write through a symbolic link to its target.
    QString target = FFileName;
    const QFileInfo info(FFileName);
    if (info.isSymLink()) {
        // A link whose target does not exist yet (an installed program's
        // Config.ini pointing into a writable folder) is followed as well:
        // the file is created there, never in the link's own folder.
        const QString resolved = info.canonicalFilePath();
        // canonicalFilePath() is empty when the target does not exist; symLinkTarget() still names
        // it.
        target = resolved.isEmpty() ? info.symLinkTarget() : resolved;
        if (target.isEmpty())
            target = FFileName;
    }
    const QByteArray path = QFile::encodeName(target);
    mode_t mode = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
    struct stat st {};
    // An existing file passes on its mode; otherwise the 0644 set above applies, and fchmod() sets
    // it regardless of the umask.
    if (::stat(path.constData(), &st) == 0)
        mode = st.st_mode & 07777;

    const QByteArray data = Serialise(content);
    // The temporary file lies beside the target because rename() cannot cross file systems.
    // mkstemp() writes the chosen name into tmpl, which the later rename and unlink use.
    QByteArray tmpl = path + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        throw EIniWriteError(FFileName, SystemReason(errno));
    // The first error met is the reason given.
    int error = 0;
    auto check = [&error](bool ok) {
        if (!ok && error == 0)
            error = errno != 0 ? errno : EIO;
        return ok;
    };
    bool ok = check(::fchmod(fd, mode) == 0);
    qsizetype done = 0;
    while (ok && done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so a reason is supplied; treating it as a failure also
        // keeps the loop from running for ever.
        if (n == 0)
            errno = ENOSPC;
        if (n <= 0)
            ok = check(false);
        else
            done += n;
    }
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    ok = ok && check(::fsync(fd) == 0);
    // check() comes before ok so that the descriptor is closed after a failure as well.
    ok = check(::close(fd) == 0) && ok;
    if (ok && ::rename(tmpl.constData(), path.constData()) != 0) {
        const int renameError = errno;
        // In a folder with the sticky bit (the operators' shared folder, so
        // that none can delete another's files) only the file's owner may
        // replace it; the group may still write it where it is.
        if ((renameError == EPERM || renameError == EACCES) && WriteInPlace(path, data)) {
            ::unlink(tmpl.constData());
        } else {
            // The attempt to write in place may have changed errno; the reason reported is that of
            // the rename.
            errno = renameError;
            ok = check(false);
        }
    }
    if (!ok) {
        ::unlink(tmpl.constData());
        FLoaded = false; // the disk holds what it held before
        throw EIniWriteError(FFileName, SystemReason(error));
    }
    // Make the rename itself durable.
    const QByteArray dir = QFile::encodeName(QFileInfo(target).absolutePath());
    // A folder that cannot be opened is no error: the new file is already in place by now.
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    FContent = content;
    FContent.Truncated = false;
    FContent.Unreadable = false;
    FContent.Error.clear();
    // Taken after the write, so the next Load() finds its own stamp and does not parse the file
    // again.
    FStamp = CurrentStamp();
    FLoaded = true;
}

// ---------------------------------------------------------------- lookup

int TIniFile::FindSection(const Content& c, const QString& section, int* end) {
    const int n = int(c.Lines.size());
    for (int i = 0; i < n; ++i) {
        if (c.Lines[i].K == Line::Section && SameName(c.Lines[i].Name, section)) {
            if (end) {
                int j = i + 1;
                while (j < n && c.Lines[j].K != Line::Section)
                    ++j;
                *end = j;
            }
            return i;
        }
    }
    return -1;
}

int TIniFile::FindKey(const Content& c, int sectionLine, int sectionEnd, const QString& key) {
    for (int i = sectionLine + 1; i < sectionEnd; ++i)
        if (c.Lines[i].K == Line::Key && SameName(c.Lines[i].Name, key))
            return i;
    return -1;
}

// Callers must store the returned text, not their argument, since reading drops the outer blanks.
// The key serves only the message, also when a section name is checked.
QString TIniFile::CheckedName(const QString& name, const QString& what, const QString& key) {
    const QString trimmed = TrimBlanks(name);
    if (trimmed.isEmpty() || HasLineBreak(trimmed))
        throw EIniValueError(QStringLiteral("Invalid %1 name for key \"%2\"").arg(what, key));
    return trimmed;
}

// ---------------------------------------------------------------- reading

QString TIniFile::ReadString(const QString& section, const QString& key,
                             const QString& defaultValue) const {
    // The default stands in for a missing section or key only; a key with nothing after its equals
    // sign gives an empty string.
    const Content& c = Load();
    int end = 0;
    const int s = FindSection(c, TrimBlanks(section), &end);
    if (s < 0)
        return defaultValue;
    const int k = FindKey(c, s, end, TrimBlanks(key));
    return k < 0 ? defaultValue : c.Lines[k].Value;
}

int TIniFile::ReadInteger(const QString& section, const QString& key, int defaultValue) const {
    const QString text = ReadString(section, key, QString());
    // Unlike in ReadString(), an empty value gives the default here.
    if (text.isEmpty())
        return defaultValue;
    bool ok = false;
    if (text.size() > 2 && text[0] == QLatin1Char('0') &&
        (text[1] == QLatin1Char('x') || text[1] == QLatin1Char('X'))) {
        const QStringView digits = QStringView(text).mid(2);
        // toUInt() would accept a sign, so it is refused beforehand, and more than eight digits
        // are refused even if the first ones are zeros.
        if (digits.size() > 8 || digits.front() == QLatin1Char('+') ||
            digits.front() == QLatin1Char('-'))
            return defaultValue;
        const uint v = digits.toUInt(&ok, 16);
        // The bits are kept: 0xFFFFFFFF gives -1.
        return ok ? int(v) : defaultValue;
    }
    const int v = text.toInt(&ok, 10);
    return ok ? v : defaultValue;
}

// Words are no integers, so a value of true or yes gives the default.
bool TIniFile::ReadBool(const QString& section, const QString& key, bool defaultValue) const {
    return ReadInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool TIniFile::SectionExists(const QString& section) const {
    return FindSection(Load(), TrimBlanks(section)) >= 0;
}

// A key with an empty value exists, which ReadString() with an empty default cannot tell.
bool TIniFile::ValueExists(const QString& section, const QString& key) const {
    const Content& c = Load();
    int end = 0;
    const int s = FindSection(c, TrimBlanks(section), &end);
    return s >= 0 && FindKey(c, s, end, TrimBlanks(key)) >= 0;
}

QStringList TIniFile::ReadSection(const QString& section) const {
    const Content& c = Load();
    QStringList keys;
    int end = 0;
    const int s = FindSection(c, TrimBlanks(section), &end);
    if (s < 0)
        return keys;
    for (int i = s + 1; i < end; ++i) {
        if (c.Lines[i].K != Line::Key)
            continue;
        bool seen = false;
        // Compares without case and keeps the first spelling: Port followed by PORT lists Port
        // alone, the one that ReadString() finds.
        for (const QString& k : keys)
            seen = seen || SameName(k, c.Lines[i].Name);
        if (!seen)
            keys.append(c.Lines[i].Name);
    }
    return keys;
}

QStringList TIniFile::ReadSections() const {
    const Content& c = Load();
    QStringList names;
    for (const Line& l : c.Lines)
        if (l.K == Line::Section && !names.contains(l.Name, Qt::CaseInsensitive))
            names.append(l.Name);
    return names;
}

TIniEncoding TIniFile::Encoding() const {
    return Load().Encoding;
}
bool TIniFile::UsesCrLf() const {
    return Load().CrLf;
}

// ---------------------------------------------------------------- writing

void TIniFile::WriteString(const QString& section, const QString& key, const QString& value) {
    // The names and the value are checked before the file is looked at, so a refused call changes
    // nothing.
    const QString k = CheckedName(key, QStringLiteral("key"), key);
    const QString sec = CheckedName(section, QStringLiteral("section"), key);
    // Such a key would read back as something else: a=b as key a, a leading bracket as a header, a
    // leading semicolon as a comment.
    if (k.contains(QLatin1Char('=')) || k.startsWith(QLatin1Char('[')) ||
        k.startsWith(QLatin1Char(';')))
        throw EIniValueError(QStringLiteral("Invalid key name for key \"%1\"").arg(key));
    // The name would end at the bracket, so a]b would read back as section a.
    if (sec.contains(QLatin1Char(']')))
        throw EIniValueError(QStringLiteral("Invalid section name for key \"%1\"").arg(key));
    if (HasLineBreak(value))
        throw EIniValueError(QStringLiteral("Value of key \"%1\" holds a line break").arg(key));

    const Content& current = Load();
    RefuseUnseenContent(current);
    // Edits go to a copy, so the cache does not show a change that Save() failed to store.
    Content c = current;

    Line line;
    line.Text = k + QLatin1Char('=') + StoredValue(value);
    // Save() keeps this line in the cache without parsing it again, so its kind, name and value
    // must be filled in here.
    ClassifyLine(line);
    // Latin-1 cannot carry every character: rather than store a "?" in
    // place of one, the file moves to UTF-8, which keeps every value of the
    // other lines as it was.
    if (c.Encoding == TIniEncoding::Ansi && !(FitsLatin1(line.Text) && FitsLatin1(sec)))
        c.Encoding = TIniEncoding::Utf8;

    int end = 0;
    const int s = FindSection(c, sec, &end);
    if (s < 0) {
        Line header;
        header.Text = QLatin1Char('[') + sec + QLatin1Char(']');
        ClassifyLine(header);
        c.Lines.append(header);
        c.Lines.append(line);
        c.FinalLineEnd = true;
    } else {
        // A line found here is replaced whole: its old spacing and quotes give way to the new
        // text, and the key takes the caller's spelling.
        const int at = FindKey(c, s, end, k);
        if (at >= 0) {
            c.Lines[at] = line;
        } else {
            // After the section's last non-blank line, so that a blank line
            // between sections stays between them.
            int insert = end;
            while (insert > s + 1 && TrimBlanks(c.Lines[insert - 1].Text).isEmpty())
                --insert;
            if (insert == c.Lines.size())
                c.FinalLineEnd = true;
            c.Lines.insert(insert, line);
        }
    }
    Save(c);
}

void TIniFile::WriteInteger(const QString& section, const QString& key, int value) {
    WriteString(section, key, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& key, bool value) {
    WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

// Removes the first section of that name with its comments and blank lines, up to the next header.
// A later section of the same name then becomes the one that is found. An unknown section causes
// no write.
void TIniFile::EraseSection(const QString& section) {
    const Content& current = Load();
    int end = 0;
    const int s = FindSection(current, TrimBlanks(section), &end);
    if (s < 0)
        return;
    RefuseUnseenContent(current);
    Content c = current;
    c.Lines.remove(s, end - s);
    Save(c);
}

// Removes only the first match: with x=1 and x=2 in the section, x reads as 2 afterwards.
void TIniFile::DeleteKey(const QString& section, const QString& key) {
    const Content& current = Load();
    int end = 0;
    const int s = FindSection(current, TrimBlanks(section), &end);
    if (s < 0)
        return;
    const int k = FindKey(current, s, end, TrimBlanks(key));
    if (k < 0)
        return;
    RefuseUnseenContent(current);
    Content c = current;
    c.Lines.remove(k);
    Save(c);
}

} // namespace blx
