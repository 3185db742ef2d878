#pragma once

// The settings dialog: a category list beside a stack of pages that edit a
// private copy of the settings record. It never writes the settings store
// for an edit: the caller runs it, reads settings() after "save" and applies
// that. Previews, the maintenance actions, the Last.fm login and the
// listen-along buttons act at once through signals or on their own.

#include "AppSettings.h"

#include <QDialog>
#include <QHash>
#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>

#include <functional>

class DspPanel;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QNetworkReply;
class QSpinBox;
class QStackedWidget;
class QTextBrowser;

class SettingsDialog : public QDialog
{
    Q_OBJECT

public:
    // Builds every page from a copy of `settings`; emits nothing while doing
    // so. The release-notes request leaves at once.
    SettingsDialog(const AppSettings& settings, QWidget* parent = nullptr);
    ~SettingsDialog() override;

    // The copy with every field a widget edits replaced by the widget's
    // state. The DSP block is the copy's, untouched, until the DSP dialog
    // has been saved once; from then on it is the page panel's.
    AppSettings settings() const;

    // Status text of the listen-along service, and when not empty the invite
    // to show (selected, ready to copy). An empty invite keeps the field.
    void setListenAlongStatus(const QString& status, const QString& invite);

    // Test seam: how long a login request may take before it counts as
    // failed; 0 or less restores the default of 15 s.
    static void setLastfmLoginTimeoutMs(int ms);

signals:
    void rescanRequested();
    void skinPreviewRequested(const QString& skinName);
    void backgroundPreviewRequested(const QString& path, bool fill);
    void coverSizePreviewRequested(int size);
    void albumCoverSizePreviewRequested(int size);
    void lowEndRestartRequested(bool saveMode);
    void listenAlongHostRequested();
    void listenAlongStopHostRequested();
    void listenAlongJoinRequested(const QString& invite);
    void listenAlongLeaveRequested();

private:
    // The frame (SettingsDialog.cpp).
    void onCategoryRowChanged(int row);
    void refitLists();
    void refitListsOnSkinChange();
    // Widens the dialog's minimum to what its pages need; the skin's font
    // decides that, so it runs again with every refit.
    void fitMinimumWidth();
    void openDspDialog();

    // Library, appearance, playback and downloads (SettingsPages.cpp).
    QWidget* buildLibraryPage();
    QWidget* buildAppearancePage();
    QWidget* buildPlaybackPage();
    QWidget* buildDownloadsPage();
    void addLibraryFolder();
    void removeSelectedFolders();
    void browseBackgroundImage();
    void browseDownloadLocation();

    // Advanced (SettingsAdvancedPage.cpp).
    QWidget* buildAdvancedPage();
    void addSkinLocation();
    void removeSkinLocation();

    // Integration (SettingsIntegrationPage.cpp).
    QWidget* buildIntegrationPage();
    void loginToLastfm();
    void handleLastfmLoginReply(QNetworkReply* reply);
    void logoutFromLastfm();

    // Maintenance (SettingsMaintenance.cpp).
    void resetSettings();
    void deleteCachedLyrics();
    void deleteGeneratedData();
    void deleteAllAppData();

    // Skin creator and release notes (SettingsSkinCreator.cpp).
    void openSkinCreator();
    QWidget* buildSkinCreatorPage();
    void loadSkinIntoCreator(const QString& skinName);
    void saveSkinFromCreator();
    // Refills the skin combo from listSkins(), keeping the stored skin as an
    // extra item when no folder lists it (a skin folder offline), and
    // selects the first item matching `wanted`, else item 0.
    void fillSkinCombo(const QString& wanted, Qt::MatchFlags match);
    QWidget* buildReleaseNotesPage();
    void showReleaseNotes(QNetworkReply* reply, QTextBrowser* view);

    AppSettings copy;

