/*
 * Turns the command line into options and passes them, with the untouched argc and argv, to
 * RunHeadless or RunProgram, whose result becomes the exit code; a refused command line exits with
 * 2 before either starts.
 */
#include "app/Headless.h"
#include "app/Program.h"
#include "ui/BlendexUnit.h"

#include <QString>
#include <cstdio>
#include <cstring>

namespace {

int Usage(const char* why) {
    std::fprintf(
        stderr, "blendex: %s\nusage: blendex [--headless [--config PATH] [--program FILE]]\n", why);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool headless = false;
    blx::TBlendexOptions options;
    QString program;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--config") == 0) {
            if (i + 1 >= argc)
                return Usage("--config needs the path of a Config.ini");
            options.ConfigPath = QString::fromLocal8Bit(argv[++i]);
        } else if (std::strcmp(argv[i], "--program") == 0) {
            if (i + 1 >= argc)
                return Usage("--program needs the path of a program file");
            program = QString::fromLocal8Bit(argv[++i]);
        } else if (headless) {
            // Reached only once --headless has been seen; an unknown argument before it is skipped
            // here but stays in argv.
            return Usage("unknown argument");
        }
    }
    // Checked after the loop because --headless may follow --program.
    if (!program.isEmpty() && !headless)
        return Usage("--program runs with --headless; the window loads programs on its page");
    if (headless)
        return blx::RunHeadless(argc, argv, options, program);
    return blx::RunProgram(argc, argv, options);
}
