// What the window asks of the scanner beyond scanning and regrouping.
#include "LibraryScanner.h"

void LibraryScanner::forgetRemoteTracksUntilNextScan()
{
    ++m_remoteHandOvers;
    m_remoteTracks.clear();
    // A scan running now regroups with the tracks as they are when it ends.
    ++m_extraGeneration;
}
