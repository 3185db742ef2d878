#pragma once

#include <QString>

// A duration as the views and the console show it: "--:--" for 0 or less;
// otherwise rounded to the nearest second, "m:ss" below one hour and
// "h:mm:ss" from one hour up.
QString formatDuration(qint64 ms);
