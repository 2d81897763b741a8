#pragma once
// A main window on a simulated rig for the acquisition tests: a Config.ini
// with the beds in use, their slave addresses and the simulator's port, and
// helpers to read the journal and the logs.

#include "app/BlendexUnit.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

namespace blx::test {

struct AcqConfig {
    QList<int> BedsInUse;
    // Slave addresses that differ from the client's Tag (Tag -> address).
    QMap<int, int> Addresses;
    QString Port;
    int MaxErr = 3;
    int ReceiveTimeoutMs = 100;
    int AlarmBand = 50;
    // Extra lines for [Setpoints] (Dilution_SPs=..., Channels=...).
    QStringList Setpoints;
};

// Writes the file the window loads.
void WriteAcqConfig(const QString& path, const AcqConfig& cfg);

// The simulator journal's requests (one object per request).
QList<QJsonObject> JournalRequests(const QStringList& lines);

// Lines of the memo that contain `part`.
int CountLines(const QStringList& lines, const QString& part);

} // namespace blx::test
