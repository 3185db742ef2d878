// The appearance values the settings dialog previews on the live window.
#pragma once

#include <QString>

// Shared by the dialog's preview handlers for as long as their connections
// live; overwritten from the settings record when the dialog opens.
struct AppearancePreviewState
{
    QString skin;                // appearance/skin
    QString backgroundImage;     // appearance/backgroundImage
    bool fillBackground = true;  // appearance/fillBackground
    int coverSize = 133;         // appearance/coverSize
    int albumCoverSize = 30;     // appearance/albumCoverSize
};
