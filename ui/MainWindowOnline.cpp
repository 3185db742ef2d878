// The window's Last.fm calls: the services' requests over the window's own
// network manager and the running settings' session key.
#include "MainWindow.h"

#include "Lastfm.h"

// The window's own updateNowPlaying is its now-playing strip, hence the
// qualified names.

void MainWindow::sendLastfmNowPlaying(const Track& track)
{
    if (settings)
        ::updateNowPlaying(network, settings->sessionKey, track);
}

void MainWindow::scrobbleTrack(const Track& track)
{
    if (settings)
        ::scrobbleTrack(network, settings->sessionKey, track);
}
