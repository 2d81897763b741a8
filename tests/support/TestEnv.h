#pragma once
// Keeps a test process away from the user's files and from other tests that
// run at the same time: its own message-link folder and its own Config.ini.

#include <QString>
#include <QTemporaryDir>

namespace blx::test {

class TestEnv {
public:
    // Creates a private temporary folder and points COPYDATA_DIR into it.
    TestEnv();
    QString Dir() const { return FDir.path(); }
    QString CopyDataDir() const;
    QString ConfigPath() const;
    // Folder of the built programs (blendex, blendex-mfcsim, blendex-partner).
    static QString BinDir();

private:
    QTemporaryDir FDir;
};

} // namespace blx::test
