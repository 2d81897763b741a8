// blendex-program: checks a set-point program before it runs. Reads the
// program, Config.ini (beds in use) and, read-only, the run records (the
// capacity each MFC last reported), and prints the program's timeline, or
// every reason it cannot run as FILE:LINE:COLUMN lines. Writes nothing.

#include "domain/config/Config.h"
#include "domain/programs/Program.h"
#include "records/RecordReader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

using namespace blx;

namespace {

constexpr int kCannotRun = 2;

const char kUsageText[] =
    "usage: blendex-program check FILE [--config PATH]\n"
    "  Checks the program in FILE against Config.ini (beds in use) and the capacities\n"
    "  last recorded for its MFCs in the run records, and prints its timeline.\n"
    "  --config: Config.ini to check against; without it the one beside the program.\n"
    "  Exit status: 0 the program can run, 2 it cannot (FILE:LINE:COLUMN: reason lines\n"
    "  on standard error) or the arguments are wrong.\n";

int Usage() {
    std::fputs(kUsageText, stderr);
    return kCannotRun;
}

void Say(const QString& line) {
    std::fprintf(stderr, "%s\n", qPrintable(line));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    QString command, file, config;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            std::fputs(kUsageText, stdout);
            return 0;
        }
        if (a == QLatin1String("--config")) {
            if (i + 1 >= args.size())
                return Usage();
            config = args[++i];
        } else if (command.isEmpty() && !a.startsWith(QLatin1Char('-'))) {
            command = a;
        } else if (file.isEmpty() && !a.startsWith(QLatin1Char('-'))) {
            file = a;
        } else {
            return Usage();
        }
    }
    if (command != QLatin1String("check") || file.isEmpty())
        return Usage();
    if (config.isEmpty())
        config =
            QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("Config.ini"));

    const TProgramRead read = ReadProgramFile(file);
    if (!read.Program) {
        for (const QString& line : ProblemLines(file, read.Problems))
            Say(line);
        return kCannotRun;
    }

    if (!QFileInfo(config).isFile()) {
        Say(QStringLiteral("%1:1:1: no Config.ini to check against: %2 is missing")
                .arg(file, config));
        return kCannotRun;
    }
    const TConfigRead settings = ReadConfigFile(config);
    if (!settings.Unusable.isEmpty()) {
        Say(QStringLiteral("%1:1:1: Config.ini cannot be used: %2").arg(file, settings.Unusable));
        return kCannotRun;
    }
    TProgramRig rig;
    rig.InUse = settings.Config.BedInUse;

    // Capacities from the run records when there are any; without them the
    // program is checked without its values' bounds, and the timeline says so.
    QString refused;
    const QString store = RecordsStorePath(config, settings.Config.Records, &refused);
    QString capacityNote;
    if (QFileInfo::exists(store)) {
        TRecordReader reader;
        QString error;
        // A store with no write-ahead log beside it is written by no
        // program now: read as it stands, it gets no log or index files.
        // One that has a log is read as Blendex writes it.
        const bool unchanging = !QFileInfo::exists(store + QStringLiteral("-wal"));
        if (!reader.Open(store, &error, unchanging) || !reader.LastCapacities(rig.Capacity, &error))
            capacityNote = QStringLiteral("capacities not known: %1").arg(error);
    } else {
        capacityNote = QStringLiteral("capacities not known: no run records at %1").arg(store);
    }

    const std::vector<TProgramProblem> problems = CheckProgram(*read.Program, rig);
    if (!problems.empty()) {
        for (const QString& line : ProblemLines(file, problems))
            Say(line);
        return kCannotRun;
    }
    QStringList lines = ProgramTimeline(*read.Program, rig);
    if (!capacityNote.isEmpty())
        lines.insert(1, capacityNote);
    for (const QString& line : lines)
        std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
    return 0;
}
