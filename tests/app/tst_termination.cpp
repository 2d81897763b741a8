// SIGTERM, SIGINT and SIGHUP end the program the ordinary way whatever box or
// dialog is open: exit status 0, the window's close steps run without asking
// the partner, its message-link window and the single-instance lock are
// gone, and the run records end with the program's close. SIGPIPE does not
// end it: the write fails with EPIPE.
//
// The program runs as a child process with its real program block and real
// boxes (nobody answers them for a test). Either the built blendex itself (a
// copy beside its own Config.ini), or this test program started with
// --operator, which runs the same program block and plays an operator who
// clicks a button once the window is up, and prints on its standard output
// every modal box or dialog that opens.

#include "app/Program.h"
#include "domain/records/RecordTypes.h"
#include "platform/core/SignalWatcher.h"
#include "platform/wm/WindowMessages.h"
#include "records/RecordReader.h"
#include "support/LinkTestUtil.h"
#include "support/TestEnv.h"
#include "ui/BlendexUnit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace blx;
using namespace blx::test;

namespace {

// ---------------------------------------------------------------- operator

QString gOperatorMode;

void Operate() {
    auto* poll = new QTimer(qApp);
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, qApp, [] {
        static QPointer<QWidget> lastModal;
        static bool clicked = false;
        static bool confirmed = false;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != lastModal) {
            lastModal = modal;
            const auto* box = qobject_cast<QMessageBox*>(modal);
            std::printf("modal: %s: %s\n", modal->metaObject()->className(),
                        box ? qPrintable(box->text().section(QLatin1Char('\n'), 0, 0)) : "");
            std::fflush(stdout);
        }
        TfrmBlendex* w = frmBlendex;
        if (!clicked && w && w->isVisible() && !modal) {
            clicked = true;
            if (gOperatorMode == QLatin1String("apply"))
                QTimer::singleShot(0, w->tbtnApplySetPoints, &QToolButton::click);
            else if (gOperatorMode.startsWith(QLatin1String("dialog")))
                QTimer::singleShot(0, w->tbtnModbusConfig, &QToolButton::click);
        }
        if (gOperatorMode == QLatin1String("dialog-ok") && !confirmed && modal &&
            modal->objectName() == QLatin1String("ModbusConnectionEditForm")) {
            confirmed = true;
            if (auto* ok = modal->findChild<QPushButton*>(QStringLiteral("OKButton")))
                QTimer::singleShot(0, ok, &QPushButton::click);
        }
    });
    poll->start();
}

int RunOperated(int argc, char** argv) {
    gOperatorMode = QString::fromLocal8Bit(argv[2]);
    TBlendexOptions options;
    options.ConfigPath = QString::fromLocal8Bit(argv[3]);
    qAddPreRoutine(&Operate);
    char* programArgs[] = {argv[0], nullptr};
    int programArgc = 1;
    (void)argc;
    return RunProgram(programArgc, programArgs, options);
}

// ---------------------------------------------------------------- helpers

QStringList LinkWindowFiles(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("*@TfrmBlendex@*")},
                                  QDir::System | QDir::Files | QDir::Hidden);
}

} // namespace

class TestTermination : public QObject {
    Q_OBJECT
    TestEnv env;

private slots:
    void signalWithABoxOrDialogOpen_data();
    void signalWithABoxOrDialogOpen();
    void signalEndsTheRecordedRun_data();
    void signalEndsTheRecordedRun();
    void brokenPipeFailsTheWrite();
};

void TestTermination::signalWithABoxOrDialogOpen_data() {
    QTest::addColumn<QString>("mode");   // "blendex" or the operator's part
    QTest::addColumn<QString>("config"); // Config.ini's content; "-" for one in a missing folder
    QTest::addColumn<QString>("opened"); // the start of the "modal:" line to wait for
    QTest::addColumn<int>("sig");
    QTest::addColumn<bool>("shown"); // whether the window was ever shown

    QTest::newRow("start-up report of bad values") << "blendex"
                                                   << "[ModbusConnection]\nBaudRate=br9601\n"
                                                   << "" << int(SIGTERM) << false;
    QTest::newRow("error box of Apply Set Points")
        << "apply"
        << "-"
        << "modal: QMessageBox: Unable to write to" << int(SIGTERM) << true;
    QTest::newRow("connection dialog")
        << "dialog"
        << ""
        << "modal: blx::TModbusConnectionEditForm" << int(SIGINT) << true;
    QTest::newRow("box after the connection dialog's OK")
        << "dialog-ok"
        << "-"
        << "modal: QMessageBox: Unable to write to" << int(SIGTERM) << true;
}

