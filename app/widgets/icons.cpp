/*
 * Turns an Icon value and a colour into a QPixmap or QIcon by building a small SVG document and
 * rendering it. The shapes come from body() on a 24 by 24 grid; iconPixmap() adds colour, opacity
 * and optional fill, draws at the device's pixel size and, on the GUI thread, keeps the result in
 * QPixmapCache. makeIcon() calls it twice, for the normal and the disabled look. A new drawing has
 * to use the same grid and the same fill marker to fit in.
 */
#include "app/widgets/icons.h"

#include <QCoreApplication>
#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>
#include <QThread>

namespace vl::app {

namespace {

// Body of each drawing; strokes take the colour, F marks shapes that fill when selected.
const char* body(Icon icon) {
  // There is no default label, so a compiler that warns about unhandled enumerators can report an
  // Icon without a drawing. Stroke, line width and the absence of fill are inherited from the svg
  // element iconPixmap() wraps around these shapes, so none of them is repeated here.
  switch (icon) {
    case Icon::serverRack:
      // The marker needs a space on both sides, because iconPixmap() searches for exactly that; an
      // F directly before a closing slash would be missed. The circles carry no marker, so filled
      // does not touch them.
      return R"(<rect F x="3" y="4" width="18" height="7" rx="1.5"/><rect F x="3" y="13" width="18" height="7" rx="1.5"/><circle cx="7" cy="7.5" r="1"/><circle cx="7" cy="16.5" r="1"/>)";
    case Icon::cube:
      return R"(<path F d="M12 2.5l8.5 4.75v9.5L12 21.5l-8.5-4.75v-9.5z"/><path d="M3.5 7.25L12 12l8.5-4.75M12 12v9.5"/>)";
    case Icon::bell:
      return R"(<path F d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>)";
    case Icon::box:
      return R"(<path F d="M3 7.5L12 3l9 4.5v9L12 21l-9-4.5z"/><path d="M3 7.5L12 12l9-4.5M12 12v9"/>)";
    case Icon::hub:
      // Spokes end on the circle edges: the top circle reaches down to 3.5 + 1.8 = 5.3 and the
      // centre one starts at 12 - 3 = 9, hence the line from 5.3 to 9. Moving a circle means
      // moving its spoke.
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
      // With no F in the drawing, filled leaves the picture unchanged, though it still makes a
      // separate cache entry.
      return R"(<path d="M14.5 6l-6 6 6 6"/>)";
    case Icon::chevronRight:
      // Mirror image of chevronLeft, each x becoming 24 - x: 14.5 turns into 9.5 and 8.5 into
      // 15.5.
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
      // The dot is a line only .5 long; the round caps add half of the 1.7 stroke at each end,
      // making it 2.2 high and 1.7 wide.
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M12 11v6M12 7.5v.5"/>)";
    case Icon::warning:
      return R"(<path F d="M12 3l10 17.5H2z"/><path d="M12 10v5M12 17.5v.5"/>)";
    case Icon::moreVert:
      // The stroke extends .85 to either side of the 1.3 radius, leaving a hole of radius .45, so
      // the rings look almost solid without a fill.
      return R"(<circle cx="12" cy="5.5" r="1.3"/><circle cx="12" cy="12" r="1.3"/><circle cx="12" cy="18.5" r="1.3"/>)";
    case Icon::lock:
      return R"(<rect F x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5V7.5a4 4 0 0 1 8 0v3"/>)";
    case Icon::download:
      return R"(<path d="M12 3.5v11M7 10l5 5 5-5M4.5 19.5h15"/>)";
    case Icon::play:
      return R"(<path F d="M8 5l11 7-11 7z"/>)";
    case Icon::trash:
      // The can is an open path from (6,6.5) round to (18,6.5). A fill closes it implicitly but
      // the stroke does not, so the lid line at y 6.5 supplies the top edge.
      return R"(<path d="M4 6.5h16M9.5 6.5V4h5v2.5"/><path F d="M6 6.5l1 14h10l1-14"/><path d="M10 10.5v6M14 10.5v6"/>)";
    case Icon::search:
      return R"(<circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5.5 5.5"/>)";
    case Icon::close:
      return R"(<path d="M6 6l12 12M18 6L6 18"/>)";
    case Icon::regex:
      return R"(<path d="M16 3.5v8M12.5 5.5l7 4M12.5 9.5l7-4"/><rect F x="4" y="15" width="5" height="5" rx="1"/>)";
    case Icon::calendar:
      return R"(<rect F x="3.5" y="5" width="17" height="15.5" rx="2"/><path d="M3.5 10h17M8 3v4M16 3v4"/>)";
    case Icon::merge:
      return R"(<path d="M6 3.5v4a5 5 0 0 0 5 5h7M18 3.5v17M6 20.5v-4"/><path d="M15 9.5l3 3-3 3"/>)";
    case Icon::sparkle:
      return R"(<path F d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z"/><path d="M18.5 15.5l.8 2.2 2.2.8-2.2.8-.8 2.2-.8-2.2-2.2-.8 2.2-.8z"/>)";
    case Icon::stop:
      return R"(<rect F x="6" y="6" width="12" height="12" rx="1.5"/>)";
    case Icon::pause:
      // The bars cover x 6.5 to 10 and 14 to 17.5, which is symmetric about the centre at 12.
      return R"(<rect F x="6.5" y="5" width="3.5" height="14" rx="1"/><rect F x="14" y="5" width="3.5" height="14" rx="1"/>)";
    case Icon::playCircle:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M10 8.5l5.5 3.5-5.5 3.5z"/>)";
    case Icon::checkCircle:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M8 12.5l2.8 2.8L16.5 9.5"/>)";
    case Icon::errorCircle:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M12 7.5v5.5M12 16v.5"/>)";
    case Icon::memory:
      return R"(<rect F x="6" y="6" width="12" height="12" rx="1.5"/><path d="M9 3v3M12 3v3M15 3v3M9 18v3M12 18v3M15 18v3M3 9h3M3 15h3M18 9h3M18 15h3"/>)";
    case Icon::circle:
      return R"(<circle F cx="12" cy="12" r="8.5"/>)";
    case Icon::send:
      return R"(<path F d="M3.5 20l17-8-17-8 2.5 8z"/><path d="M6 12h7"/>)";
    case Icon::cpu:
      // Same outer square as memory; the inner square and two pins per side instead of three on
      // top and bottom tell them apart.
      return R"(<rect F x="6" y="6" width="12" height="12" rx="1.5"/><rect x="9.5" y="9.5" width="5" height="5"/><path d="M9 3v3M15 3v3M9 18v3M15 18v3M3 9h3M3 15h3M18 9h3M18 15h3"/>)";
    case Icon::copy:
      // The rear sheet is left open and stops at the front sheet's edges, at (16,8) and (8,17), so
      // its outline does not run through the unfilled front sheet.
      return R"(<rect F x="8" y="8" width="12" height="13" rx="1.5"/><path d="M16 8V4.5A1.5 1.5 0 0 0 14.5 3h-9A1.5 1.5 0 0 0 4 4.5v11A1.5 1.5 0 0 0 5.5 17H8"/>)";
    case Icon::linkOff:
      return R"(<path d="M9 7H7a5 5 0 0 0 0 10h2M15 7h2a5 5 0 0 1 1.5 9.8M8 12h2M3.5 3.5l17 17"/>)";
    case Icon::syncProblem:
      // The second arc is the first turned by half a circle: its end (6.7,17.3) is 24 minus the
      // other's (17.3,6.7).
      return R"(<path d="M4.5 12a7.5 7.5 0 0 1 12.8-5.3M19.5 12a7.5 7.5 0 0 1-12.8 5.3"/><path d="M17.5 3v4h-4M6.5 21v-4h4M12 8.5v4M12 15v.5"/>)";
    case Icon::add:
      return R"(<path d="M12 5v14M5 12h14"/>)";
    case Icon::deleteOutline:
      return R"(<path d="M4.5 6.5h15M9.5 6.5V4h5v2.5"/><path F d="M6.5 6.5l1 14h9l1-14"/><path d="M10.5 10.5v6M13.5 10.5v6"/>)";
    case Icon::layers:
      return R"(<path F d="M12 3l9 5-9 5-9-5z"/><path d="M3 12.5l9 5 9-5M3 16.5l9 5 9-5"/>)";
    case Icon::sourceCode:
      return R"(<path d="M8.5 7l-5 5 5 5M15.5 7l5 5-5 5M13.5 4.5l-3 15"/>)";
    case Icon::eye:
      return R"(<path F d="M2 12s3.5-6.5 10-6.5S22 12 22 12s-3.5 6.5-10 6.5S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>)";
    case Icon::eyeOff:
      return R"(<path d="M2 12s3.5-6.5 10-6.5c2 0 3.7.6 5.1 1.5M22 12s-3.5 6.5-10 6.5c-2 0-3.7-.6-5.1-1.5"/><path d="M9.9 9.9a3 3 0 0 0 4.2 4.2"/><path d="M3.5 3.5l17 17"/>)";
    case Icon::save:
      return R"(<path F d="M4 4h12.5L20 7.5V20H4z"/><path d="M8 4v5h7V4M7.5 20v-6h9v6"/>)";
    case Icon::restore:
      // The arc and arrow of refresh mirrored with x as 24 - x, which also flips the arc's sweep
      // flag from 1 to 0, plus clock hands.
      return R"(<path d="M4.5 12a7.5 7.5 0 1 0 2.2-5.3"/><path d="M4.5 3.5v4.5H9"/><path d="M12 8v4.5l3 2"/>)";
    case Icon::sync:
      return R"(<path d="M19 9.5A7.5 7.5 0 0 0 5.5 8M5 14.5A7.5 7.5 0 0 0 18.5 16"/><path d="M5 4v4.5h4.5M19 20v-4.5h-4.5"/>)";
    case Icon::check:
      return R"(<path d="M4.5 12.5l5 5L19.5 7"/>)";
    case Icon::cleaning:
      return R"(<path d="M14 3.5l-3 7"/><path F d="M6.5 10.5h9l2 10h-13z"/><path d="M9 15v5.5M12.5 15v5.5"/>)";
    case Icon::sweep:
      return R"(<path d="M20 4l-7.5 7.5"/><path F d="M12.5 11.5l-6 1.5-3 7.5 7.5-3 1.5-6z"/><path d="M3.5 20.5l4-4"/>)";
    case Icon::shield:
      return R"(<path F d="M12 2.5l8 3v6c0 5-3.5 8.5-8 10-4.5-1.5-8-5-8-10v-6z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>)";
    case Icon::update:
      // Draws the same picture as restore, since 3.5 + 4.5 is the 8 written here. The two strings
      // are independent, so a change to one does not reach the other.
      return R"(<path d="M4.5 12a7.5 7.5 0 1 0 2.2-5.3"/><path d="M4.5 3.5V8H9"/><path d="M12 8v4.5l3 2"/>)";
    case Icon::filterOff:
      return R"(<path d="M4 5h16l-6 7.5V19l-4 1.5v-8z"/><path d="M3 3l18 18"/>)";
    case Icon::newRelease:
      return R"(<path F d="M12 2.5l2.4 2 3.1-.3.6 3.1 2.7 1.6-1.3 2.9 1.3 2.9-2.7 1.6-.6 3.1-3.1-.3-2.4 2-2.4-2-3.1.3-.6-3.1-2.7-1.6 1.3-2.9-1.3-2.9 2.7-1.6.6-3.1 3.1.3z"/><path d="M12 7.5v5M12 15.5v.5"/>)";
    case Icon::verified:
      // Shares its badge outline with newRelease and its tick with shield; those strings are
      // copies and have to be edited together to stay alike.
      return R"(<path F d="M12 2.5l2.4 2 3.1-.3.6 3.1 2.7 1.6-1.3 2.9 1.3 2.9-2.7 1.6-.6 3.1-3.1-.3-2.4 2-2.4-2-3.1.3-.6-3.1-2.7-1.6 1.3-2.9-1.3-2.9 2.7-1.6.6-3.1 3.1.3z"/><path d="M8.5 12l2.5 2.5 4.5-5"/>)";
    case Icon::error:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M12 7v6M12 16.5v.5"/>)";
    case Icon::addAlert:
      return R"(<path F d="M5 16V11a6 6 0 0 1 9-5.2M17 11v5l1.5 2h-15z"/><path d="M9.5 20.5a2 2 0 0 0 4 0M19 2.5v6M16 5.5h6"/>)";
    case Icon::rule:
      return R"(<path d="M4 6.5h9M4 12h9M4 17.5h9"/><path d="M15.5 6.5l1.5 1.5 3-3M15.5 17.5l1.5 1.5 3-3"/>)";
    case Icon::link:
      // The whole link; linkOff shortens the middle bar and the right arc to make room for its
      // slash.
      return R"(<path d="M9 7H7a5 5 0 0 0 0 10h2M15 7h2a5 5 0 0 1 0 10h-2M8 12h8"/>)";
    case Icon::folder:
      return R"(<path F d="M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z"/>)";
    case Icon::folderOpen:
      return R"(<path d="M3 18.5V6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h7.5A1.5 1.5 0 0 1 20 9v1.5"/><path F d="M3 18.5l2.8-7A1.5 1.5 0 0 1 7.2 10.5H21l-3 8.5a1.5 1.5 0 0 1-1.4 1H4.5A1.5 1.5 0 0 1 3 18.5z"/>)";
    case Icon::file:
      // The fold runs from (14,3) to (18.5,7.5), the two ends of the outline's cut corner.
      return R"(<path F d="M6 3h8l4.5 4.5V20a1 1 0 0 1-1 1h-11.5a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z"/><path d="M14 3v4.5h4.5"/>)";
    case Icon::upload:
      return R"(<path d="M12 15.5v-11M7 9l5-5 5 5M4.5 19.5h15"/>)";
    case Icon::arrowUp:
      return R"(<path d="M12 20V5M6 11l6-6 6 6"/>)";
    case Icon::help:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .9-1 1.6v.6M12 17v.5"/>)";
    // The database screens: engine categories, credentials, backups.
    case Icon::tableChart:
      return R"(<rect F x="3.5" y="4.5" width="17" height="15" rx="1.5"/><path d="M3.5 9.5h17M9 9.5v10M14.5 9.5v10"/>)";
    case Icon::accountTree:
      // Connectors meet the boxes at mid height: 4 + 2.5 = 6.5 for the upper pair and 15 + 2.5 =
      // 17.5 for the lower one.
      return R"(<rect F x="3" y="4" width="6" height="5" rx="1"/><rect F x="15" y="4" width="6" height="5" rx="1"/><rect F x="15" y="15" width="6" height="5" rx="1"/><path d="M9 6.5h6M12 6.5v11h3"/>)";
    case Icon::bolt:
      return R"(<path F d="M13 2.5L5.5 13.5h6l-1 8 8-11.5h-6z"/>)";
    case Icon::insights:
      // The circles sit on the two ends of the line, (20,6) and (3.5,17.5), so they move with it.
      return R"(<path d="M3.5 17.5l5-6 4 3.5 7.5-9"/><circle F cx="20" cy="6" r="1.5"/><circle F cx="3.5" cy="17.5" r="1.5"/>)";
    case Icon::scatterPlot:
      return R"(<circle F cx="7" cy="16" r="2.5"/><circle F cx="11" cy="8" r="2.5"/><circle F cx="17" cy="14" r="2.5"/><path d="M3.5 3.5v17h17"/>)";
    case Icon::lockOpen:
      // Same body as lock, but the shackle ends at (15.7,6), above the body's top edge at 10.5.
      return R"(<rect F x="5" y="10.5" width="14" height="10" rx="2"/><path d="M8 10.5V7.5a4 4 0 0 1 7.7-1.5"/>)";
    case Icon::timer:
      return R"(<circle F cx="12" cy="13.5" r="7.5"/><path d="M12 13.5V9.5M9.5 2.5h5M18.5 6.5l1.5-1.5"/>)";
    case Icon::tune:
      // The tracks break where the knobs sit: the knob at x 15 with radius 2 covers 13 to 17, and
      // the line skips that span. An unbroken track would show through an unfilled knob.
      return R"(<path d="M4 7h9M17 7h3M4 17h3M11 17h9"/><circle F cx="15" cy="7" r="2"/><circle F cx="9" cy="17" r="2"/>)";
    case Icon::key:
      return R"(<circle F cx="8" cy="12" r="4"/><path d="M12 12h9M18 12v3.5M21 12v2.5"/>)";
    case Icon::schedule:
      return R"(<circle F cx="12" cy="12" r="8.5"/><path d="M12 7.5V12l3 2"/>)";
    case Icon::touch:
      return R"(<path F d="M9.5 11V5.5a1.5 1.5 0 0 1 3 0V11l5 1.2a2 2 0 0 1 1.5 2.2l-.8 5.6h-8.2l-3.5-5a1.4 1.4 0 0 1 2-1.9l1 1z"/>)";
    case Icon::launch:
      return R"(<path d="M13.5 4.5h6v6M19.5 4.5L11 13M18 14v4.5a1 1 0 0 1-1 1H5.5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1H10"/>)";
    case Icon::searchOff:
      // The search lens with a cross from 8 to 13 on both axes, centred on the lens at 10.5.
      return R"(<circle cx="10.5" cy="10.5" r="6"/><path d="M15 15l5.5 5.5M8 8l5 5M13 8l-5 5"/>)";
    case Icon::edit:
      return R"(<path F d="M4 20l1-4.5L15.5 5l3.5 3.5L8.5 19z"/><path d="M13.5 7l3.5 3.5"/>)";
    case Icon::history:
      return R"(<path d="M4 12a8 8 0 1 0 2.4-5.7L4 8.5"/><path d="M4 4v4.5h4.5M12 8v4.5l3 1.5"/>)";
    case Icon::viewList:
      return R"(<path d="M9 6h11M9 12h11M9 18h11"/><circle F cx="5" cy="6" r="1.2"/><circle F cx="5" cy="12" r="1.2"/><circle F cx="5" cy="18" r="1.2"/>)";
    case Icon::table:
      return R"(<rect F x="3" y="4" width="18" height="16" rx="1.5"/><path d="M3 9.5h18M3 15h18M9 9.5V20M15 9.5V20"/>)";
    case Icon::hourglass:
      // Both sides pass through the waist at (12,12), so the single closed path forms an upper and
      // a lower bulb.
      return R"(<path d="M6 3h12M6 21h12"/><path F d="M7 3c0 5 4 6 5 9-1 3-5 4-5 9h10c0-5-4-6-5-9 1-3 5-4 5-9z"/>)";
    case Icon::removeCircle:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M7.5 12h9"/>)";
    case Icon::cancelCircle:
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M9 9l6 6M15 9l-6 6"/>)";
    case Icon::minusCircle:
      // Differs from removeCircle only in the bar, 8 units long instead of 9.
      return R"(<circle F cx="12" cy="12" r="9"/><path d="M8 12h8"/>)";
    case Icon::cable:
      return R"(<rect F x="8" y="3" width="8" height="6" rx="1"/><path d="M10 3V1.5M14 3V1.5M12 9v4a4 4 0 0 1-4 4H7a2 2 0 0 0-2 2v3"/><rect F x="3" y="19" width="4" height="3" rx=".5"/>)";
    case Icon::adminPanel:
      return R"(<path F d="M11 2.5l7.5 3v5.5c0 .7 0 1.3-.1 2"/><path d="M11 2.5L3.5 5.5V11c0 5 3.2 8.3 7.5 9.5"/><circle F cx="17" cy="15" r="2.2"/><path d="M13 21.5c0-2.4 1.8-4 4-4s4 1.6 4 4"/>)";
    case Icon::networkCable:
      return R"(<rect F x="5" y="9" width="14" height="9" rx="1.5"/><path d="M9 9V6h6v3M12 18v4M8.5 12v2.5M12 12v2.5M15.5 12v2.5"/>)";
  }
  // An enum can hold a value outside its enumerators, so the function still needs a return after
  // the switch.
  return "";
}

}  // namespace

