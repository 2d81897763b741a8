/*
 * Parses an ini text strictly and returns the first problem found, or an empty string. One pass
 * over the lines fills a map and refuses duplicates and malformed lines, then the required keys
 * are looked up in that map. The caller's map is written only on success.
 */
#include "ConfigCheck.h"

#include <QStringList>

namespace blx::longrun {

namespace {

// Names are in lower case because the parser folds sections and keys before storing them. Only
// presence is checked, so a key with an empty value passes.
const char* const kRequired[][2] = {
    {"modbusconnection", "port"},
    {"modbusconnection", "baudrate"},
    {"modbusconnection", "silentinterval"},
    {"modbusconnection", "receivetimeout"},
    {"modbusconnection", "maxretries"},
    {"devices", "mfcs"},
    {"setpoints", "dilution_sps"},
    {"setpoints", "flow_sps"},
    {"setpoints", "dilutor_input"},
    {"setpoints", "bed_flush"},
    {"setpoints", "bed_flushf"},
    {"setpoints", "alarm_band"},
    {"setpoints", "transition_time"},
    {"setpoints", "channels"},
    {"setpoints", "com_maxerror"},
};

} // namespace

QString CheckConfigText(const QByteArray& text, TIniMap* out) {
    if (text.isEmpty())
        return QStringLiteral("the file is empty");
    // A text cut inside a line lacks the final line end. With it, split yields one empty last
    // piece, which the blank-line test skips.
    if (!text.endsWith('\n'))
        return QStringLiteral("the file does not end with a line end (cut?)");
    TIniMap ini;
    QString section;
    const QList<QByteArray> lines = text.split('\n');
    for (int n = 0; n < lines.size(); ++n) {
        QByteArray raw = lines[n];
        if (raw.endsWith('\r'))
            raw.chop(1);
        if (raw.contains('\0') || raw.contains('\r'))
            return QStringLiteral("line %1 holds a NUL or a lone CR").arg(n + 1);
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) ||
            line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']')) || line.size() < 3)
                return QStringLiteral("line %1 is a broken section header: %2")
                    .arg(n + 1)
                    .arg(line.left(80));
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            if (ini.contains(section))
                return QStringLiteral("section [%1] appears twice").arg(section);
            // This inserts an empty section, so a repeated header is caught even when the first
            // one held no keys.
            ini[section];
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // The index is -1 for "port" and 0 for "=5"; both are refused. Only the first equals sign
        // splits, so "a=b=c" stores "b=c" under "a".
        if (eq <= 0 || section.isEmpty())
            return QStringLiteral("line %1 is neither a section nor a key: %2")
                .arg(n + 1)
                .arg(line.left(80));
        const QString key = line.left(eq).trimmed().toLower();
        if (ini[section].contains(key))
            return QStringLiteral("key %1 appears twice in [%2]").arg(key, section);
        ini[section][key] = line.mid(eq + 1).trimmed();
    }
    for (const auto& rk : kRequired) {
        const QString s = QString::fromLatin1(rk[0]), k = QString::fromLatin1(rk[1]);
        // A missing section yields an empty map here, so it is reported as a missing key.
        if (!ini.value(s).contains(k))
            return QStringLiteral("key %1 of [%2] is missing").arg(k, s);
    }
    if (out)
        *out = ini;
    return {};
}

} // namespace blx::longrun
