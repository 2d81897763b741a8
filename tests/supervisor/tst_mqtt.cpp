// Publishing the rig to a real mosquitto broker (started by the test on a
// free loopback port): the topics and payloads, the status and its will, a
// broker that refuses the login, TLS with a CA made here, a broker stopped
// and started again (nothing lost), and flow commands through the rig's own
// checks, on or off.

#include "DomainFakes.h"
#include "MqttBroker.h"
#include "RigDevices.h"

#include "domain/config/Config.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "mqtt/MqttMessages.h"
#include "mqtt/MqttPublisher.h"
#include "records/RecordReader.h"
#include "records/RecordStore.h"
#include "records/StoreBacklog.h"
#include "supervisor/RigSupervisor.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QThread>
#include <sys/stat.h>

using namespace blx;
using namespace blx::test;

namespace {

// A payload that is not a JSON object gives an empty object here, so a broken payload shows up as
// a missing value in the comparison that follows.
QJsonObject Json(const QByteArray& payload) {
    return QJsonDocument::fromJson(payload).object();
}

// Polls a condition while running this thread's event loop, which queued calls from other threads
// need in order to arrive. The condition is tried before the deadline is looked at, so one that
// already holds passes at once.
bool Wait(const std::function<bool()>& done, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

// Builds a window whose mean is exactly raw: four readings that sum to 4 x raw, with the extremes
// 100 steps to either side. Against the capacity of 1000, the default 16000 of 32000 steps reads
// as 500.
TSampleRow Row(qint64 time, int slot, quint16 raw = 16000) {
    TSampleRow r;
    r.Time = time;
    r.Slot = static_cast<quint8>(slot);
    // Slots 0 to 11 are the dilution MFCs 101 to 112, and slots 12 to 23 the flow MFCs 201 to 212.
    // Slot 13, for example, is 201 + 13 - 12 = 202, the flow of bed 2.
    r.Address = static_cast<quint8>(slot < 12 ? 101 + slot : 201 + slot - 12);
    r.RawMin = raw - 100;
    r.RawMax = raw + 100;
    r.Readings = 4;
    r.RawSum = 4ULL * raw;
    r.HasSetPoint = true;
    r.SetPoint = 500.0f;
    r.Capacity = 1000.0f;
    r.Unit = 2;
    return r;
}

TMqttOptions Options(int port, const QString& rig = QStringLiteral("rig1")) {
    TMqttOptions o;
    o.Host = QStringLiteral("127.0.0.1");
    o.Port = port;
    o.Rig = rig;
    o.KeepAlive = 5;
    return o;
}

TRecordStoreOptions StoreOptions(const QString& path) {
    TRecordStoreOptions o;
    o.Path = path;
    // The run's id is the present time in milliseconds, so stores opened one after the other on
    // the same file count as different runs.
    o.RunId = QDateTime::currentMSecsSinceEpoch();
    o.RetryMs = 200;
    return o;
}

bool Run(const QString& program, const QStringList& args, const QString& dir) {
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // waitForFinished is also false when the program could not be started, so a missing tool fails
    // here and its name is printed with the arguments.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        qWarning().noquote() << program << args.join(' ') << p.readAll();
        return false;
    }
    return true;
}

void WriteText(const QString& path, const QByteArray& text, int mode = 0600) {
    QFile f(path);
    // A failed QVERIFY in a helper returns from the helper only; the calling test goes on and is
    // reported as failed.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode));
}

} // namespace

// Tests that need a broker start their own, with its own port and folder, so no retained message
// or saved session passes from one test to the next. A slot whose name ends in _data supplies the
// rows for the test of the same name, which runs once for each row.
class TestMqtt : public QObject {
    Q_OBJECT

    // The rig of the supervisor's tests (beds 1 and 2 at half their
    // capacities) with [MQTT] pointing at the broker.
    struct TRig {
        // The order of these members matters: the supervisor is declared last and so destroyed
        // first, while the clock, link, log and devices it was given pointers to still exist.
        QTemporaryDir Dir;
        TFakeClock Clock;
        TFakeLinkSender Link;
        TLogRecorder Log;
        TRigDevices Devices;
        std::unique_ptr<TRigSupervisor> Supervisor;

        TRig(int port, bool enabled, bool commands) {
            TConfig c;
            c.Connection.Port = QStringLiteral("scripted");
            c.Connection.BaudRate = br115200;
            c.Connection.ReceiveTimeout = 100;
            c.Devices = DefaultDevicesTable();
            // Only beds 1 and 2 are in use, which makes four MFCs on the line: 101 and 201 for bed
            // 1, 102 and 202 for bed 2. Measured counts on that number, and a command to bed 5 is
            // refused because of it.
            for (int b = 1; b <= 12; ++b)
                c.Devices.SetCell(0, b, b <= 2 ? QStringLiteral("Y") : QStringLiteral("N"));
            c.DilutionSPs = {QStringLiteral("500"), QStringLiteral("250")};
            c.FlowSPs = {QStringLiteral("5"), QStringLiteral("2.5")};
            c.WriteMqtt = true;
            c.Mqtt.Enabled = enabled;
            c.Mqtt.Host = QStringLiteral("127.0.0.1");
            c.Mqtt.Port = port;
            c.Mqtt.Rig = QStringLiteral("lab");
            c.Mqtt.Commands = commands;
            // The settings pass through a real Config.ini, so the supervisor reads them by its
            // path as it would any configuration. Tests can also read the file back from Dir and
            // change it.
            WriteConfigFile(Dir.filePath(QStringLiteral("Config.ini")), c);
            // The values are capacity, unit, measured value, set point and silence. A measured
            // 16000 is half of 32000, so the MFCs read 500, 250, 5 and 2.5 in their units, the
            // same as the set points configured above.
            Devices.Set(101, {1000.0f, 3, 16000, 0, false});
            Devices.Set(102, {500.0f, 3, 16000, 0, false});
            Devices.Set(201, {10.0f, 4, 16000, 0, false});
            Devices.Set(202, {5.0f, 4, 16000, 0, false});
            TSupervisorOptions o;
            o.ConfigPath = Dir.filePath(QStringLiteral("Config.ini"));
            o.Link = &Link;
            o.Recording = false;
            o.Clock = &Clock;
            // The supervisor gets its serial line from Devices. The function keeps this, so a TRig
            // must stay where it was built.
            o.Line = [this](const TModbusSettings& s) { return Devices.Line(s); };
            Supervisor = std::make_unique<TRigSupervisor>(o);
            Supervisor->SetLogSink(&Log);
            Supervisor->Create();
            Supervisor->Announce();
        }
        // Counts the reads of register 32, the measured value, over the four MFCs together: two
        // rounds means eight reads in the log. It is a total since the rig was built, not a count
        // for each MFC.
        bool Measured(int rounds) {
            int n = 0;
            for (const auto& r : Devices.Requests())
                if (r.Function == 3 && r.A == 32)
                    ++n;
            return n >= 4 * rounds;
        }
    };

private slots:
    // QtTest runs this once before the first test, so the variable is already set when any
    // supervisor is created.
    void initTestCase() { qputenv("COPYDATA_DIR", QByteArray("/nonexistent-blendex-test")); }

