#include "IniPatch.h"

#include "IniFormat.h"
#include "SettingsFile.h"

#include <QDataStream>
#include <QFileDevice>
#include <QSet>
#include <QStringList>

#include <algorithm>

#include <cerrno>
#include <cstring>

QString settingsBulkPrefix()
{
    return QStringLiteral("libraryScanCache/");
}

QString shortWriteError(const QFileDevice& file, int savedErrno)
{
    if (savedErrno != 0)
        return plainError(QString::fromLocal8Bit(std::strerror(savedErrno)));
    return plainError(file.errorString());
}

namespace {

const QString kBulkPrefix = settingsBulkPrefix();

qsizetype afterLineEnd(QByteArrayView data, qsizetype pos)
{
    if (pos < data.size() && data.at(pos) == '\r')
        ++pos;
    if (pos < data.size() && data.at(pos) == '\n')
        ++pos;
    return pos;
}

QByteArray sectionHeader(const QString& prefix)
{
    if (prefix.isEmpty())
        return QByteArrayLiteral("[General]");
    const QByteArray name = iniEscapedKey(prefix.chopped(1));
    if (name.compare("general", Qt::CaseInsensitive) == 0)
        return QByteArrayLiteral("[%General]");
    return '[' + name + ']';
}

QByteArray entryLine(const QString& subKey, const QVariant& value)
{
    QByteArray line = iniEscapedKey(subKey);
    line += '=';
    line += iniEncodedValue(value);
    return line;
}


// Writes to a file and remembers whether every write succeeded, and if not,
// why.
class Output
{
public:
    explicit Output(QFileDevice& device) : m_device(device) {}
    void write(QByteArrayView bytes)
    {
        if (m_ok && !bytes.isEmpty()) {
            errno = 0;
            m_ok = m_device.write(bytes.data(), bytes.size()) == bytes.size();
            if (!m_ok) {
                m_errno = errno;
                m_error = shortWriteError(m_device, m_errno);
            }
        }
        if (!bytes.isEmpty())
            m_last = bytes.back();
        m_any = m_any || !bytes.isEmpty();
    }
    bool ok() const { return m_ok; }
    const QString& error() const { return m_error; }
    int failedErrno() const { return m_errno; }
    bool endsLine() const { return !m_any || m_last == '\n' || m_last == '\r'; }
    bool any() const { return m_any; }

private:
    QFileDevice& m_device;
    bool m_ok = true;
    bool m_any = false;
    char m_last = 0;
    int m_errno = 0;
    QString m_error;
};

// Whether text added right after `tail` (the file's last line, from its
// start to the end of the file) would be read as part of that line: a value
// left open inside quotes, or a line whose last character escapes the line
// end ("C:\\" hand-typed as a folder). QSettings would read a key added
// there as the end of that value.
bool lineTakesInWhatFollows(QByteArrayView tail)
{
    QByteArray probe = tail.toByteArray();
    if (!probe.endsWith('\n') && !probe.endsWith('\r'))
        probe += '\n';
    const qsizetype added = probe.size();
    probe += "k=v\n";
    qsizetype pos = 0;
    IniLine line;
    if (!readIniLine(probe, pos, line))
        return false;
    return line.begin < added && line.end > added;
}

// What a line means to QSettings: an entry's value, a header's section, or
// nothing for anything else (which QSettings skips).
QByteArray lineMeaning(QByteArrayView text)
{
    qsizetype pos = 0;
    IniLine line;
    if (!readIniLine(text, pos, line))
        return QByteArray();
    const QByteArrayView read = text.sliced(line.begin, line.end - line.begin);
    if (read.startsWith('['))
        return "[" + iniSectionPrefix(read).toUtf8();
    if (line.equals < 0)
        return QByteArray();
    QByteArray meaning = read.first(line.equals - line.begin).toByteArray() + '=';
    QDataStream stream(&meaning, QIODevice::Append);
    stream << iniDecodedValue(read.sliced(line.equals - line.begin + 1));
    return meaning;
}

// What to add after the file's last line (running to the end of the file,
// see lineTakesInWhatFollows) so that it ends there and keeps the meaning
// it has where it stands: a line end after an escaped one, a closing quote,
// or both; empty if none does.
QByteArray closingFor(QByteArrayView tail)
{
    static const char* const endings[] = {"\n", "\n\n", "\"\n", "\n\"\n"};
    const QByteArray meaning = lineMeaning(tail);
    for (const char* ending : endings) {
        const QByteArray closed = tail.toByteArray() + ending;
        if (!lineTakesInWhatFollows(closed) && lineMeaning(closed) == meaning)
            return ending;
    }
    return QByteArray();
}

// The file's last line written anew, closed: a header as the store writes
// that section's header, an entry with its key as written and its value as
// read, written the store's way; anything else, which QSettings ignores,
// goes. Only for a line that no ending closes as it stands.
QByteArray closedLine(QByteArrayView text, qsizetype equals)
{
    if (text.startsWith('['))
        return sectionHeader(iniSectionPrefix(text));
    if (equals < 0)
        return QByteArray();
    QByteArray line = text.first(equals).toByteArray();
    line += '=';
    line += iniEncodedValue(iniDecodedValue(text.sliced(equals + 1)));
    return line;
}

// How far a patch goes through the old text between two reports of what it
// no longer needs.
constexpr qsizetype kReleaseStep = 2 << 20;

} // namespace

