// Pictures of the three pages of the connection settings dialog for the
// documentation, taken while the dialog runs from the "Modbus Config" button.
// They go to $BLENDEX_SCREENSHOT_DIR when it is set (scripts/screenshots sets
// it to docs/), else to a temporary folder; either way they must come out
// whole.

#include "platform/core/Dialogs.h"
#include "platform/modbus/ModbusConnection.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "support/WindowParts.h"
#include "ui/ModbusConnectionEditor.h"

#include <QDir>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

using namespace blx;

class TestConnectionDialogScreenshots : public QObject {
    Q_OBJECT
private slots:
    void dialogPages();
};

void TestConnectionDialogScreenshots::dialogPages() {
    test::TestEnv env;
    const QByteArray target = qgetenv("BLENDEX_SCREENSHOT_DIR");
    const QString dir = target.isEmpty() ? env.Dir() : QString::fromLocal8Bit(target);
    QVERIFY(QDir().mkpath(dir));
    ScopedMessageBoxHandler answer([](const TMessageBoxRequest&) { return 1; });

    TBlendexOptions options;
    options.ConfigPath = env.ConfigPath();
    TfrmBlendex form(options);
    form.ModbusConnection1->SetPort(QStringLiteral("/dev/ttyUSB0"));
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QStringList saved;
    QTimer::singleShot(0, &form, [&] {
        auto* d = qobject_cast<TModbusConnectionEditForm*>(QApplication::activeModalWidget());
        [&] {
            QVERIFY(d);
            const char* files[] = {"dialog-serial.png", "dialog-transaction.png",
                                   "dialog-devices.png"};
            for (int page = 0; page < 3; ++page) {
                d->PageControl1->setCurrentIndex(page);
                QCOMPARE(d->PageControl1->currentIndex(), page);
                QTest::qWait(50);
                const QImage image = d->grab().toImage();
                QCOMPARE(image.size(), d->size());
                const QString path = QDir(dir).filePath(QString::fromLatin1(files[page]));
                QVERIFY(image.save(path));
                QCOMPARE(QImage(path).size(), d->size());
                saved << path;
            }
        }();
        if (d)
            d->reject();
    });
    form.tbtnModbusConfig->click();
    QCOMPARE(saved.size(), 3);
}

BLX_TEST_MAIN(TestConnectionDialogScreenshots)
#include "tst_connectiondialog_screenshots.moc"
