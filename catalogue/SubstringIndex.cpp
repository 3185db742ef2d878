// An Aho-Corasick automaton with hashed transitions, for the two
// containment questions of SubstringIndex.h.
#include "SubstringIndex.h"

#include <QRandomGenerator>

#include <vector>

namespace {

// Open-addressing map from (node, code unit) to the child node.
class TransitionTable
{
public:
    // Words sharing prefixes need far fewer transitions than characters, so
    // the table starts small and doubles as it fills.
    TransitionTable()
    {
        m_keys.assign(1024, kEmpty);
        m_values.assign(1024, 0);
        m_mask = 1023;
    }

    int find(int node, ushort unit) const
    {
        const quint64 key = makeKey(node, unit);
        for (quint64 slot = hash(key) & m_mask;; slot = (slot + 1) & m_mask) {
            if (m_keys[slot] == key)
                return m_values[slot];
            if (m_keys[slot] == kEmpty)
                return -1;
        }
    }

    void insert(int node, ushort unit, int child)
    {
        if ((m_count + 1) * 2 > qsizetype(m_keys.size()))
            grow();
        place(makeKey(node, unit), child);
        ++m_count;
    }

private:
    static constexpr quint64 kEmpty = ~quint64(0);
    static quint64 makeKey(int node, ushort unit) { return (quint64(quint32(node)) << 16) | unit; }
    static quint64 hash(quint64 key)
    {
        key ^= key >> 33;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33;
        return key;
    }
    void place(quint64 key, int value)
    {
        quint64 slot = hash(key) & m_mask;
        while (m_keys[slot] != kEmpty)
            slot = (slot + 1) & m_mask;
        m_keys[slot] = key;
        m_values[slot] = value;
    }
    void grow()
    {
        std::vector<quint64> keys;
        std::vector<int> values;
        keys.swap(m_keys);
        values.swap(m_values);
        m_keys.assign(keys.size() * 2, kEmpty);
        m_values.assign(keys.size() * 2, 0);
        m_mask = quint64(m_keys.size() - 1);
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != kEmpty)
                place(keys[i], values[i]);
        }
    }

    std::vector<quint64> m_keys;
    std::vector<int> m_values;
    quint64 m_mask = 0;
    qsizetype m_count = 0;
};

class Automaton
{
public:
    explicit Automaton(const QStringList& words)
    {
        m_fail.push_back(0);
        m_firstChild.push_back(-1);
        m_nextSibling.push_back(-1);
        m_unit.push_back(0);
        m_terminals.reserve(size_t(words.size()));
        for (const QString& word : words) {
            int node = 0;
            for (const QChar c : word) {
                int child = m_table.find(node, c.unicode());
                if (child < 0) {
                    child = int(m_fail.size());
                    m_fail.push_back(0);
                    m_firstChild.push_back(-1);
                    m_nextSibling.push_back(m_firstChild[size_t(node)]);
                    m_unit.push_back(c.unicode());
                    m_firstChild[size_t(node)] = child;
                    m_table.insert(node, c.unicode(), child);
                }
                node = child;
            }
            m_terminals.push_back(node);
        }
        // Failure links in breadth-first order: each node's longest proper
        // suffix that is also a prefix of some word.
        m_order.reserve(m_fail.size());
        m_order.push_back(0);
        for (size_t head = 0; head < m_order.size(); ++head) {
            const int node = m_order[head];
            for (int child = m_firstChild[size_t(node)]; child >= 0; child = m_nextSibling[size_t(child)]) {
                m_order.push_back(child);
                if (node == 0) {
                    m_fail[size_t(child)] = 0;
                    continue;
                }
                m_fail[size_t(child)] = step(m_fail[size_t(node)], m_unit[size_t(child)]);
            }
        }
    }

    int step(int node, ushort unit) const
    {
        for (;;) {
            const int child = m_table.find(node, unit);
            if (child >= 0)
                return child;
            if (node == 0)
                return 0;
            node = m_fail[size_t(node)];
        }
    }

