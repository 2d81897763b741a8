// The main window on the message link: its registration, the announcement
// when it is first shown, the question before it closes, and the hand-over
// requests of a second start.

#include "app/BlendexUnit.h"
#include "link/CopyBridge.h"
#include "platform/core/Application.h"
#include "platform/core/SysUtils.h"
#include "platform/wm/WmWindow.h"

#include <QtGlobal>

namespace blx {

qint32 TfrmBlendex::Handle() const { return LinkWindow ? LinkWindow->Handle() : 0; }

void TfrmBlendex::RegisterLinkWindow() {
    LinkWindow = new TWmWindow(QString::fromLatin1(kClassName), QString::fromLatin1(kCaption),
                               [this](const TWindowMessage& m) { return LinkWindowMessage(m); }, this);
    if (!LinkWindow->IsValid())
        qWarning("Blendex: %s", qPrintable(LinkWindow->ErrorString()));
}

void TfrmBlendex::UnregisterLinkWindow() {
    delete LinkWindow;
    LinkWindow = nullptr;
}

qint32 TfrmBlendex::LinkWindowMessage(const TWindowMessage& msg) {
    switch (msg.Msg) {
    case WM_COPYDATA: {
        // An error while handling is shown like any other; the sender still
        // gets the handle, which only confirms receipt.
        Guarded([&] { WMCopyData(msg.WParam, TCopyDataStruct::FromMessage(msg)); });
        return Handle();
    }
    case WM_USER:
    case WM_BRINGTOFRONT:
        BringToFrontRequested();
        return 0;
    default:
        return 0;
    }
}

void TfrmBlendex::BringToFrontRequested() {
    if (isMinimized())
        showNormal();
    else
        show();
    raise();
    activateWindow();
}

void TfrmBlendex::AnnounceToPartner() {
    InitLibrary(Handle(), QString::fromLatin1(kPartnerClassName), QString::fromLatin1(kPartnerCaption));
    if (LinkWindow && !LinkWindow->IsValid())
        AddWMLog(TimeStampPrefix() + QStringLiteral("*** ") + LinkWindow->ErrorString());
    const bool found = FindWindow(QString::fromLatin1(kPartnerClassName), QString::fromLatin1(kPartnerCaption)) != 0;
    const bool active = found && SendString(QStringLiteral("WM_OPENED")) > 0;
    AddWMLog(TimeStampPrefix() +
             (active ? QStringLiteral("*** Receiver Active") : QStringLiteral("*** Receiver not Active")));
}

bool TfrmBlendex::PartnerLetsClose() { return SendString(QStringLiteral("WM_CLOSED")) <= 0; }

} // namespace blx
