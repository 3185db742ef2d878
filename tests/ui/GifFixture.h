// Small animated GIFs written from code: one solid colour per frame.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QSize>

// A looping GIF of size `size` with one frame per colour (at most four),
// `delayCs` hundredths of a second each. The image data uses 3-bit LZW codes
// with a clear code after every two pixels, so no code ever grows wider.
inline QByteArray makeGif(QSize size, const QList<QRgb>& colours, int delayCs)
{
    QByteArray out("GIF89a");
    auto le16 = [&out](int v) {
        out.append(char(v & 0xff));
        out.append(char((v >> 8) & 0xff));
    };
    le16(size.width());
    le16(size.height());
    out.append(char(0xF1)); // global table of 4 entries
    out.append(char(0));
    out.append(char(0));
    for (int i = 0; i < 4; ++i) {
        const QRgb c = i < colours.size() ? colours.at(i) : 0;
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int f = 0; f < colours.size() && f < 4; ++f) {
        out.append("\x21\xF9\x04\x00", 4);
        le16(delayCs);
        out.append(char(0));
        out.append(char(0));
        out.append(char(0x2C));
        le16(0);
        le16(0);
        le16(size.width());
        le16(size.height());
        out.append(char(0));
        out.append(char(2)); // minimum code size: clear 4, end 5

        QByteArray data;
        quint32 bits = 0;
        int count = 0;
        auto put = [&](int code) {
            bits |= quint32(code) << count;
            count += 3;
            while (count >= 8) {
                data.append(char(bits & 0xff));
                bits >>= 8;
                count -= 8;
            }
        };
        const int pixels = size.width() * size.height();
        for (int p = 0; p < pixels; ++p) {
            if (p % 2 == 0)
                put(4);
            put(f);
        }
        put(5);
        if (count > 0)
            data.append(char(bits & 0xff));
        for (int i = 0; i < data.size(); i += 255) {
            const QByteArray block = data.mid(i, 255);
            out.append(char(block.size()));
            out.append(block);
        }
        out.append(char(0));
    }
    out.append(char(0x3B));
    return out;
}
