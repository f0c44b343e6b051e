#include "app/widgets/icons.h"

#include <QPainter>
#include <QSvgRenderer>

namespace vl::app {

namespace {

// Body of each drawing; strokes take the colour, F marks shapes that fill when selected.
const char* body(Icon icon) {
  switch (icon) {
    case Icon::serverRack:
      return R"(<rect F x="3" y="4" width="18" height="7" rx="1.5"/><rect F x="3" y="13" width="18" height="7" rx="1.5"/><circle cx="7" cy="7.5" r="1"/><circle cx="7" cy="16.5" r="1"/>)";
    case Icon::cube:
      return R"(<path F d="M12 2.5l8.5 4.75v9.5L12 21.5l-8.5-4.75v-9.5z"/><path d="M3.5 7.25L12 12l8.5-4.75M12 12v9.5"/>)";
    case Icon::bell:
      return R"(<path F d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>)";
    case Icon::box:
      return R"(<path F d="M3 7.5L12 3l9 4.5v9L12 21l-9-4.5z"/><path d="M3 7.5L12 12l9-4.5M12 12v9"/>)";
    case Icon::hub:
      return R"(<circle F cx="12" cy="12" r="3"/><circle cx="12" cy="3.5" r="1.8"/><circle cx="4.5" cy="17" r="1.8"/><circle cx="19.5" cy="17" r="1.8"/><path d="M12 5.3V9M6 16l3.5-2.5M18 16l-3.5-2.5"/>)";
    case Icon::storage:
      return R"(<rect F x="3" y="4" width="18" height="5" rx="1"/><rect F x="3" y="10.5" width="18" height="5" rx="1"/><rect F x="3" y="17" width="18" height="4" rx="1"/>)";
    case Icon::rocket:
      return R"(<path F d="M12 2.5c3.5 2.5 5 6.5 4 11.5l-2 3h-4l-2-3c-1-5 .5-9 4-11.5z"/><circle cx="12" cy="9.5" r="1.6"/><path d="M8 14l-3 3 .5 3 3-1.5M16 14l3 3-.5 3-3-1.5M11 19.5l1 2 1-2"/>)";
    case Icon::storefront:
      return R"(<path d="M4 10v10h16V10"/><path F d="M3 4h18l1 5a2.5 2.5 0 0 1-5 0 2.5 2.5 0 0 1-5 0 2.5 2.5 0 0 1-5 0 2.5 2.5 0 0 1-5 0z"/><path d="M10 20v-5h4v5"/>)";
    case Icon::people:
      return R"(<circle F cx="9" cy="8" r="3.2"/><path F d="M3 20c0-3.5 2.7-6 6-6s6 2.5 6 6z"/><circle cx="17" cy="9" r="2.5"/><path d="M16.5 14c2.7 0 4.5 2.2 4.5 5"/>)";
    case Icon::gear:
      return R"(<path F d="M10.3 2.5h3.4l.5 2.6 1.9 1.1 2.5-.9 1.7 2.9-2 1.7v2.2l2 1.7-1.7 2.9-2.5-.9-1.9 1.1-.5 2.6h-3.4l-.5-2.6-1.9-1.1-2.5.9-1.7-2.9 2-1.7v-2.2l-2-1.7 1.7-2.9 2.5.9 1.9-1.1z"/><circle cx="12" cy="12" r="3"/>)";
    case Icon::chevronLeft:
      return R"(<path d="M14.5 6l-6 6 6 6"/>)";
    case Icon::chevronRight:
      return R"(<path d="M9.5 6l6 6-6 6"/>)";
    case Icon::chevronDown:
      return R"(<path d="M6 9.5l6 6 6-6"/>)";
    case Icon::person:
      return R"(<circle F cx="12" cy="8" r="4"/><path F d="M4 21c0-4.4 3.6-7.5 8-7.5s8 3.1 8 7.5z"/>)";
    case Icon::personAdd:
      return R"(<circle F cx="10" cy="8" r="3.6"/><path F d="M3 20.5c0-4 3.1-6.8 7-6.8s7 2.8 7 6.8z"/><path d="M19 7v6M16 10h6"/>)";
    case Icon::refresh:
      return R"(<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 3.5v4.5H15"/>)";
    case Icon::terminal:
      return R"(<rect F x="2.5" y="4" width="19" height="16" rx="2"/><path d="M6.5 9l3 3-3 3M12 15.5h5"/>)";
    case Icon::menu:
      return R"(<path d="M4 6.5h16M4 12h16M4 17.5h16"/>)";
    case Icon::cloudOff:
      return R"(<path d="M7 18.5h10.5a4 4 0 0 0 .8-7.9A6 6 0 0 0 7.3 8.6 5 5 0 0 0 7 18.5z"/><path d="M3.5 3.5l17 17"/>)";
    case Icon::arrowForward:
      return R"(<path d="M4 12h15M13 6l6 6-6 6"/>)";
    case Icon::info:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/>)";
    case Icon::warning:
      return R"(<path F d="M12 3l10 17.5H2z"/><path d="M12 10v5M12 17.5v.5"/>)";
    case Icon::moreVert:
      return R"(<circle cx="12" cy="5.5" r="1.3"/><circle cx="12" cy="12" r="1.3"/><circle cx="12" cy="18.5" r="1.3"/>)";
    case Icon::lock:
      return R"(<rect F x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5V7.5a4 4 0 0 1 8 0v3"/>)";
    case Icon::download:
      return R"(<path d="M12 3.5v11M7 10l5 5 5-5M4.5 19.5h15"/>)";
    case Icon::play:
      return R"(<path F d="M8 5l11 7-11 7z"/>)";
    case Icon::trash:
      return R"(<path d="M4 6.5h16M9.5 6.5V4h5v2.5"/><path F d="M6 6.5l1 14h10l1-14"/><path d="M10 10.5v6M14 10.5v6"/>)";
    case Icon::search:
      return R"(<circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5.5 5.5"/>)";
    case Icon::close:
      return R"(<path d="M6 6l12 12M18 6L6 18"/>)";
    case Icon::add:
      return R"(<path d="M12 5v14M5 12h14"/>)";
    case Icon::check:
      return R"(<path d="M4.5 12.5l5 5L19.5 7"/>)";
    case Icon::cleaning:
      return R"(<path d="M14 3.5l-3 7"/><path F d="M6.5 10.5h9l2 10h-13z"/><path d="M9 15v5.5M12.5 15v5.5"/>)";
    case Icon::sweep:
      return R"(<path d="M20 4l-7.5 7.5"/><path F d="M12.5 11.5l-6 1.5-3 7.5 7.5-3 1.5-6z"/><path d="M3.5 20.5l4-4"/>)";
    case Icon::shield:
      return R"(<path F d="M12 2.5l8 3v6c0 5-3.5 8.5-8 10-4.5-1.5-8-5-8-10v-6z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>)";
    case Icon::update:
      return R"(<path d="M4.5 12a7.5 7.5 0 1 0 2.2-5.3"/><path d="M4.5 3.5V8H9"/><path d="M12 8v4.5l3 2"/>)";
    case Icon::filterOff:
      return R"(<path d="M4 5h16l-6 7.5V19l-4 1.5v-8z"/><path d="M3 3l18 18"/>)";
    case Icon::newRelease:
      return R"(<path F d="M12 2.5l2.4 2 3.1-.3.6 3.1 2.7 1.6-1.3 2.9 1.3 2.9-2.7 1.6-.6 3.1-3.1-.3-2.4 2-2.4-2-3.1.3-.6-3.1-2.7-1.6 1.3-2.9-1.3-2.9 2.7-1.6.6-3.1 3.1.3z"/><path d="M12 7.5v5M12 15.5v.5"/>)";
    case Icon::verified:
      return R"(<path F d="M12 2.5l2.4 2 3.1-.3.6 3.1 2.7 1.6-1.3 2.9 1.3 2.9-2.7 1.6-.6 3.1-3.1-.3-2.4 2-2.4-2-3.1.3-.6-3.1-2.7-1.6 1.3-2.9-1.3-2.9 2.7-1.6.6-3.1 3.1.3z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>)";
    case Icon::error:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M12 7v6M12 16.5v.5"/>)";
    case Icon::addAlert:
      return R"(<path F d="M5 16V11a6 6 0 0 1 9-5.2M17 11v5l1.5 2h-15z"/><path d="M9.5 20.5a2 2 0 0 0 4 0M19 2.5v6M16 5.5h6"/>)";
    case Icon::rule:
      return R"(<path d="M4 6.5h9M4 12h9M4 17.5h9"/><path d="M15.5 6.5l1.5 1.5 3-3M15.5 17.5l1.5 1.5 3-3"/>)";
  }
  return "";
}

}  // namespace

