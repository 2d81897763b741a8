// The window tells the broker's connection in its status bar and on the
// Health page: "MQTT: connected", then "MQTT: reconnecting (reason)" while
// the broker is away; nothing of it when the rig is not published.

#include "supervisor/MqttBroker.h"
#include "supervisor/RigSupervisor.h"

#include "domain/config/Config.h"
#include "support/TestEnv.h"
#include "support/TestMain.h"
#include "ui/BlendexUnit.h"
#include "ui/pages/HealthPage.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QStatusBar>
#include <QTest>

using namespace blx;

namespace {

// Polls `done` about every 10 ms; qWait runs the event loop meanwhile, so the window can react.
// The condition is tested before the deadline, so one that already holds passes at once, even with
// `ms` 0.
bool Wait(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(10);
    }
    return true;
}

} // namespace

class TestMqttWindow : public QObject {
    Q_OBJECT
private slots:
    void statusBarAndHealthPageFollowTheBroker() {
        test::TestEnv env;
        test::TMqttBroker broker;
        QVERIFY(broker.Start());
        TConfig c;
        c.WriteMqtt = true;
        c.Mqtt.Enabled = true;
        c.Mqtt.Host = QStringLiteral("127.0.0.1");
        c.Mqtt.Port = broker.Port();
        // Written after the broker has started, as it takes the port from there, and before the
        // window is built, which is given only the file's path.
        WriteConfigFile(env.ConfigPath(), c);
        TBlendexOptions o;
        o.ConfigPath = env.ConfigPath();
        TfrmBlendex form(o);
        auto* health = form.findChild<QLabel*>(QStringLiteral("lblHealthMqtt"));
        QVERIFY(health);
        QVERIFY(Wait([&] { return form.StatusMqtt->text() == QLatin1String("MQTT: connected"); }));
        // isHidden, not isVisible: the test never shows the form, and a child of an unshown window
        // is not visible even when nothing hid it.
        QVERIFY(!form.StatusMqtt->isHidden());
        QCOMPARE(form.StatusMqtt->accessibleName(), QStringLiteral("MQTT: connected"));
        QCOMPARE(health->text(), QStringLiteral("MQTT: connected"));
        broker.Stop();
        // Only the start is compared, as the reason in the brackets may vary.
        QVERIFY(Wait([&] {
            return form.StatusMqtt->text().startsWith(QLatin1String("MQTT: reconnecting ("));
        }));
        QCOMPARE(health->text(), form.StatusMqtt->text());
        // The config still names the first port, so the window can reconnect only if the broker
        // returns on it.
        QVERIFY(broker.Start());
        QVERIFY(Wait([&] { return form.StatusMqtt->text() == QLatin1String("MQTT: connected"); },
                     15000));
        form.FormClose();
    }

    void nothingShownWhenNotPublished() {
        test::TestEnv env;
        TBlendexOptions o;
        o.ConfigPath = env.ConfigPath();
        TfrmBlendex form(o);
        QVERIFY(form.StatusMqtt->isHidden());
        // Unpublished, the label still exists and is merely hidden.
        QVERIFY(form.findChild<QLabel*>(QStringLiteral("lblHealthMqtt"))->isHidden());
        QVERIFY(!form.Supervisor().Mqtt());
    }
};

BLX_TEST_MAIN(TestMqttWindow)
#include "tst_mqtt_window.moc"
