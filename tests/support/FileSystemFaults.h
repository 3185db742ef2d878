#pragma once

#include <QString>

// Faults of the file system made for real in a test process, the way a
// listener meets them: a folder that cannot be written, a file that cannot
// be read, a small file system that fills up, a read-only file system.
//
// Permissions only bite a process that cannot pass over them: as root,
// setUp() gives up that power (the capabilities to override file
// permissions), so a folder without write permission refuses this process as
// it refuses a listener. Mounts need a mount namespace of the process's own,
// so that they leave with it: setUp() takes one as root, or as any user
// where the system allows user namespaces; elsewhere canMount() says why not
// and the tests that need a mount skip.
namespace FileSystemFaults {

// Call first thing in main, before the application object and before any
// thread is started (namespaces and capabilities are per thread, and a new
// thread takes its creator's).
void setUp();

// Whether mounts can be made; `why` says why not.
bool canMount(QString* why = nullptr);

// Mounts an empty file system of `bytes` bytes on the folder.
bool mountSmallFileSystem(const QString& folder, qint64 bytes, QString* error = nullptr);
// Mounts the folder over itself, read-only.
bool mountReadOnly(const QString& folder, QString* error = nullptr);
bool unmount(const QString& folder);

// Writes into the folder until its file system is full; the file's path.
QString fillUp(const QString& folder);

// A folder that cannot be written while this lives: read-only mounted where
// mounts can be made ("read-only file system"), else without write
// permission ("permission denied").
class ReadOnlyFolder
{
public:
    explicit ReadOnlyFolder(const QString& folder);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    bool isReadOnly() const { return m_readOnly; }
    // Makes the folder writable again.
    void lift();

private:
    QString m_folder;
    bool m_mounted = false;
    bool m_readOnly = false;
};

} // namespace FileSystemFaults
