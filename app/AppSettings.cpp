#include "AppSettings.h"

#include "SettingsStore.h"

#include <QFileInfo>
#include <QImageReader>
#include <QVariant>
#include <QVariantList>

#include <algorithm>
#include <cmath>

namespace {

// Reads and writes one record against the store, so load and save
// visit the keys through the same list and cannot drift apart.
class KeyReader
{
public:
    explicit KeyReader(SettingsStore& settings) : m_settings(settings) {}

    void value(const char* key, bool& field) { field = read(key, field).toBool(); }
    void value(const char* key, int& field) { field = read(key, field).toInt(); }
    void value(const char* key, QString& field) { field = read(key, field).toString(); }
    void value(const char* key, QStringList& field) { field = read(key, field).toStringList(); }
    // A non-finite stored number gives the field's default, since std::clamp
    // would keep a NaN and every later computation would inherit it.
    void value(const char* key, double& field, double fallback)
    {
        const double stored = read(key, field).toDouble();
        field = std::isfinite(stored) ? stored : fallback;
    }
    void eq(const char* key, QList<double>& field)
    {
        const QVariant raw = m_settings.value(QLatin1String(key));
        // A single value reads back from the INI text as a string, and Qt
        // would turn a string into a list of its characters.
        QVariantList stored;
        if (raw.typeId() != QMetaType::QString)
            stored = raw.toList();
        else if (!raw.toString().isEmpty())
            stored.append(raw);
        if (stored.isEmpty())
            return;
        field.clear();
        for (const QVariant& entry : stored) {
            const double gain = entry.toDouble();
            field.append(std::isfinite(gain) ? gain : 0.0);
        }
    }

private:
    QVariant read(const char* key, const QVariant& fallback)
    {
        return m_settings.value(QLatin1String(key), fallback);
    }

    SettingsStore& m_settings;
};

// The form a value has once written to the INI file and read back: an empty
// list is stored as an invalid value and a one-entry text list as its text,
// so both sides of a comparison are brought to that form first. A value that
// this process wrote itself comes back typed (bool, double, list) rather
// than as the file's text, which the texts here make comparable too.
struct StoredForm
{
    bool valid = false;
    bool list = false;
    QStringList texts;

    explicit StoredForm(const QVariant& value)
    {
        const int type = value.typeId();
        if (type == QMetaType::QStringList || type == QMetaType::QVariantList) {
            const QVariantList entries = value.toList();
            for (const QVariant& entry : entries)
                texts.append(entry.toString());
            valid = !texts.isEmpty();
            list = texts.size() > 1;
        } else if (value.isValid()) {
            valid = true;
            texts.append(value.toString());
        }
    }
    bool operator==(const StoredForm& other) const
    {
        return valid == other.valid && list == other.list && texts == other.texts;
    }
};

// Writes only the keys whose stored value differs from the field (missing,
// of another text, or holding what load clamped or renamed), so a save that
// changes nothing leaves the file as it is: neither rewritten nor touched.
class KeyWriter
{
public:
    explicit KeyWriter(SettingsStore& settings) : m_settings(settings) {}

    template <typename T>
    void value(const char* key, const T& field)
    {
        write(key, QVariant::fromValue(field));
    }
    template <typename T>
    void value(const char* key, const T& field, double) { value(key, field); }
    void eq(const char* key, const QList<double>& field)
    {
        QVariantList list;
        list.reserve(field.size());
        for (double gain : field)
            list.append(QVariant(gain));
        write(key, list);
    }

private:
    void write(const char* key, const QVariant& value)
    {
        const QString name = QLatin1String(key);
        if (m_settings.contains(name) && StoredForm(m_settings.value(name)) == StoredForm(value))
            return;
        m_settings.setValue(name, value);
    }

