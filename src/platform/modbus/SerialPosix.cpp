#include "platform/modbus/ModbusWorker.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace blx::serial {

namespace {

speed_t StandardSpeed(quint32 bps) {
    switch (bps) {
    case 110:
        return B110;
    case 300:
        return B300;
    case 600:
        return B600;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return 0;
    }
}

} // namespace

int SetModemLine(int fd, int line, bool on) {
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0)
        return errno;
    return 0;
}

void ReleaseExclusive(int fd) {
    (void)ioctl(fd, TIOCNXCL);
}

int ConfigurePort(int fd, const TModbusSettings& s) {
    // No line runs at 0 bit/s; asked of the driver, that rate hangs the
    // line up.
    const quint32 bps = s.BitsPerSecond();
    if (bps == 0)
        return EINVAL;
    termios tio{};
    if (tcgetattr(fd, &tio) != 0)
        return errno;
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    tio.c_cflag |= s.DataBits == db7 ? CS7 : CS8;
    if (s.Parity != psNone)
        tio.c_cflag |= PARENB | (s.Parity == psOdd ? PARODD : 0);
    if (s.StopBits == sb2)
        tio.c_cflag |= CSTOPB;
    if (s.FlowControl == fcRtsCts)
        tio.c_cflag |= CRTSCTS;
    // With O_NONBLOCK, VMIN 1 makes an empty read fail with EAGAIN instead
    // of returning 0, which would look like the end of the device.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    const speed_t std = StandardSpeed(bps);
    if (std != 0) {
        cfsetispeed(&tio, std);
        cfsetospeed(&tio, std);
    }
    // A pseudo-terminal keeps what it can and drops the rest (parity, for
    // one) without failing; a real port that refuses everything fails here.
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        // glibc reports EINVAL when none of the changes took, which on a
        // pseudo-terminal already set up by an earlier open means "only the
        // parity was asked for again and dropped again". Accept the device
        // when it stands as asked apart from what it cannot do.
        const int err = errno;
        termios now{};
        const tcflag_t ignore = PARENB | PARODD | CMSPAR | CRTSCTS;
        if (err != EINVAL || tcgetattr(fd, &now) != 0 ||
            (now.c_cflag & ~ignore) != (tio.c_cflag & ~ignore) || now.c_iflag != tio.c_iflag ||
            now.c_lflag != tio.c_lflag)
            return err;
    }
    if (std == 0) {
        const int err = SetCustomBaud(fd, bps);
        if (err != 0 && err != ENOTTY && err != EINVAL)
            return err;
    }
    // A device without modem lines (a pseudo-terminal, some adapters)
    // answers these with ENOTTY or EINVAL; that is not an error.
    const bool dtr = s.DTREnabled || s.FlowControl == fcDtrDsr;
    const bool rts = s.FlowControl == fcRtsToggle ? false : s.RTSEnabled;
    (void)SetModemLine(fd, TIOCM_DTR, dtr);
    if (s.FlowControl != fcRtsCts)
        (void)SetModemLine(fd, TIOCM_RTS, rts);
    return 0;
}

int OpenPort(const QString& path, const TModbusSettings& s, int& fd) {
    fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (const int err = ConfigurePort(fd, s); err != 0) {
        ::close(fd);
        fd = -1;
        return err;
    }
    // No other program on the port while we drive it.
    (void)ioctl(fd, TIOCEXCL);
    SetLowLatency(fd);
    tcflush(fd, TCIOFLUSH);
    return 0;
}

} // namespace blx::serial