    size_t nodeCount() const { return m_fail.size(); }
    int fail(int node) const { return m_fail[size_t(node)]; }
    int terminal(qsizetype word) const { return m_terminals[size_t(word)]; }
    const std::vector<int>& breadthFirstOrder() const { return m_order; }

private:
    TransitionTable m_table;
    std::vector<int> m_fail;
    std::vector<int> m_firstChild;
    std::vector<int> m_nextSibling;
    std::vector<ushort> m_unit;
    std::vector<int> m_terminals;
    std::vector<int> m_order;
};

// Whether `text` contains `pattern`, in time expected linear in both and
// without extra memory: rolling hashes modulo 2^61 - 1 with a base drawn at
// random (so no page can aim at collisions), each equal hash checked code
// unit by code unit.
bool containsByHash(QStringView text, QStringView pattern)
{
    const qsizetype m = pattern.size();
    if (m == 0)
        return true;
    if (m > text.size())
        return false;
    constexpr quint64 prime = (quint64(1) << 61) - 1;
    static const quint64 base = 256 + QRandomGenerator::global()->bounded(quint64(1) << 40);
    // a * b mod 2^61 - 1 from 64-bit products of 31- and 30-bit halves, so
    // no wider integer type is needed.
    auto mulMod = [](quint64 a, quint64 b) {
        constexpr quint64 low31 = (quint64(1) << 31) - 1;
        constexpr quint64 low30 = (quint64(1) << 30) - 1;
        const quint64 aHigh = a >> 31, aLow = a & low31;
        const quint64 bHigh = b >> 31, bLow = b & low31;
        const quint64 middle = aLow * bHigh + aHigh * bLow;
        // 2^62 = 2 mod the prime; the middle term's bits from 30 up wrap to
        // the bottom.
        quint64 sum = ((aHigh * bHigh) << 1) + (middle >> 30) + ((middle & low30) << 31) + aLow * bLow;
        sum = (sum & prime) + (sum >> 61);
        sum = (sum & prime) + (sum >> 61);
        return sum >= prime ? sum - prime : sum;
    };
    auto addMod = [](quint64 a, quint64 b) {
        const quint64 sum = a + b;
        return sum >= prime ? sum - prime : sum;
    };
    quint64 patternHash = 0;
    quint64 windowHash = 0;
    quint64 topPower = 1; // base^(m-1): the weight of the unit leaving the window
    for (qsizetype i = 0; i < m; ++i) {
        patternHash = addMod(mulMod(patternHash, base), pattern.at(i).unicode());
        windowHash = addMod(mulMod(windowHash, base), text.at(i).unicode());
        if (i > 0)
            topPower = mulMod(topPower, base);
    }
    for (qsizetype at = 0;; ++at) {
        if (windowHash == patternHash && text.mid(at, m) == pattern)
            return true;
        if (at + m >= text.size())
            return false;
        windowHash = addMod(windowHash, prime - mulMod(topPower, text.at(at).unicode()));
        windowHash = addMod(mulMod(windowHash, base), text.at(at + m).unicode());
    }
}

// Whether asking every text about every pattern that fits in it costs no
// more than a small multiple of reading both sets once. A few very long
// names (a hostile page's single numbered line) are then compared pair by
// pair: an automaton over them would hold a node per code unit.
bool pairwiseIsCheaper(const QStringList& texts, const QStringList& patterns)
{
    qint64 total = 0;
    for (const QString& text : texts)
        total += text.size() + 1;
    for (const QString& pattern : patterns)
        total += pattern.size() + 1;
    const qint64 budget = 16 * total;
    qint64 cost = 0;
    for (const QString& text : texts) {
        for (const QString& pattern : patterns) {
            if (pattern.size() <= text.size())
                cost += text.size() + pattern.size() + 1;
            else
                cost += 1;
            if (cost > budget)
                return false;
        }
    }
    return true;
}

} // namespace

