// The integration page: the Last.fm account with its login, Discord rich
// presence, and the listen-along buttons the window serves.
#include "SettingsDialog.h"

#include "BoundedReply.h"
#include "Lastfm.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkReply>
#include <QPushButton>

namespace {

// Builds the form for the Last.fm account, the Discord switch and the listen-along controls, and
// runs the login behind it. The page has to be built before a login or logout, because both work
// on the widgets it stores in the dialog. A login goes from the edit fields through sendLastfmPost
// to handleLastfmLoginReply, which writes the session key back into its field, where a key typed
// by hand would also stand. Listen-along requests are passed on by the buttons, and
// setListenAlongStatus brings the outcome back for display.
int loginTimeoutMs = 0;

// Appends one button per text to the caller's list in the order of the texts, so the caller can
// wire them by index. The row owns the buttons; the list only borrows them.
QWidget* buttonsRow(QWidget* parent, const QStringList& texts, QList<QPushButton*>* buttons, int spacing)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    // A negative spacing, as the login row passes, keeps the spacing the style gives the layout.
    if (spacing >= 0)
        layout->setSpacing(spacing);
    for (const QString& text : texts) {
        auto* button = new QPushButton(text, row);
        layout->addWidget(button);
        buttons->append(button);
    }
    layout->addStretch();
    return row;
}

} // namespace

// Applies to logins started afterwards; a request already sent keeps the deadline it was given.
void SettingsDialog::setLastfmLoginTimeoutMs(int ms)
{
    loginTimeoutMs = ms;
}

// Fills the widgets from copy and returns the page without a parent, so the caller has to take
// ownership of it.
QWidget* SettingsDialog::buildIntegrationPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("settingsPage"));
    auto* form = new QFormLayout(page);

    lastfmUserEdit = new QLineEdit(copy.username, page);
    lastfmPasswordEdit = new QLineEdit(page);
    lastfmPasswordEdit->setEchoMode(QLineEdit::Password);
    lastfmSessionKeyEdit = new QLineEdit(copy.sessionKey, page);
    // The key is readable while it is being edited and masked otherwise, unlike the password,
    // which stays masked throughout.
    lastfmSessionKeyEdit->setEchoMode(QLineEdit::PasswordEchoOnEdit);
    // The first status rests only on whether a session key is stored; no request is made to check
    // it.
    lastfmStatusLabel =
        new QLabel(copy.sessionKey.isEmpty() ? QStringLiteral("logged out") : QStringLiteral("logged in"), page);
    lastfmStatusLabel->setProperty("formSignifier", true);
    discordPresenceCheck = new QCheckBox(QStringLiteral("enable discord rich presence"), page);
    discordPresenceCheck->setChecked(copy.richPresence);
    listenAlongInviteEdit = new QLineEdit(page);
    listenAlongInviteEdit->setPlaceholderText(QStringLiteral("listen-along invite"));
    listenAlongStatusLabel = new QLabel(QStringLiteral("inactive"), page);
    listenAlongStatusLabel->setProperty("formSignifier", true);

    QList<QPushButton*> login;
    QList<QPushButton*> listen;
    form->addRow(QStringLiteral("username"), lastfmUserEdit);
    form->addRow(QStringLiteral("password"), lastfmPasswordEdit);
    form->addRow(QStringLiteral("session key"), lastfmSessionKeyEdit);
    form->addRow(QString(), buttonsRow(page, {QStringLiteral("log in"), QStringLiteral("log out")}, &login, -1));
    form->addRow(QStringLiteral("status"), lastfmStatusLabel);
    auto* hint = new QLabel(QStringLiteral("you can log in to last.fm with your password to fetch a session key, "
                                           "or provide it directly"),
                            page);
    hint->setWordWrap(true);
    hint->setProperty("formSignifier", true);
    form->addRow(QString(), hint);
    form->addRow(QStringLiteral("discord"),
                 makeCheckboxRow(discordPresenceCheck, QStringLiteral("enable discord rich presence"), page));
    form->addRow(QStringLiteral("listen along"), listenAlongInviteEdit);
    form->addRow(QString(), buttonsRow(page,
                                       {QStringLiteral("host"), QStringLiteral("stop"), QStringLiteral("join"),
                                        QStringLiteral("leave")},
                                       &listen, 6));
    form->addRow(QStringLiteral("listen status"), listenAlongStatusLabel);
    markFormLabels(form);

    // The indexes follow the order of the texts given to buttonsRow: login[1] is "log out" and
    // listen[2] is "join". Reordering the texts means reordering these connections too.
    connect(login[0], &QPushButton::clicked, this, &SettingsDialog::loginToLastfm);
    connect(login[1], &QPushButton::clicked, this, &SettingsDialog::logoutFromLastfm);
    connect(listen[0], &QPushButton::clicked, this, &SettingsDialog::listenAlongHostRequested);
    connect(listen[1], &QPushButton::clicked, this, &SettingsDialog::listenAlongStopHostRequested);
    // The invite is read at the click, not when the page is built, and loses the blanks a paste
    // may bring along.
    connect(listen[2], &QPushButton::clicked, this,
            [this] { emit listenAlongJoinRequested(listenAlongInviteEdit->text().trimmed()); });
    connect(listen[3], &QPushButton::clicked, this, &SettingsDialog::listenAlongLeaveRequested);
    return page;
}

