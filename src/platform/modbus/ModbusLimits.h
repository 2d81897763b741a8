#pragma once
// The bounds of every numeric setting of a Modbus connection: what the
// connection holds and takes. The connection refuses a value outside them,
// the settings dialog checks its fields against them and Config.ini is loaded
// within them, so that all three always agree.

#include <QtGlobal>

namespace blx {

struct TSettingLimits {
    qint64 Min;
    qint64 Max;
    constexpr bool Holds(qint64 v) const { return v >= Min && v <= Max; }
};

namespace limits {

inline constexpr qint64 kUInt32Max = 4294967295LL;

// Bits per second with brCustom. 0 and rates the device cannot run at are
// refused when the port is opened or set up, not here.
inline constexpr TSettingLimits CustomBaudRate{0, kUInt32Max};
// Milliseconds.
inline constexpr TSettingLimits RTSHoldDelay{0, kUInt32Max};
// Character times.
inline constexpr TSettingLimits SilentInterval{0, kUInt32Max};
// Milliseconds.
inline constexpr TSettingLimits RefetchDelay{0, kUInt32Max};
inline constexpr TSettingLimits SendTimeout{0, kUInt32Max};
inline constexpr TSettingLimits ReceiveTimeout{0, kUInt32Max};
// Tries of one transaction.
inline constexpr TSettingLimits MaxRetries{1, kUInt32Max};
// Milliseconds.
inline constexpr TSettingLimits TurnaroundDelay{0, kUInt32Max};
inline constexpr TSettingLimits ServerAddress{0, 255};
// The connection's Tag is a signed 32-bit number; the request timer it
// carries is a positive number of milliseconds.
inline constexpr TSettingLimits Tag{-2147483647LL - 1, 2147483647LL};
inline constexpr TSettingLimits RequestTimer{1, 2147483647LL};

// The broker the rig publishes to ([MQTT] of Config.ini): its TCP port, the
// keep-alive in seconds (the broker's will fires after 1.5 times it without
// a word; MQTT carries it in 16 bits), and the switches (0 or 1).
inline constexpr TSettingLimits MqttPort{1, 65535};
inline constexpr TSettingLimits MqttKeepAlive{5, 65535};
inline constexpr TSettingLimits Switch{0, 1};

} // namespace limits

} // namespace blx
