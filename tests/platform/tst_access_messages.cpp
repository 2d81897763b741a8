// What the operator is told when the system refuses a resource: a serial
// device of a group they are not in, and a message-link folder that is not
// theirs alone. The texts must name the thing and say how to put it right.

#include "platform/modbus/ModbusWorker.h"
#include "platform/wm/WindowMessages.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace blx;

// Qt Test runs each slot once for each row of its _data slot. The rows hold placeholders such as
// %G or %F, which the slots fill in, because the folder path and user name are known only at run
// time.
class TestAccessMessages : public QObject {
    Q_OBJECT
private slots:
    void serialPort_data();
    void serialPort();
    void messageFolder_data();
    void messageFolder();
};

void TestAccessMessages::serialPort_data() {
    QTest::addColumn<int>("mode"); // -1: no such device
    QTest::addColumn<int>("err");
    QTest::addColumn<QStringList>("parts"); // %G: the device's group, %U: the user
    QTest::addColumn<QStringList>("absent");
    const QStringList none;
    // Mode 0660 lets the group read and write, so joining the group would help and the text must
    // give the command for it.
    QTest::newRow("group may use it, user not in the group")
        << 0660 << EACCES
        << QStringList{"group \"%G\"", "sudo adduser %U %G", "log out and in again"} << none;
    // With 0600 the group has no rights, so joining it would change nothing. The text must send
    // the operator to an administrator and leave adduser out.
    QTest::newRow("group may not use it")
        << 0600 << EACCES << QStringList{"group \"%G\", mode 0600", "administrator"}
        << QStringList{"adduser"};
    // Same mode as the first row with another error: the group advice has to depend on the error
    // as well as on the file's mode.
    QTest::newRow("not a permission problem")
        << 0660 << EBUSY << none << QStringList{"group", "adduser"};
    // The error says EACCES, but there is no file whose group could be named. As no file is made,
    // this row runs without root.
    QTest::newRow("device gone") << -1 << EACCES << none << QStringList{"group", "adduser"};
}

// The device is a file given to a group the test process is not in; the
// refusal itself is passed in, because root opens every file.
void TestAccessMessages::serialPort() {
    QFETCH(int, mode);
    QFETCH(int, err);
    QFETCH(QStringList, parts);
    QFETCH(QStringList, absent);
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("ttyUSB0"));
    const group* dialout = ::getgrnam("dialout");
    const passwd* me = ::getpwuid(::geteuid());
    QVERIFY(me);
    if (mode >= 0) {
        if (!dialout || ::geteuid() != 0)
            QSKIP("giving a file to the group dialout needs root and the group");
        // Advice to join dialout fits a user outside it, so a run with that effective group proves
        // nothing.
        if (::getegid() == dialout->gr_gid)
            QSKIP("the test runs in the group dialout");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 0, dialout->gr_gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)), 0);
    }
    // Only the path and the error number go in, so the group and mode in the text must come from a
    // look at the file itself.
    const QString text = serial::OpenErrorText(path, err);
    QVERIFY2(text.startsWith(QStringLiteral("Cannot open serial port %1: %2")
                                 .arg(path, QString::fromLocal8Bit(std::strerror(err)))),
             qPrintable(text));
    // A copy, because replace() edits in place. For the user root, "sudo adduser %U %G" becomes
    // "sudo adduser root dialout".
    for (QString p : parts) {
        p.replace(QStringLiteral("%G"), QStringLiteral("dialout"))
            .replace(QStringLiteral("%U"), QString::fromLocal8Bit(me->pw_name));
        QVERIFY2(text.contains(p), qPrintable(text));
    }
    for (const QString& a : absent)
        QVERIFY2(!text.contains(a), qPrintable(text));
}

void TestAccessMessages::messageFolder_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("parts"); // %F: the folder
    QTest::newRow("open to the group")
        << "mode 0750" << QStringList{"%F", "mode 0750", "chmod 700 %F"};
    QTest::newRow("open to everyone")
        << "mode 0777" << QStringList{"%F", "mode 0777", "chmod 700 %F"};
    QTest::newRow("a file") << "file"
                            << QStringList{"%F", "not a directory", "remove it", "COPYDATA_DIR"};
    // The target is an ordinary folder of the same user, so this row passes only if the link
    // itself is judged and not what it points to.
    QTest::newRow("a link to a folder")
        << "link" << QStringList{"%F", "not a directory", "remove it"};
    QTest::newRow("another user's") << "foreign"
                                    << QStringList{"%F", "another user (nobody)",
                                                   "remove it (as nobody or root)", "COPYDATA_DIR"};
}

void TestAccessMessages::messageFolder() {
    QFETCH(QString, kind);
    QFETCH(QStringList, parts);
    QTemporaryDir parent;
    const QString folder = QDir(parent.path()).filePath(QStringLiteral("copydata"));
    const QByteArray native = QFile::encodeName(folder);
    // The kind also carries the mode: mid(5) skips "mode " and base 8 turns "0750" into 0750. The
    // chmod is needed because mkdir is subject to the umask, which could take away the very bits
    // under test.
    if (kind.startsWith(QLatin1String("mode"))) {
        QVERIFY(QDir().mkdir(folder));
        QCOMPARE(::chmod(native.constData(), static_cast<mode_t>(kind.mid(5).toInt(nullptr, 8))),
                 0);
    } else if (kind == QLatin1String("file")) {
        QFile f(folder);
        QVERIFY(f.open(QIODevice::WriteOnly));
    } else if (kind == QLatin1String("link")) {
        const QString real = QDir(parent.path()).filePath(QStringLiteral("real"));
        QVERIFY(QDir().mkdir(real));
        // The target comes first, the name of the new link second.
        QVERIFY(QFile::link(real, folder));
    } else {
        const passwd* nobody = ::getpwnam("nobody");
        if (::geteuid() != 0 || !nobody)
            QSKIP("changing the owner needs root and the user nobody");
        QVERIFY(QDir().mkdir(folder));
        // Mode 0700 is what the other rows ask for, so the owner is the one thing left to complain
        // about.
        QCOMPARE(::chmod(native.constData(), 0700), 0);
        QCOMPARE(::chown(native.constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    const QString text = CheckRegistryFolder(folder);
    for (QString p : parts) {
        p.replace(QStringLiteral("%F"), folder);
        QVERIFY2(text.contains(p), qPrintable(text));
    }
}

BLX_TEST_MAIN(TestAccessMessages)
#include "tst_access_messages.moc"
