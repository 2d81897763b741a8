// [MQTT] of Config.ini: its keys read within the one table of limits, a file
// without the section left byte for byte as it was, and the password file
// taken only when nobody but its owner can read it.

#include "domain/config/Config.h"
#include "platform/ini/IniFile.h"

#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace blx;

namespace {

// An empty array stands both for an empty file and for one that could not be opened, so a caller
// cannot tell the two apart.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// QVERIFY and QCOMPARE leave only this helper when they fail: the test is marked failed, but its
// caller runs on.
void Write(const QString& path, const QByteArray& bytes, int mode = 0600) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    // The mode is set after the bytes are written and the file is closed. chmod is not subject to
    // the umask, so the file gets exactly the bits asked for, and a mode such as 0400 does not get
    // in the way of the writing.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
}

} // namespace

class TestMqttConfig : public QObject {
    Q_OBJECT
private slots:
    void defaultsWithoutSection() {
        QTemporaryDir dir;
        const TConfigRead read = ReadConfigFile(dir.filePath(QStringLiteral("Config.ini")));
        const TMqttSettings& m = read.Config.Mqtt;
        QVERIFY(!m.Enabled);
        QVERIFY(!m.Commands);
        QCOMPARE(m.Port, 1883);
        QCOMPARE(m.Host, QStringLiteral("localhost"));
        QVERIFY(m.Rig.isEmpty());
        QVERIFY(!read.Config.WriteMqtt);
        const QString host = QSysInfo::machineHostName();
        // An empty Rig falls back to the machine's host name, and to "rig" when the machine has
        // none, which is why the expected value is worked out here and not written down.
        QCOMPARE(MqttRigName(m), host.isEmpty() ? QStringLiteral("rig") : host);
    }

