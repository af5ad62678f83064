// The archiver's technical listing of a downloaded archive: any listing is
// judged without crashing, an entry that climbs out, added after the entry
// separator, is always refused, and a large entry's size always counts.
#include <QByteArray>
#include <QString>

#include <cstdint>

#include "FuzzSupport.h"
#include "Unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray listing(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QString problem;
    checkArchiveListing(listing, &problem);
    const qint64 large = qint64(1) << 40;
    qint64 total = 0;
    if (checkArchiveListing(listing + "\n----------\nPath = large\nSize = 1099511627776\n", &problem, &total)) {
        VX_FUZZ_CHECK(total >= large);
    }
    for (const char* escape : {"\nPath = ../escape\n", "\r\nPath = a/../../b\r\n", "\nPath = /etc/x\n",
                               "\nPath = x\nSymbolic Link = /\n"}) {
        const QByteArray withEscape = listing + "\n----------\n" + escape;
        VX_FUZZ_CHECK(!checkArchiveListing(withEscape, &problem));
    }
    return 0;
}
