// Names of the files in the message-link folder, which anyone allowed into
// the folder can create: "<handle>@<class>@<caption>" with %XX escapes. A
// name that parses names a valid handle, and writing the parsed window's
// name again gives a name that parses to the same window.

#include "FuzzSupport.h"

#include "platform/wm/WindowMessages.h"

using namespace blx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray name(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    TWindowInfo info;
    if (!ParseWindowFileName(name, &info))
        return 0;
    FUZZ_CHECK(info.Handle >= 1);
    const QByteArray canonical = WindowFileName(info.Handle, info.ClassName, info.Caption);
    TWindowInfo again;
    FUZZ_CHECK(ParseWindowFileName(canonical, &again));
    FUZZ_CHECK(again.Handle == info.Handle && again.ClassName == info.ClassName &&
               again.Caption == info.Caption);
    FUZZ_CHECK(WindowFileName(again.Handle, again.ClassName, again.Caption) == canonical);
    return 0;
}