    void sectionReadsAndWritesBack() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Config.ini"));
        // Host, port and both switches differ from the defaults checked above, so a key that was
        // not read would show.
        Write(path, "[MQTT]\r\nEnabled=1\r\nHost=broker.lab\r\nPort=8883\r\nRig=Rig A\r\n"
                    "Username=blendex\r\nPasswordFile=mqtt.pw\r\nCAFile=ca.pem\r\nKeepAlive=20\r\n"
                    "Commands=1\r\n");
        const TConfigRead read = ReadConfigFile(path);
        QVERIFY2(read.Problems.isEmpty(), qPrintable(read.Problems.join('\n')));
        const TMqttSettings& m = read.Config.Mqtt;
        QVERIFY(m.Enabled && m.Commands);
        QCOMPARE(m.Host, QStringLiteral("broker.lab"));
        QCOMPARE(m.Port, 8883);
        QCOMPARE(m.Rig, QStringLiteral("Rig A"));
        QCOMPARE(MqttRigName(m), QStringLiteral("Rig A"));
        QCOMPARE(m.Username, QStringLiteral("blendex"));
        // The two file names come back as written; reading the configuration does not turn them
        // into full paths.
        QCOMPARE(m.PasswordFile, QStringLiteral("mqtt.pw"));
        QCOMPARE(m.CAFile, QStringLiteral("ca.pem"));
        QCOMPARE(m.KeepAlive, 20);
        // Written whole and read again: the same settings, and no password.
        const QString copy = dir.filePath(QStringLiteral("Copy.ini"));
        WriteConfigFile(copy, read.Config);
        const TConfigRead again = ReadConfigFile(copy);
        QCOMPARE(again.Config.Mqtt.Host, m.Host);
        QCOMPARE(again.Config.Mqtt.Port, m.Port);
        QCOMPARE(again.Config.Mqtt.Rig, m.Rig);
        QCOMPARE(again.Config.Mqtt.KeepAlive, m.KeepAlive);
        QVERIFY(again.Config.Mqtt.Enabled && again.Config.Mqtt.Commands);
        // The search is for the key with its equals sign: "passwordfile=" does not contain
        // "password=", so the PasswordFile key may stand in the copy without failing this.
        QVERIFY(!ReadAll(copy).toLower().contains("password="));
    }

    // A file without [MQTT] gains no section when the whole file is
    // written: its bytes stay as the other sections make them.
    void fileWithoutSectionKeepsItsBytes() {
        QTemporaryDir dir;
        const QString a = dir.filePath(QStringLiteral("a.ini"));
        const QString b = dir.filePath(QStringLiteral("b.ini"));
        TConfig c;
        WriteConfigFile(a, c);
        const QByteArray before = ReadAll(a);
        // A default configuration is written, read back and written again, so a section switched
        // on by the mere reading would show as a difference between the two files.
        WriteConfigFile(b, ReadConfigFile(a).Config);
        QCOMPARE(ReadAll(b), before);
        QVERIFY(!before.contains("[MQTT]"));
    }

    void badValueKeepsDefault_data() {
        // 65536 is one more than 16 bits hold, and the two switches treat 2 and -1 as bad values,
        // not as true. The key column is what the problem must name.
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("key");
        QTest::newRow("port zero") << "Port=0"
                                   << "Port";
        QTest::newRow("port above 16 bits") << "Port=65536"
                                            << "Port";
        QTest::newRow("keep-alive too short") << "KeepAlive=1"
                                              << "KeepAlive";
        QTest::newRow("keep-alive beyond 16 bits") << "KeepAlive=70000"
                                                   << "KeepAlive";
        QTest::newRow("enabled two") << "Enabled=2"
                                     << "Enabled";
        QTest::newRow("commands negative") << "Commands=-1"
                                           << "Commands";
    }
    void badValueKeepsDefault() {
        QFETCH(QString, line);
        QFETCH(QString, key);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Config.ini"));
        // The good Host line ahead of the bad one shows that a bad value costs just its own key
        // and not the rest of the section.
        Write(path, ("[MQTT]\r\nHost=h\r\n" + line + "\r\n").toUtf8());
        const TConfigRead read = ReadConfigFile(path);
        QCOMPARE(read.Problems.size(), 1);
        QVERIFY2(read.Problems[0].startsWith(QStringLiteral("[MQTT] %1").arg(key)),
                 qPrintable(read.Problems[0]));
        // The comparison is with a freshly built TMqttSettings, so this test needs no change when
        // a default does.
        const TMqttSettings defaults;
        QCOMPARE(read.Config.Mqtt.Port, defaults.Port);
        QCOMPARE(read.Config.Mqtt.KeepAlive, defaults.KeepAlive);
        QCOMPARE(read.Config.Mqtt.Enabled, defaults.Enabled);
        QCOMPARE(read.Config.Mqtt.Commands, defaults.Commands);
        QCOMPARE(read.Config.Mqtt.Host, QStringLiteral("h"));
    }

    void passwordFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("password"); // empty: refused
        QTest::addColumn<QString>("reason");
        QTest::newRow("owner only") << "file" << 0600 << "s3cret"
                                    << "";
        QTest::newRow("owner read only") << "file" << 0400 << "s3cret"
                                         << "";
        QTest::newRow("group may read") << "file" << 0640 << ""
                                        << "others may read";
        QTest::newRow("anyone may read") << "file" << 0644 << ""
                                         << "others may read";
        QTest::newRow("group may write") << "file" << 0620 << ""
                                         << "others may read";
        // The target would pass by itself, being a plain file of mode 0600, so the refusal is due
        // to the link.
        QTest::newRow("symbolic link") << "link" << 0600 << ""
                                       << "symbolic link";
        QTest::newRow("directory") << "dir" << 0700 << ""
                                   << "not a regular file";
        // A plain open of a fifo for reading waits for a writer, and none comes here, so the
        // refusal has to be reached without such a wait.
        QTest::newRow("fifo") << "fifo" << 0600 << ""
                              << "not a regular file";
        QTest::newRow("missing") << "none" << 0600 << ""
                                 << "No such file";
    }
    void passwordFile() {
        QFETCH(QString, kind);
        QFETCH(int, mode);
        QFETCH(QString, password);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // This file is never written: its path serves just to place the relative password file
        // name in the same folder.
        const QString config = dir.filePath(QStringLiteral("Config.ini"));
        const QString target = dir.filePath(QStringLiteral("real.pw"));
        const QString named = dir.filePath(QStringLiteral("mqtt.pw"));
        const QByteArray nativeNamed = QFile::encodeName(named);
        if (kind == QLatin1String("file")) {
            // Only the first line, without its line end, is expected as the password.
            Write(named, "s3cret\nsecond line ignored\n", mode);
        } else if (kind == QLatin1String("link")) {
            Write(target, "s3cret\n", mode);
            QVERIFY(QFile::link(target, named));
        } else if (kind == QLatin1String("dir")) {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("mqtt.pw")));
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(nativeNamed.constData(), static_cast<mode_t>(mode)), 0);
        }
        // The kind "none" matches no branch, so nothing is created; the directory row makes no use
        // of its mode either.
        TMqttSettings m;
        m.PasswordFile = QStringLiteral("mqtt.pw"); // relative to Config.ini
        QString refused;
        const std::optional<QString> got = ReadMqttPassword(config, m, &refused);
        if (password.isEmpty()) {
            QVERIFY(!got);
            QVERIFY2(refused.contains(reason), qPrintable(refused));
            QVERIFY(refused.contains(named));
            QVERIFY(!refused.contains(QStringLiteral("s3cret")));
        } else {
            QVERIFY2(got, qPrintable(refused));
            QCOMPARE(*got, password);
        }
    }

    void noPasswordFileIsNoPassword() {
        QString refused;
        const std::optional<QString> got =
            ReadMqttPassword(QStringLiteral("/x/Config.ini"), {}, &refused);
        // With no file named the result is present but empty, where a refusal gives no value at
        // all; a caller must keep the two apart. The path leads nowhere that needs to exist.
        QVERIFY(got && got->isEmpty());
        QVERIFY(refused.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestMqttConfig)
#include "tst_mqtt_config.moc"