    SettingsStore& m_settings;
};

// Every key in store order. The record type is a template parameter so the
// same list serves the const record of save and the mutable one of load.
template <typename Visitor, typename Record>
void visitKeys(Visitor& v, Record& s)
{
    const AppSettings d;
    v.value("library/folders", s.folders);
    v.value("playback/autoplay", s.autoplay);
    v.value("playback/volume", s.volume, d.volume);
    v.value("appearance/coverSize", s.coverSize);
    v.value("library/showTrackNumbers", s.showTrackNumbers);
    v.value("library/showTrackArtists", s.showTrackArtists);
    v.value("appearance/showTrackHeader", s.showTrackHeader);
    v.value("appearance/trackFormat", s.trackFormat);
    v.value("appearance/showCoverWindow", s.showCoverWindow);
    v.value("appearance/showVisualizer", s.showVisualizer);
    v.value("appearance/showAlbumCovers", s.showAlbumCovers);
    v.value("appearance/albumCoverSize", s.albumCoverSize);
    v.value("appearance/fillBackground", s.fillBackground);
    v.value("queue/restore", s.restore);
    v.value("queue/preferPauseOverPlay", s.preferPauseOverPlay);
    v.value("library/scanOnStart", s.scanOnStart);
    v.value("playback/gaplessQueue", s.gaplessQueue);
    v.value("advanced/watchMountedVolumes", s.watchMountedVolumes);
    v.value("advanced/showPlaybackErrors", s.showPlaybackErrors);
    v.value("advanced/includeIncompleteMetadata", s.includeIncompleteMetadata);
    v.value("library/extendedSearch", s.extendedSearch);
    v.value("advanced/orvaneCoverCache", s.orvaneCoverCache);
    v.value("downloads/location", s.location);
    v.value("downloads/checkForUpdates", s.checkForUpdates);
    v.value("discord/richPresence", s.richPresence);
    v.value("advanced/lyricsUseMl", s.lyricsUseMl);
    v.value("advanced/visualizerRefreshMs", s.visualizerRefreshMs);
    v.value("advanced/visualizerSlopeDbPerOctave", s.visualizerSlopeDbPerOctave,
            d.visualizerSlopeDbPerOctave);
    v.value("advanced/visualizerFactor", s.visualizerFactor, d.visualizerFactor);
    v.value("advanced/visualizerWeighting", s.visualizerWeighting);
    v.value("advanced/progressBarRefreshMs", s.progressBarRefreshMs);
    v.value("advanced/gpuAnimatedBackground", s.gpuAnimatedBackground);
    v.value("lowend/saveMode", s.saveMode);
    v.value("lowend/savedInterfaceMode", s.savedInterfaceMode);
    v.value("playback/outputDeviceName", s.outputDeviceName);
    v.value("playback/outputSampleRate", s.outputSampleRate);
    v.value("playback/outputChannels", s.outputChannels);
    v.value("advanced/drivePollIntervalMs", s.drivePollIntervalMs);
    v.value("advanced/rescanDebounceMs", s.rescanDebounceMs);
    v.value("appearance/skin", s.skin);
    v.value("library/albumSortMode", s.albumSortMode);
    v.value("appearance/backgroundImage", s.backgroundImage);
    v.value("appearance/extraSkinDirs", s.extraSkinDirs);
    v.value("lastfm/username", s.username);
    v.value("lastfm/sessionKey", s.sessionKey);

    auto& dsp = s.dsp;
    const DspSettings& dd = d.dsp;
    v.value("dsp/enabled", dsp.enabled);
    v.value("dsp/preamp", dsp.preamp, dd.preamp);
    v.value("dsp/balance", dsp.balance, dd.balance);
    v.value("dsp/limiter", dsp.limiter);
    v.value("dsp/stereoWidth", dsp.stereoWidth, dd.stereoWidth);
    v.value("dsp/crossfeed", dsp.crossfeed, dd.crossfeed);
    v.value("dsp/midGain", dsp.midGain, dd.midGain);
    v.value("dsp/sideGain", dsp.sideGain, dd.sideGain);
    v.value("dsp/drive", dsp.drive, dd.drive);
    v.value("dsp/lowCut", dsp.lowCut, dd.lowCut);
    v.value("dsp/highCut", dsp.highCut, dd.highCut);
    v.value("dsp/bassBoost", dsp.bassBoost, dd.bassBoost);
    v.value("dsp/trebleBoost", dsp.trebleBoost, dd.trebleBoost);
    v.value("dsp/mono", dsp.mono);
    v.value("dsp/invertPolarity", dsp.invertPolarity);
    v.value("dsp/softClip", dsp.softClip);
    v.value("dsp/swapChannels", dsp.swapChannels);
    v.value("dsp/vocalCut", dsp.vocalCut);
    v.value("dsp/dcBlock", dsp.dcBlock);
    v.eq("dsp/eq", dsp.eq);
}

bool namesReadableImage(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return false;
    QImageReader reader(info.absoluteFilePath());
    reader.setAutoDetectImageFormat(true);
    return reader.canRead();
}

} // namespace

void AppSettings::load()
{
    SettingsStore& settings = SettingsStore::instance();
    KeyReader reader(settings);
    visitKeys(reader, *this);

    volume = std::clamp(volume, 0.0, 1.0);
    albumCoverSize = std::clamp(albumCoverSize, 16, 96);
    visualizerRefreshMs = std::clamp(visualizerRefreshMs, 1, 1000);
    visualizerSlopeDbPerOctave = std::clamp(visualizerSlopeDbPerOctave, -24.0, 24.0);
    visualizerFactor = std::clamp(visualizerFactor, 0.05, 16.0);
    progressBarRefreshMs = std::clamp(progressBarRefreshMs, 8, 1000);
    outputSampleRate = std::clamp(outputSampleRate, 8000, 384000);
    outputChannels = std::clamp(outputChannels, 1, 8);
    drivePollIntervalMs = std::clamp(drivePollIntervalMs, 1, 30000);
    rescanDebounceMs = std::clamp(rescanDebounceMs, 1, 30000);

    savedInterfaceMode = savedInterfaceMode.toLower();
    if (savedInterfaceMode != QLatin1String("lowend"))
        savedInterfaceMode = QStringLiteral("gui");

    // Skins that were renamed keep working under their new names.
    if (skin == QLatin1String("expired grape"))
        skin = QStringLiteral("grape");
    if (skin == QLatin1String("solar dusk"))
        skin = QStringLiteral("solar");
}

void AppSettings::save() const
{
    SettingsStore& settings = SettingsStore::instance();
    KeyWriter writer(settings);
    visitKeys(writer, *this);
}

bool isUsableBackgroundImage(const QString& path)
{
    if (path.trimmed().isEmpty())
        return false;
    return namesReadableImage(path);
}

bool isAcceptableBackgroundImage(const QString& path)
{
    if (path.trimmed().isEmpty())
        return true;
    return namesReadableImage(path);
}