// Looks in the cache first, then fills the colour into the drawing, renders it and stores the
// result. The size is in logical pixels and dpr scales it to device pixels.
QPixmap iconPixmap(Icon icon, QColor color, int size, bool filled, qreal dpr) {
  // Painted lists ask for the same few icons on every frame; parsing and
  // drawing the SVG each time was most of a frame. The cache lives on the
  // GUI thread only.
  const bool cached = QCoreApplication::instance() &&
                      QThread::currentThread() == QCoreApplication::instance()->thread();
  // Every input that changes the picture has to be in the key, or one variant would be returned
  // for another. The colour is written as eight hex digits with alpha first, so opaque red is
  // ffff0000 and the same red at another opacity gets its own entry.
  const QString key = QStringLiteral("vl-icon:%1:%2:%3:%4:%5")
                          .arg(static_cast<int>(icon))
                          .arg(color.rgba(), 8, 16, QLatin1Char('0'))
                          .arg(size)
                          .arg(filled ? 1 : 0)
                          .arg(dpr);
  QPixmap hit;
  // Off the GUI thread, or before an application object exists, the cache is neither read nor
  // written and each call draws afresh.
  if (cached && QPixmapCache::find(key, &hit)) return hit;
  // HexRgb drops the alpha, which is passed separately as the svg element's opacity below.
  QString col = color.name(QColor::HexRgb);
  QString b = QString::fromLatin1(body(icon));
  // Without a fill the marker still becomes one space, so the tag name and its first attribute
  // stay apart and the shape inherits fill none.
  b.replace(" F ", filled ? QString(" fill=\"%1\" ").arg(col) : QString(" "));
  // Plain numbered markers ignore the locale, so the opacity keeps its decimal point as SVG
  // requires, also where a comma is customary.
  QString svg = QString(
                    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" "
                    "stroke=\"%1\" stroke-width=\"1.7\" stroke-linecap=\"round\" "
                    "stroke-linejoin=\"round\" opacity=\"%2\">%3</svg>")
                    .arg(col)
                    .arg(color.alphaF())
                    .arg(b);
  // Allocated in device pixels: size 20 at dpr 1.25 gives 25 by 25.
  QPixmap pm(QSize(size, size) * dpr);
  // A new QPixmap has undefined contents, and the drawing covers only part of it.
  pm.fill(Qt::transparent);
  {
    QSvgRenderer r(svg.toUtf8());
    // The painter lives in its own block so that it has finished with the pixmap before the ratio
    // is changed and the pixmap is shared with the cache.
    QPainter p(&pm);
    r.render(&p);
  }
  // Set only after rendering: until then the ratio is 1 and the painter's area is the full device
  // pixel size, which the renderer stretches the 24 unit view box over. From here on the pixmap
  // reports its logical size.
  pm.setDevicePixelRatio(dpr);
  if (cached) QPixmapCache::insert(key, pm);
  return pm;
}

// Supplies a pixmap for both modes, so Qt does not derive its own greyed version for disabled
// widgets. The ratio is left to the default of iconPixmap().
QIcon makeIcon(Icon icon, QColor color, int size, bool filled) {
  QIcon out;
  out.addPixmap(iconPixmap(icon, color, size, filled), QIcon::Normal);
  QColor disabled = color;
  // Replaces the alpha instead of scaling it, so a colour that was already translucent also ends
  // up at 0.38. The changed alpha gives the disabled pixmap its own cache key.
  disabled.setAlphaF(0.38f);
  out.addPixmap(iconPixmap(icon, disabled, size, filled), QIcon::Disabled);
  return out;
}

}  // namespace vl::app
