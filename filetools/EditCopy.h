// The hidden copy a tag edit is made on, beside the file it edits, and how
// a checked copy takes the file's place without costing the file anything
// of its identity: owner, group, mode, extended attributes, hard links. A
// copy renamed over the file is a new file, made by whoever edits; where it
// cannot carry the file's identity (another owner, a second name), its bytes
// are written back into the file itself.
#pragma once

#include <QString>
#include <QTemporaryFile>

// Whether this process may write the file itself, as its permissions (and
// the file system) say; `why` says why not, in a few lower-case words. An
// edit must not replace a file the listener could not have written.
bool mayWriteFile(const QString& path, QString* why);

// A copy of `target` beside it, named ".tavrin-tags-XXXXXX" with the
// target's suffix (the tag library tells formats by it). It is removed when
// this goes, unless it took the target's place. While it exists this
// process holds a lock on it, which tells a copy of a live edit from one a
// killed edit left behind.
class EditCopy
{
public:
    explicit EditCopy(const QString& target);
    ~EditCopy();
    EditCopy(const EditCopy&) = delete;
    EditCopy& operator=(const EditCopy&) = delete;

    // Copies the target's bytes; false, with `why`, when they do not all
    // fit or cannot be read.
    bool make(QString* why);
    QString path() const;

    // Puts the copy's bytes in the target's place, the target keeping its
    // owner, group, mode, extended attributes and hard links: the copy,
    // given all of them, is renamed over the target; where it cannot be
    // given them, its bytes are written into the target (room for them
    // taken first, so a full disk stops the edit before a byte is written).
    // False, with `why`, when neither worked: the target is then as it was,
    // unless the writing into it failed half way.
    bool replaceTarget(QString* why);

private:
    bool renameOverTarget(QString* why);
    bool writeIntoTarget(QString* why);

    QString m_target;
    QTemporaryFile m_copy;
    bool m_replaced = false;
};

// True for a name this code gives its copies.
bool isEditCopyName(const QString& name);

// Removes the copies killed edits left in the folder: names of our own
// pattern, regular files no process holds a lock on, unchanged for a
// while.
void removeStaleEditCopies(const QString& folder);