    // A rig's name becomes one level of a topic. In MQTT a slash starts a new level, plus and hash
    // are wildcards, and a leading dollar sign marks the broker's own topics, so each of them
    // turns into an underscore. Dots and spaces stay.
    void topicLevel_data() {
        QTest::addColumn<QString>("rig");
        QTest::addColumn<QString>("level");
        QTest::newRow("plain") << "Rig A"
                               << "Rig A";
        QTest::newRow("wildcards") << "a+b#c"
                                   << "a_b_c";
        QTest::newRow("another level") << "a/../b"
                                       << "a_.._b";
        QTest::newRow("broker's own") << "$SYS"
                                      << "_SYS";
        // Each control character is replaced by one underscore, not dropped: newline and 0x01 give
        // two underscores in "a_b_".
        QTest::newRow("control") << QStringLiteral("a\nb\x01") << "a_b_";
        QTest::newRow("empty") << ""
                               << "_";
        // A name is cut at 64 characters, so two long names that differ only after that point give
        // the same level.
        QTest::newRow("long") << QString(100, QLatin1Char('x')) << QString(64, QLatin1Char('x'));
    }
    void topicLevel() {
        QFETCH(QString, rig);
        QFETCH(QString, level);
        QCOMPARE(mqtt::TopicLevel(rig), level);
        QCOMPARE(mqtt::TopicRoot(rig), "blendex/" + level.toUtf8() + "/");
    }

    void payloads() {
        // Slot 13 is the second flow MFC, which the topic has to show as bed 2.
        TSampleRow r = Row(1765872000, 13, 16000); // bed 2 flow
        r.Alarm = true;
        QCOMPARE(mqtt::SampleTopic("blendex/x/", r), QByteArray("blendex/x/bed/2/flow"));
        const QJsonObject s = Json(mqtt::SamplePayload(r));
        QCOMPARE(s.value("mean").toDouble(), 500.0);
        // At the resolution of one raw step, as the exports write them.
        QCOMPARE(s.value("min").toDouble(), 496.88);
        QCOMPARE(s.value("max").toDouble(), 503.13);
        QCOMPARE(s.value("readings").toInt(), 4);
        QCOMPARE(s.value("set_point").toDouble(), 500.0);
        QCOMPARE(s.value("capacity").toDouble(), 1000.0);
        QCOMPARE(s.value("unit").toInt(), 2);
        QCOMPARE(s.value("unit_name").toString(), QStringLiteral("mln min\u207B\u00B9"));
        QCOMPARE(s.value("alarm").toBool(), true);
        // ISO local time with its offset, the same instant.
        const QString time = s.value("time").toString();
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"))
                     .match(time)
                     .hasMatch(),
                 qPrintable(time));
        // Parsing the text back and comparing seconds makes the check independent of the time zone
        // the test runs in; the pattern above has already required an offset.
        QCOMPARE(QDateTime::fromString(time, Qt::ISODate).toSecsSinceEpoch(), 1765872000);
        // Without a set point or a unit: nulls, not zeros.
        TSampleRow bare = Row(1765872000, 0);
        bare.HasSetPoint = false;
        bare.Unit = -1;
        // Set although HasSetPoint is false: the payload must go by the flag and not by the
        // number, which would otherwise show up here.
        bare.SetPoint = 0.8f;
        const QJsonObject b = Json(mqtt::SamplePayload(bare));
        QVERIFY(b.value("set_point").isNull());
        QVERIFY(b.value("unit").isNull());
        // A float set point as it reads, not its widening.
        bare.HasSetPoint = true;
        // The raw text is searched, since parsing it would hide how the number was written. The
        // comma after 0.8 matters: a widened float, 0.800000011920929, would not match.
        QVERIFY(mqtt::SamplePayload(bare).contains("\"set_point\":0.8,"));

