/*
 * Plays the MFCs at the far end of a scripted serial line. Line hands out a line whose written
 * frames go to Answer, which logs the request, looks up the addressed MFC and builds the reply
 * that arrives 500 microseconds later. A test changes the MFCs and reads the request log while the
 * worker's thread is asking, so both sides take FMutex.
 */
#pragma once
// MFCs on a scripted serial line for the supervisor's tests: what each
// answers to the program's requests (capacity, unit, measured value, set
// point, and set-point writes).

#include "platform/modbus/ModbusFrame.h"
#include "platform/modbus/ScriptedLine.h"

#include <QByteArray>
#include <QList>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace blx::test {

// MFCs on the line: what each answers to the program's requests. The
// worker's thread asks, the test changes them: under a lock.
class TRigDevices {
public:
    struct TMfc {
        float Capacity = 1000.0f;
        quint16 Unit = 3;
        quint16 Measured = 16000;
        quint16 SetPoint = 0;
        bool Silent = false;
    };
    struct TRequest {
        quint8 Address;
        quint8 Function;
        quint16 A;
        quint16 B;
    };

    void Set(quint8 address, const TMfc& mfc) {
        std::lock_guard<std::mutex> lock(FMutex);
        FMfcs[address] = mfc;
    }
    // An address not yet set is created here with the default capacity and unit.
    void Measure(quint8 address, quint16 raw) {
        std::lock_guard<std::mutex> lock(FMutex);
        FMfcs[address].Measured = raw;
    }
    QList<TRequest> Requests() const {
        std::lock_guard<std::mutex> lock(FMutex);
        return FRequests;
    }
    // A line for the connection to open, answering from here.
    std::unique_ptr<ISerialLine> Line(const TModbusSettings& settings) {
        auto line = std::make_unique<TScriptedLine>(settings);
        TScriptedLine* raw = line.get();
        // The callback keeps this and the bare line pointer. The line owns the callback, so its
        // pointer stays valid, but these devices must outlive each line they hand out.
        raw->OnWritten = [this, raw](int write, const QByteArray& frame) {
            const QByteArray reply = Answer(frame);
            if (!reply.isEmpty())
                raw->ArriveAfterWrite(write, std::chrono::microseconds(500), reply);
        };
        return line;
    }

private:
    QByteArray Answer(const QByteArray& frame) {
        if (frame.size() != 8)
            return {};
        const auto* f = reinterpret_cast<const std::uint8_t*>(frame.constData());
        const TRequest r{f[0], f[1], quint16(f[2] << 8 | f[3]), quint16(f[4] << 8 | f[5])};
        std::lock_guard<std::mutex> lock(FMutex);
        // Logged before the lookup, so requests to absent or silent MFCs are seen too, though they
        // get no reply.
        FRequests << r;
        const auto it = FMfcs.find(r.Address);
        if (it == FMfcs.end() || it->second.Silent)
            return {};
        TMfc& m = it->second;
        std::uint8_t out[16];
        std::size_t n = 0;
        out[n++] = r.Address;
        out[n++] = r.Function;
        if (r.Function == 6) {
            m.SetPoint = r.B;
            std::memcpy(out + n, f + 2, 4);
            n += 4;
        } else if (r.A == 33128 && r.B == 2) {
            // The capacity goes out as the four bytes of its float, high byte first, after a byte
            // count of 4: 1000.0 is sent as 44 7A 00 00.
            quint32 bits = 0;
            std::memcpy(&bits, &m.Capacity, 4);
            const std::uint8_t data[] = {4, std::uint8_t(bits >> 24), std::uint8_t(bits >> 16),
                                         std::uint8_t(bits >> 8), std::uint8_t(bits)};
            std::memcpy(out + n, data, sizeof data);
            n += sizeof data;
        } else if (r.B == 1 && (r.A == 47 || r.A == 32 || r.A == 33)) {
            const quint16 v = r.A == 47 ? m.Unit : r.A == 32 ? m.Measured : m.SetPoint;
            out[n++] = 2;
            out[n++] = std::uint8_t(v >> 8);
            out[n++] = std::uint8_t(v);
        } else {
            // Any other register or count is met with silence, not with a Modbus exception.
            return {};
        }
        n = modbus::AppendCrc(out, n);
        return QByteArray(reinterpret_cast<const char*>(out), qsizetype(n));
    }

    mutable std::mutex FMutex;
    std::map<quint8, TMfc> FMfcs;
    QList<TRequest> FRequests;
};

} // namespace blx::test
