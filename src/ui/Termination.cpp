#include "ui/Termination.h"

#include "platform/core/Errors.h"

#include <QApplication>
#include <QDialog>
#include <QThread>
#include <QTimer>
#include <QWidget>

namespace blx {

namespace {

struct TTermination {
    bool Finished = false;
    // Loop level of the main event loop while it runs; -1 otherwise.
    int MainLevel = -1;
    std::function<void()> Finish;
};

TTermination& State() {
    static TTermination state;
    return state;
}

// As by Escape or Cancel: popups close, dialogs and boxes are rejected, and
// their exec() returns when control gets back to it.
void CloseModalWidgets() {
    if (!qApp)
        return;
    while (QWidget* popup = QApplication::activePopupWidget()) {
        popup->close();
        if (QApplication::activePopupWidget() == popup)
            break;
    }
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows)
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible())
            dialog->reject();
}

void TryFinish() {
    TTermination& st = State();
    if (!Terminating() || st.Finished || st.MainLevel < 0)
        return;
    if (QThread::currentThread()->loopLevel() > st.MainLevel || QApplication::activeModalWidget()) {
        // A nested loop is still unwinding (or something opened meanwhile).
        CloseModalWidgets();
        QTimer::singleShot(10, qApp, &TryFinish);
        return;
    }
    st.Finished = true;
    if (st.Finish)
        Guarded(st.Finish);
    QCoreApplication::exit(0);
}

} // namespace

void RequestTermination() {
    MarkTerminating();
    CloseModalWidgets();
    if (qApp && State().MainLevel >= 0)
        QTimer::singleShot(0, qApp, &TryFinish);
}

int ExecMainLoop(const std::function<void()>& finish) {
    TTermination& st = State();
    st.Finish = finish;
    st.MainLevel = QThread::currentThread()->loopLevel() + 1;
    if (Terminating())
        QTimer::singleShot(0, qApp, &TryFinish);
    const int rc = QApplication::exec();
    st.MainLevel = -1;
    st.Finish = nullptr;
    return rc;
}

} // namespace blx
