// Config.ini loading on the main window, whatever the file holds. The window
// is made once (offscreen, private folders); each input is written as the
// file and loaded again. Loading must not throw, and must leave every
// setting inside the range the program works with.

#include "FuzzSupport.h"

#include "domain/acquisition/AcquisitionCycle.h"
#include "domain/config/Config.h"
#include "domain/rig/RigModel.h"
#include "platform/core/Dialogs.h"
#include "platform/modbus/ModbusConnection.h"
#include "platform/modbus/ModbusLimits.h"
#include "ui/BlendexUnit.h"
#include "ui/widgets/AdvStringGrid.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cmath>
#include <memory>

using namespace blx;

namespace {

std::unique_ptr<QTemporaryDir> gDir;
QString gPath;
TfrmBlendex* gForm = nullptr;
int gBoxes = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // scripts/fuzz points TMPDIR at a memory-backed folder that it removes.
    const QString base = QDir::tempPath();
    gDir = std::make_unique<QTemporaryDir>(base + QStringLiteral("/blendex-fuzz-config-XXXXXX"));
    QDir(gDir->path()).mkdir(QStringLiteral("copydata"));
    QFile::setPermissions(gDir->filePath(QStringLiteral("copydata")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("COPYDATA_DIR", gDir->filePath(QStringLiteral("copydata")).toLocal8Bit());
    gPath = gDir->filePath(QStringLiteral("Config.ini"));
    // Lives for the whole run, as the window does.
    new QApplication(*argc, *argv);
    SetMessageBoxHandler([](const TMessageBoxRequest&) {
        ++gBoxes;
        return 1;
    });
    TBlendexOptions options;
    options.ConfigPath = gPath;
    // The window is never closed: a store's writer thread would still run
    // while the process ends. Loading the file is what is fuzzed here.
    options.Recording = false;
    gForm = new TfrmBlendex(options);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        QFile f(gPath);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) ==
                   qint64(size));
    }
    gBoxes = 0;
    gForm->Config().LoadConfig();
    FUZZ_CHECK(gBoxes <= 1); // one report, however many values were bad

    const TModbusConnection* mc = gForm->ModbusConnection1;
    FUZZ_CHECK(limits::SilentInterval.Holds(mc->SilentInterval()));
    FUZZ_CHECK(limits::MaxRetries.Holds(mc->MaxRetries()));
    for (int b = kFirstBed; b <= kLastBed; ++b) {
        FUZZ_CHECK(std::isfinite(gForm->Model().Bed(b).Dilution.SetPoint));
        FUZZ_CHECK(std::isfinite(gForm->Model().Bed(b).Flow.SetPoint));
    }
    FUZZ_CHECK(gForm->sgMfcBeds->RowCount() == kBedRowCount);
    FUZZ_CHECK(gForm->Model().MaxErr() >= 0);
    return 0;
}