QString foldedForContains(const QString& text)
{
    // Most names need no folding and are shared as they are.
    qsizetype firstChange = 0;
    while (firstChange < text.size()) {
        const char16_t unit = text.at(firstChange).unicode();
        if (unit >= 0x80 || (unit >= 'A' && unit <= 'Z'))
            break;
        ++firstChange;
    }
    if (firstChange == text.size())
        return text;
    QString folded(text.size(), Qt::Uninitialized);
    QChar* out = folded.data();
    qsizetype length = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80) {
            out[length++] = QChar(unit >= 'A' && unit <= 'Z' ? char16_t(unit + 32) : unit);
            continue;
        }
        char32_t code = unit;
        if (QChar::isHighSurrogate(code) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        const char32_t fold = QChar::toCaseFolded(code);
        if (QChar::requiresSurrogates(fold)) {
            // Room for a pair even where a single unit folded to one.
            if (length + 2 > folded.size()) {
                folded.resize(folded.size() + 16);
                out = folded.data();
            }
            out[length++] = QChar(QChar::highSurrogate(fold));
            out[length++] = QChar(QChar::lowSurrogate(fold));
        } else {
            out[length++] = QChar(char16_t(fold));
        }
    }
    folded.truncate(length);
    return folded;
}

QList<qint64> bestContainedPattern(const QStringList& texts, const QStringList& patterns,
                                   const QList<qint64>& patternValues)
{
    if (pairwiseIsCheaper(texts, patterns)) {
        QList<qint64> result;
        result.reserve(texts.size());
        for (const QString& text : texts) {
            qint64 found = -1;
            for (qsizetype p = 0; p < patterns.size(); ++p) {
                if (patternValues.at(p) > found && containsByHash(text, patterns.at(p)))
                    found = patternValues.at(p);
            }
            result.append(found);
        }
        return result;
    }
    const Automaton automaton(patterns);
    // The best pattern ending at each node, then along its failure chain.
    std::vector<qint64> best(automaton.nodeCount(), -1);
    for (qsizetype p = 0; p < patterns.size(); ++p) {
        qint64& slot = best[size_t(automaton.terminal(p))];
        slot = qMax(slot, patternValues.at(p));
    }
    for (const int node : automaton.breadthFirstOrder()) {
        if (node != 0)
            best[size_t(node)] = qMax(best[size_t(node)], best[size_t(automaton.fail(node))]);
    }
    QList<qint64> result;
    result.reserve(texts.size());
    for (const QString& text : texts) {
        int node = 0;
        qint64 found = best[0];
        for (const QChar c : text) {
            node = automaton.step(node, c.unicode());
            found = qMax(found, best[size_t(node)]);
        }
        result.append(found);
    }
    return result;
}

QList<qint64> bestContainingText(const QStringList& patterns, const QStringList& texts,
                                 const QList<qint64>& textValues)
{
    if (pairwiseIsCheaper(texts, patterns)) {
        QList<qint64> result;
        result.reserve(patterns.size());
        for (const QString& pattern : patterns) {
            qint64 found = -1;
            for (qsizetype t = 0; t < texts.size(); ++t) {
                if (textValues.at(t) > found && containsByHash(texts.at(t), pattern))
                    found = textValues.at(t);
            }
            result.append(found);
        }
        return result;
    }
    const Automaton automaton(patterns);
    // Every node a text passes through, then every suffix of it.
    std::vector<qint64> seen(automaton.nodeCount(), -1);
    for (qsizetype t = 0; t < texts.size(); ++t) {
        const qint64 value = textValues.at(t);
        int node = 0;
        seen[0] = qMax(seen[0], value);
        for (const QChar c : texts.at(t)) {
            node = automaton.step(node, c.unicode());
            seen[size_t(node)] = qMax(seen[size_t(node)], value);
        }
    }
    const std::vector<int>& order = automaton.breadthFirstOrder();
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        if (*it != 0) {
            qint64& parent = seen[size_t(automaton.fail(*it))];
            parent = qMax(parent, seen[size_t(*it)]);
        }
    }
    QList<qint64> result;
    result.reserve(patterns.size());
    for (qsizetype p = 0; p < patterns.size(); ++p)
        result.append(seen[size_t(automaton.terminal(p))]);
    return result;
}
