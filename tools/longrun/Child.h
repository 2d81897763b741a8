#pragma once
// A helper process started with fork and exec, its standard input and output
// on pipes. Not QProcess: that starts children with a clone that shares the
// parent's memory until exec, which ThreadSanitizer cannot follow (the
// parent's lock tracking is lost and every later lock looks like none).

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <sys/types.h>

namespace blx::longrun {

class TChild {
public:
    ~TChild();
    // Standard error is inherited. False when the program cannot be started.
    bool Start(const QString& program, const QStringList& args);
    // One line of standard output (without its line end), waiting at most
    // timeoutMs; false on timeout or end of output.
    bool ReadLine(QByteArray& line, int timeoutMs);
    // Everything the child still writes until it closes its output, waiting
    // at most timeoutMs; `idle` runs between the waits.
    QByteArray ReadAll(int timeoutMs, void (*idle)(void*) = nullptr, void* ctx = nullptr);
    void Write(const QByteArray& bytes);
    void CloseInput();
    bool Running();
    // Waits for the end; true when the child exited with status 0.
    bool Wait(int timeoutMs);
    void Terminate();

private:
    pid_t FPid = -1;
    int FIn = -1, FOut = -1;
    QByteArray FBuf;
    int FStatus = -1;
};

} // namespace blx::longrun