QString writePatched(QByteArrayView data, const SettingsChanges& changes, QFileDevice& device,
                     const std::function<void(qsizetype before)>& doneBefore, int* failedErrno)
{
    struct Section
    {
        QMap<QString, std::optional<QVariant>> keys;
        QSet<QString> present;
        // The bulk group's changes, when this is its section.
        const SettingsChanges* bulk = nullptr;
        QList<bool> bulkPresent;
        bool seen = false;
        bool added = false;

        bool lacksAny() const
        {
            for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                if (it.value() && !present.contains(it.key()))
                    return true;
            }
            for (qsizetype i = 0; bulk && i < bulk->bulkKeys.size(); ++i) {
                if (bulk->bulkTexts.at(i) && !bulkPresent.at(i))
                    return true;
            }
            return false;
        }
        bool hasValues() const
        {
            for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                if (it.value())
                    return true;
            }
            for (qsizetype i = 0; bulk && i < bulk->bulkKeys.size(); ++i) {
                if (bulk->bulkTexts.at(i))
                    return true;
            }
            return false;
        }
        // Its keys the file lacks, each on a line of its own.
        void writeMissing(Output& out, bool startLine) const
        {
            bool first = true;
            const auto lineStart = [&] {
                if (first && startLine && !out.endsLine())
                    out.write("\n");
                first = false;
            };
            for (auto it = keys.constBegin(); it != keys.constEnd(); ++it) {
                if (!it.value() || present.contains(it.key()))
                    continue;
                lineStart();
                out.write(entryLine(it.key(), *it.value()));
                out.write("\n");
            }
            for (qsizetype i = 0; bulk && i < bulk->bulkKeys.size(); ++i) {
                if (!bulk->bulkTexts.at(i) || bulkPresent.at(i))
                    continue;
                lineStart();
                out.write(bulk->bulkKeys.at(i));
                out.write("=");
                out.write(*bulk->bulkTexts.at(i));
                out.write("\n");
            }
        }
    };
    QHash<QString, Section> sections;
    QStringList order;
    for (auto it = changes.keys.constBegin(); it != changes.keys.constEnd(); ++it) {
        const qsizetype slash = it.key().indexOf(QLatin1Char('/'));
        const QString prefix = slash < 0 ? QString() : it.key().left(slash + 1);
        const QString subKey = slash < 0 ? it.key() : it.key().mid(slash + 1);
        if (!sections.contains(prefix))
            order.append(prefix);
        sections[prefix].keys.insert(subKey, it.value());
    }
    if (!changes.bulkKeys.isEmpty()) {
        // In key order among the others, as if its keys were theirs.
        if (!sections.contains(kBulkPrefix))
            order.insert(std::lower_bound(order.begin(), order.end(), kBulkPrefix), kBulkPrefix);
        Section& section = sections[kBulkPrefix];
        section.bulk = &changes;
        section.bulkPresent = QList<bool>(changes.bulkKeys.size(), false);
    }

    Output out(device);
    const qsizetype start = data.startsWith("\xef\xbb\xbf") ? 3 : 0;
    qsizetype copied = 0;
    qsizetype sectionEnd = start;
    Section* current = sections.contains(QString()) ? &sections[QString()] : nullptr;
    if (current)
        current->seen = true;

    const auto addMissing = [&] {
        if (!current || current->added)
            return;
        current->added = true;
        out.write(data.sliced(copied, sectionEnd - copied));
        copied = sectionEnd;
        current->writeMissing(out, true);
    };

    const QByteArrayView body = data.sliced(start);
    qsizetype pos = 0;
    IniLine line;
    qsizetype lastBegin = -1;   // the file's last line, as offsets into data
    qsizetype lastEquals = -1;
    QByteArray keyScratch;
    while (readIniLine(body, pos, line)) {
        const qsizetype begin = start + line.begin;
        const qsizetype end = start + line.end;
        // Text that stays as it is gets copied as the patch goes, up to the
        // line at hand (no further than the end of a section that may still
        // take keys at its end), and is not looked at again.
        if (doneBefore && begin - copied >= kReleaseStep) {
            const qsizetype upTo = current ? qMin(begin, sectionEnd) : begin;
            if (upTo > copied) {
                out.write(data.sliced(copied, upTo - copied));
                copied = upTo;
                doneBefore(copied);
            }
        }
        lastBegin = begin;
        lastEquals = line.equals < 0 ? -1 : start + line.equals - begin;
        const QByteArrayView text = data.sliced(begin, end - begin);
        if (text.startsWith('[')) {
            addMissing();
            const QString prefix = iniSectionPrefix(text);
            current = sections.contains(prefix) ? &sections[prefix] : nullptr;
            if (current)
                current->seen = true;
            sectionEnd = afterLineEnd(data, end);
            continue;
        }
        if (!current)
            continue;
        sectionEnd = afterLineEnd(data, end);
        if (line.equals < 0)
            continue;
        const qsizetype equals = start + line.equals - begin;
        if (current->bulk) {
            // Looked up by the key as the store writes it, without making a
            // text of every key of a hundred thousand lines.
            QByteArrayView fileKey = text.first(equals).trimmed();
            if (!isPlainIniKey(fileKey)) {
                keyScratch = iniEscapedKey(iniUnescapedKey(fileKey));
                fileKey = keyScratch;
            }
            const qsizetype index = current->bulk->bulkIndex.value(fileKey, -1);
            if (index >= 0) {
                current->bulkPresent[index] = true;
                out.write(data.sliced(copied, begin - copied));
                if (const std::optional<QByteArrayView>& changed = current->bulk->bulkTexts.at(index)) {
                    out.write(current->bulk->bulkKeys.at(index));
                    out.write("=");
                    out.write(*changed);
                    copied = end;
                } else {
                    copied = sectionEnd;
                }
                continue;
            }
        }
        const QString subKey = iniUnescapedKey(text.first(equals).trimmed());
        const auto found = current->keys.constFind(subKey);
        if (found == current->keys.constEnd())
            continue;
        current->present.insert(subKey);
        out.write(data.sliced(copied, begin - copied));
        if (found.value()) {
            out.write(entryLine(subKey, *found.value()));
            copied = end;
        } else {
            copied = sectionEnd;
        }
    }

    // The sections the file lacks come after a blank line; whether any does
    // decides how the file's last line is written.
    QList<const Section*> added;
    QStringList addedPrefixes;
    for (const QString& prefix : std::as_const(order)) {
        const Section& section = sections[prefix];
        if (!section.seen && section.hasValues()) {
            added.append(&section);
            addedPrefixes.append(prefix);
        }
    }

    // Text is about to follow the file's last line, as it stands: when that
    // line would take it in, it is first written closed.
    const bool appends = !added.isEmpty() || (current && !current->added && current->lacksAny());
    if (appends && lastBegin >= copied && lineTakesInWhatFollows(data.sliced(lastBegin))) {
        const QByteArray ending = closingFor(data.sliced(lastBegin));
        if (!ending.isEmpty()) {
            out.write(data.sliced(copied));
            out.write(ending);
        } else {
            out.write(data.sliced(copied, lastBegin - copied));
            const QByteArray closed = closedLine(data.sliced(lastBegin), lastEquals);
            if (!closed.isEmpty()) {
                out.write(closed);
                out.write("\n");
            }
        }
        copied = data.size();
        sectionEnd = data.size();
    }
    addMissing();
    out.write(data.sliced(copied));

    if (!added.isEmpty()) {
        if (!out.endsLine())
            out.write("\n");
        if (out.any())
            out.write("\n");
        for (qsizetype i = 0; i < added.size(); ++i) {
            if (i > 0)
                out.write("\n");
            out.write(sectionHeader(addedPrefixes.at(i)));
            out.write("\n");
            added.at(i)->writeMissing(out, false);
        }
    }
    if (failedErrno)
        *failedErrno = out.failedErrno();
    return out.error();
}
