// Pictures of the main window for the documentation. The pictures go to
// $BLENDEX_SCREENSHOT_DIR when it is set (scripts/screenshots sets it to docs/),
// else to a temporary folder; either way they must come out whole.

#include "platform/core/SysUtils.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"

#include <QDir>
#include <QTabBar>

using namespace blx;

class TestScreenshot : public QObject {
    Q_OBJECT
private slots:
    void mainWindowPages();
};

void TestScreenshot::mainWindowPages() {
    test::TestEnv env;
    const QByteArray target = qgetenv("BLENDEX_SCREENSHOT_DIR");
    const QString dir = target.isEmpty() ? env.Dir() : QString::fromLocal8Bit(target);
    QVERIFY(QDir().mkpath(dir));

    TBlendexOptions options;
    options.ConfigPath = env.ConfigPath();
    TfrmBlendex form(options);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.ShowRunningSince(QDateTime::currentDateTime());
    form.AddMbusLog(QStringLiteral("Opening Modbus connection on /dev/ttyUSB0..."));
    form.AddMbusLog(QStringLiteral("Modbus connection has been successfully opened.\r\n"));
    form.LineEvents().LogFrame(QByteArray::fromHex("6503002000018de4"), true);
    form.LineEvents().LogFrame(QByteArray::fromHex("6503022ee0d5a4"), false);
    form.AddWMLog(TimeStampPrefix() + QStringLiteral("*** Sequencer started."));

    const struct {
        int tab;
        const char* file;
    } pages[] = {{0, "main-window-main.png"}, {1, "main-window-log.png"}};
    for (const auto& page : pages) {
        form.TabSet1->setCurrentIndex(page.tab);
        QTest::qWait(120); // let the gathered log lines show
        const QImage image = form.grab().toImage();
        QCOMPARE(image.size(), QSize(906, 444));
        const QString path = QDir(dir).filePath(QString::fromLatin1(page.file));
        QVERIFY(image.save(path));
        QVERIFY(QImage(path).size() == QSize(906, 444));
    }
}

BLX_TEST_MAIN(TestScreenshot)
#include "tst_screenshot.moc"
