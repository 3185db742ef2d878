// Small animated GIFs written from code: one solid colour per frame, or one
// patch per frame over what the frames before left.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QRect>
#include <QSize>

// One frame of a GIF written by makePatchedGif: the rectangle it paints
// (within the picture) and the colour index it paints it with.
struct GifPatch
{
    QRect rect;
    int colour = 0;
};

namespace gif_detail {

// The image data of `pixels` pixels of one colour index, as data sub-blocks
// and their terminator. It uses 3-bit LZW codes with a clear code after every
// two pixels, so no code ever grows wider.
inline QByteArray solidImageData(int pixels, int colour)
{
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
    for (int p = 0; p < pixels; ++p) {
        if (p % 2 == 0)
            put(4);
        put(colour);
    }
    put(5);
    if (count > 0)
        data.append(char(bits & 0xff));
    QByteArray out;
    for (int i = 0; i < data.size(); i += 255) {
        const QByteArray block = data.mid(i, 255);
        out.append(char(block.size()));
        out.append(block);
    }
    out.append(char(0));
    return out;
}

} // namespace gif_detail

// A looping GIF of `size` (at most four colours) whose frames each paint
// one patch over what the frames before left (disposal: keep), `delayCs`
// hundredths of a second apart. The first patch should cover the picture.
inline QByteArray makePatchedGif(QSize size, const QList<QRgb>& colours, const QList<GifPatch>& patches, int delayCs)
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
    for (const GifPatch& patch : patches) {
        out.append("\x21\xF9\x04\x04", 4); // disposal 1: the next frame draws over this one
        le16(delayCs);
        out.append(char(0));
        out.append(char(0));
        out.append(char(0x2C));
        le16(patch.rect.x());
        le16(patch.rect.y());
        le16(patch.rect.width());
        le16(patch.rect.height());
        out.append(char(0));
        out.append(char(2)); // minimum code size: clear 4, end 5
        out.append(gif_detail::solidImageData(patch.rect.width() * patch.rect.height(), patch.colour));
    }
    out.append(char(0x3B));
    return out;
}

// A looping GIF of size `size` with one frame per colour (at most four),
// `delayCs` hundredths of a second each.
inline QByteArray makeGif(QSize size, const QList<QRgb>& colours, int delayCs)
{
    QList<GifPatch> frames;
    for (int f = 0; f < colours.size() && f < 4; ++f)
        frames.append({QRect(QPoint(0, 0), size), f});
    return makePatchedGif(size, colours, frames, delayCs);
}
