// Renders the program's SVG icon into a Windows icon file with six square 32-bit images
// (16, 32, 48, 64, 128 and 256 pixels), each stored as PNG as Windows Vista and later read them.
//   vl_render_icon <in.svg> <out.ico>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vl_render_icon <in.svg> <out.ico>\n");
    return 2;
  }
  QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
  if (!svg.isValid()) {
    std::fprintf(stderr, "vl_render_icon: cannot read %s\n", argv[1]);
    return 1;
  }
  const int sizes[] = {16, 32, 48, 64, 128, 256};
  QByteArray images[6];
  for (int i = 0; i < 6; ++i) {
    QImage img(sizes[i], sizes[i], QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p);
    p.end();
    QBuffer buf(&images[i]);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
  }
  QByteArray out;
  auto put16 = [&out](quint16 v) { out.append(char(v & 0xFF)).append(char(v >> 8)); };
  auto put32 = [&](quint32 v) {
    put16(quint16(v & 0xFFFF));
    put16(quint16(v >> 16));
  };
  put16(0);
  put16(1);  // icon
  put16(6);
  quint32 offset = 6 + 16 * 6;
  for (int i = 0; i < 6; ++i) {
    out.append(char(sizes[i] == 256 ? 0 : sizes[i])).append(char(sizes[i] == 256 ? 0 : sizes[i]));
    out.append(char(0)).append(char(0));  // no palette, reserved
    put16(1);                             // planes
    put16(32);                            // bits per pixel
    put32(quint32(images[i].size()));
    put32(offset);
    offset += quint32(images[i].size());
  }
  for (const auto& img : images) out.append(img);
  QFile f(QString::fromLocal8Bit(argv[2]));
  if (!f.open(QIODevice::WriteOnly) || f.write(out) != out.size()) {
    std::fprintf(stderr, "vl_render_icon: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
