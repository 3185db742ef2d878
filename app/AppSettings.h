#pragma once

#include "DspSettings.h"

#include <QString>
#include <QStringList>

// Every persisted setting of the player, one field per settings key, named
// after the key's last component. Copies are independent. load() reads every
// key with the field's current value as fallback (it does not reset first),
// clamps the bounded numbers and normalises a few texts; save() brings every
// key to the fields as they stand, writing only what differs. Both go
// through the SettingsStore of the default INI file and leave keys the
// record does not know untouched. A save returns at once: the store writes
// the file a moment later, on a thread of its own (SettingsStore.h).
struct AppSettings
{
    QStringList folders;                                   // library/folders
    bool autoplay = true;                                  // playback/autoplay
    double volume = 1.0;                                   // playback/volume, 0 .. 1
    int coverSize = 133;                                   // appearance/coverSize, not clamped
    bool showTrackNumbers = true;                          // library/showTrackNumbers
    bool showTrackArtists = true;                          // library/showTrackArtists
    bool showTrackHeader = true;                           // appearance/showTrackHeader
    QStringList trackFormat { QStringLiteral("cover"), QStringLiteral("artist"),
                              QStringLiteral("track") };   // appearance/trackFormat
    bool showCoverWindow = true;                           // appearance/showCoverWindow
    bool showVisualizer = true;                            // appearance/showVisualizer
    bool showAlbumCovers = true;                           // appearance/showAlbumCovers
    int albumCoverSize = 30;                               // appearance/albumCoverSize, 16 .. 96
    bool fillBackground = true;                            // appearance/fillBackground
    bool restore = true;                                   // queue/restore
    bool preferPauseOverPlay = false;                      // queue/preferPauseOverPlay
    bool scanOnStart = true;                               // library/scanOnStart
    bool gaplessQueue = true;                              // playback/gaplessQueue
    bool watchMountedVolumes = true;                       // advanced/watchMountedVolumes
    bool showPlaybackErrors = true;                        // advanced/showPlaybackErrors
    bool includeIncompleteMetadata = false;                // advanced/includeIncompleteMetadata
    bool extendedSearch = false;                           // library/extendedSearch
    bool orvaneCoverCache = true;                          // advanced/orvaneCoverCache
    QString location;                                      // downloads/location
    bool checkForUpdates = true;                           // downloads/checkForUpdates
    bool richPresence = true;                              // discord/richPresence
    bool lyricsUseMl = true;                               // advanced/lyricsUseMl
    int visualizerRefreshMs = 33;                          // advanced/visualizerRefreshMs, 1 .. 1000
    double visualizerSlopeDbPerOctave = 4.5;               // advanced/visualizerSlopeDbPerOctave, -24 .. 24
    double visualizerFactor = 1.0;                         // advanced/visualizerFactor, 0.05 .. 16
    QString visualizerWeighting = QStringLiteral("none");  // advanced/visualizerWeighting
    int progressBarRefreshMs = 33;                         // advanced/progressBarRefreshMs, 8 .. 1000
    bool gpuAnimatedBackground = true;                     // advanced/gpuAnimatedBackground
    bool saveMode = true;                                  // lowend/saveMode
    QString savedInterfaceMode = QStringLiteral("gui");    // lowend/savedInterfaceMode, "gui" or "lowend"
    QString outputDeviceName;                              // playback/outputDeviceName, empty: default
    int outputSampleRate = 48000;                          // playback/outputSampleRate, 8000 .. 384000
    int outputChannels = 2;                                // playback/outputChannels, 1 .. 8
    int drivePollIntervalMs = 2000;                        // advanced/drivePollIntervalMs, 1 .. 30000
    int rescanDebounceMs = 800;                            // advanced/rescanDebounceMs, 1 .. 30000
    QString skin = QStringLiteral("classic");              // appearance/skin
    QString albumSortMode = QStringLiteral("alphabetical"); // library/albumSortMode
    QString backgroundImage;                               // appearance/backgroundImage
    QStringList extraSkinDirs;                             // appearance/extraSkinDirs
    QString username;                                      // lastfm/username
    QString sessionKey;                                    // lastfm/sessionKey, empty: not logged in
    DspSettings dsp;                                       // dsp/...

    // Reads all 65 keys. A stored number that is not finite (a damaged file
    // can hold "nan" or "inf") takes the field's default instead.
    void load();
    // Brings all 65 keys to the fields' values: a key that is missing or
    // holds anything else is written, one that already holds the value is
    // left alone, so a save that changes nothing does not touch the file.
    // QSettings handles and other processes see the change once the store
    // has flushed (flushSettingsStore). A write that fails keeps the change
    // waiting for the next one and is told through SettingsSaveNotices.
    void save() const;
};

// The number of keys load() reads and save() writes.
inline constexpr int AppSettingsKeyCount = 65;

// True when the path names an existing file that an image reader can read;
// a blank path is not usable.
bool isUsableBackgroundImage(const QString& path);

// Like isUsableBackgroundImage, but a blank path (no background) is accepted.
bool isAcceptableBackgroundImage(const QString& path);