void SettingsDialog::setListenAlongStatus(const QString& status, const QString& invite)
{
    if (listenAlongStatusLabel)
        listenAlongStatusLabel->setText(status);
    // An empty invite leaves the field alone, so a plain status update does not wipe an invite the
    // user has typed. A new one is selected at once, ready to be copied.
    if (listenAlongInviteEdit && !invite.isEmpty()) {
        listenAlongInviteEdit->setText(invite);
        listenAlongInviteEdit->selectAll();
    }
}

// Checks the fields, posts the request and returns at once; the result arrives later in
// handleLastfmLoginReply.
void SettingsDialog::loginToLastfm()
{
    const QString user = lastfmUserEdit->text().trimmed();
    // Only the user name is trimmed: blanks at the ends of a password may belong to it.
    const QString password = lastfmPasswordEdit->text();
    if (user.isEmpty() || password.isEmpty()) {
        lastfmStatusLabel->setText(QStringLiteral("enter username and password"));
        return;
    }
    LastfmParams params;
    params.insert(QStringLiteral("method"), QStringLiteral("auth.getMobileSession"));
    params.insert(QStringLiteral("username"), user);
    params.insert(QStringLiteral("password"), password);
    params.insert(QStringLiteral("api_key"), QString::fromLatin1(lastfmApiKey));
    // A server that never answers, or answers without end, ends the attempt
    // as a failed one instead of leaving "logging in" up for good.
    ReplyBound bound = replyBound(ReplyDoor::Lastfm);
    // Zero or less selects the default of 15000 ms; a setting of 200 gives a deadline of 200 ms.
    bound.deadlineMs = loginTimeoutMs > 0 ? loginTimeoutMs : 15000;
    // The form encoder escapes "+" and every other reserved byte, so the
    // server decodes exactly the password that was signed.
    QNetworkReply* reply = sendLastfmPost(network, params, bound);
    lastfmStatusLabel->setText(QStringLiteral("logging in"));
    // With the dialog as context, Qt drops this connection when the dialog is destroyed, so the
    // lambda cannot run on a dead one.
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleLastfmLoginReply(reply); });
}

// Success is judged by a non-empty session key alone. Broken JSON or a missing member turns into
// empty objects and strings on the way down, so it needs no check of its own and ends in the
// failure branch.
void SettingsDialog::handleLastfmLoginReply(QNetworkReply* reply)
{
    // The deletion waits for the event loop, so the body can still be read below.
    reply->deleteLater();
    // Empty when the reply was cut off at its deadline or size cap.
    const QJsonObject root = QJsonDocument::fromJson(boundedReplyBody(reply)).object();
    const QJsonObject session = root.value(QStringLiteral("session")).toObject();
    const QString key = session.value(QStringLiteral("key")).toString();
    const QString name = session.value(QStringLiteral("name")).toString();
    if (key.isEmpty()) {
        // An error text from the server is shown in lower case like the other labels; without one
        // the general wording stands in. The fields keep their contents for another try.
        const QJsonValue message = root.value(QStringLiteral("message"));
        lastfmStatusLabel->setText(message.isString() ? message.toString().toLower()
                                                      : QStringLiteral("login failed"));
        return;
    }
    lastfmSessionKeyEdit->setText(key);
    // The name the server returns replaces the typed one; if it sends none, the typed name stays,
    // trimmed.
    lastfmUserEdit->setText(name.isEmpty() ? lastfmUserEdit->text().trimmed() : name);
    // The password has done its work once the key is there, so it does not linger in the form.
    lastfmPasswordEdit->clear();
    lastfmStatusLabel->setText(QStringLiteral("logged in"));
}

// Clears the fields of the form without contacting the server. The user name stays for the next
// login.
void SettingsDialog::logoutFromLastfm()
{
    lastfmSessionKeyEdit->clear();
    lastfmPasswordEdit->clear();
    lastfmStatusLabel->setText(QStringLiteral("logged out"));
}
