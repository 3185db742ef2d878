// The skin's look for the settings dialog's own secondary dialogs (skin
// creator, DSP dialog, the pages' file dialogs), with the background picture
// behind them.
#pragma once

#include "AppSettings.h"

#include <QImage>
#include <QString>

#include <functional>

class QFileDialog;
class QWidget;

// Styles the dialog from the given record (normally the settings dialog's
// unsaved copy): the application style sheet followed by the dialog rules in
// the skin's colours, a palette of the skin's base, panel and text colours,
// item views made transparent (the skin and output-device combo popups
// panel-coloured), and, when the record's background picture is usable, a
// filter that paints it scaled and blurred under a veil of the panel colour.
// Styling a dialog again replaces its filter. Nothing for null.
void applyDialogStyle(QWidget* dialog, const AppSettings& settings);

// Makes the file dialog non-native with lower-case labels ("look in",
// "name", "files of type", "open", "cancel"), then styles it as above.
// Nothing for null.
void applyFileDialogLabels(QFileDialog* dialog, const AppSettings& settings);

// From now on, every message box shown over `owner` (a parent chain that
// reaches it) is styled as applyDialogStyle styles a dialog, from `record()`
// with the background picture left out: an opaque panel in the skin's
// colours, so its text reads over any picture. Where owners nest, the
// nearest one styles the box (the last installed asks first). Lasts as long
// as `owner`; nothing for null.
void styleMessageBoxesOver(QWidget* owner, std::function<AppSettings()> record);

// A picture's first frame read no larger than a cover fit over the largest
// screen needs, turned as its orientation tag says: camera-sized photos
// decode within the image reader's memory limit. Null when it cannot be
// decoded.
QImage readScreenSizedPicture(const QString& path);

// Whether a background picture decodes at all (a small scaled trial read);
// a blank path, no background, does.
bool backgroundPictureDecodes(const QString& path);

// The dialog rules of applyDialogStyle with the skin's colours filled in
// (the panel and control colours at the background opacities when
// hasBackground).
QString dialogStyleSheet(const AppSettings& settings, bool hasBackground);

// One horizontal and one vertical moving-average pass over premultiplied
// ARGB32, radius clamped to at most 32; edges average over the pixels that
// exist. A radius below 1 or a null image comes back as given. Linear in
// the pixel count whatever the radius.
QImage dialogBoxBlur(QImage image, int radius);
