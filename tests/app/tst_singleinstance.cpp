// One Blendex per desktop: the lock, the hand-over of a second start to the
// running window, and a start after the first instance was killed. The
// hand-over is checked in this process (where the messages can be seen) and
// with real blendex processes.

#include "app/Program.h"
#include "platform/core/Dialogs.h"
#include "platform/wm/WmWindow.h"
#include "support/LinkTestUtil.h"
#include "support/TestEnv.h"
#include "support/WindowParts.h"
#include "ui/widgets/LogMemo.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QtTest>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace blx;
using namespace blx::test;

namespace {

int CountWindows(const QString& cls) {
    int n = 0;
    for (const TWindowInfo& w : EnumWindows())
        if (w.ClassName == cls)
            ++n;
    return n;
}

struct BlendexProcess {
    QProcess Proc;
    explicit BlendexProcess(const TestEnv& env, const QMap<QString, QString>& vars = {}) {
        QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
        pe.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        pe.insert(QStringLiteral("COPYDATA_DIR"), env.CopyDataDir());
        for (auto it = vars.cbegin(); it != vars.cend(); ++it)
            pe.insert(it.key(), it.value());
        Proc.setProcessEnvironment(pe);
        Proc.setWorkingDirectory(env.Dir());
        Proc.setProgram(QDir(TestEnv::BinDir()).filePath(QStringLiteral("blendex")));
        Proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~BlendexProcess() {
        if (Proc.state() != QProcess::NotRunning) {
            Proc.kill();
            Proc.waitForFinished(5000);
        }
    }
    bool Start() {
        Proc.start();
        return Proc.waitForStarted(5000);
    }
    bool Ended(int timeoutMs) {
        return WaitFor([this] { return Proc.state() == QProcess::NotRunning; }, timeoutMs);
    }
};

// Whether the process holds a whole-file lock (flock) on the file.
bool HoldsLock(qint64 pid, const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return false;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
    for (const QByteArray& line : locks.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 6 && f[1] == "FLOCK" && f[4].toLongLong() == pid &&
            f[5].split(':').value(2).toULongLong() == static_cast<qulonglong>(st.st_ino))
            return true;
    }
    return false;
}

// Runs fn with the environment variables set as given (the ones a child
// gets), then puts them back.
template <typename Fn> auto WithEnvironment(const QMap<QString, QString>& vars, Fn fn) {
    // A plain record rather than std::optional: GCC's maybe-uninitialized
    // check misfires on optional<QByteArray> inside QMap under ThreadSanitizer.
    struct Saved {
        QByteArray name;
        bool wasSet;
        QByteArray value;
    };
    QList<Saved> saved;
    for (auto it = vars.cbegin(); it != vars.cend(); ++it) {
        const QByteArray name = it.key().toLocal8Bit();
        const bool wasSet = qEnvironmentVariableIsSet(name.constData());
        saved.append({name, wasSet, wasSet ? qgetenv(name.constData()) : QByteArray()});
        qputenv(name.constData(), QFile::encodeName(it.value()));
    }
    auto result = fn();
    for (const Saved& s : saved) {
        if (s.wasSet)
            qputenv(s.name.constData(), s.value);
        else
            qunsetenv(s.name.constData());
    }
    return result;
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
    TestEnv env;

private slots:
    void handOverPostsToTheMatchingWindow();
    void windowOfAnotherProgramIsNotChosen();
    void runningWindowComesToFront();
    void windowStillStartingWaitsToComeToFront();
    void secondStartHandsOverAndEnds();
    void secondStartEndsWhenNoWindowMatches();
    void secondStartEndsWhenTheMessageFolderIsRefused();
    void startAnnouncesItselfToAListeningPartner();
};

void TestSingleInstance::handOverPostsToTheMatchingWindow() {
    // A window of this very executable stands in for the running instance.
    QList<std::uint32_t> got;
    TWmWindow decoy(QStringLiteral("TfrmBlendexX"), QStringLiteral("Blendex"),
                    [&](const TWindowMessage&) { return 0; });
    TWmWindow running(QStringLiteral("TfrmBlendex"), QStringLiteral("Whatever caption"),
                      [&](const TWindowMessage& m) {
                          got.append(m.Msg);
                          return 0;
                      });
    QVERIFY(running.IsValid());
    HandOverToRunningInstance();
    QCOMPARE(ExeFileName, QFile::symLinkTarget(QStringLiteral("/proc/self/exe")));
    QCOMPARE(PrevInstanceWindow, running.Handle());
    QVERIFY(WaitFor([&] { return got.size() == 2; }, 5000));
    QCOMPARE(got, (QList<std::uint32_t>{WM_USER, WM_BRINGTOFRONT}));
}

void TestSingleInstance::windowOfAnotherProgramIsNotChosen() {
    // The partner console posing as a Blendex window runs another executable.
    PartnerProcess other;
    QVERIFY(other.Listen({QStringLiteral("--class"), QStringLiteral("TfrmBlendex"),
                          QStringLiteral("--caption"), QStringLiteral("Blendex")}));
    HandOverToRunningInstance();
    QCOMPARE(PrevInstanceWindow, 0);
    QTest::qWait(200);
    QCOMPARE(other.Received().size(), 0);
}

void TestSingleInstance::runningWindowComesToFront() {
    TBlendexOptions o;
    o.ConfigPath = env.ConfigPath();
    TfrmBlendex w(o);
    QVERIFY(!w.isVisible());
    QVERIFY(PostMessage(w.Handle(), WM_USER));
    QVERIFY(WaitFor([&] { return w.isVisible(); }, 5000));
    w.showMinimized();
    QVERIFY(BringToFront(w.Handle()));
    QVERIFY(WaitFor([&] { return !w.isMinimized(); }, 5000));
    QVERIFY(w.isVisible());

    // With a box of its own open, the box stays in front and keeps the input.
    QDialog box(&w);
    box.setWindowTitle(QStringLiteral("A box of the window"));
    box.setModal(true);
    box.show();
    QVERIFY(QTest::qWaitForWindowActive(&box));
    w.activateWindow();
    QVERIFY(PostMessage(w.Handle(), WM_USER));
    QVERIFY(WaitFor([&] { return QApplication::activeWindow() == &box; }, 5000));
    QTest::qWait(100);
    QCOMPARE(QApplication::activeWindow(), &box);
}

void TestSingleInstance::windowStillStartingWaitsToComeToFront() {
    // A bad value in Config.ini: the start shows a box while FormCreate runs,
    // and a second start asks for the window meanwhile.
    {
        QFile f(env.ConfigPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[ModbusConnection]\r\nSendTimeout=-5\r\n");
    }
    const auto restore = qScopeGuard([&] { QFile::remove(env.ConfigPath()); });
    bool asked = false, visibleInBox = true, pendingInBox = false;
    int logLinesInBox = -1;
    ScopedMessageBoxHandler box([&](const TMessageBoxRequest&) {
        TfrmBlendex* starting = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* f = qobject_cast<TfrmBlendex*>(w))
                starting = f;
        if (!starting)
            return 1;
        asked = PostMessage(starting->Handle(), WM_USER);
        WaitFor([&] { return starting->isVisible() || starting->BringToFrontPending(); }, 5000);
        visibleInBox = starting->isVisible();
        pendingInBox = starting->BringToFrontPending();
        logLinesInBox = starting->WMLogMemo->LineCount();
        return 1;
    });
    TBlendexOptions o;
    o.ConfigPath = env.ConfigPath();
    TfrmBlendex w(o);
    QVERIFY(asked);
    QVERIFY(!visibleInBox);
    QVERIFY(pendingInBox);
    QCOMPARE(logLinesInBox, 0); // FormShow did not run: nothing announced
    QVERIFY(!w.isVisible());
    // Shown as the start goes on, it comes to the front then, once.
    w.show();
    QVERIFY(WaitFor([&] { return !w.BringToFrontPending(); }, 5000));
    QVERIFY(w.isVisible());
    int receiverLines = 0;
    for (const QString& line : w.WMLogMemo->Lines())
        receiverLines += line.contains(QLatin1String("*** Receiver"));
    QCOMPARE(receiverLines, 1);
}

void TestSingleInstance::secondStartHandsOverAndEnds() {
    BlendexProcess first(env);
    QVERIFY(first.Start());
    QVERIFY(WaitFor(
        [] { return FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex")) != 0; },
        20000));
    const TWindowHandle firstWindow =
        FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"));
    QCOMPARE(WindowProcessExe(firstWindow), QFileInfo(first.Proc.program()).canonicalFilePath());

    BlendexProcess second(env);
    QVERIFY(second.Start());
    QVERIFY(second.Ended(15000));
    QCOMPARE(second.Proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.Proc.exitCode(), 0);
    QCOMPARE(CountWindows(QStringLiteral("TfrmBlendex")), 1);
    QCOMPARE(first.Proc.state(), QProcess::Running);
    // The first window went on answering.
    QCOMPARE(SendMessage(0, firstWindow, WM_COPYDATA, 0, 7, {}), firstWindow);

    // Killed without a chance to clean up, it leaves a stale socket and a lock
    // file behind; neither keeps the next start from running.
    first.Proc.kill();
    QVERIFY(first.Ended(5000));
    BlendexProcess third(env);
    QVERIFY(third.Start());
    QVERIFY(WaitFor(
        [&] {
            const TWindowHandle h =
                FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex"));
            return h != 0 && h != firstWindow;
        },
        20000));
    QCOMPARE(third.Proc.state(), QProcess::Running);
    QCOMPARE(CountWindows(QStringLiteral("TfrmBlendex")), 1);
    third.Proc.terminate();
    QVERIFY(third.Ended(10000));
    QCOMPARE(CountWindows(QStringLiteral("TfrmBlendex")), 0); // unregistered on the way out
}

void TestSingleInstance::secondStartEndsWhenNoWindowMatches() {
    // This process holds the lock, as an instance that has no window yet.
    QCOMPARE(AcquireInstanceLock(), TInstanceLock::Acquired);
    BlendexProcess late(env);
    QVERIFY(late.Start());
    QVERIFY(late.Ended(15000));
    QCOMPARE(late.Proc.exitCode(), 0);
    QCOMPARE(CountWindows(QStringLiteral("TfrmBlendex")), 0);
    ::close(MutexHandle);
    MutexHandle = -1;
}

void TestSingleInstance::secondStartEndsWhenTheMessageFolderIsRefused() {
    // A message folder open to others cannot carry messages; two copies must
    // still not run side by side on one serial line.
    const QString open = QDir(env.Dir()).filePath(QStringLiteral("open-folder"));
    const QString runtime = QDir(env.Dir()).filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(open) && QDir().mkpath(runtime));
    QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0755), 0);
    QCOMPARE(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    const QMap<QString, QString> vars{{QStringLiteral("COPYDATA_DIR"), open},
                                      {QStringLiteral("XDG_RUNTIME_DIR"), runtime}};
    QString refused;
    const QString lock = WithEnvironment(vars, [&] { return InstanceLockPath(&refused); });
    QVERIFY2(refused.contains(open), qPrintable(refused));
    QVERIFY2(lock.startsWith(runtime + QLatin1Char('/')), qPrintable(lock));
    // Another folder (as each test has its own) has its own lock.
    QVERIFY(WithEnvironment({{QStringLiteral("COPYDATA_DIR"), open + QStringLiteral("-2")},
                             {QStringLiteral("XDG_RUNTIME_DIR"), runtime}},
                            [] { return InstanceLockPath(); }) != lock);

    BlendexProcess first(env, vars);
    QVERIFY(first.Start());
    QVERIFY(WaitFor([&] { return HoldsLock(first.Proc.processId(), lock); }, 20000));
    BlendexProcess second(env, vars);
    QVERIFY(second.Start());
    QVERIFY(second.Ended(15000));
    QCOMPARE(second.Proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.Proc.exitCode(), 0);
    QCOMPARE(first.Proc.state(), QProcess::Running);
    first.Proc.terminate();
    QVERIFY(first.Ended(10000));
    QCOMPARE(first.Proc.exitCode(), 0);
    QVERIFY(!HoldsLock(first.Proc.processId(), lock));
}

void TestSingleInstance::startAnnouncesItselfToAListeningPartner() {
    PartnerProcess partner;
    QVERIFY(partner.Listen());
    BlendexProcess blendex(env);
    QVERIFY(blendex.Start());
    QVERIFY(partner.WaitReceived(1, 20000));
    const QJsonObject got = partner.Received()[0];
    QCOMPARE(got.value(QStringLiteral("text")).toString(), QStringLiteral("WM_OPENED"));
    QCOMPARE(got.value(QStringLiteral("from")).toInt(),
             FindWindow(QStringLiteral("TfrmBlendex"), QStringLiteral("Blendex")));
    blendex.Proc.terminate();
    QVERIFY(blendex.Ended(10000));
    QCOMPARE(partner.Received().size(), 1);
}

QTEST_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
