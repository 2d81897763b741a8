// The INI layer: reading rules, in-place writes, encodings and line ends kept,
// atomic replacement, refused line breaks and hostile files.

#include "platform/ini/IniFile.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <QTest>

#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace blx;

namespace {

// Writes without text mode, so CR LF and odd bytes reach the disk as given. The file is closed
// when f goes out of scope, before the caller opens it again.
void WriteBytes(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The marker makes a missing file differ from an empty one when the result is compared.
QByteArray ReadBytes(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

// The encoder adds no byte order mark by default, so the mark is put in front by hand.
QByteArray Utf16Le(const QString& s) {
    return QByteArray("\xFF\xFE") + QByteArray(QStringEncoder(QStringEncoder::Utf16LE)(s));
}

} // namespace

// The usual pattern is raw bytes in, work through TIniFile, raw bytes out. Where a test makes a
// new TIniFile to check a result, it does so to see what is on the disk and not what the writing
// object remembers.
class TstIni : public QObject {
    Q_OBJECT
    test::TestEnv FEnv;
    QString FPath;

private slots:
    // Runs before every test and every data row, so each starts with no file at FPath. Other files
    // in the test folder stay, and tests that make them have to allow for that.
    void init() {
        FPath = FEnv.ConfigPath();
        QFile::remove(FPath);
    }

    void readRules_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("expected");
        // One file serves most rows and is full of decoys: a key above the first section, a
        // commented-out Alarm_Band=99, a second copy of the key and a second section whose name
        // differs in case and blanks.
        const QByteArray f = "top=before any section\r\n"
                             "[Setpoints]\r\n"
                             "; Alarm_Band=99\r\n"
                             "  Alarm_Band  =  50  \r\n"
                             "alarm_band=second copy ignored\r\n"
                             "Quoted=\" 12 \"\r\n"
                             "Single='x'\r\n"
                             "Unmatched=\"abc'\r\n"
                             "Empty=\r\n"
                             "Eq=a=b\r\n"
                             "NoEqualsLine\r\n"
                             "[ setpoints ]\r\n"
                             "Other=in duplicate section\r\n"
                             "[Devices]\r\n"
                             "MFCs=0D000A00\r\n";
        // The answer 50 needs several rules at once: the comment with 99 is passed over, names
        // match in any case, blanks around the value go, and the first of two equal keys wins.
        QTest::newRow("case and blanks") << f << "SETPOINTS"
                                         << "alarm_BAND"
                                         << "50";
        QTest::newRow("blanks around names given") << f << " Setpoints "
                                                   << " Alarm_Band "
                                                   << "50";
        // Blanks outside quotes are trimmed, those inside are kept: this is how a value can begin
        // or end with a blank.
        QTest::newRow("double quotes dropped") << f << "Setpoints"
                                               << "Quoted"
                                               << " 12 ";
        QTest::newRow("single quotes dropped") << f << "Setpoints"
                                               << "Single"
                                               << "x";
        // Quotes are dropped only as a pair of the same kind at both ends.
        QTest::newRow("unmatched quotes kept") << f << "Setpoints"
                                               << "Unmatched"
                                               << "\"abc'";
        // A key without a value is present, so the answer is the empty text and not the default.
        QTest::newRow("empty value") << f << "Setpoints"
                                     << "Empty"
                                     << "";
        QTest::newRow("value keeps later =") << f << "Setpoints"
                                             << "Eq"
                                             << "a=b";
        // "[ setpoints ]" is the same name as "[Setpoints]" once blanks and case are set aside.
        // The two are not merged: a key found only in the second one counts as missing.
        QTest::newRow("first section wins") << f << "Setpoints"
                                            << "Other"
                                            << "<default>";
        // An empty section name does not reach the keys above the first header.
        QTest::newRow("key before sections") << f << ""
                                             << "top"
                                             << "<default>";
        QTest::newRow("comment is no key") << f << "Setpoints"
                                           << "; Alarm_Band"
                                           << "<default>";
        QTest::newRow("line without =") << f << "Setpoints"
                                        << "NoEqualsLine"
                                        << "<default>";
        QTest::newRow("other section") << f << "devices"
                                       << "mfcs"
                                       << "0D000A00";
        QTest::newRow("missing section") << f << "Nope"
                                         << "MFCs"
                                         << "<default>";
        QTest::newRow("LF only") << QByteArray("[A]\nk = v \n") << "a"
                                 << "K"
                                 << "v";
        QTest::newRow("no final line end") << QByteArray("[A]\r\nk=v") << "A"
                                           << "k"
                                           << "v";
    }
    void readRules() {
        QFETCH(QByteArray, file);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, expected);
        WriteBytes(FPath, file);
        TIniFile ini(FPath);
        // No value in the test files is "<default>", so this answer means that the key was not
        // found.
        QCOMPARE(ini.ReadString(section, key, QStringLiteral("<default>")), expected);
    }

