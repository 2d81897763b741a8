/*
 * Runs the exchange with the partner program over window messages. RegisterLinkWindow creates the
 * window whose handler is LinkWindowMessage; copy-data messages go from there to WMCopyData, which
 * logs the content and then acts on lock, unlock, flow and data requests. Outgoing texts and
 * records pass through the ILinkSender, and a positive result from it is taken as received.
 * AnnounceToPartner hands that sender the current window handle, so the window has to be
 * registered before it.
 */
#include "domain/link/PartnerLink.h"

#include "domain/link/PartnerCommand.h"

#include "domain/Ports.h"
#include "domain/records/Recorder.h"
#include "domain/rig/RigModel.h"
#include "domain/setpoints/SetPointWriter.h"
#include "platform/core/Clock.h"
#include "platform/core/Errors.h"
#include "platform/core/SysUtils.h"
#include "platform/wm/WmWindow.h"

#include <QtGlobal>
#include <climits>
#include <cmath>

namespace blx {

// ---------------------------------------------------------------- library

namespace {

class TCopyBridgeSender final : public ILinkSender {
public:
    void InitLibrary(TWindowHandle ownWindow, const QString& receiverClass,
                     const QString& receiverCaption) override {
        // The qualifier picks the library's free function; without it the call would find this
        // method and recurse without end.
        blx::InitLibrary(ownWindow, receiverClass, receiverCaption);
    }
    bool FindWindow(const QString& className, const QString& caption) override {
        return blx::FindWindow(className, caption) != 0;
    }
    std::int32_t SendString(const QString& text) override { return blx::SendString(text); }
    std::int32_t SendRecord(const TSampleRecord& record) override {
        return blx::SendRecord(record);
    }
};

// A partner's text must stay on its own log line: a line break in it would
// otherwise start a line that looks like one of the program's own. Control
// characters are shown as their visible symbols (U+2400 block).
QString LogSafe(const QString& text) {
    QString out = text;
    for (QChar& ch : out) {
        const char16_t u = ch.unicode();
        // A text of "A", line feed, "B" comes out as A, U+240A, B, since 0x2400 + 0x0A is 0x240A.
        if (u < 0x20)
            ch = QChar(static_cast<char16_t>(0x2400 + u));
        else if (u == 0x7F)
            ch = QChar(static_cast<char16_t>(0x2421));
        else if (u == 0x2028 || u == 0x2029 || u == 0x85)
            ch = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

// Nearest whole number, halves to the even neighbour, kept inside 32 bits.
qint32 RoundHalfEven(double v) {
    // Written as a negated comparison so that NaN, which fails the comparison, also ends here; the
    // cast at the end would be undefined for it and for values out of range.
    if (!(v > double(INT32_MIN)))
        return INT32_MIN;
    if (!(v < double(INT32_MAX)))
        return INT32_MAX;
    const double fl = std::floor(v);
    const double diff = v - fl;
    double r = fl;
    // 2.5 has floor 2, which is even, and stays 2; 3.5 has floor 3 and goes to 4; -2.5 has floor
    // -3 and goes to -2.
    if (diff > 0.5 || (diff == 0.5 && std::fmod(fl, 2.0) != 0.0))
        r = fl + 1.0;
    return static_cast<qint32>(r);
}

} // namespace

ILinkSender& CopyBridgeSender() {
    // Created on the first call and shared by all callers, so the reference holds until static
    // objects are destroyed at exit.
    static TCopyBridgeSender sender;
    return sender;
}

// ---------------------------------------------------------------- link

TPartnerLink::TPartnerLink(TRigModel& model, TSetPointWriter& setPoints, ILinkSender& sender,
                           ILogSink& log, const IClock& clock)
    : FModel(model), FSetPoints(setPoints), FSender(sender), FLog(log), FClock(clock) {}

TPartnerLink::~TPartnerLink() {
    // The window's handler captures this link, so the window has to go before the members the
    // handler uses.
    UnregisterLinkWindow();
}

QString TPartnerLink::NowText() const {
    return DateTimeToStr(FClock.Now());
}

qint32 TPartnerLink::Handle() const {
    return FWindow ? FWindow->Handle() : 0;
}

void TPartnerLink::RegisterLinkWindow(const QString& className, const QString& caption) {
    // A second registration replaces the first; without this the earlier window would leak with a
    // handler still pointing at this link.
    UnregisterLinkWindow();
    FWindow = new TWmWindow(className, caption,
                            [this](const TWindowMessage& m) { return LinkWindowMessage(m); });
    // An invalid window is kept rather than deleted: AnnounceToPartner takes its error text from
    // it for the message log.
    if (!FWindow->IsValid())
        qWarning("Blendex: %s", qPrintable(FWindow->ErrorString()));
}

void TPartnerLink::UnregisterLinkWindow() {
    delete FWindow;
    FWindow = nullptr;
}

qint32 TPartnerLink::LinkWindowMessage(const TWindowMessage& msg) {
    switch (msg.Msg) {
    case WM_COPYDATA:
        // An error while handling is shown like any other; the sender still
        // gets the handle, which only confirms receipt.
        Guarded([&] { WMCopyData(msg.WParam, TCopyDataStruct::FromMessage(msg)); });
        return Handle();
    case WM_USER:
    case WM_BRINGTOFRONT:
        if (OnBringToFront)
            OnBringToFront();
        return 0;
    default:
        return 0;
    }
}

void TPartnerLink::AnnounceToPartner() {
    // The sender gets the program's own window and the partner's class and caption before it is
    // asked to find or send anything.
    FSender.InitLibrary(Handle(), QString::fromLatin1(kPartnerClassName),
                        QString::fromLatin1(kPartnerCaption));
    if (FWindow && !FWindow->IsValid())
        FLog.AddWMLog(TimeStampPrefix(FClock.Now()) + QStringLiteral("*** ") +
                      FWindow->ErrorString());
    const bool found = FSender.FindWindow(QString::fromLatin1(kPartnerClassName),
                                          QString::fromLatin1(kPartnerCaption));
    const bool active = found && FSender.SendString(QStringLiteral("WM_OPENED")) > 0;
    FLog.AddWMLog(TimeStampPrefix(FClock.Now()) +
                  (active ? QStringLiteral("*** Receiver Active")
                          : QStringLiteral("*** Receiver not Active")));
}

bool TPartnerLink::PartnerLetsClose() {
    // A positive result counts as the partner taking the text and makes this false; 0 or a
    // negative result lets the program close.
    return FSender.SendString(QStringLiteral("WM_CLOSED")) <= 0;
}

qint32 TPartnerLink::WMCopyData(qint32 wParam, const TCopyDataStruct& cds) {
    // Partner texts go into the log as plain text; multi-argument arg() keeps
    // a "%1" inside them from being substituted again.
    const unsigned kind = cds.dwData & 0xFF;
    FLog.AddWMLog(QStringLiteral("WM_CopyData from: %1").arg(wParam));
    // Only the low byte of dwData tells the kind, so higher bits are ignored; an unknown kind
    // leaves just the line above in the log.
    switch (kind) {
    case cdkString: {
        const QString text = HandleCopyDataString(cds);
        FLog.AddWMLog(QStringLiteral("Received string \"%1\" at %2").arg(LogSafe(text), NowText()));
        // The raw text is compared, not its log form, and must match whole; other texts are only
        // logged.
        if (text == QLatin1String("WM_LOCK")) {
            FModel.SetControlsEnabled(false);
            if (Recorder)
                Recorder->Note(TEventKind::Locked);
        } else if (text == QLatin1String("WM_UNLOCK")) {
            FModel.SetControlsEnabled(true);
            if (Recorder)
                Recorder->Note(TEventKind::Unlocked);
        }
        break;
    }
    case cdkImage: {
        // The stream is released on every path out of this block.
        const std::unique_ptr<QBuffer> stream = HandleCopyDataImage(cds);
        stream->open(QIODevice::ReadOnly);
        stream->seek(0);
        FLog.AddWMLog(QStringLiteral("Received image at %1").arg(NowText()));
        break;
    }
    case cdkRecord: {
        TSampleRecord sampleRecord;
        HandleCopyDataRecord(&sampleRecord, cds);
        FLog.AddWMLog(QStringLiteral("Received record at %1").arg(NowText()));
        FLog.AddWMLog(QStringLiteral("sampleRecord.s = %1").arg(LogSafe(sampleRecord.Tag())));
        FLog.AddWMLog(QStringLiteral("sampleRecord.i = %1").arg(sampleRecord.i));
        FLog.AddWMLog(QStringLiteral("sampleRecord.f = %1").arg(FormatF(sampleRecord.f)));
        FLog.AddWMLog(QStringLiteral("sampleRecord.d = %1")
                          .arg(DateTimeToStr(OleToDateTime(sampleRecord.d))));
        // A tag outside the command table ends here, after its fields were logged.
        if (const std::optional<TPartnerCommand> command =
                TPartnerCommand::FromRecord(sampleRecord)) {
            // Flow commands go whole to the set point writer; the one remaining kind, a data
            // request, needs only the channel.
            if (command->IsFlowCommand())
                FSetPoints.SetBedFlow(*command);
            else
                SendBedData(command->Channel);
        }
        break;
    }
    case cdkInteger:
        FLog.AddWMLog(QStringLiteral("Received Integer %1 at %2")
                          .arg(QString::number(HandleCopyDataInteger(cds)), NowText()));
        break;
    case cdkFloat:
        FLog.AddWMLog(QStringLiteral("Received Float %1 at %2")
                          .arg(FormatF(HandleCopyDataFloat(cds)), NowText()));
        break;
    case cdkBoolean:
        FLog.AddWMLog(QStringLiteral("Received Boolean %1 at %2")
                          .arg(QString::number(HandleCopyDataBoolean(cds) ? 1 : 0), NowText()));
        break;
    default:
        break;
    }
    return Handle();
}

void TPartnerLink::SendBedData(qint32 channel) {
    // A channel that no bed serves gives 0, and the request then gets no answer and no log line
    // here.
    const int bed = FModel.FindBedByChannelText(QString::number(channel));
    if (bed == 0)
        return;
    TSampleRecord record;
    record.SetTag(QStringLiteral("WM_BDATA"));
    // The numbers the bed's cells show: the measured dilution flow rounded to
    // a whole number, halves to the even neighbour, and the totaliser.
    record.i = RoundHalfEven(FModel.ShownReading(TMfcId(bed, TMfcPart::Dilution)));
    record.f = static_cast<float>(FModel.ShownTotaliser(bed));
    record.d = DateTimeToOle(FClock.Now());
    // A positive result is printed as the receiver's window handle; 0 or less is logged as no
    // receiver.
    const std::int32_t result = FSender.SendRecord(record);
    if (result > 0)
        FLog.AddWMLog(QStringLiteral("[WM_BDATA] Receiver HWND %1 message confirmed! at %2")
                          .arg(QString::number(result), NowText()));
    else
        FLog.AddWMLog(QStringLiteral("CopyData Receiver NOT found!"));
}

} // namespace blx
