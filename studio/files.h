// Reading the files a user names: regular files only (a FIFO, a device or a folder named as a file
// is refused at once, never waited on or read without end), each within a size cap.
#pragma once

#include <QByteArray>
#include <QString>

namespace qv::studio {

// Opens `path` read-only without waiting and checks that it is a regular file of at most maxBytes
// bytes. Returns the descriptor (the caller closes it), or -1 with *error in words.
int OpenRegularFile(const QString& path, qint64 maxBytes, QString* error, qint64* size = nullptr);

// The whole file, or an empty array with *error set (a regular file that is empty gives an empty
// array and no error).
QByteArray ReadRegularFile(const QString& path, qint64 maxBytes, QString* error);

// Up to n bytes from the start of the regular file at path (for a header).
QByteArray ReadFileHead(const QString& path, qint64 n, QString* error);

}  // namespace qv::studio