void TestTermination::signalWithABoxOrDialogOpen() {
    QFETCH(QString, mode);
    QFETCH(QString, config);
    QFETCH(QString, opened);
    QFETCH(int, sig);
    QFETCH(bool, shown);

    PartnerProcess partner;
    QVERIFY(partner.Listen());

    QTemporaryDir dir(QDir(TestEnv::BinDir()).filePath(QStringLiteral("../termination-XXXXXX")));
    QVERIFY(dir.isValid());
    QString configPath = QDir(dir.path()).filePath(QStringLiteral("Config.ini"));
    if (config == QLatin1String("-")) {
        // A folder that is not there: nothing to read, and every save fails.
        configPath = QDir(dir.path()).filePath(QStringLiteral("missing/Config.ini"));
    } else {
        QFile f(configPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(config.toUtf8());
    }

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (mode == QLatin1String("blendex")) {
        // The program itself, beside its own Config.ini.
        const QString exe = QDir(dir.path()).filePath(QStringLiteral("blendex"));
        const QString built = QDir(TestEnv::BinDir()).filePath(QStringLiteral("blendex"));
        if (::link(QFile::encodeName(built).constData(), QFile::encodeName(exe).constData()) != 0)
            QVERIFY(QFile::copy(built, exe));
        child.setProgram(exe);
    } else {
        child.setProgram(QCoreApplication::applicationFilePath());
        child.setArguments({QStringLiteral("--operator"), mode, configPath});
    }
    child.start();
    QVERIFY(child.waitForStarted(5000));

    if (opened.isEmpty()) {
        // The box of the window's making: its link window is there and
        // answers (an event loop runs, the box's), yet it was never shown.
        TWindowHandle h = 0;
        QVERIFY(WaitFor(
            [&] {
                h = FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"));
                return h != 0 && SendMessage(0, h, WM_COPYDATA, 0, 3, QByteArray(4, '\0')) == h;
            },
            30000));
        QTest::qWait(200);
        QCOMPARE(partner.Received().size(), 0);
    } else {
        QByteArray out;
        QVERIFY2(WaitFor(
                     [&] {
                         out += child.readAllStandardOutput();
                         return out.contains(opened.toUtf8());
                     },
                     30000),
                 out.constData());
    }
    QCOMPARE(child.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(child.processId()), sig);
    QVERIFY2(WaitFor([&] { return child.state() == QProcess::NotRunning; }, 15000),
             "still running after the signal");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    // Gone from the link, the lock free for the next start.
    QCOMPARE(LinkWindowFiles(env.CopyDataDir()), QStringList());
    QCOMPARE(AcquireInstanceLock(), TInstanceLock::Acquired);
    ::close(MutexHandle);
    MutexHandle = -1;
    // Announced when shown, never asked about closing.
    QTest::qWait(100);
    QStringList texts;
    for (const QJsonObject& m : partner.Received())
        texts << m.value(QStringLiteral("text")).toString();
    QCOMPARE(texts, shown ? QStringList{QStringLiteral("WM_OPENED")} : QStringList());
}

void TestTermination::signalEndsTheRecordedRun_data() {
    QTest::addColumn<int>("sig");
    QTest::addColumn<bool>("fifo"); // a FIFO where the store should be
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGHUP, the terminal closed") << int(SIGHUP) << false;
    QTest::newRow("SIGTERM, a FIFO as the store") << int(SIGTERM) << true;
}

void TestTermination::signalEndsTheRecordedRun() {
    QFETCH(int, sig);
    QFETCH(bool, fifo);
    PartnerProcess partner;
    QVERIFY(partner.Listen());
    QTemporaryDir dir(QDir(TestEnv::BinDir()).filePath(QStringLiteral("../termination-XXXXXX")));
    QVERIFY(dir.isValid());
    {
        QFile f(QDir(dir.path()).filePath(QStringLiteral("Config.ini")));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QString store = QDir(dir.path()).filePath(QStringLiteral("records.sqlite"));
    if (fifo)
        QCOMPARE(::mkfifo(QFile::encodeName(store).constData(), 0660), 0);
    const QString exe = QDir(dir.path()).filePath(QStringLiteral("blendex"));
    const QString built = QDir(TestEnv::BinDir()).filePath(QStringLiteral("blendex"));
    if (::link(QFile::encodeName(built).constData(), QFile::encodeName(exe).constData()) != 0)
        QVERIFY(QFile::copy(built, exe));
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setProgram(exe);
    child.start();
    QVERIFY(child.waitForStarted(5000));
    // Shown: it announced itself to the partner.
    QVERIFY(WaitFor(
        [&] {
            for (const QJsonObject& m : partner.Received())
                if (m.value(QStringLiteral("text")).toString() == QLatin1String("WM_OPENED"))
                    return true;
            return child.state() == QProcess::NotRunning;
        },
        30000));
    QCOMPARE(child.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(child.processId()), sig);
    QVERIFY2(WaitFor([&] { return child.state() == QProcess::NotRunning; }, 15000),
             "still running after the signal");
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);

    if (fifo) {
        // Never opened, left as it was.
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(store).constData(), &st), 0);
        QVERIFY(S_ISFIFO(st.st_mode));
        return;
    }
    // The run's records: its start, and its close as the last event.
    TRecordReader reader;
    QString error;
    QVERIFY2(reader.Open(store, &error), qPrintable(error));
    QList<int> kinds;
    QVERIFY2(reader.Events(
                 std::numeric_limits<qint64>::min() / 2, std::numeric_limits<qint64>::max() / 2,
                 [&](const TRecordEvent& e) { kinds << e.Kind; }, &error),
             qPrintable(error));
    QVERIFY(!kinds.isEmpty());
    QCOMPARE(kinds.first(), int(TEventKind::ProgramStarted));
    QCOMPARE(kinds.last(), int(TEventKind::ProgramClosed));
}

void TestTermination::brokenPipeFailsTheWrite() {
    struct sigaction before {};
    QCOMPARE(::sigaction(SIGPIPE, nullptr, &before), 0);
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    ::close(fds[0]);
    {
        TSignalWatcher watcher([](int) {});
        // Without the watcher this write would end the test program.
        errno = 0;
        const char b = 'x';
        QCOMPARE(::write(fds[1], &b, 1), ssize_t(-1));
        QCOMPARE(errno, EPIPE);
    }
    ::close(fds[1]);
    // What was there before comes back with the watcher's end.
    struct sigaction after {};
    QCOMPARE(::sigaction(SIGPIPE, nullptr, &after), 0);
    QVERIFY(after.sa_handler == before.sa_handler);
}

int main(int argc, char** argv) {
    if (argc >= 4 && qstrcmp(argv[1], "--operator") == 0)
        return RunOperated(argc, argv);
    QCoreApplication app(argc, argv);
    TestTermination t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_termination.moc"
