/*
 * Gives a test its own link folder through COPYDATA_DIR, which child processes started afterwards
 * inherit, and finds the built programs, where BLENDEX_BIN_DIR takes precedence over the test's
 * own folder.
 */
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QDir>

namespace blx::test {

TestEnv::TestEnv() {
    QDir(FDir.path()).mkdir(QStringLiteral("copydata"));
    // Leaves access to the owner alone, whatever the umask gave mkdir().
    QFile::setPermissions(CopyDataDir(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("COPYDATA_DIR", CopyDataDir().toLocal8Bit());
}

QString TestEnv::CopyDataDir() const {
    return QDir(FDir.path()).filePath(QStringLiteral("copydata"));
}

QString TestEnv::ConfigPath() const {
    return QDir(FDir.path()).filePath(QStringLiteral("Config.ini"));
}

QString TestEnv::BinDir() {
    const QByteArray env = qgetenv("BLENDEX_BIN_DIR");
    if (!env.isEmpty())
        return QString::fromLocal8Bit(env);
    return QCoreApplication::applicationDirPath();
}

} // namespace blx::test
