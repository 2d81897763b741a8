// Time to load a typical Config.ini: open it, read every key the program
// reads at start-up, decode the devices table and the three lists.
// Usage: bench_ini [iterations]   (default 2000)

#include "domain/config/ConfigCodecs.h"
#include "platform/ini/IniFile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace blx;

namespace {

// Section and key names here must match those LoadOnce reads: a key missing on either side would
// drop out of the measured work with no error, since the reads fall back to their default. The
// encoders used are the counterparts of the decoders timed there.
void WriteTypicalFile(const QString& path) {
    TIniFile ini(path);
    const char* M = "ModbusConnection";
    ini.WriteString(M, "Port", "/dev/ttyUSB0");
    ini.WriteString(M, "BaudRate", "br9600");
    ini.WriteBool(M, "EchoQueryBeforeReply", false);
    ini.WriteString(M, "DataBits", "db8");
    ini.WriteString(M, "Parity", "psEven");
    ini.WriteString(M, "StopBits", "sb1");
    ini.WriteString(M, "FlowControl", "fcNone");
    ini.WriteBool(M, "DTREnabled", true);
    ini.WriteBool(M, "RTSEnabled", true);
    ini.WriteString(M, "TransmissionMode", "tmRTU");
    ini.WriteInteger(M, "SilentInterval", 4);
    ini.WriteString(M, "ConnectionMode", "cmClient");
    ini.WriteString(M, "ThreadPriority", "tpNormal");
    ini.WriteInteger(M, "RefetchDelay", 0);
    ini.WriteInteger(M, "SendTimeout", 1000);
    ini.WriteInteger(M, "ReceiveTimeout", 1000);
    ini.WriteInteger(M, "MaxRetries", 1);
    ini.WriteInteger(M, "TurnaroundDelay", 100);
    ini.WriteInteger(M, "RequestTimer", 500);
    ini.WriteString("Devices", "MFCs", EncodeDevicesTable(DefaultDevicesTable({20, 40, 110, 100})));
    const char* S = "Setpoints";
    // Both setpoint lists hold twelve entries. The last is a single space here and empty in
    // Flow_SPs, so both kinds of blank entry go through the encoder and decoder.
    ini.WriteString(S, "Dilution_SPs",
                    EncodeCommaList({"100", "200", "300", "400", "500", "600", "100", "200", "300",
                                     "400", "500", " "}));
    ini.WriteString(S, "Flow_SPs",
                    EncodeCommaList({"0.50", "0.60", "0.70", "0.80", "0.90", "1.00", "0.50", "0.60",
                                     "0.70", "0.80", "0.90", ""}));
    ini.WriteInteger(S, "Dilutor_Input", 120);
    ini.WriteInteger(S, "Bed_Flush", 500);
    ini.WriteInteger(S, "Bed_FlushF", 500);
    ini.WriteInteger(S, "Alarm_Band", 50);
    ini.WriteInteger(S, "Transition_Time", 10);
    ini.WriteInteger(S, "Com_MaxError", 3);
    // Some entries contain commas themselves ("1,2" and "13,14,15"), so this list uses the bar
    // encoding, not the comma one.
    ini.WriteString(
        S, "Channels",
        EncodeBarList({"1,2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13,14,15"}));
}

// Constructs a fresh TIniFile on each call, so opening the file is part of the cost. Everything
// read is added into the returned sum, which keeps the reads and decoding from being optimised
// away.
int LoadOnce(const QString& path) {
    TIniFile ini(path);
    int sink = 0;
    const char* M = "ModbusConnection";
    for (const char* key : {"Port", "BaudRate", "DataBits", "Parity", "StopBits", "FlowControl",
                            "TransmissionMode", "ConnectionMode", "ThreadPriority"})
        sink += int(ini.ReadString(M, key, "").size());
    for (const char* key : {"EchoQueryBeforeReply", "DTREnabled", "RTSEnabled"})
        sink += ini.ReadBool(M, key, false);
    // With the values written above these add 4 + 0 + 1000 + 1000 + 1 + 100 + 500 = 2605 to the
    // sum.
    for (const char* key : {"SilentInterval", "RefetchDelay", "SendTimeout", "ReceiveTimeout",
                            "MaxRetries", "TurnaroundDelay", "RequestTimer"})
        sink += ini.ReadInteger(M, key, 0);
    const TDevicesTable t = DecodeDevicesTable(ini.ReadString("Devices", "MFCs", ""));
    // One cell is enough to make the decoded table count as used.
    sink += t.Cell(2, 1).toInt();
    sink += int(DecodeCommaList(ini.ReadString("Setpoints", "Dilution_SPs", "")).size());
    sink += int(DecodeCommaList(ini.ReadString("Setpoints", "Flow_SPs", "")).size());
    for (const char* key : {"Dilutor_Input", "Bed_Flush", "Bed_FlushF", "Alarm_Band",
                            "Transition_Time", "Com_MaxError"})
        sink += ini.ReadInteger("Setpoints", key, 0);
    sink += int(DecodeBarList(ini.ReadString("Setpoints", "Channels", "")).size());
    return sink;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is no number; the lower bound of 1 keeps the divisions by n
    // valid.
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 2000;
    QTemporaryDir dir;
    const QString path = dir.filePath("Config.ini");
    WriteTypicalFile(path);
    // The raw bytes are kept in memory so that the second timing involves no file access.
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();

    // Runs before the timer starts, so first-time costs stay out of the mean. The total is a long
    // long because the integer keys alone add 3788 per load, which would overflow an int after
    // roughly 570,000 loads.
    long long sink = LoadOnce(path); // warm-up
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < n; ++i)
        sink += LoadOnce(path);
    const double loadUs = timer.nsecsElapsed() / 1000.0 / n;

    // Parses the same bytes without opening the file, looking up keys or decoding lists; the gap
    // to the figure above is what those steps cost.
    timer.restart();
    for (int i = 0; i < n; ++i)
        sink += TIniFile::Parse(bytes).Lines.size();
    const double parseUs = timer.nsecsElapsed() / 1000.0 / n;

    std::printf("Config.ini of %lld bytes, %d loads\n", static_cast<long long>(bytes.size()), n);
    std::printf("full load (open, read all keys, decode table and lists): %.1f us per load\n",
                loadUs);
    std::printf("parse only: %.1f us per parse\n", parseUs);
    // Printing the sum makes it an observable result. It grows with the iteration count, so
    // compare it only between runs with the same n.
    std::printf("(checksum %lld)\n", sink);
    return 0;
}
