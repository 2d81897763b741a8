// The main window's handler of WM_COPYDATA: what arrived goes to the message
// log first, then the few recognised commands are carried out.

#include "app/BlendexUnit.h"
#include "link/CopyBridge.h"
#include "platform/core/SysUtils.h"

namespace blx {

static QString NowText() { return DateTimeToStr(QDateTime::currentDateTime()); }

// A partner's text must stay on its own log line: a line break in it would
// otherwise start a line that looks like one of Blendex's own. Control
// characters are shown as their visible symbols (U+2400 block).
static QString LogSafe(const QString& text) {
    QString out = text;
    for (QChar& ch : out) {
        const char16_t u = ch.unicode();
        if (u < 0x20)
            ch = QChar(static_cast<char16_t>(0x2400 + u));
        else if (u == 0x7F)
            ch = QChar(static_cast<char16_t>(0x2421));
        else if (u == 0x2028 || u == 0x2029 || u == 0x85)
            ch = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

qint32 TfrmBlendex::WMCopyData(qint32 wParam, const TCopyDataStruct& cds) {
    // Partner texts go into the log as plain text; multi-argument arg() keeps
    // a "%1" inside them from being substituted again.
    const unsigned kind = cds.dwData & 0xFF;
    AddWMLog(QStringLiteral("WM_CopyData from: %1").arg(wParam));
    switch (kind) {
    case cdkString: {
        const QString text = HandleCopyDataString(cds);
        AddWMLog(QStringLiteral("Received string \"%1\" at %2").arg(LogSafe(text), NowText()));
        if (text == QLatin1String("WM_LOCK"))
            SetControlsEnabled(false);
        else if (text == QLatin1String("WM_UNLOCK"))
            SetControlsEnabled(true);
        break;
    }
    case cdkImage: {
        // The stream is released on every path out of this block.
        const std::unique_ptr<QBuffer> stream = HandleCopyDataImage(cds);
        stream->open(QIODevice::ReadOnly);
        stream->seek(0);
        AddWMLog(QStringLiteral("Received image at %1").arg(NowText()));
        break;
    }
    case cdkRecord: {
        TSampleRecord sampleRecord;
        HandleCopyDataRecord(&sampleRecord, cds);
        AddWMLog(QStringLiteral("Received record at %1").arg(NowText()));
        AddWMLog(QStringLiteral("sampleRecord.s = %1").arg(LogSafe(sampleRecord.Tag())));
        AddWMLog(QStringLiteral("sampleRecord.i = %1").arg(sampleRecord.i));
        AddWMLog(QStringLiteral("sampleRecord.f = %1").arg(FormatF(sampleRecord.f)));
        AddWMLog(QStringLiteral("sampleRecord.d = %1").arg(DateTimeToStr(OleToDateTime(sampleRecord.d))));
        if (sampleRecord.s == "WM_GETDATA") {
            SendBedData(sampleRecord.i);
        } else {
            for (const char* command : {"WM_SBFV", "WM_SBFF", "WM_SBFR", "WM_SBFP"}) {
                if (sampleRecord.s == command) {
                    SetBedFlow(sampleRecord);
                    break;
                }
            }
        }
        break;
    }
    case cdkInteger:
        AddWMLog(QStringLiteral("Received Integer %1 at %2")
                     .arg(QString::number(HandleCopyDataInteger(cds)), NowText()));
        break;
    case cdkFloat:
        AddWMLog(QStringLiteral("Received Float %1 at %2").arg(FormatF(HandleCopyDataFloat(cds)), NowText()));
        break;
    case cdkBoolean:
        AddWMLog(QStringLiteral("Received Boolean %1 at %2")
                     .arg(QString::number(HandleCopyDataBoolean(cds) ? 1 : 0), NowText()));
        break;
    default:
        break;
    }
    return Handle();
}

} // namespace blx
