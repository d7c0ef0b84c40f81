/*
 * Renders the program's SVG resources into images and icons. Render paints one resource into a
 * transparent square, and IconFrom repeats that at each size in kIconSizes so QIcon has an
 * exact-size pixmap to pick. GreyImage flattens a picture onto a background and turns it grey. The
 * two tray icons are built once and kept in function statics.
 */
#include "desktop/pictures.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

// The pictures live in a static library, whose resources nothing registers on its own.
static void RegisterPictures() { Q_INIT_RESOURCE(harbinet); }

namespace hbt {

namespace {

constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

QImage Render(const QString& resource, int side) {
    // The static's initializer calls RegisterPictures once, on the first render, before any
    // resource path is opened.
    static const bool registered = (RegisterPictures(), true);
    (void)registered;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // QSvgRenderer scales the drawing to fill the square passed to render, whatever the SVG's own
    // size.
    QSvgRenderer renderer(resource);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, side, side));
    return image;
}

QIcon IconFrom(const QString& resource) {
    QIcon icon;
    for (int side : kIconSizes) icon.addPixmap(QPixmap::fromImage(Render(resource, side)));
    return icon;
}

}  // namespace

QIcon TrayPicture(bool on) {
    static const QIcon onIcon = IconFrom(QStringLiteral(":/harbinet/harbinet-on.svg"));
    static const QIcon offIcon = IconFrom(QStringLiteral(":/harbinet/harbinet-off.svg"));
    return on ? onIcon : offIcon;
}

QIcon WindowIcon() { return TrayPicture(true); }

QIcon ResourceIcon(const QString& name) { return IconFrom(QStringLiteral(":/harbinet/") + name); }

QImage LogoImage(int side) { return Render(QStringLiteral(":/harbinet/harbinet-logo.svg"), side); }

// Drawing onto an opaque RGB32 image filled with the background removes alpha, so transparent
// areas take the background's grey. For example, pure red (255,0,0) gives 0.3*255 = 76.5, which
// rounds to 77, so the pixel becomes (77,77,77).
QImage GreyImage(const QImage& image, const QColor& background) {
    QImage grey(image.size(), QImage::Format_RGB32);
    grey.fill(background);
    {
        QPainter painter(&grey);
        painter.drawImage(0, 0, image);
    }
    for (int y = 0; y < grey.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(grey.scanLine(y));
        for (int x = 0; x < grey.width(); ++x) {
            const QRgb c = line[x];
            const int g = qBound(0, qRound(0.3 * qRed(c) + 0.59 * qGreen(c) + 0.11 * qBlue(c)), 255);
            line[x] = qRgb(g, g, g);
        }
    }
    return grey;
}

}  // namespace hbt