QPixmap iconPixmap(Icon icon, QColor color, int size, bool filled, qreal dpr) {
  QString col = color.name(QColor::HexRgb);
  QString b = QString::fromLatin1(body(icon));
  b.replace(" F ", filled ? QString(" fill=\"%1\" ").arg(col) : QString(" "));
  QString svg = QString(
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
                    "stroke=\"%1\" stroke-width=\"1.7\" stroke-linecap=\"round\" "
                    "stroke-linejoin=\"round\" opacity=\"%2\">%3</svg>")
                    .arg(col)
                    .arg(color.alphaF())
                    .arg(b);
  QPixmap pm(QSize(size, size) * dpr);
  pm.fill(Qt::transparent);
  QSvgRenderer r(svg.toUtf8());
  QPainter p(&pm);
  r.render(&p);
  pm.setDevicePixelRatio(dpr);
  return pm;
}

QIcon makeIcon(Icon icon, QColor color, int size, bool filled) {
  QIcon out;
  out.addPixmap(iconPixmap(icon, color, size, filled), QIcon::Normal);
  QColor disabled = color;
  disabled.setAlphaF(0.38f);
  out.addPixmap(iconPixmap(icon, disabled, size, filled), QIcon::Disabled);
  return out;
}

}  // namespace vl::app
