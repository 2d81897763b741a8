// The INI layer on arbitrary file bytes: any encoding, any line ends.
//  - Parsing what was serialised gives the same lines, encoding and line
//    ends again, and serialising is then stable.
//  - Through a real file: every key reads back the value the parse found,
//    and one write (a changed key, a new key or a new section, chosen by the
//    input's size) leaves every other key's value as it was and reads back
//    exactly as written.

#include "FuzzSupport.h"

#include "platform/ini/IniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

using namespace blx;

namespace {

std::unique_ptr<QTemporaryDir> gDir;
QString gPath;

struct TKeyValue {
    QString Section, Key, Value;
};

// Every key the file offers, as the reading functions see them.
QVector<TKeyValue> ReadAll(const TIniFile& ini) {
    QVector<TKeyValue> out;
    for (const QString& s : ini.ReadSections()) {
        FUZZ_CHECK(ini.SectionExists(s));
        for (const QString& k : ini.ReadSection(s)) {
            FUZZ_CHECK(ini.ValueExists(s, k));
            out.append({s, k, ini.ReadString(s, k, QStringLiteral("\x01missing"))});
        }
    }
    return out;
}

bool SameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString WithoutLineBreaks(QString s) {
    s.remove(QLatin1Char('\r'));
    s.remove(QLatin1Char('\n'));
    s.remove(QChar(u'\0'));
    return s;
}

void CheckParseRoundTrip(const QByteArray& bytes) {
    const TIniFile::Content c = TIniFile::Parse(bytes);
    const QByteArray out = TIniFile::Serialise(c);
    const TIniFile::Content again = TIniFile::Parse(out);
    FUZZ_CHECK(again.Encoding == c.Encoding);
    FUZZ_CHECK(again.CrLf == c.CrLf);
    FUZZ_CHECK(again.FinalLineEnd == c.FinalLineEnd || c.Lines.isEmpty());
    FUZZ_CHECK(again.Lines.size() == c.Lines.size());
    for (qsizetype i = 0; i < c.Lines.size(); ++i) {
        FUZZ_CHECK(again.Lines[i].K == c.Lines[i].K);
        FUZZ_CHECK(again.Lines[i].Name == c.Lines[i].Name);
        FUZZ_CHECK(again.Lines[i].Value == c.Lines[i].Value);
    }
    FUZZ_CHECK(TIniFile::Serialise(again) == out);
}

void WriteFile(const QByteArray& bytes) {
    QFile f(gPath);
    FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_CHECK(f.write(bytes) == bytes.size());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // scripts/fuzz points TMPDIR at a memory-backed folder that it removes.
    const QString base = QDir::tempPath();
    gDir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/blendex-fuzz-ini-XXXXXX"));
    gPath = gDir->filePath(QStringLiteral("Config.ini"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    CheckParseRoundTrip(bytes);

    WriteFile(bytes);
    TIniFile ini(gPath);
    const QVector<TKeyValue> before = ReadAll(ini);

    // What to write: a key that is there, a new key in a section that is
    // there, or a new section.
    QString section = QStringLiteral("Fuzz");
    QString key = QStringLiteral("Key");
    QString value = QStringLiteral(" v\u00e9\u20ac'");
    if (!before.isEmpty()) {
        const TKeyValue& first = before.front();
        section = first.Section;
        if (size % 3 == 0) {
            key = first.Key;
            value = QLatin1Char('"') + WithoutLineBreaks(first.Value) + QStringLiteral("\u20ac\"");
        } else if (size % 3 == 1) {
            key = QStringLiteral("Added");
        } else {
            section = QStringLiteral("Added section");
        }
    }
    try {
        ini.WriteString(section, key, value);
    } catch (const EIniValueError&) {
        return 0; // a name read from the file that cannot be written back
    }

    const TIniFile fresh(gPath);
    FUZZ_CHECK(fresh.ReadString(section, key, QString()) == value);
    for (const TKeyValue& kv : before) {
        if (SameName(kv.Section, section) && SameName(kv.Key, key))
            continue;
        FUZZ_CHECK(fresh.ReadString(kv.Section, kv.Key, QStringLiteral("\x01missing")) == kv.Value);
    }
    return 0;
}
