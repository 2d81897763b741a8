// The text shown when a serial port cannot be opened. A refused device is
// nearly always a matter of group membership, which the operator can put
// right once told which group it is.

#include "platform/modbus/ModbusWorker.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace blx::serial {

namespace {

QString GroupName(gid_t gid) {
    if (const group* g = ::getgrgid(gid))
        return QString::fromLocal8Bit(g->gr_name);
    return QString::number(gid);
}

QString UserName() {
    if (const passwd* p = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(p->pw_name);
    return QStringLiteral("$USER");
}

// Whether this process already has the group's rights.
bool ProcessHasGroup(gid_t gid) {
    if (::getegid() == gid)
        return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    return false;
}

// Whether the user is listed in the group (and gets it at the next login).
bool UserListedInGroup(gid_t gid) {
    const passwd* p = ::getpwuid(::geteuid());
    if (!p)
        return false;
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    if (::getgrouplist(p->pw_name, p->pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (::getgrouplist(p->pw_name, p->pw_gid, groups.data(), &n) < 0)
            return false;
    }
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<size_t>(i)] == gid)
            return true;
    return false;
}

} // namespace

QString OpenErrorText(const QString& path, int err) {
    QString text = QStringLiteral("Cannot open serial port %1: %2")
                       .arg(path, QString::fromLocal8Bit(std::strerror(err)));
    struct stat st {};
    if ((err != EACCES && err != EPERM) || ::stat(QFile::encodeName(path).constData(), &st) != 0)
        return text;
    const QString group = GroupName(st.st_gid);
    const bool groupMayUse = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (groupMayUse && !ProcessHasGroup(st.st_gid)) {
        if (UserListedInGroup(st.st_gid))
            return text +
                   QStringLiteral(
                       ". The device belongs to the group \"%1\", which you joined after this "
                       "session began: log out and in again.")
                       .arg(group);
        return text + QStringLiteral(". The device belongs to the group \"%1\": add yourself with "
                                     "\"sudo adduser %2 %1\", then log out and in again.")
                          .arg(group, UserName());
    }
    return text + QStringLiteral(
                      ". The device (group \"%1\", mode %2) does not let you read and write it; "
                      "ask the administrator to give its group read and write access.")
                      .arg(group)
                      .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
}

} // namespace blx::serial