        TRunEvent e;
        e.TimeMs = 1765872000123;
        e.Kind = TEventKind::FlowAlarm;
        e.Bed = 3;
        e.Part = 1;
        e.Address = 203;
        // The quotes and the newline have to survive the JSON escaping and come back unchanged.
        e.Detail = QStringLiteral("flow=1 \"x\"\n");
        const QJsonObject ev = Json(mqtt::EventPayload(e));
        QCOMPARE(ev.value("kind").toString(), QStringLiteral("flow_alarm"));
        QCOMPARE(ev.value("bed").toInt(), 3);
        QCOMPARE(ev.value("part").toString(), QStringLiteral("flow"));
        QCOMPARE(ev.value("address").toInt(), 203);
        QCOMPARE(ev.value("detail").toString(), e.Detail);
        // Events keep their milliseconds, here 123, whereas a window's time is written in whole
        // seconds.
        QCOMPARE(QDateTime::fromString(ev.value("time").toString(), Qt::ISODateWithMs)
                     .toMSecsSinceEpoch(),
                 e.TimeMs);
        // An event left at its defaults concerns no bed, part or address, and must say null for
        // each instead of a number that could pass for a real one.
        TRunEvent plain;
        plain.Kind = TEventKind::Started;
        const QJsonObject pv = Json(mqtt::EventPayload(plain));
        QVERIFY(pv.value("bed").isNull() && pv.value("part").isNull() &&
                pv.value("address").isNull());
    }

    // The refused column holds a piece of the expected reason, and an empty one marks the row that
    // must give a command. The id column is filled for refusals too wherever the payload has one,
    // because an answer can only be matched to its command by that id.
    void commandParse_data() {
        QTest::addColumn<QByteArray>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("refused"); // empty: a command
        QTest::addColumn<QString>("id");
        const QByteArray t = "blendex/r/cmd/bed/3/flow";
        QTest::newRow("good") << t << QByteArray(R"({"value":0.8,"id":"a1"})") << ""
                              << "a1";
        QTest::newRow("not json") << t << QByteArray("value=0.8") << "not a JSON object"
                                  << "";
        QTest::newRow("array") << t << QByteArray("[0.8]") << "not a JSON object"
                               << "";
        QTest::newRow("no id") << t << QByteArray(R"({"value":0.8})") << "no \"id\""
                               << "";
        // A number in quotes is not converted: the value must be a JSON number.
        QTest::newRow("value text")
            << t << QByteArray(R"({"value":"0.8","id":"b"})") << "no \"value\" number"
            << "b";
        QTest::newRow("negative") << t << QByteArray(R"({"value":-1,"id":"c"})") << "0 or more"
                                  << "c";
        QTest::newRow("bed 0") << QByteArray("blendex/r/cmd/bed/0/flow")
                               << QByteArray(R"({"value":1,"id":"d"})") << "no bed 0"
                               << "d";
        QTest::newRow("bed 13") << QByteArray("blendex/r/cmd/bed/13/flow")
                                << QByteArray(R"({"value":1,"id":"e"})") << "no bed 13"
                                << "e";
        // Many number parsers take "+3" as 3; the topic must hold plain digits, so that one bed
        // has one spelling.
        QTest::newRow("bed with sign") << QByteArray("blendex/r/cmd/bed/+3/flow")
                                       << QByteArray(R"({"value":1,"id":"f"})") << "no bed"
                                       << "f";
        QTest::newRow("other command")
            << QByteArray("blendex/r/cmd/bed/3/dilution") << QByteArray(R"({"value":1,"id":"g"})")
            << "unknown command topic"
            << "g";
        // These 5000 spaces are not JSON either, so the expected reason also shows that the length
        // is checked before the payload is parsed.
        QTest::newRow("huge") << t << QByteArray(5000, ' ') << "longer than 4096"
                              << "";
    }
    void commandParse() {
        QFETCH(QByteArray, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, refused);
        QFETCH(QString, id);
        const mqtt::TCommandParse p = mqtt::ParseCommand("blendex/r/", topic, payload);
        QCOMPARE(p.Id, id);
        if (refused.isEmpty()) {
            // One row alone gives a command, the one for bed 3 with 0.8, so its values are written
            // here instead of in columns. A further accepted row would need columns of its own.
            QVERIFY(p.Command && p.Refused.isEmpty());
            QCOMPARE(p.Command->Bed, 3);
            QCOMPARE(p.Command->Value, 0.8);
        } else {
            QVERIFY(!p.Command);
            QVERIFY2(p.Refused.contains(refused), qPrintable(p.Refused));
        }
    }

    // Windows, events, health and the status reach the broker under the
    // rig's safe root; the status is retained, and "offline" at the end.
    void publishesUnderTheRigsRoot() {
        TMqttBroker broker;
        QVERIFY(broker.Start());
        TMqttSubscriber sub(broker.Port(), QStringLiteral("blendex/#"));
        // Waiting for the subscription comes before the publisher is made: windows, events and
        // health are not kept for a subscriber who comes later, and the first status would arrive
        // as a retained copy.
        QVERIFY(Wait([&] { return sub.Subscribed(); }));
        // The slash, the plus and the hash each become an underscore, which gives lab___ with
        // three of them.
        TMqttPublisher pub(Options(broker.Port(), QStringLiteral("lab/+#")));
        QCOMPARE(pub.Root(), QByteArray("blendex/lab___/"));
        QVERIFY(Wait([&] { return pub.StateText() == QLatin1String("MQTT: connected"); }));
        QVERIFY(pub.Connected());
        // Slot 0 comes twice and slot 12 once, so bed 1 should get two dilution windows and one
        // flow window.
        pub.AddSamples({Row(1000, 0), Row(1000, 12), Row(1001, 0)});
        TRunEvent e;
        e.TimeMs = 1001500;
        e.Kind = TEventKind::Stopped;
        pub.AddEvent(e);
        THealthRow h{0, 101, {}};
        h.Health.Ok = 5;
        pub.SetHealth({h});
        const QByteArray root = "blendex/lab___/";
        // The condition ignores the list it is given and asks sub again by topic. That is possible
        // because WaitFor does not hold the subscriber's lock while it runs the condition.
        QVERIFY(sub.WaitFor([&](const QList<TMqttMessage>&) {
            return sub.On(root + "bed/1/dilution").size() == 2 &&
                   sub.On(root + "bed/1/flow").size() == 1 && sub.On(root + "events").size() == 1 &&
                   sub.On(root + "health/101").size() == 1;
        }));
        QCOMPARE(Json(sub.On(root + "health/101")[0].Payload).value("ok").toInt(), 5);
        QCOMPARE(Json(sub.On(root + "events")[0].Payload).value("kind").toString(),
                 QStringLiteral("stop"));
        const QList<TMqttMessage> status = sub.On(root + "status");
        // The later wait takes the last status without looking whether there is one, so this check
        // has to come first.
        QVERIFY(!status.isEmpty());
        QCOMPARE(Json(status[0].Payload).value("state").toString(), QStringLiteral("online"));
        // Nothing outside the root.
        for (const TMqttMessage& m : sub.Messages())
            QVERIFY2(m.Topic.startsWith(root), m.Topic.constData());
        QVERIFY(Wait([&] { return pub.Waiting() == 0; }));
        // Three windows and one event. The status and the health row were sent as well but do not
        // count here.
        QCOMPARE(pub.Acknowledged(), 4);
        // A health row unchanged within 10 s is not sent again; a new
        // failure is sent at once.
        pub.SetHealth({h});
        h.Health.NoReply = 1;
        // The row passed just before is unchanged and must not be sent. If it were, it would
        // arrive second, and either the count of 2 or the no_reply value of the second message
        // would give it away.
        pub.SetHealth({h});
        QVERIFY(sub.WaitFor(
            [&](const QList<TMqttMessage>&) { return sub.On(root + "health/101").size() >= 2; }));
        QCOMPARE(sub.On(root + "health/101").size(), 2);
        QCOMPARE(Json(sub.On(root + "health/101")[1].Payload).value("no_reply").toInt(), 1);

        // A planned end: the publisher says "offline" itself, and is given up to 2 s to finish.
        pub.Finish(2000);
        QVERIFY(sub.WaitFor([&](const QList<TMqttMessage>&) {
            return Json(sub.On(root + "status").last().Payload).value("state") ==
                   QLatin1String("offline");
        }));
        // A newcomer is told the last status at once: retained.
        TMqttSubscriber late(broker.Port(), QString::fromUtf8(root + "status"));
        QVERIFY(late.WaitFor([](const QList<TMqttMessage>& m) { return !m.isEmpty(); }));
        // The broker sets the retained flag on a message it hands over from its store to a new
        // subscription, so this shows that the status was kept and not just passed on live.
        QVERIFY(late.Messages()[0].Retained);
        QCOMPARE(Json(late.Messages()[0].Payload).value("state").toString(),
                 QStringLiteral("offline"));
    }

    // A connection cut without a word: the broker's will says "offline";
    // the publisher comes back and says "online" again.
    void willOnLostConnection() {
        TMqttBroker broker;
        QVERIFY(broker.Start());
        TMqttSubscriber sub(broker.Port(), QStringLiteral("blendex/rig1/status"));
        QVERIFY(Wait([&] { return sub.Subscribed(); }));
        TMqttPublisher pub(Options(broker.Port()));
        QVERIFY(Wait([&] { return pub.Connected(); }));
        // The first "online" has to be in before the connection is cut, or the order of the three
        // messages below would not be certain.
        QVERIFY(sub.WaitFor([](const QList<TMqttMessage>& m) { return m.size() == 1; }));
        pub.DropConnection();
        // Three messages are awaited: "online", the will's "offline" and the second "online". The
        // publisher has to reconnect without help for the last one.
        QVERIFY(sub.WaitFor([](const QList<TMqttMessage>& m) { return m.size() >= 3; }));
        const QList<TMqttMessage> m = sub.Messages();
        QCOMPARE(Json(m[0].Payload).value("state").toString(), QStringLiteral("online"));
        QCOMPARE(Json(m[1].Payload).value("state").toString(), QStringLiteral("offline"));
        QCOMPARE(Json(m[2].Payload).value("state").toString(), QStringLiteral("online"));
        // The first connection and the one after the cut. A higher count would mean that the
        // publisher had lost its connection again.
        QCOMPARE(pub.Connections(), 2);
    }

    // A broker that takes only known users: a wrong password is said as
    // the reason of reconnecting; the right one, from its file, connects.
    void brokerRefusingTheLogin() {
        QTemporaryDir dir;
        const QString passwords = dir.filePath(QStringLiteral("passwd"));
        // The -c option creates the file and -b takes the password from the command line, so the
        // tool does not stop to ask for it.
        QVERIFY(Run(QStringLiteral("/usr/bin/mosquitto_passwd"),
                    {QStringLiteral("-c"), QStringLiteral("-b"), passwords, QStringLiteral("rig"),
                     QStringLiteral("right")},
                    dir.path()));
        ::chmod(QFile::encodeName(passwords).constData(), 0600);
        // Because the extra lines mention allow_anonymous, the broker's constructor leaves out its
        // own line that would let anyone in.
        TMqttBroker broker({QStringLiteral("allow_anonymous false"),
                            QStringLiteral("password_file %1").arg(passwords)});
        QVERIFY(broker.Start());
        TMqttOptions o = Options(broker.Port());
        o.Username = QStringLiteral("rig");
        o.Password = QStringLiteral("wrong");
        {
            TMqttPublisher pub(o);
            QVERIFY(Wait([&] {
                return pub.StateText().startsWith(QLatin1String("MQTT: reconnecting (")) &&
                       pub.StateText() != QLatin1String("MQTT: connecting");
            }));
            // The fragment stops before the letter that differs, so the reason may be spelled
            // "authorised" or "authorized".
            QVERIFY2(pub.StateText().contains(QLatin1String("authori")),
                     qPrintable(pub.StateText()));
            QVERIFY(!pub.Connected());
        }
        // The broker's log never holds the password.
        QVERIFY(!broker.Log().contains(QLatin1String("wrong")));

        // Through the supervisor: the password from a file only its owner reads.
        TRig rig(broker.Port(), true, false);
        Q_UNUSED(rig);
        QTemporaryDir cfgDir;
        // Starting from the rig's written file keeps the beds and the broker's port, and only the
        // login is added. The password file is given by a bare name and is expected beside the new
        // Config.ini, not in the working directory.
        TConfig c = ReadConfigFile(rig.Dir.filePath(QStringLiteral("Config.ini"))).Config;
        c.Mqtt.Username = QStringLiteral("rig");
        c.Mqtt.PasswordFile = QStringLiteral("mqtt.pw");
        WriteConfigFile(cfgDir.filePath(QStringLiteral("Config.ini")), c);
        // Mode 0644 lets other users read the password. The first supervisor below must therefore
        // refuse to use it, and the second gets the same file after its mode is changed to 0600.
        WriteText(cfgDir.filePath(QStringLiteral("mqtt.pw")), "right\n", 0644);
        {
            TSupervisorOptions so;
            so.ConfigPath = cfgDir.filePath(QStringLiteral("Config.ini"));
            so.Link = &rig.Link;
            so.Recording = false;
            // Declared before the supervisor, so that the log is still there while the supervisor
            // is destroyed.
            TLogRecorder log;
            TRigSupervisor s(so);
            s.SetLogSink(&log);
            s.Create();
            // Creating the supervisor goes on without a publisher; a password file it will not use
            // is no reason to stop the rest.
            QVERIFY(!s.Mqtt());
            QCOMPARE(log.WM.filter(QStringLiteral("others may read")).size(), 1);
            // The warning may speak of the file but must not quote what is in it, the word
            // "right".
            QCOMPARE(log.WM.filter(QStringLiteral("right")).size(), 0);
        }
        ::chmod(QFile::encodeName(cfgDir.filePath(QStringLiteral("mqtt.pw"))).constData(), 0600);
        {
            TSupervisorOptions so;
            so.ConfigPath = cfgDir.filePath(QStringLiteral("Config.ini"));
            so.Link = &rig.Link;
            so.Recording = false;
            TRigSupervisor s(so);
            s.Create();
            QVERIFY(s.Mqtt());
            // The connection itself is the proof: this broker accepts nobody without the password,
            // so it must have been read correctly, without the newline that ends the file.
            QVERIFY(Wait([&] { return s.Mqtt()->Connected(); }));
            s.Close();
        }
    }

    // A broker's name that does not resolve: the state says so, with the
    // name, and the publisher ends at once (its lookup holds nothing).
    void brokerNameThatDoesNotResolve() {
        TMqttOptions o = Options(1883);
        // The top-level domain "invalid" is reserved and has no hosts, so the lookup fails on any
        // network and port 1883 is never contacted.
        o.Host = QStringLiteral("no-such-broker.invalid");
        TMqttPublisher pub(o);
        QVERIFY(Wait([&] { return pub.StateText() != QLatin1String("MQTT: connecting"); }));
        QVERIFY2(pub.StateText().startsWith(QLatin1String(
                     "MQTT: reconnecting (the broker's name no-such-broker.invalid does not "
                     "resolve: ")),
                 qPrintable(pub.StateText()));
        // Gives the publisher something unsent, so that Finish has a reason to wait and the time
        // measured below means something.
        pub.AddSamples({Row(1000, 0)});
        QElapsedTimer closing;
        closing.start();
        pub.Finish(2000);
        // Nothing to wait for without a connection: far below the bound given.
        QVERIFY2(closing.elapsed() < 1000, qPrintable(QString::number(closing.elapsed())));
    }

    // TLS against a CA made here: the publisher checks the broker's
    // certificate with CAFile.
    void tlsWithTestCa() {
        QTemporaryDir dir;
        const QString d = dir.path();
        // Makes a self-signed CA. With -nodes the keys are written without a passphrase, so
        // neither openssl nor the broker stops to ask for one.
        QVERIFY(Run(QStringLiteral("openssl"),
                    QStringLiteral("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA "
                                   "-keyout ca.key -out ca.pem")
                        .split(' '),
                    d));
        WriteText(dir.filePath(QStringLiteral("san.cnf")),
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n", 0644);
        QVERIFY(Run(QStringLiteral("openssl"),
                    QStringLiteral("req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "
                                   "server.key -out server.csr")
                        .split(' '),
                    d));
        // The CA signs the broker's request. The alternative names are added in this step, through
        // -extfile.
        QVERIFY(Run(QStringLiteral("openssl"),
                    QStringLiteral("x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                                   "-CAcreateserial -days 2 -extfile san.cnf -out server.pem")
                        .split(' '),
                    d));
        // The broker gets a second port for TLS and keeps its plain one. The subscriber listens on
        // the plain port while the publisher uses TLS, so only the publisher's side of the
        // certificate check is tested.
        const int tlsPort = TMqttBroker::FreePort();
        TMqttBroker broker({QStringLiteral("listener %1 127.0.0.1").arg(tlsPort),
                            QStringLiteral("cafile %1/ca.pem").arg(d),
                            QStringLiteral("certfile %1/server.pem").arg(d),
                            QStringLiteral("keyfile %1/server.key").arg(d)});
        QVERIFY(broker.Start());
        TMqttSubscriber sub(broker.Port(), QStringLiteral("blendex/#"));
        QVERIFY(Wait([&] { return sub.Subscribed(); }));
        TMqttOptions o = Options(tlsPort);
        o.CAFile = dir.filePath(QStringLiteral("ca.pem"));
        TMqttPublisher pub(o);
        QVERIFY(Wait([&] { return pub.Connected(); }));
        // Slot 3 is the dilution of bed 4, the topic awaited below.
        pub.AddSamples({Row(5000, 3)});
        QVERIFY(sub.WaitFor([](const QList<TMqttMessage>& m) {
            for (const TMqttMessage& x : m)
                if (x.Topic == "blendex/rig1/bed/4/dilution")
                    return true;
            return false;
        }));
        // A CA that did not sign the broker's certificate: no connection.
        QVERIFY(Run(QStringLiteral("openssl"),
                    QStringLiteral("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Other "
                                   "-keyout other.key -out other.pem")
                        .split(' '),
                    d));
        // The broker and its certificate are unchanged; only the CA the next publisher trusts is
        // different, so a failure to connect comes from the check of the certificate.
        o.CAFile = dir.filePath(QStringLiteral("other.pem"));
        TMqttPublisher stranger(o);
        QVERIFY(Wait([&] { return stranger.StateText() != QLatin1String("MQTT: connecting"); }));
        // That something does not happen can only be shown by waiting: the half second leaves room
        // for a connection to come up wrongly after the first failure.
        QTest::qWait(500);
        QVERIFY(!stranger.Connected());
    }

    // The broker stopped while windows and events go on, then started
    // again: everything since the last acknowledgement comes afterwards,
    // in order, with its own time; a consumer keyed on (topic, time) sees
    // each once. Without the records the journal in memory carries it (an
    // outage long enough for the back-off to reach its 5 s bound); with
    // them, what the broker did not acknowledge is read back from the
    // records, through a journal that keeps less than the outage brings.
    void nothingLostAcrossAnOutage_data() {
        QTest::addColumn<bool>("records");
        QTest::addColumn<int>("outageSteps");
        QTest::addColumn<int>("windowsPerStep");
        // A step takes one real second, while the windows carry times of their own. Here 8 steps
        // of 10 bring 80 s of windows in 8 s; the row below brings 120 s of windows in 60 s.
        QTest::newRow("journal in memory, 8 s") << false << 8 << 10;
        QTest::newRow("from the records, 60 s") << true << 60 << 2;
    }
    void nothingLostAcrossAnOutage() {
        QFETCH(bool, records);
        QFETCH(int, outageSteps);
        QFETCH(int, windowsPerStep);
        TMqttBroker broker;
        QVERIFY(broker.Start());
        // A fixed id with clean=false gives the consumer a session that the broker saves when
        // stopped and restores when started, so the consumer's own absence cannot be the cause of
        // a missing message.
        auto sub = std::make_unique<TMqttSubscriber>(broker.Port(), QStringLiteral("blendex/#"),
                                                     QStringLiteral("consumer"), false);
        QVERIFY(Wait([&] { return sub->Subscribed(); }));
        QTemporaryDir dir;
        // The store and the backlog are declared before the publisher, so they are destroyed after
        // it. The publisher holds a bare pointer to the backlog, and the backlog refers to the
        // store.
        std::unique_ptr<TRecordStore> store;
        std::unique_ptr<TStoreBacklog> backlog;
        TMqttOptions o = Options(broker.Port());
        // Recent: the records' retention keeps them.
        const qint64 t0 = QDateTime::currentSecsSinceEpoch() - 7200;
        qint64 t = t0;
        if (records) {
            store = std::make_unique<TRecordStore>(
                StoreOptions(dir.filePath(QStringLiteral("records.sqlite"))), nullptr);
            backlog = std::make_unique<TStoreBacklog>(*store);
            o.Backlog = backlog.get();
            // Far less than the outage brings: 25 messages for each of 20 + 60 x 2 = 140 s are
            // 3500. Most of them can then only come from the records.
            o.KeptInMemory = 500;
            o.StartMs = t0 * 1000;
        }
        TMqttPublisher pub(o);
        QVERIFY(Wait([&] { return pub.Connected(); }));

        int events = 0;
        // Each second fed is 24 windows and one event, 25 messages. Time and the event number run
        // on from call to call, so the whole test is one unbroken series without gaps.
        auto feed = [&](int seconds) {
            for (int s = 0; s < seconds; ++s, ++t) {
                std::vector<TSampleRow> rows;
                for (int slot = 0; slot < 24; ++slot)
                    rows.push_back(Row(t, slot, static_cast<quint16>(1000 + slot)));
                // The store gets each window before the publisher does, so whatever the publisher
                // has to drop from memory is already on its way into the records.
                if (store)
                    store->AddSamples(rows);
                pub.AddSamples(rows);
                TRunEvent e;
                e.TimeMs = t * 1000 + 500;
                e.Kind = TEventKind::SetPointApplied;
                e.Detail = QStringLiteral("n=%1").arg(events++);
                if (store)
                    store->AddEvent(e);
                pub.AddEvent(e);
            }
        };
        feed(20);
        // The broker is stopped only after everything has been acknowledged. This is what lets the
        // test demand an exact number of acknowledgements at the end.
        QVERIFY(Wait([&] { return pub.Waiting() == 0 && !pub.Replaying(); }));
        broker.Stop();
        feed(20);
        QVERIFY(Wait(
            [&] { return pub.StateText().startsWith(QLatin1String("MQTT: reconnecting (")); }));
        QVERIFY(!pub.Connected());
        // Windows keep coming while the broker is away.
        for (int i = 0; i < outageSteps; ++i) {
            feed(windowsPerStep);
            QTest::qWait(1000);
        }
        // The messages that have piled up since the broker stopped: 25 x (20 + 80) = 2500 for the
        // journal in memory, 25 x (20 + 120) = 3500 with the records.
        const qint64 during = 25LL * (20 + outageSteps * windowsPerStep);
        if (records) {
            // Memory keeps its bound; the rest waits in the records.
            QVERIFY2(pub.Waiting() <= o.KeptInMemory, qPrintable(QString::number(pub.Waiting())));
            QVERIFY(pub.Replaying());
        } else {
            // Without records there is nowhere else to keep them, so the journal must hold the
            // full number.
            QCOMPARE(pub.Waiting(), during);
        }
        QVERIFY(broker.Start());
        // Longer than the back-off's bound of 5 s, since the publisher may just have begun such a
        // pause when the broker returns.
        QVERIFY(Wait([&] { return pub.Connected(); }, 15000));
        // New windows arrive while the old ones may still be going out; they must queue behind
        // them, or the check of the order below fails.
        feed(20);
        QVERIFY(Wait([&] { return pub.Waiting() == 0 && !pub.Replaying(); }, 60000));
        // The seconds fed in total: 20 + 20 + 80 + 20 = 140 without records and 20 + 20 + 120 + 20
        // = 180 with them, so 3500 or 4500 different messages.
        const int expected = static_cast<int>(t - t0);
        // Every (topic, time) once for the consumer; duplicates on the wire
        // (an acknowledgement lost with the connection) carry the same payload.
        QMap<QByteArray, QMap<QString, QByteArray>> seen;
        QVERIFY(sub->WaitFor(
            [&](const QList<TMqttMessage>& all) {
                int windows = 0;
                // Counting different pairs of topic and time, not messages, keeps a repeated
                // delivery from hiding one that is missing. Status messages are left out because
                // their number depends on the connections.
                QSet<QByteArray> keys;
                for (const TMqttMessage& m : all)
                    if (!m.Topic.endsWith("/status"))
                        keys.insert(m.Topic + ' ' +
                                    Json(m.Payload).value("time").toString().toUtf8());
                windows = static_cast<int>(keys.size());
                return windows == expected * 25;
            },
            30000));
        QMap<QByteArray, QString> last;
        for (const TMqttMessage& m : sub->Messages()) {
            if (m.Topic.endsWith("/status"))
                continue;
            // ISO times of one length and one offset sort as text in the order of time, so the
            // check below compares strings. A topic seen for the first time gives an empty string,
            // which is less than any time.
            const QString time = Json(m.Payload).value("time").toString();
            auto& perTopic = seen[m.Topic];
            if (perTopic.contains(time)) {
                // A second delivery is allowed only if it is the same to the byte. It then skips
                // the check of the order, since a repeat may come after later windows.
                QCOMPARE(perTopic[time], m.Payload);
                continue;
            }
            perTopic.insert(time, m.Payload);
            // First seen in order of time on every topic.
            QVERIFY2(last.value(m.Topic) < time,
                     qPrintable(QString::fromUtf8(m.Topic) + ' ' + time));
            last[m.Topic] = time;
        }
        // 24 topics for the windows, two for each of the 12 beds, and one for the events.
        QCOMPARE(seen.size(), 25);
        for (auto it = seen.cbegin(); it != seen.cend(); ++it)
            QCOMPARE(it.value().size(), expected);
        // Each acknowledged once: nothing was in flight when the broker went.
        QCOMPARE(pub.Acknowledged(), qint64(expected) * 25);
        // Both times checked here lie inside the outage. With 180 s fed, it covers seconds 20 to
        // 159, and t0 + 30 and t - 25 are seconds 30 and 155.
        if (records) {
            // A window read back from the records reads as it did live.
            for (const qint64 time : {t0 + 30, t - 25})
                QCOMPARE(Json(seen["blendex/rig1/bed/1/dilution"].value(
                             mqtt::IsoLocalTime(time * 1000, false))),
                         Json(mqtt::SamplePayload(Row(time, 0, 1000))));
            // The mark in the records: the last window and event.
            pub.Finish(2000);
            // The publisher was finished first, so its last mark can still reach the store; the
            // store is finished before the reader opens the file.
            store->Finish();
            TRecordReader reader;
            QString error;
            QVERIFY2(reader.Open(dir.filePath(QStringLiteral("records.sqlite")), &error),
                     qPrintable(error));
            std::optional<TPublishMark> mark;
            // The mark is looked up by the root of the topics, so rigs that share a database would
            // each have their own.
            QVERIFY(reader.PublishMark(QStringLiteral("blendex/rig1/"), &mark, &error));
            QVERIFY(mark);
            // The feed leaves t one past the last second fed, so the last window is at t - 1, in
            // slot 23 of 0 to 23.
            QCOMPARE(mark->SampleTime, t - 1);
            QCOMPARE(mark->SampleSlot, 23);
            QCOMPARE(mark->EventMs, (t - 1) * 1000 + 500);
            // Each second has a single event here, so its ordinal within the millisecond is 0. The
            // ordinal tells apart events that share their time.
            QCOMPARE(mark->EventOrdinal, 0);
        }
    }

    // Blendex closed while the broker is down and started again before it
    // comes back: the windows and events the broker never acknowledged are
    // published from the records, in order, each once, before the new
    // run's; two events of the same millisecond stay two.
    void restartWhileTheBrokerIsDown() {
        TMqttBroker broker;
        QVERIFY(broker.Start());
        // A persistent session again, since this subscriber has to live through the stop of the
        // broker between the two runs.
        TMqttSubscriber sub(broker.Port(), QStringLiteral("blendex/#"), QStringLiteral("later"),
                            false);
        QVERIFY(Wait([&] { return sub.Subscribed(); }));
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("records.sqlite"));
        // Recent: the records' retention keeps them.
        const qint64 t0 = QDateTime::currentSecsSinceEpoch() / 10 * 10 - 7200;
        qint64 t = t0;
        int events = 0;
        int firstRunEvents = 0;
        auto feed = [&](TRecordStore& store, TMqttPublisher& pub, int seconds) {
            for (int s = 0; s < seconds; ++s, ++t) {
                std::vector<TSampleRow> rows;
                for (int slot = 0; slot < 24; ++slot) {
                    // The value changes with the slot and with the second, so a window read back
                    // with the wrong slot or time would differ. The check at the end rebuilds it
                    // from the same formula; change both together.
                    rows.push_back(Row(t, slot, static_cast<quint16>(2000 + slot + t % 7)));
                    // Slot 5 alone alternates its alarm, on at even seconds, so an alarm flag lost
                    // or stuck in the records is noticed.
                    rows.back().Alarm = slot == 5 && t % 2 == 0;
                }
                store.AddSamples(rows);
                pub.AddSamples(rows);
                // Every fifth second has two events that agree in everything but the detail. A
                // mark made of the time alone could not say whether one or both had been
                // published.
                for (int n = 0; n < (t % 5 == 0 ? 2 : 1); ++n) {
                    TRunEvent e;
                    e.TimeMs = t * 1000 + 250;
                    e.Kind = TEventKind::FlowAlarm;
                    e.Bed = 6;
                    e.Part = 0;
                    e.Address = 106;
                    e.Detail = QStringLiteral("n=%1").arg(events++);
                    store.AddEvent(e);
                    pub.AddEvent(e);
                }
            }
        };
        // The options are shared by both runs, but each run puts in its own backlog, as the first
        // one's is gone by then.
        TMqttOptions o = Options(broker.Port());
        {
            TRecordStore store(StoreOptions(path), nullptr);
            TStoreBacklog backlog(store);
            o.Backlog = &backlog;
            o.StartMs = t0 * 1000;
            TMqttPublisher pub(o);
            QVERIFY(Wait([&] { return pub.Connected(); }));
            feed(store, pub, 10);
            QVERIFY(Wait([&] { return pub.Waiting() == 0 && !pub.Replaying(); }));
            QCOMPARE(pub.Acknowledged(), 10 * 24 + events);
            // 12 events so far: ten seconds, two of them with a second event. In the end there are
            // 40 + 8 = 48, so the next run has to acknowledge 30 x 24 + 36 = 756 messages.
            firstRunEvents = events;
            broker.Stop();
            // These 15 s reach the records and the publisher's memory, but no broker.
            feed(store, pub, 15);
            // The publisher gives up after at most half a second, and its memory goes with it.
            // What is left for the next run is what the store holds.
            pub.Finish(500);
            store.Finish();
        }
        {
            // The same file as before, so the new backlog finds the windows and events the first
            // run left behind.
            TRecordStore store(StoreOptions(path), nullptr);
            TStoreBacklog backlog(store);
            o.Backlog = &backlog;
            // The second run starts at its own first second; the 15 s before it belong to the
            // first run and can come only from the records.
            o.StartMs = t * 1000;
            TMqttPublisher pub(o);
            QStringList lines;
            // With this as the context object, lines sent from another thread are queued to the
            // test's thread and are delivered while Wait runs the event loop.
            connect(&pub, &TMqttPublisher::logLine, this,
                    [&](const QString& text) { lines << text; });
            // The second run adds its own windows before the broker is back, so the leftovers of
            // the first run must be sent ahead of them.
            feed(store, pub, 10);
            QTest::qWait(1000);
            QVERIFY(!pub.Connected());
            QVERIFY(pub.Replaying());
            QVERIFY(broker.Start());
            QVERIFY(Wait([&] { return pub.Connected(); }, 15000));
            // And five more seconds while the replay may still be running, to cover the change
            // from the records back to live windows.
            feed(store, pub, 5);
            QVERIFY2(Wait([&] { return pub.Waiting() == 0 && !pub.Replaying(); }, 30000),
                     qPrintable(QStringLiteral("%1 waiting, %2, %3 acknowledged")
                                    .arg(pub.Waiting())
                                    .arg(pub.Replaying() ? "replaying" : "live")
                                    .arg(pub.Acknowledged())));
            // Nothing published twice: the second run had acknowledged
            // what the first left (15 s) and its own (15 s), once each.
            QCOMPARE(pub.Acknowledged(), 30 * 24 + (events - firstRunEvents));
            // Nothing given up, no read of the records that failed.
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
            pub.Finish(2000);
            store.Finish();
        }
        const int seconds = static_cast<int>(t - t0);
        // Every message there, counted once each.
        QVERIFY(sub.WaitFor([&](const QList<TMqttMessage>& all) {
            // The whole payload is part of the key here, not just the time: two events of one
            // millisecond have the same time and differ only in the detail. In all 40 x 24 + 48 =
            // 1008 are expected.
            QSet<QByteArray> distinct;
            for (const TMqttMessage& m : all)
                if (!m.Topic.endsWith("/status"))
                    distinct.insert(m.Topic + ' ' + m.Payload);
            return distinct.size() >= seconds * 24 + events;
        }));
        // Each window once, in order, for a consumer keyed on (topic, time)
        // (the broker may hand its subscriber again what that had not
        // acknowledged when the broker stopped).
        for (int slot = 0; slot < 24; ++slot) {
            // Only the slot matters in this row: it is used to form the topic, so the time can be
            // 0.
            const TSampleRow r0 = Row(0, slot);
            QList<TMqttMessage> m;
            QSet<QByteArray> keys;
            for (const TMqttMessage& x : sub.On(mqtt::SampleTopic("blendex/rig1/", r0)))
                if (!keys.contains(x.Payload)) {
                    keys.insert(x.Payload);
                    m << x;
                }
            QCOMPARE(m.size(), seconds);
            // The list keeps the order of first arrival, so the window at index i must be the one
            // for second t0 + i. A gap or an exchange shows as a wrong time.
            for (int i = 0; i < seconds; ++i) {
                const QJsonObject w = Json(m[i].Payload);
                const qint64 time = t0 + i;
                QCOMPARE(w.value("time").toString(), mqtt::IsoLocalTime(time * 1000, false));
                // The values, the alarm and what the window was read
                // against, as they were live.
                const QJsonObject live = Json(mqtt::SamplePayload([&] {
                    TSampleRow r = Row(time, slot, static_cast<quint16>(2000 + slot + time % 7));
                    r.Alarm = slot == 5 && time % 2 == 0;
                    return r;
                }()));
                QCOMPARE(w, live);
            }
        }
        QList<TMqttMessage> ev;
        QSet<QByteArray> seenEvents;
        for (const TMqttMessage& x : sub.On("blendex/rig1/events"))
            if (!seenEvents.contains(x.Payload)) {
                seenEvents.insert(x.Payload);
                ev << x;
            }
        QCOMPARE(ev.size(), events);
        // The number in the detail ran on through both runs, so n=0 to n=47 in this order shows
        // that the first run's events came before the second's, and both events of a shared
        // millisecond in turn.
        for (int i = 0; i < events; ++i) {
            const QJsonObject e = Json(ev[i].Payload);
            QCOMPARE(e.value("detail").toString(), QStringLiteral("n=%1").arg(i));
            QCOMPARE(e.value("kind").toString(), QStringLiteral("flow_alarm"));
            QCOMPARE(e.value("address").toInt(), 106);
        }
    }

    // The supervisor on the scripted line: Enabled=0 connects nothing;
    // Enabled=1 publishes the windows as they close, takes flow commands
    // through the rig's checks only with Commands=1, and answers each.
    void supervisorPublishesAndTakesCommands() {
        TMqttBroker broker;
        QVERIFY(broker.Start());
        TMqttSubscriber sub(broker.Port(), QStringLiteral("blendex/#"));
        QVERIFY(Wait([&] { return sub.Subscribed(); }));
        {
            // Commands are on while MQTT is off: that setting alone must not bring a connection
            // about.
            TRig off(broker.Port(), false, true);
            QVERIFY(!off.Supervisor->Mqtt());
            QTest::qWait(300);
            off.Supervisor->Close();
        }
        // The bare connections with which Start probes the port do not count, as mosquitto writes
        // this line only once a client has logged in.
        QCOMPARE(broker.Log().count(QLatin1String("New client connected")), 1); // the subscriber

        TRig rig(broker.Port(), true, true);
        QVERIFY(rig.Supervisor->Mqtt());
        QVERIFY(Wait([&] { return rig.Supervisor->Mqtt()->Connected(); }));
        QVERIFY(
            Wait([&] { return rig.Log.WM.filter(QStringLiteral("MQTT: connected")).size() == 1; }));
        rig.Supervisor->Start();
        // Two rounds of reads make sure that measured values have come in before the window is
        // closed.
        QVERIFY(Wait([&] { return rig.Measured(2); }));
        // The rig's clock is the fake one and stands still unless moved, so the window closes by
        // this second and the Tick after it, not by real time passing.
        rig.Clock.Advance(1000);
        rig.Supervisor->Recorder().Tick();
        QVERIFY(sub.WaitFor([](const QList<TMqttMessage>& m) {
            for (const TMqttMessage& x : m)
                if (x.Topic == "blendex/lab/bed/1/dilution")
                    return true;
            return false;
        }));
        const QJsonObject w = Json(sub.On("blendex/lab/bed/1/dilution")[0].Payload);
        // Through the whole chain: the scripted MFC 101 answers 16000, which is half of its
        // capacity of 1000.
        QCOMPARE(w.value("mean").toDouble(), 500.0);
        QCOMPARE(w.value("capacity").toDouble(), 1000.0);
        QCOMPARE(w.value("set_point").toDouble(), 500.0);
        QVERIFY(w.value("readings").toInt() >= 1);
        QCOMPARE(w.value("unit").toInt(), 3);

        // A command carried out, one refused by the rig's checks, one malformed.
        sub.Publish("blendex/lab/cmd/bed/1/flow", R"({"value":4,"id":"c1"})");
        // Well formed, but bed 5 is set to N in the rig's table.
        sub.Publish("blendex/lab/cmd/bed/5/flow", R"({"value":1,"id":"c2"})");
        sub.Publish("blendex/lab/cmd/bed/1/flow", R"({"value":"lots","id":"c3"})");
        // The same id again, and a command left retained at the broker.
        sub.Publish("blendex/lab/cmd/bed/1/flow", R"({"value":3,"id":"c1"})");
        // Retained at the broker: live it comes as any command (bed 2's flow
        // MFC); at the next subscription, after a reconnect, it comes marked
        // retained and is not carried out again.
        sub.Publish("blendex/lab/cmd/bed/2/flow", R"({"value":2,"id":"c4"})", true);
        // Five commands, five answers: c1, c2, c3, c1 again and c4. Waiting for them before the
        // cut makes sure that c4 was first taken live.
        QVERIFY(sub.WaitFor(
            [&](const QList<TMqttMessage>&) { return sub.On("blendex/lab/cmd/ack").size() == 5; }));
        // On reconnecting, the publisher subscribes again and the broker hands it the retained c4,
        // which accounts for the sixth answer.
        rig.Supervisor->Mqtt()->DropConnection();
        QVERIFY(sub.WaitFor(
            [&](const QList<TMqttMessage>&) { return sub.On("blendex/lab/cmd/ack").size() == 6; }));
        // Answers by id (a refusal of the form comes before one that took
        // the rig's checks): the first answer of each, and every reason.
        QMap<QString, QJsonObject> acks;
        // A multimap, because c1 and c4 are each answered twice and both reasons are looked at.
        QMultiMap<QString, QString> reasons;
        for (const TMqttMessage& m : sub.On("blendex/lab/cmd/ack")) {
            const QJsonObject a = Json(m.Payload);
            const QString id = a.value("id").toString();
            if (a.value("reason").toString() == QLatin1String("id already taken"))
                QCOMPARE(id, QStringLiteral("c1"));
            else if (!acks.contains(id))
                acks[id] = a;
            reasons.insert(id, a.value("reason").toString());
        }
        QVERIFY(reasons.values("c1").contains(QStringLiteral("id already taken")));
        QCOMPARE(acks["c4"].value("outcome").toString(), QStringLiteral("done"));
        QCOMPARE(reasons.values("c4").size(), 2);
        QVERIFY(reasons.values("c4").contains(QStringLiteral("a retained command is not taken")));
        // The answers could be right and the command still be carried out twice, so the writes
        // that reached MFC 202 are counted: function 6 on register 33, the set point.
        int bed2Writes = 0;
        for (const auto& r : rig.Devices.Requests())
            if (r.Function == 6 && r.Address == 202 && r.A == 33)
                ++bed2Writes;
        QCOMPARE(bed2Writes, 1);
        QCOMPARE(acks["c1"].value("outcome").toString(), QStringLiteral("done"));
        QCOMPARE(acks["c2"].value("outcome").toString(), QStringLiteral("refused"));
        QVERIFY(acks["c2"].value("reason").toString().contains(QLatin1String("not in use")));
        QCOMPARE(acks["c3"].value("outcome").toString(), QStringLiteral("refused"));
        QVERIFY(Wait([&] {
            for (const auto& r : rig.Devices.Requests())
                if (r.Function == 6 && r.Address == 201 && r.A == 33)
                    return true;
            return false;
        }));
        // 4 of 10 l/min: 32000 / 10 x 4.
        quint16 written = 0;
        // The loop keeps the last write to MFC 201. Had the repeated c1 with its value of 3 been
        // carried out, this would be 32000 / 10 x 3 = 9600.
        for (const auto& r : rig.Devices.Requests())
            if (r.Function == 6 && r.Address == 201 && r.A == 33)
                written = r.B;
        QCOMPARE(written, quint16(12800));
        QCOMPARE(rig.Supervisor->Model().Bed(1).Flow.SetPointText, QStringLiteral("4.00"));
        // The log lines come as queued calls from the publisher's thread: c2, c3,
        // c1 again and c4 retained.
        QVERIFY(Wait([&] { return rig.Log.WM.filter(QStringLiteral("refused")).size() >= 4; }));
        // The wait above passes at four or more, so the exact number is checked separately to
        // catch a refusal too many.
        QCOMPARE(rig.Log.WM.filter(QStringLiteral("refused")).size(), 4);
        rig.Supervisor->Close();
        QVERIFY(sub.WaitFor([&](const QList<TMqttMessage>&) {
            const auto s = sub.On("blendex/lab/status");
            return !s.isEmpty() &&
                   Json(s.last().Payload).value("state") == QLatin1String("offline");
        }));
    }

    // Commands=0: nothing subscribed, so a command is neither carried out
    // nor answered.
    void commandsOffTakeNothing() {
        TMqttBroker broker;
        QVERIFY(broker.Start());
        TMqttSubscriber sub(broker.Port(), QStringLiteral("blendex/#"));
        QVERIFY(Wait([&] { return sub.Subscribed(); }));
        // Enabled, but with commands off; the rig still connects and publishes.
        TRig rig(broker.Port(), true, false);
        QVERIFY(Wait([&] { return rig.Supervisor->Mqtt()->Connected(); }));
        rig.Supervisor->Start();
        // The rig is running and talking to its MFCs by now, so nothing but the setting stands in
        // the way of the command.
        QVERIFY(Wait([&] { return rig.Measured(1); }));
        sub.Publish("blendex/lab/cmd/bed/1/flow", R"({"value":4,"id":"c1"})");
        QTest::qWait(1000);
        QVERIFY(sub.On("blendex/lab/cmd/ack").isEmpty());
        for (const auto& r : rig.Devices.Requests())
            QVERIFY(!(r.Function == 6 && r.Address == 201));
        // Shows that the broker's log does record subscriptions, here the subscriber's own.
        // Without this the next check would also pass on a log that names none.
        QVERIFY(broker.Log().contains(QLatin1String("Received SUBSCRIBE from consumer")) ||
                broker.Log().contains(QLatin1String("Received SUBSCRIBE")));
        // The search relies on the publisher's client id starting with "blendex-"; if that prefix
        // changes, this text must change with it.
        QVERIFY(!broker.Log().contains(QLatin1String("Received SUBSCRIBE from blendex-")));
        rig.Supervisor->Close();
    }
};

// Runs the tests under a QCoreApplication, which gives the waits their event loop and needs no
// display. The moc file is included below because the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestMqtt)
#include "tst_mqtt.moc"
