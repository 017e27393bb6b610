// The view: geometry measured from its fixed-pitch font, and lines cut at the panel's edge.

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/veltr_view.h"
#include "engine/display.h"
#include "engine/text_codec.h"

namespace veltr_app_test {
namespace {

using veltr::CVeltrView;

TEST(ViewTest, FontIsFixedPitchWithACellOfAtMostFifteenPixels) {
  const QFont font = CVeltrView::MakeFont();
  EXPECT_TRUE(QFontInfo(font).fixedPitch()) << QFontInfo(font).family().toStdString();
  const QFontMetrics metrics(font);
  EXPECT_LE(metrics.height(), 15);
  EXPECT_GE(metrics.height(), 12);
  EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("i")),
            metrics.horizontalAdvance(QStringLiteral("W")));
}

TEST(ViewTest, GeometryFollowsTheMeasuredCharacter) {
  CVeltrView view;
  const auto& g = view.PanelGeometry();
  const QFontMetrics metrics(view.TextFont());
  const int w = metrics.horizontalAdvance(QLatin1Char('O'));
  const int h = metrics.height();
  EXPECT_EQ(g.leftMargin, w / 2);
  EXPECT_EQ(g.topMargin, h / 3);
  EXPECT_EQ(g.panelWidth, 80 * w);
  EXPECT_EQ(g.panelHeight, 15 * h + 14 * (h / 3));
  EXPECT_EQ(g.linePitch, h + h / 3);
  EXPECT_EQ(g.scrollWidth, 80 * w + 2 * (w / 2));
  EXPECT_EQ(g.scrollHeight, g.panelHeight + 2 * (h / 3));
}

// Columns of the view's image between x0 and x1 that hold any pixel other than the background,
// within the first text line.
int InkedColumns(const QImage& image, int x0, int x1, int y0, int y1, QRgb background) {
  int inked = 0;
  for (int x = x0; x < x1 && x < image.width(); ++x) {
    for (int y = y0; y < y1 && y < image.height(); ++y) {
      if (image.pixel(x, y) != background) {
        ++inked;
        break;
      }
    }
  }
  return inked;
}

TEST(ViewTest, LineLongerThanEightyCharactersIsCutAtThePanelEdge) {
  veltr::IVeltrDisplay display;
  display.SetLine(0, 0, std::string(120, 'W'));
  CVeltrView view;
  view.SetDocument(&display);
  const auto& g = view.PanelGeometry();
  view.resize(g.scrollWidth + 200, g.scrollHeight + 40);  // room beyond the panel
  view.show();
  const QImage image = view.viewport()->grab().toImage();
  const QRgb background = view.palette().color(QPalette::Base).rgb();
  const int panelRight = g.leftMargin + g.panelWidth;
  const int top = g.topMargin;
  const int bottom = g.topMargin + g.charHeight;
  EXPECT_GT(InkedColumns(image, panelRight - g.charWidth, panelRight, top, bottom, background), 0)
      << "the 80th character is drawn";
  EXPECT_EQ(InkedColumns(image, panelRight, image.width(), top, bottom, background), 0)
      << "nothing beyond the panel";
}

TEST(ViewTest, ShowsTheShownPage) {
  veltr::IVeltrDisplay display;
  display.SetLine(0, 2, "page zero");
  CVeltrView view;
  view.SetDocument(&display);
  view.resize(view.sizeHint());
  view.show();
  const auto& g = view.PanelGeometry();
  const QRgb background = view.palette().color(QPalette::Base).rgb();
  const int y0 = g.topMargin + 2 * g.linePitch;
  const auto inked = [&] {
    const QImage image = view.viewport()->grab().toImage();
    return InkedColumns(image, 0, image.width(), y0, y0 + g.charHeight, background);
  };
  EXPECT_GT(inked(), 0);
  display.ShowPage(1);
  EXPECT_EQ(inked(), 0) << "page 1 has nothing on line 2";
}

// Device texts with ESC, OSC 52, DEL, C1 controls, LF and NUL: drawn as their escapes, one cell
// each character of the escaped text, on the line's own row; the next line stays where it was.
TEST(ViewTest, ControlCharactersInADeviceTextAreDrawnAsEscapes) {
  const std::string hostile = std::string("\"\x1b[31mR\x1b]52;c;QQ==\x07") +
                              "\x7f\xc2\x9b\xc2\x90X\nY" + std::string("\0", 1) + "\\x1b\"";
  veltr::IVeltrDisplay display;
  display.SetLine(0, 0, hostile);
  display.SetLine(0, 1, "next line");
  CVeltrView view;
  view.SetDocument(&display);
  view.resize(view.sizeHint());
  view.show();
  const QImage image = view.viewport()->grab().toImage();
  image.save(QStringLiteral("view-control-characters.png"));
  const auto& g = view.PanelGeometry();
  const QRgb background = view.palette().color(QPalette::Base).rgb();
  const int escaped = static_cast<int>(veltr::VisibleText(hostile).size());
  const int end = g.leftMargin + escaped * g.charWidth;
  const int top = g.topMargin;
  const int bottom = g.topMargin + g.charHeight;
  // The font's advance may be a fraction of a pixel below the cell the geometry counts with.
  EXPECT_GT(InkedColumns(image, end - 6 * g.charWidth, end, top, bottom, background), 0)
      << "the line runs to about its escaped length";
  EXPECT_EQ(InkedColumns(image, end + g.charWidth, image.width(), top, bottom, background), 0);
  const int second = g.topMargin + g.linePitch;
  EXPECT_EQ(InkedColumns(image, g.leftMargin + 9 * g.charWidth, image.width(), second,
                         second + g.charHeight, background),
            0)
      << "line 1 holds \"next line\" alone";
}

// The share of a text's inked pixels that come out dark (below a quarter of the full level) when
// drawn with the view's font at the given pixel density.
double DarkShare(const QFont& font, qreal ratio, int* darkest) {
  const QString text = QStringLiteral("   Searching COM1 ... Connection established 0123456789");
  const QFontMetrics metrics(font);
  const QSize size(metrics.horizontalAdvance(text) + 4, metrics.height() + 4);
  QImage image(size * ratio, QImage::Format_RGB32);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::white);
  {
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(2, 2 + metrics.ascent(), text);
  }
  image.save(QStringLiteral(VELTR_APP_TEST_OUTPUT_DIR "/view-text-%1x.png").arg(ratio));
  int inked = 0;
  int dark = 0;
  *darkest = 255;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const int level = qGray(image.pixel(x, y));
      if (level < 250) {
        ++inked;
        dark += level < 64 ? 1 : 0;
        *darkest = std::min(*darkest, level);
      }
    }
  }
  return inked == 0 ? 0.0 : static_cast<double>(dark) / inked;
}

// Crisp and dark: the strokes of the text are mostly full black, not grey, on a normal screen and
// on a screen scaled by two.
TEST(ViewTest, TextRendersDarkAtNormalAndDoubleDensity) {
  const QFont font = CVeltrView::MakeFont();
  for (const qreal ratio : {1.0, 2.0}) {
    int darkest = 255;
    const double share = DarkShare(CVeltrView::FontForDensity(font, ratio), ratio, &darkest);
    std::printf("density %.0f: %.0f%% of the inked pixels dark, darkest %d (%s %dpx)\n", ratio,
                share * 100, darkest, QFontInfo(font).family().toLocal8Bit().constData(),
                font.pixelSize());
    EXPECT_LT(darkest, 32) << ratio;
    EXPECT_GE(share, 0.4) << ratio;
  }
}

}  // namespace
}  // namespace veltr_app_test
