#include "app/Headless.h"
#include "app/Program.h"
#include "ui/BlendexUnit.h"

#include <QString>
#include <cstdio>
#include <cstring>

namespace {

int Usage(const char* why) {
    std::fprintf(stderr, "blendex: %s\nusage: blendex [--headless [--config PATH]]\n", why);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool headless = false;
    blx::TBlendexOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else if (std::strcmp(argv[i], "--config") == 0) {
            if (i + 1 >= argc)
                return Usage("--config needs the path of a Config.ini");
            options.ConfigPath = QString::fromLocal8Bit(argv[++i]);
        } else if (headless) {
            return Usage("unknown argument");
        }
    }
    if (headless)
        return blx::RunHeadless(argc, argv, options);
    return blx::RunProgram(argc, argv, options);
}
