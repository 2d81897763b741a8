#include "app/Program.h"

#include "app/BlendexUnit.h"
#include "platform/core/Application.h"
#include "platform/core/SignalWatcher.h"

namespace blx {

int RunProgram(int argc, char** argv) {
    TApplication app(argc, argv);
    TApplication::setApplicationName(QStringLiteral("Blendex"));
    TApplication::setApplicationDisplayName(QStringLiteral("Blendex"));
    // Closing the main window ends the program.
    TApplication::setQuitOnLastWindowClosed(true);

    auto* window = new TfrmBlendex();
    window->setAttribute(Qt::WA_DeleteOnClose);
    frmBlendex = window;
    // SIGTERM and SIGINT end the program through the window's close steps.
    TSignalWatcher signalWatcher([](int) {
        if (frmBlendex)
            frmBlendex->CloseWithoutQuery();
    });
    window->show();
    return app.exec();
}

} // namespace blx