    QListWidget* categoryList = nullptr;
    QStackedWidget* pageStack = nullptr;
    QListWidget* foldersList = nullptr;
    QComboBox* skinCombo = nullptr;
    QLineEdit* backgroundEdit = nullptr;
    QLineEdit* downloadLocationEdit = nullptr;
    QCheckBox* checkForUpdatesCheck = nullptr;
    QSpinBox* coverSizeSpin = nullptr;
    QSpinBox* albumCoverSizeSpin = nullptr;
    QCheckBox* fillBackgroundCheck = nullptr;
    QCheckBox* coverWindowCheck = nullptr;
    QCheckBox* visualizerCheck = nullptr;
    QCheckBox* albumCoversCheck = nullptr;
    QCheckBox* trackHeaderCheck = nullptr;
    QCheckBox* autoplayCheck = nullptr;
    QCheckBox* gaplessCheck = nullptr;
    QCheckBox* restoreQueueCheck = nullptr;
    QCheckBox* preferPauseCheck = nullptr;
    QComboBox* outputDeviceCombo = nullptr;
    QSpinBox* sampleRateSpin = nullptr;
    QSpinBox* channelsSpin = nullptr;
    QCheckBox* scanOnStartCheck = nullptr;
    QCheckBox* extendedSearchCheck = nullptr;
    QCheckBox* trackNumbersCheck = nullptr;
    QCheckBox* trackArtistsCheck = nullptr;
    QCheckBox* driveWatcherCheck = nullptr;
    QCheckBox* playbackErrorsCheck = nullptr;
    QCheckBox* incompleteMetadataCheck = nullptr;
    QCheckBox* catalogueCoversCheck = nullptr;
    QCheckBox* lyricsMlCheck = nullptr;
    QCheckBox* discordPresenceCheck = nullptr;
    QCheckBox* saveModeCheck = nullptr;
    QSpinBox* visualizerRefreshSpin = nullptr;
    QDoubleSpinBox* visualizerSlopeSpin = nullptr;
    QDoubleSpinBox* visualizerFactorSpin = nullptr;
    QComboBox* visualizerWeightingCombo = nullptr;
    QSpinBox* progressRefreshSpin = nullptr;
    QCheckBox* gpuCheck = nullptr;
    QSpinBox* drivePollSpin = nullptr;
    QSpinBox* rescanDebounceSpin = nullptr;
    QListWidget* skinLocationsList = nullptr;
    QCheckBox* nowPlayingCoverCheck = nullptr;
    QCheckBox* nowPlayingArtistCheck = nullptr;
    QCheckBox* nowPlayingAlbumCheck = nullptr;
    QCheckBox* nowPlayingTrackCheck = nullptr;
    QLineEdit* lastfmUserEdit = nullptr;
    QLineEdit* lastfmPasswordEdit = nullptr;
    QLineEdit* lastfmSessionKeyEdit = nullptr;
    QLabel* lastfmStatusLabel = nullptr;
    QLineEdit* listenAlongInviteEdit = nullptr;
    QLabel* listenAlongStatusLabel = nullptr;
    DspPanel* pagePanel = nullptr;

    // Set once the DSP dialog has been saved: only then does settings() take
    // the page panel's values, so a save never moves DSP values that nobody
    // touched onto the panel's grid.
    bool dspEdited = false;

    QNetworkAccessManager network;

    QHash<QString, QLineEdit*> skinCreatorTextFields;
    QHash<QString, QSpinBox*> skinCreatorNumberFields;

    friend class SettingsDialogTestAccess;
};

// A check box shown through a row: the box without text, then a wrapping
// label with the text (the style sheet's "formSignifier"), then a stretch.
QWidget* makeCheckboxRow(QCheckBox* box, const QString& text, QWidget* parent);

// Marks every label of the form's label column with "formSignifier".
void markFormLabels(QFormLayout* form);

// A fixed height for a list: its rows up to `cap` pixels, at least one row.
void fitListHeight(QListWidget* list, int cap);

// The comparison key of a library folder: its canonical path when it
// exists, cleaned, with "/" separators and a trailing "/", so a prefix test
// compares whole folder names. Only Windows rules fold case and read "\" as a
// separator; on other systems two folders differing in case are different
// folders.
QString folderOverlapKey(const QString& path, bool windowsRules =
#ifdef Q_OS_WIN
                                                  true
#else
                                                  false
#endif
);

// Whether two folders' keys are equal or one lies inside the other.
bool foldersOverlap(const QString& keyA, const QString& keyB);

// The playback page's device names. Tests replace the provider; an empty
// function restores listOutputDevices().
using OutputDeviceLister = std::function<QStringList()>;
void setOutputDeviceLister(OutputDeviceLister lister);
QStringList listSettingsOutputDevices();
