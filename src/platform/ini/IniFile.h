#pragma once
// An INI file read and written key by key, the way the classic profile
// functions behave:
//  - section and key names are compared without regard to case; spaces and
//    tabs around names and values are dropped; a value enclosed in matching
//    double or single quotes is read without them;
//  - the first section of a name and the first key of a name in it count;
//  - a write updates the key's line in place, puts a new key after the last
//    line of its section and a new section at the end of the file; comments,
//    blank lines, unknown keys and lines before the first section are kept;
//  - every write is on disk when it returns. The whole file is written to a
//    temporary file beside it and renamed over the old one, so a crash or a
//    full disk leaves either the old or the new file, never a cut one. The
//    file's permission bits are kept; a symbolic link is followed and its
//    target replaced.
//  - the file's encoding (ANSI, UTF-8 with or without byte-order mark,
//    UTF-16 with byte-order mark) and its line ends (CR LF or LF) are found
//    when it is read and kept when it is written. A new file is UTF-8 without
//    byte-order mark with CR LF line ends. ANSI bytes are carried as Latin-1,
//    so that every byte of such a file comes back unchanged on a rewrite;
//    a write of text that Latin-1 cannot hold turns the file into UTF-8.
//
// Decisions beyond the profile functions:
//  - A value, key or section name holding CR, LF or NUL is refused with
//    EIniValueError naming the key: it would otherwise create keys or
//    sections of its own. No caller legitimately writes one.
//  - A value that the reading rules would change (spaces at either end, or
//    enclosed in matching quotes) is written inside double quotes, so that
//    every value reads back exactly as written.
//  - Hostile files: only the first kMaxFileSize bytes are read (cut at the
//    last line end within them). Writing to a file larger than that, or to a
//    file that exists but cannot be read, is refused with EIniWriteError, so
//    that a write never throws away content it could not see. ReadError()
//    tells the owner, before any write, why the file was not read whole.
//  - A read looks at the file's size and modification time and reparses the
//    file only when another writer changed it.

#include "platform/core/SysUtils.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>
#include <cstdint>

namespace blx {

// A write the file system refused, or one that would overwrite what could
// not be read; message "Unable to write to <path>: <reason>".
class EIniWriteError : public Exception {
public:
    EIniWriteError(const QString& path, const QString& reason);
};

// A section, key or value that cannot be stored on one line.
class EIniValueError : public Exception {
public:
    using Exception::Exception;
};

enum class TIniEncoding { Ansi, Utf8, Utf8Bom, Utf16LE, Utf16BE };

class TIniFile {
public:
    static constexpr qint64 kMaxFileSize = 16 * 1024 * 1024;

    explicit TIniFile(const QString& fileName);

    const QString& FileName() const { return FFileName; }

    QString ReadString(const QString& section, const QString& key,
                       const QString& defaultValue) const;
    // Decimal with optional sign, or "0x"/"0X" followed by up to eight hex
    // digits (the 32-bit pattern); anything else, or a decimal outside the
    // 32-bit range, gives the default.
    int ReadInteger(const QString& section, const QString& key, int defaultValue) const;
    // An integer other than 0 is true.
    bool ReadBool(const QString& section, const QString& key, bool defaultValue) const;

    void WriteString(const QString& section, const QString& key, const QString& value);
    void WriteInteger(const QString& section, const QString& key, int value);
    void WriteBool(const QString& section, const QString& key, bool value);

    bool SectionExists(const QString& section) const;
    bool ValueExists(const QString& section, const QString& key) const;
    // Key names of the section, in file order.
    QStringList ReadSection(const QString& section) const;
    QStringList ReadSections() const;
    void EraseSection(const QString& section);
    void DeleteKey(const QString& section, const QString& key);

    // What the last read of the file found (for tests and diagnostics).
    TIniEncoding Encoding() const;
    bool UsesCrLf() const;
    // Why the file was not read whole: the system's reason when it exists but
    // cannot be read, or the size limit; empty when it was read or is missing
    // (a missing file is a first start, not a fault). Writes to such a file
    // are refused until that changes.
    QString ReadError() const;

    // Parses raw file bytes; exposed for the benchmark.
    struct Line {
        enum Kind : std::uint8_t { Other, Section, Key };
        QString Text;  // the line as in the file, without its line end
        QString Name;  // section or key name, trimmed
        QString Value; // key value, trimmed and unquoted
        Kind K = Other;
    };
    struct Content {
        QVector<Line> Lines;
        TIniEncoding Encoding = TIniEncoding::Utf8;
        bool CrLf = true;
        bool FinalLineEnd = true;
        bool Truncated = false;  // the file was larger than kMaxFileSize
        bool Unreadable = false; // the file exists but could not be read
        QString Error;           // why, for either of the two
    };
    static Content Parse(const QByteArray& bytes);
    static QByteArray Serialise(const Content& content);

private:
    struct Stamp {
        bool Exists = false;
        qint64 Size = -1;
        qint64 MTimeNs = 0;
        qint64 CTimeNs = 0; // a change of permissions makes a file readable
        quint64 Inode = 0;
        bool operator==(const Stamp&) const = default;
    };

    // *error: errno of a failed stat, else 0.
    Stamp CurrentStamp(int* error = nullptr) const;
    void RefuseUnseenContent(const Content& c) const;
    const Content& Load() const;
    void Save(const Content& content);
    // Index of the section header line, or -1; End = index past its last line.
    static int FindSection(const Content& c, const QString& section, int* end = nullptr);
    static int FindKey(const Content& c, int sectionLine, int sectionEnd, const QString& key);
    static QString CheckedName(const QString& name, const QString& what, const QString& key);

    QString FFileName;
    mutable Content FContent;
    mutable Stamp FStamp;
    mutable bool FLoaded = false;
};

} // namespace blx
