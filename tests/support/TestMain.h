#pragma once
// Runs a Qt Test class inside the program's own application object, so that
// errors escaping event handlers take the same road as in the program.

#include "ui/Application.h"

#include <QTest>

#define BLX_TEST_MAIN(TestClass)                                                                   \
    int main(int argc, char** argv) {                                                              \
        blx::TApplication app(argc, argv);                                                         \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestClass tc;                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
