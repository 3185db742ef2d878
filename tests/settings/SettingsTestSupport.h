#pragma once

#include "ModalRobot.h"

// Shared pieces of the settings dialog tests: the friend that reaches the
// dialog's widgets, a robot that answers nested modal dialogs, and the
// set-up that keeps every request on loopback.

#include "DspPanel.h"
#include "ReleaseHost.h"
#include "SettingsDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>

#include <functional>

class SettingsDialogTestAccess
{
public:
    static QListWidget* categories(SettingsDialog& d) { return d.categoryList; }
    static QStackedWidget* pages(SettingsDialog& d) { return d.pageStack; }
    static QListWidget* folders(SettingsDialog& d) { return d.foldersList; }
    static QComboBox* skinCombo(SettingsDialog& d) { return d.skinCombo; }
    static QComboBox* device(SettingsDialog& d) { return d.outputDeviceCombo; }
    static QListWidget* skinLocations(SettingsDialog& d) { return d.skinLocationsList; }
    static QSpinBox* coverSize(SettingsDialog& d) { return d.coverSizeSpin; }
    static QSpinBox* albumCoverSize(SettingsDialog& d) { return d.albumCoverSizeSpin; }
    static QLineEdit* background(SettingsDialog& d) { return d.backgroundEdit; }
    static QLineEdit* user(SettingsDialog& d) { return d.lastfmUserEdit; }
    static QLineEdit* password(SettingsDialog& d) { return d.lastfmPasswordEdit; }
    static QLineEdit* sessionKey(SettingsDialog& d) { return d.lastfmSessionKeyEdit; }
    static QLabel* lastfmStatus(SettingsDialog& d) { return d.lastfmStatusLabel; }
    static QLineEdit* invite(SettingsDialog& d) { return d.listenAlongInviteEdit; }
    static QLabel* listenStatus(SettingsDialog& d) { return d.listenAlongStatusLabel; }
    static QCheckBox* saveMode(SettingsDialog& d) { return d.saveModeCheck; }
    static DspPanel* pagePanel(SettingsDialog& d) { return d.pagePanel; }
    static QHash<QString, QLineEdit*>& creatorText(SettingsDialog& d) { return d.skinCreatorTextFields; }
    static QHash<QString, QSpinBox*>& creatorNumbers(SettingsDialog& d) { return d.skinCreatorNumberFields; }
    static void openSkinCreator(SettingsDialog& d) { d.openSkinCreator(); }
    static void openDspDialog(SettingsDialog& d) { d.openDspDialog(); }
    static void deleteGeneratedData(SettingsDialog& d) { d.deleteGeneratedData(); }
    static void deleteCachedLyrics(SettingsDialog& d) { d.deleteCachedLyrics(); }
    static void resetSettings(SettingsDialog& d) { d.resetSettings(); }
    static void deleteAllAppData(SettingsDialog& d) { d.deleteAllAppData(); }
};

// The first button among `root`'s descendants with exactly this text.
inline QAbstractButton* findButton(QWidget* root, const QString& text)
{
    const QList<QAbstractButton*> buttons = root->findChildren<QAbstractButton*>();
    for (QAbstractButton* button : buttons) {
        if (button->text() == text)
            return button;
    }
    return nullptr;
}

// The settings tests call the shared modal robot by this name.
using ModalAnswerer = ModalRobot;

// Points the release host at a loopback port nobody listens on, so a dialog
// built without a server of its own never leaves the machine.
inline void keepReleaseNotesLocal()
{
    setReleaseHostAddresses(QStringLiteral("http://127.0.0.1:9/api/"), QStringLiteral("http://127.0.0.1:9/page"));
}
