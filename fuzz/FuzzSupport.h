#pragma once

// Shared set-up of the fuzz targets: a core application (some readers need
// one), a throwaway application folder, and a way to hand an input to a
// reader that only reads files.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

// Once per process: the application object and the throwaway folder.
void fuzzSetUp();
// The throwaway application folder.
QString fuzzAppDir();
// Writes the input to `name` in the throwaway folder and returns its path.
QString fuzzWriteFile(const QString& name, const QByteArray& data);
// The input as bytes (no copy).
inline QByteArray fuzzBytes(const uint8_t* data, size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
}
// Stops the run with a finding: libFuzzer saves the input.
[[noreturn]] void fuzzFail(const char* what, const QString& detail);
