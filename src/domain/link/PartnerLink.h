#pragma once
// The program on the message link: its window there, the announcement to
// the partner program, the question before closing, and every message the
// partner sends (WMCopyData): logged first, then the few recognised
// commands carried out, and data requests answered (SendBedData).

#include "platform/copybridge/CopyBridge.h"

#include <QObject>
#include <QString>
#include <functional>

namespace blx {

class IClock;
class ILinkSender;
class ILogSink;
class TRecorder;
class TRigModel;
class TSetPointWriter;
class TWmWindow;

class TPartnerLink {
public:
    static constexpr const char* kPartnerClassName = "TPagesDlg";
    static constexpr const char* kPartnerCaption = "Online";

    TPartnerLink(TRigModel& model, TSetPointWriter& setPoints, ILinkSender& sender, ILogSink& log,
                 const IClock& clock);
    ~TPartnerLink();
    TPartnerLink(const TPartnerLink&) = delete;
    TPartnerLink& operator=(const TPartnerLink&) = delete;

    // The program's window on the link (class and caption of the main
    // window), registered until UnregisterLinkWindow or destruction.
    void RegisterLinkWindow(const QString& className, const QString& caption);
    void UnregisterLinkWindow();
    TWmWindow* LinkWindow() const { return FWindow; }
    // The window's handle on the link; 0 when it could not be registered.
    qint32 Handle() const;

    // Every message that reaches the window.
    qint32 LinkWindowMessage(const struct TWindowMessage& msg);
    // WM_COPYDATA from the partner; the result is always Handle().
    qint32 WMCopyData(qint32 wParam, const TCopyDataStruct& cds);
    // The show handler's part: start the library and announce the program.
    void AnnounceToPartner();
    // The close query's part: true unless the partner takes "WM_CLOSED".
    bool PartnerLetsClose();
    // Answers a data request for the bed serving the channel ("WM_BDATA").
    void SendBedData(qint32 channel);

    // A second start asked for the program's window (show, raise, activate).
    std::function<void()> OnBringToFront;
    // Where the lock and unlock are recorded; none by default.
    TRecorder* Recorder = nullptr;

private:
    QString NowText() const;

    TRigModel& FModel;
    TSetPointWriter& FSetPoints;
    ILinkSender& FSender;
    ILogSink& FLog;
    const IClock& FClock;
    TWmWindow* FWindow = nullptr;
};

} // namespace blx
