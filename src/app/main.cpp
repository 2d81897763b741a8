#include "app/Program.h"

int main(int argc, char** argv) {
    return blx::RunProgram(argc, argv);
}