    // The default is 77 in every row, so 77 means the text was refused. The text must be a number
    // as a whole; a valid beginning such as the 12 in "12abc" does not count.
    void readInteger_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected");
        QTest::newRow("decimal") << "1000" << 1000;
        QTest::newRow("negative") << "-5" << -5;
        QTest::newRow("hex") << "0x1F" << 31;
        QTest::newRow("hex upper X") << "0X10" << 16;
        // Hex gives a 32-bit pattern, so all bits set is -1. One digit more, as in 0x100000000, no
        // longer fits and gives the default.
        QTest::newRow("hex full pattern") << "0xFFFFFFFF" << -1;
        QTest::newRow("bare 0x") << "0x" << 77;
        QTest::newRow("hex too long") << "0x100000000" << 77;
        QTest::newRow("bad hex") << "0xZZ" << 77;
        QTest::newRow("not a number") << "abc" << 77;
        QTest::newRow("trailing junk") << "12abc" << 77;
        // 2147483648 is one more than the largest int. Unlike hex, a decimal number is not wrapped
        // to a negative one.
        QTest::newRow("out of 32-bit range") << "2147483648" << 77;
        QTest::newRow("largest") << "2147483647" << 2147483647;
        QTest::newRow("empty") << "" << 77;
        QTest::newRow("decimal point") << "1.5" << 77;
    }
    void readInteger() {
        QFETCH(QString, text);
        QFETCH(int, expected);
        WriteBytes(FPath, "[S]\r\nK=" + text.toUtf8() + "\r\n");
        TIniFile ini(FPath);
        QCOMPARE(ini.ReadInteger("S", "K", 77), expected);
    }

    // Any number other than 0 is true. The default passed for A, B and C is the opposite of the
    // expected answer, so a read that fell back to it would fail.
    void readBool() {
        WriteBytes(FPath, "[S]\r\nA=1\r\nB=0\r\nC=2\r\nD=yes\r\n");
        TIniFile ini(FPath);
        QCOMPARE(ini.ReadBool("S", "A", false), true);
        QCOMPARE(ini.ReadBool("S", "B", true), false);
        QCOMPARE(ini.ReadBool("S", "C", false), true);
        // "yes" is not a number. Asking with both defaults shows that the default decides, not the
        // text.
        QCOMPARE(ini.ReadBool("S", "D", true), true);
        QCOMPARE(ini.ReadBool("S", "D", false), false);
        QCOMPARE(ini.ReadBool("S", "Missing", true), true);
    }

    // Updates in place, new keys at the end of their section (before the
    // blank line that separates it from the next), new sections at the end;
    // comments and foreign keys stay where they were.
    void writesKeepLayout() {
        WriteBytes(FPath, "; written by hand\r\n"
                          "[ModbusConnection]\r\n"
                          "Port=COM1\r\n"
                          "Foreign=keep me\r\n"
                          "\r\n"
                          "[Setpoints]\r\n"
                          "; comment inside\r\n"
                          "Com_MaxError=5\r\n");
        TIniFile ini(FPath);
        // The key is found in any case but written back as the caller spelled it: Port=COM1
        // becomes PORT=/dev/ttyUSB0, while the section header keeps its old spelling.
        ini.WriteString("modbusconnection", "PORT", "/dev/ttyUSB0");
        // A new key goes after Foreign and before the blank line. Put after the blank line, it
        // would look like part of the next section.
        ini.WriteInteger("ModbusConnection", "SendTimeout", 1000);
        ini.WriteString("Setpoints", "Channels", "1,2|3");
        // There is no such section yet, so its header is added at the end of the file, without a
        // blank line before it. True is stored as 1.
        ini.WriteBool("Devices", "Flag", true);
        QCOMPARE(ReadBytes(FPath), QByteArray("; written by hand\r\n"
                                              "[ModbusConnection]\r\n"
                                              "PORT=/dev/ttyUSB0\r\n"
                                              "Foreign=keep me\r\n"
                                              "SendTimeout=1000\r\n"
                                              "\r\n"
                                              "[Setpoints]\r\n"
                                              "; comment inside\r\n"
                                              "Com_MaxError=5\r\n"
                                              "Channels=1,2|3\r\n"
                                              "[Devices]\r\n"
                                              "Flag=1\r\n"));
        // The list has the keys in file order and as spelled in the file; comments and blank lines
        // are left out.
        QCOMPARE(ini.ReadSection("ModbusConnection"),
                 QStringList({"PORT", "Foreign", "SendTimeout"}));
        QVERIFY(ini.SectionExists("DEVICES"));
        ini.DeleteKey("ModbusConnection", "foreign");
        // The section goes with its header, its comment and its keys. The blank line above it
        // belongs to the section before and stays.
        ini.EraseSection("setpoints");
        QCOMPARE(ReadBytes(FPath), QByteArray("; written by hand\r\n"
                                              "[ModbusConnection]\r\n"
                                              "PORT=/dev/ttyUSB0\r\n"
                                              "SendTimeout=1000\r\n"
                                              "\r\n"
                                              "[Devices]\r\n"
                                              "Flag=1\r\n"));
    }

    void newFileIsCreatedByFirstWrite() {
        TIniFile ini(FPath);
        // Neither reading nor deleting a key that is not there may create the file; the first real
        // write does, with CR LF line ends and no byte order mark.
        QCOMPARE(ini.ReadInteger("Setpoints", "Alarm_Band", 50), 50);
        QVERIFY(!QFile::exists(FPath));
        ini.DeleteKey("Setpoints", "Alarm_Band");
        QVERIFY(!QFile::exists(FPath));
        ini.WriteInteger("Setpoints", "Alarm_Band", 40);
        QCOMPARE(ReadBytes(FPath), QByteArray("[Setpoints]\r\nAlarm_Band=40\r\n"));
    }

    // A file carried over from another installation keeps its encoding and
    // line ends; every byte outside the changed line stays as it was.
    void encodingsKept_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<int>("encoding");
        // The two texts differ in one character, COM1 against COM7, so any other byte changed by
        // the write makes the comparison fail.
        const QString b =
            QStringLiteral("[ModbusConnection]\r\nPort=COM1\r\nNote=Gr\u00FC\u00DFe \u20AC\r\n");
        const QString a =
            QStringLiteral("[ModbusConnection]\r\nPort=COM7\r\nNote=Gr\u00FC\u00DFe \u20AC\r\n");
        QTest::newRow("utf-16le bom crlf")
            << Utf16Le(b) << Utf16Le(a) << int(TIniEncoding::Utf16LE);
        QTest::newRow("utf-8 bom")
            << QByteArray("\xEF\xBB\xBF") + b.toUtf8() << QByteArray("\xEF\xBB\xBF") + a.toUtf8()
            << int(TIniEncoding::Utf8Bom);
        QTest::newRow("utf-8") << b.toUtf8() << a.toUtf8() << int(TIniEncoding::Utf8);
        // A repeated mark is the mark: the first section reads, a rewrite has one.
        QTest::newRow("utf-16le, the mark three times")
            << QByteArray("\xFF\xFE\xFF\xFE") + Utf16Le(b) << Utf16Le(a)
            << int(TIniEncoding::Utf16LE);
        QTest::newRow("utf-8 bom, the mark twice")
            << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF") + b.toUtf8()
            << QByteArray("\xEF\xBB\xBF") + a.toUtf8() << int(TIniEncoding::Utf8Bom);
        // ANSI: 0x80 (euro sign in the western code page) and 0xFC, 0xDF.
        QTest::newRow("ansi") << QByteArray("[ModbusConnection]\r\nPort=COM1\r\nNote=Gr\xFC\xDF"
                                            "e \x80\r\n")
                              << QByteArray("[ModbusConnection]\r\nPort=COM7\r\nNote=Gr\xFC\xDF"
                                            "e \x80\r\n")
                              << int(TIniEncoding::Ansi);
        // A line of its own ends in CR CR LF: its CR is part of the value.
        QTest::newRow("lf, a line with CR CR LF")
            << QByteArray("[ModbusConnection]\nPort=COM1\nX=1\r\r\nY=2\n")
            << QByteArray("[ModbusConnection]\nPort=COM7\nX=1\r\r\nY=2\n")
            << int(TIniEncoding::Utf8);
        // The last line had no line end, and changing another line must not add one.
        QTest::newRow("lf, no final line end")
            << QByteArray("[ModbusConnection]\nPort=COM1\nX=1")
            << QByteArray("[ModbusConnection]\nPort=COM7\nX=1") << int(TIniEncoding::Utf8);
    }
    void encodingsKept() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QFETCH(int, encoding);
        WriteBytes(FPath, before);
        TIniFile ini(FPath);
        QCOMPARE(int(ini.Encoding()), encoding);
        QCOMPARE(ini.ReadString("ModbusConnection", "Port", ""), QStringLiteral("COM1"));
        // The ANSI row is left out because its byte 0x80 is not read as a euro sign, and the last
        // two rows have no Note at all.
        if (encoding != int(TIniEncoding::Ansi) && ini.ValueExists("ModbusConnection", "Note"))
            QCOMPARE(ini.ReadString("ModbusConnection", "Note", "").right(1),
                     QStringLiteral("\u20AC"));
        ini.WriteString("ModbusConnection", "Port", "COM7");
        QCOMPARE(ReadBytes(FPath), after);
    }

    // Latin-1 has no euro sign: the file becomes UTF-8 and keeps the other
    // values, instead of storing "?".
    void ansiFileTakesTextBeyondLatin1() {
        // The literal is split before the "e" because e is a hex digit: written together, it would
        // be read as part of the \xDF escape.
        WriteBytes(FPath, QByteArray("[ModbusConnection]\r\nNote=Gr\xFC\xDF"
                                     "e\r\nPort=COM1\r\n"));
        TIniFile ini(FPath);
        QCOMPARE(int(ini.Encoding()), int(TIniEncoding::Ansi));
        ini.WriteString("ModbusConnection", "Port", QStringLiteral("\u20AC1"));
        // The whole file must change encoding, not just the new line: the single bytes FC and DF
        // become C3 BC and C3 9F. Left as they were, they would not be valid UTF-8 beside the new
        // euro sign.
        QCOMPARE(ReadBytes(FPath),
                 QStringLiteral("[ModbusConnection]\r\nNote=Gr\u00FC\u00DFe\r\nPort=\u20AC1\r\n")
                     .toUtf8());
        // A new object has to recognise the encoding from the bytes alone, as the next start of
        // the program would.
        const TIniFile fresh(FPath);
        QCOMPARE(fresh.ReadString("ModbusConnection", "Port", ""), QStringLiteral("\u20AC1"));
        QCOMPARE(fresh.ReadString("ModbusConnection", "Note", ""),
                 QStringLiteral("Gr\u00FC\u00DFe"));
    }

    // Every value reads back exactly as written, also those the reading
    // rules would otherwise change.
    void valuesRoundTrip_data() {
        // Written as they are, several of these would read back changed: " " would be trimmed to
        // nothing, and the quotes of "x" in quotes would be dropped. The writer has to protect
        // such values.
        QTest::addColumn<QString>("value");
        QTest::newRow("plain") << "br9600";
        QTest::newRow("single space") << " ";
        QTest::newRow("blank ends") << "  a b  ";
        QTest::newRow("double-quoted") << "\"x\"";
        QTest::newRow("single-quoted") << "'y'";
        // The first and last characters are quotes but do not belong together. Taken for a pair,
        // they would be dropped and the list would lose its ends.
        QTest::newRow("comma list with quoted ends") << "\" \",12.5,,\" \"";
        QTest::newRow("lone quote") << "\"";
        QTest::newRow("brackets and =") << "[Devices]=x";
        QTest::newRow("empty") << "";
    }
    void valuesRoundTrip() {
        QFETCH(QString, value);
        TIniFile ini(FPath);
        ini.WriteString("Setpoints", "Dilution_SPs", value);
        // A second key after the value shows that the value does not run into the line that
        // follows it.
        ini.WriteString("Setpoints", "After", "z");
        QCOMPARE(TIniFile(FPath).ReadString("Setpoints", "Dilution_SPs", "<default>"), value);
        QCOMPARE(TIniFile(FPath).ReadString("Setpoints", "After", "<default>"),
                 QStringLiteral("z"));
        // Two keys and no more: the value has not been split over extra lines that read as keys.
        QCOMPARE(TIniFile(FPath).ReadSection("Setpoints").size(), 2);
    }

    // A line break in a value must not create keys or sections: refused,
    // and the file stays as it was.
    void lineBreaksRefused_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        // Written as given, this value would add a [ModbusConnection] section with a port of its
        // own.
        QTest::newRow("CR LF in value") << "Setpoints"
                                        << "Channels"
                                        << "1\r\n[ModbusConnection]\r\nPort=evil";
        QTest::newRow("LF in value") << "Setpoints"
                                     << "Channels"
                                     << "1\nAlarm_Band=1";
        QTest::newRow("CR in value") << "Setpoints"
                                     << "Channels"
                                     << "1\rX=1";
        // The text is put together at run time because a literal would end at its zero character.
        QTest::newRow("NUL in value") << "Setpoints"
                                      << "Channels" << QString("1") + QChar(0) + "2";
        QTest::newRow("LF in key") << "Setpoints"
                                   << "Chan\nnels"
                                   << "1";
        // The line would be "A=B=1", which reads back as the key A with the value "B=1".
        QTest::newRow("= in key") << "Setpoints"
                                  << "A=B"
                                  << "1";
        QTest::newRow("LF in section") << "Set\npoints"
                                       << "Channels"
                                       << "1";
        // The header would be "[A]B]", with a bracket inside the name as well as at its end.
        QTest::newRow("] in section") << "A]B"
                                      << "Channels"
                                      << "1";
        // Names are trimmed, so a key of two blanks is an empty one.
        QTest::newRow("empty key") << "Setpoints"
                                   << "  "
                                   << "1";
    }
    void lineBreaksRefused() {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        WriteBytes(FPath, "[Setpoints]\r\nAlarm_Band=50\r\n");
        TIniFile ini(FPath);
        try {
            ini.WriteString(section, key, value);
            QFAIL("write accepted");
        } catch (const EIniValueError& e) {
            // The message must contain the key as the caller gave it, even where the key itself
            // was the reason for the refusal.
            QVERIFY2(e.Message().contains(key), qPrintable(e.Message()));
        }
        QCOMPARE(ReadBytes(FPath), QByteArray("[Setpoints]\r\nAlarm_Band=50\r\n"));
    }

    // The file is replaced as a whole: its mode is kept, no temporary file
    // is left behind, and a symbolic link keeps pointing at the new content.
    void atomicReplaceKeepsModeAndLink() {
        WriteBytes(FPath, "[S]\r\nA=1\r\n");
        // 0640 gives others no access. With the common umask 022 a newly made file would be 0644,
        // so a replacement that does not copy the mode shows up.
        QVERIFY(::chmod(QFile::encodeName(FPath).constData(), 0640) == 0);
        TIniFile ini(FPath);
        ini.WriteString("S", "A", "2");
        struct stat st {};
        QVERIFY(::stat(QFile::encodeName(FPath).constData(), &st) == 0);
        QCOMPARE(int(st.st_mode & 07777), 0640);
        // The pattern and the Hidden flag also catch temporary files that put an ending after the
        // name Config.ini.
        const QStringList left =
            QDir(FEnv.Dir()).entryList({"Config.ini*"}, QDir::Files | QDir::Hidden);
        QCOMPARE(left, QStringList{"Config.ini"});

        const QString link = QDir(FEnv.Dir()).filePath("Linked.ini");
        // init() removes only FPath, and creating a link fails where the name is already taken.
        QFile::remove(link);
        QVERIFY(QFile::link(FPath, link));
        TIniFile viaLink(link);
        viaLink.WriteString("S", "B", "3");
        QVERIFY(QFileInfo(link).isSymLink());
        // Both changes must be in the real file: A=2 from the direct write and B=3 from the one
        // through the link.
        QCOMPARE(ReadBytes(FPath), QByteArray("[S]\r\nA=2\r\nB=3\r\n"));
    }

    // An installed program's Config.ini is a link from a read-only folder
    // into a writable one; the file behind it may not exist yet. Both writes
    // land behind the link and leave the link's folder as it was.
    void linkIntoAnotherFolder() {
        const QString linkDir = QDir(FEnv.Dir()).filePath("program");
        const QString dataDir = QDir(FEnv.Dir()).filePath("data");
        QVERIFY(QDir().mkpath(linkDir) && QDir().mkpath(dataDir));
        const QString link = QDir(linkDir).filePath("Config.ini");
        const QString data = QDir(dataDir).filePath("Config.ini");
        // The target does not exist yet, so the link points to nothing until the first write.
        QVERIFY(QFile::link(data, link));
        TIniFile ini(link);
        ini.WriteString("Setpoints", "Alarm_Band", "50");
        // The first write had to create the file behind the link, this one has to replace it. The
        // link must survive both cases.
        ini.WriteString("Setpoints", "Bed_Flush", "400");
        QVERIFY(QFileInfo(link).isSymLink());
        // The System flag makes the listing include links that lead nowhere, so a broken link
        // would be seen as well.
        QCOMPARE(QDir(linkDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                         QDir::NoDotAndDotDot),
                 QStringList{"Config.ini"});
        QCOMPARE(ReadBytes(data), QByteArray("[Setpoints]\r\nAlarm_Band=50\r\nBed_Flush=400\r\n"));
        QCOMPARE(TIniFile(link).ReadString("Setpoints", "Bed_Flush", ""), QStringLiteral("400"));
    }

    // A failed write reports the path, changes nothing on disk, and keeps
    // what was written before it.
    void failedWriteReportedAndEarlierKeysKept() {
        const QString dir = QDir(FEnv.Dir()).filePath("inst");
        const QString moved = QDir(FEnv.Dir()).filePath("inst-moved");
        QDir().mkpath(dir);
        const QString path = QDir(dir).filePath("Config.ini");
        TIniFile ini(path);
        ini.WriteString("Setpoints", "Dilution_SPs", "1,2");
        // With the folder gone, the write must fail and must not make a new folder in its place.
        QVERIFY(QDir().rename(dir, moved)); // the folder vanishes under the writer
        try {
            ini.WriteString("Setpoints", "Flow_SPs", "3,4");
            QFAIL("write reported success");
        } catch (const EIniWriteError& e) {
            // The system's reason is part of the text, and the path is the full one, so the
            // operator can see which file is meant.
            QCOMPARE(e.Message(),
                     QStringLiteral("Unable to write to %1: No such file or directory").arg(path));
        }
        // The folder comes back so that the file can be read at its old path.
        QVERIFY(QDir().rename(moved, dir));
        QCOMPARE(ReadBytes(path), QByteArray("[Setpoints]\r\nDilution_SPs=1,2\r\n"));
        // Asked of the same object that failed: the refused key must not live on in its memory,
        // where a later write could store it after all.
        QCOMPARE(ini.ReadString("Setpoints", "Flow_SPs", "<default>"), QStringLiteral("<default>"));
    }

    // Two writers on one file (the dialog and the main window) see each
    // other's keys.
    void twoObjectsShareTheFile() {
        // Both objects are made before the file exists, so nothing b reads below can come from its
        // construction.
        TIniFile a(FPath), b(FPath);
        a.WriteString("Devices", "MFCs", "AA");
        QCOMPARE(b.ReadString("Devices", "MFCs", ""), QStringLiteral("AA"));
        b.WriteString("ModbusConnection", "Port", "COM2");
        // At this point a has not seen the Port that b wrote. The write must start from the file's
        // present content, or that key would be lost.
        a.WriteString("Devices", "MFCs", "BB");
        QCOMPARE(b.ReadString("ModbusConnection", "Port", ""), QStringLiteral("COM2"));
        QCOMPARE(b.ReadString("Devices", "MFCs", ""), QStringLiteral("BB"));
    }

    void hostileContents_data() {
        QTest::addColumn<QByteArray>("bytes");
        QByteArray garbage(256 * 1024, '\0');
        auto* rng = QRandomGenerator::global();
        // The content differs from run to run, so these bytes may include line ends, brackets and
        // marks in any order.
        for (auto& ch : garbage)
            ch = char(rng->bounded(256));
        QTest::newRow("binary garbage") << garbage;
        // The length is passed because of the zeros inside. After the mark come 7 bytes, three
        // whole units and half of a fourth.
        QTest::newRow("odd utf-16 length") << QByteArray("\xFF\xFE[\0S\0]\0\r", 9);
        QTest::newRow("bom only") << QByteArray("\xFF\xFE");
        // One line of 8 MiB, to show that the length of a line has no small limit.
        QTest::newRow("huge line")
            << QByteArray("[S]\r\nK=") + QByteArray(8 * 1024 * 1024, 'x') + "\r\n";
        QByteArray many;
        for (int i = 0; i < 20000; ++i)
            many += "[S" + QByteArray::number(i) + "]\r\nK=" + QByteArray::number(i) + "\r\n";
        QTest::newRow("thousands of sections") << many;
        QTest::newRow("unterminated section") << QByteArray("[S\r\n=\r\n==\r\n[\r\n]");
    }
    void hostileContents() {
        QFETCH(QByteArray, bytes);
        WriteBytes(FPath, bytes);
        TIniFile ini(FPath);
        // The answers are not checked: what counts is that reading such a file comes to an end.
        // The write below then has to work on the same content.
        ini.ReadString("S", "K", "");
        ini.ReadSections();
        ini.WriteString("Setpoints", "Alarm_Band", "50");
        QCOMPARE(TIniFile(FPath).ReadInteger("Setpoints", "Alarm_Band", 0), 50);
    }

    // A file beyond the size cap is read up to the cap and never rewritten,
    // so a write cannot throw away what was not read.
    void oversizeFileReadButNotRewritten() {
        // The key stands at the very start, well inside the part that is read. The [Filler]
        // section keeps the many K lines out of Setpoints.
        QByteArray big = "[Setpoints]\r\nAlarm_Band=42\r\n[Filler]\r\n";
        const QByteArray line = "K=" + QByteArray(1000, 'y') + "\r\n";
        // Each line adds 1004 bytes (2 + 1000 + 2), so the file ends up over the limit by at most
        // one line.
        while (big.size() <= TIniFile::kMaxFileSize)
            big += line;
        WriteBytes(FPath, big);
        TIniFile ini(FPath);
        QCOMPARE(ini.ReadInteger("Setpoints", "Alarm_Band", 0), 42);
        // The key was read without trouble, yet writing it must fail: a rewrite would hold the
        // part that was read and drop the rest.
        QVERIFY_THROWS_EXCEPTION(EIniWriteError, ini.WriteString("Setpoints", "Alarm_Band", "1"));
        QCOMPARE(QFileInfo(FPath).size(), qint64(big.size()));
    }

    // In the operators' shared folder (setgid and sticky, as the package
    // makes it) a member of the group saves a Config.ini another operator
    // made: the sticky bit forbids replacing it, so it is written in place
    // and keeps its owner and mode.
    void secondOperatorSavesInTheStickyFolder() {
        if (::geteuid() != 0)
            QSKIP("playing two operators needs root: it becomes the user nobody for the second");
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody)
            QSKIP("no user nobody to play the second operator");
        QTemporaryDir dir;
        // QTemporaryDir makes its folder with mode 0700. Without this change the user nobody could
        // not pass through it to the shared folder.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString folder = dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkdir(folder));
        const QByteArray nativeFolder = QFile::encodeName(folder);
        QCOMPARE(::chown(nativeFolder.constData(), 0, nobody->pw_gid), 0);
        // 03775 is setgid (02000), sticky (01000) and 0775. The group may create files here, but a
        // file can be removed or replaced only by its owner, the folder's owner or root.
        QCOMPARE(::chmod(nativeFolder.constData(), 03775), 0);
        const QString path = folder + QStringLiteral("/Config.ini");
        WriteBytes(path, "[Setpoints]\r\nAlarm_Band=25\r\n[Records]\r\nKeepDays=7\r\n");
        // The group needs the right to write to the file itself, as that is the one way left to
        // change it.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0664), 0);
        struct stat before {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &before), 0);
        // Makes sure that setgid did its work and the new file took the folder's group; otherwise
        // the second user would have no right to write.
        QCOMPARE(before.st_gid, nobody->pw_gid);

        QProcess child;
        // The test program starts itself again, because a process that has given up root cannot
        // get it back. The arguments arrive in main() as argv[1] to argv[4]: the switch, the user
        // id, the group id and the path.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--second-user"), QString::number(nobody->pw_uid),
                     QString::number(nobody->pw_gid), path});
        QVERIFY(child.waitForFinished(30000));
        // Exit code 9 means that the change of user failed, 1 that the write was refused; for the
        // latter the child's error text explains why.
        QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());

        TIniFile ini(path);
        // 17 was written by the child, in place of 25. KeepDays was not touched and must have
        // survived the write in place.
        QCOMPARE(ini.ReadInteger(QStringLiteral("Setpoints"), QStringLiteral("Alarm_Band"), 0), 17);
        QCOMPARE(ini.ReadInteger(QStringLiteral("Records"), QStringLiteral("KeepDays"), 0), 7);
        struct stat after {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &after), 0);
        // A file made anew by the child would belong to nobody, so the same owner shows that the
        // old file was kept.
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_mode & 07777, mode_t(0664));
        // No temporary file left beside it.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"Config.ini"});
    }
};

// Written by hand because the program has two roles. The second one is checked for before anything
// else, so the child writes its key and leaves without running a test.
int main(int argc, char** argv) {
    // The second operator: drops to the user and group given, then sets a
    // key of the file.
    if (argc == 5 && QByteArray(argv[1]) == "--second-user") {
        // The order matters: groups can be changed only while the process is still root, so the
        // user id comes last. The extra groups go first, or the child could keep rights that the
        // second operator does not have.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(std::atoi(argv[3]))) != 0 ||
            ::setuid(uid_t(std::atoi(argv[2]))) != 0)
            return 9;
        try {
            TIniFile(QString::fromLocal8Bit(argv[4]))
                .WriteString(QStringLiteral("Setpoints"), QStringLiteral("Alarm_Band"),
                             QStringLiteral("17"));
        } catch (const EIniWriteError& e) {
            // The parent collects this text and shows it as the reason for the failed test.
            std::fprintf(stderr, "%s\n", qPrintable(e.Message()));
            return 1;
        }
        return 0;
    }
    // The application object has to exist before the tests run: the test with two operators asks
    // it for the path of this program.
    QCoreApplication app(argc, argv);
    TstIni t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_ini.moc"
