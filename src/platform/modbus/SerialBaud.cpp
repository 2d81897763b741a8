// Kept apart from the rest of the serial code: <asm/termbits.h> (termios2,
// BOTHER) cannot be included together with <termios.h>.

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <linux/serial.h>

#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...);

namespace blx::serial {

int SetCustomBaud(int fd, unsigned int baud) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return errno;
    tio.c_cflag &= ~CBAUD;
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &tio) != 0)
        return errno;
    return 0;
}

void SetLowLatency(int fd) {
    // USB serial drivers otherwise hold received bytes back for their latency
    // timer (up to 16 ms per reply). Not every driver has the flag, and a
    // pseudo-terminal has none: failure is expected there and harmless.
    struct serial_struct ss {};
    if (ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return;
    if (ss.flags & ASYNC_LOW_LATENCY)
        return;
    ss.flags |= ASYNC_LOW_LATENCY;
    (void)ioctl(fd, TIOCSSERIAL, &ss);
}

} // namespace blx::serial
