#pragma once
#include <QByteArray>
#include <QString>

// Unpacking a packet with the outside archiver, so that nothing lands
// outside the output directory and it cannot fill the disk:
//  1. the archive is listed ("l -slt archive") and refused when an entry has
//     an absolute path or a ".." component, or is a link or device entry, or
//     when the entries' sizes together exceed half of `freeBytes` (the free
//     bytes of the output directory's volume);
//  2. the archiver extracts ("x archive -o<dir> -aoa"); a failed start, a
//     crash or a non-zero exit code fails;
//  3. the output directory is walked without following links, and any link
//     or special file found fails.
// The archiver's standard input is closed, so it can never wait for an answer.
bool do7z(const QString& program, const QString& archive, const QString& outputDirectory, qint64 freeBytes);

// Step 1 over the archiver's technical listing, sizes aside. False, with the
// reason in problem, when an entry must not be unpacked (a size that is not
// a number included); otherwise *unpackedBytes, when given, is the sum of the
// entries' sizes (at most the largest qint64).
bool checkArchiveListing(const QByteArray& listing, QString* problem, qint64* unpackedBytes = nullptr);

// The most of a listing that is read; a longer one is refused.
constexpr qint64 kMaxListingBytes = 16 * 1024 * 1024;
