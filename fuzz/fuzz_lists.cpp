// The comma lists ("Dilution_SPs", "Flow_SPs") and the bar list
// ("Channels"). The first byte picks the delimiter and the item cap, the
// rest is the list text (UTF-8). Decoding respects the cap; what was decoded
// is written and read back to the same items; the first items are found by
// the channel look-up in a comma list.

#include "FuzzSupport.h"

#include "domain/config/ConfigCodecs.h"

using namespace blx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TInput in(data, size);
    const std::uint8_t mode = in.U8();
    const QChar delimiter = (mode & 1) ? QLatin1Char('|') : QLatin1Char(',');
    // Small caps, as the program uses (13 for the bed columns), and the default.
    const int cap = (mode & 0x80) ? 4096 : (mode >> 1 & 0x3F);
    const QString text = QString::fromUtf8(in.Rest());

    const QStringList items = DecodeDelimitedText(text, delimiter, cap);
    FUZZ_CHECK(items.size() <= cap);
    for (const QString& item : items)
        FUZZ_CHECK(!item.contains(QChar(0)));

    const QString written = EncodeDelimitedText(items, delimiter);
    const QStringList back = DecodeDelimitedText(written, delimiter, 4096);
    FUZZ_CHECK(back == items);

    if (delimiter == QLatin1Char(',')) {
        // A few items are enough; each look-up reads the whole list again.
        for (qsizetype i = 0; i < items.size() && i < 4; ++i)
            if (!items[i].isEmpty())
                FUZZ_CHECK(FindChannelInList(written, items[i]));
    }
    return 0;
}
