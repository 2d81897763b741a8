#pragma once
// Whether a Config.ini on disk is whole: every line is a section, a key with
// its value, a comment or blank, and the keys the program relies on are
// there once each.

#include <QByteArray>
#include <QMap>
#include <QString>

namespace blx::longrun {

// Section (lower case) -> key (lower case) -> value, from the file's text.
using TIniMap = QMap<QString, QMap<QString, QString>>;

// Empty when the text is a whole Config.ini; otherwise what is wrong. `ini`
// receives the values read.
QString CheckConfigText(const QByteArray& text, TIniMap* ini = nullptr);

} // namespace blx::longrun
