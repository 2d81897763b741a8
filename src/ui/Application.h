#pragma once
// The application object: an exception that escapes an event handler is
// caught here and shown, and the program goes on. Making it also puts the
// widget message boxes behind the dialog layer.

#include "platform/core/Errors.h"

#include <QApplication>

namespace blx {

class TApplication : public QApplication {
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace blx
