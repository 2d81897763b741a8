#pragma once
// Helpers shared by the parts of the message transport.

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>

namespace blx::wmdetail {

// Monotonic milliseconds.
qint64 NowMs();
// False when the path does not fit into a socket address.
bool MakeSockAddr(const QString& path, sockaddr_un* addr, socklen_t* len);
// A non-blocking, close-on-exec stream socket connected to path; -1 with
// *error set to errno (or ENAMETOOLONG) on failure.
int ConnectTo(const QString& path, int* error);
// Deadline of the innermost synchronous send in progress, 0 when none.
qint64 EnclosingDeadline();

void PutU32(char* p, std::uint32_t v);
std::uint32_t GetU32(const char* p);

} // namespace blx::wmdetail
