// The crop marker under the mouse, without a scanner: presses, drags,
// releases, double clicks and hovering sent to the view as Qt sends them,
// and what the view draws. Points are the view's, y upward: the view is
// 340 x 468, so W - 1 = 339 and H = 468.
#include <QImage>
#include <QTimer>
#include <set>

#include "ImageView.h"
#include "app/AppTestEnv.h"
#include "app/MarkerMouse.h"

namespace {

using namespace marker;

constexpr float W = ImageView::kWidth;
constexpr float H = ImageView::kHeight;

class MarkerTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    view = std::make_unique<ImageView>();
    // As start-up sets the marker up on the preview view.
    ImageView::cropMarkerForView(view.get());
    view->setColor(Qt::black);
    view->setEnable(true);
  }
  void TearDown() override {
    view.reset();
    AppTest::TearDown();
  }
  // The selection (100, 200, 100, 100): x 100 to 200, y 200 to 300.
  void SelectSquare() {
    view->setSelectedRect(kSquare);
  }
  static constexpr RectF kSquare{100, 200, 100, 100};

  // A drag from a press at from through the points, released at the last
  // one, on the selection start: the press starts the drag kind mode, and
  // the release leaves expected.
  struct DragCase {
    const char* name;
    PointF from;
    std::vector<PointF> through;
    RectF expected;
    RectF start = {};
  };
  void ExpectDrag(const DragCase& k, int mode) {
    SCOPED_TRACE(k.name);
    view->setSelectedRect(k.start);
    Press(*view, k.from);
    EXPECT_EQ(view->trackingMode(), mode);
    PointF last = k.from;
    for (PointF p : k.through) {
      DragTo(*view, p);
      last = p;
    }
    Release(*view, last);
    EXPECT_EQ(view->selectedRect(), k.expected);
    EXPECT_EQ(view->trackingMode(), 0);
  }

  std::unique_ptr<ImageView> view;
};

TEST_F(MarkerTest, SetUpFixesTheLimitsAndStartsTheBlink) {
  EXPECT_EQ(ImageView::OriginalRect(), (RectF{0, 0, W, H}));
  EXPECT_EQ(view->selectedRect(), RectF{});
  EXPECT_TRUE(view->hasMouseTracking());
  EXPECT_EQ(view->strokeColor(), QColor(Qt::black));
  EXPECT_EQ(view->fillColor().rgb(), QColor(Qt::black).rgb());
  EXPECT_EQ(view->fillColor().alpha(), 128);
  ASSERT_NE(view->blinkTimer(), nullptr);
  EXPECT_TRUE(view->blinkTimer()->isActive());
  EXPECT_EQ(view->blinkTimer()->interval(), 300);
  EXPECT_FALSE(view->blinkTimer()->isSingleShot());
  const bool phase = view->blinkPhase();
  view->DoTimer(view->blinkTimer());
  EXPECT_NE(view->blinkPhase(), phase);
  view->setEnable(false);
  EXPECT_EQ(view->blinkTimer(), nullptr);

  // The limits stay those of the set-up when the view changes size.
  view->setFixedSize(500, 600);
  EXPECT_EQ(ImageView::OriginalRect(), (RectF{0, 0, W, H}));
}

// Drawing a selection: a press outside any selection, drags, a release.
TEST_F(MarkerTest, DrawingASelection) {
  const DragCase cases[] = {
      {"click: 15 x 15, its top-left corner at the point", {100, 300}, {}, {100, 285, 15, 15}},
      {"click near the right edge: pushed left to end at W - 1", {335, 300}, {}, {324, 285, 15, 15}},
      {"click near the left edge keeps its corner", {0, 300}, {}, {0, 285, 15, 15}},
      {"click near the bottom: y 1 to 16", {100, 10}, {}, {100, 1, 15, 15}},
      {"click at the top", {100, 468}, {}, {100, 453, 15, 15}},
      {"down and to the right", {50, 400}, {{120, 300}, {200, 250}}, {50, 250, 150, 150}},
      {"up and to the left: the same rectangle", {200, 250}, {{120, 300}, {50, 400}}, {50, 250, 150, 150}},
      {"under 15 wide grows towards the pointer, right", {100, 300}, {{105, 200}}, {100, 200, 15, 100}},
      {"under 15 wide grows towards the pointer, left", {100, 300}, {{95, 200}}, {85, 200, 15, 100}},
      {"level with the anchor grows to the right", {100, 300}, {{100, 200}}, {100, 200, 15, 100}},
      {"under 15 high, pointer above: upward", {100, 300}, {{200, 305}}, {100, 300, 100, 15}},
      {"under 15 high, pointer below: downward", {100, 300}, {{200, 295}}, {100, 285, 100, 15}},
      {"level in height goes downward", {100, 300}, {{200, 300}}, {100, 285, 100, 15}},
      {"exactly 15 wide and high is kept", {100, 300}, {{115, 285}}, {100, 285, 15, 15}},
      {"past the view: held at x 0 and y H", {100, 300}, {{-50, 600}}, {0, 300, 100, 168}},
      {"past the view: held at x W - 1 and y 1", {100, 300}, {{900, -40}}, {100, 1, 239, 299}},
      {"narrow at the left edge: x 0 to 15", {5, 300}, {{-20, 200}}, {0, 200, 15, 100}},
      {"short at the top edge: y H - 15 to H", {100, 460}, {{200, 465}}, {100, 453, 100, 15}},
  };
  for (const DragCase& k : cases) ExpectDrag(k, 1);
}

// Moving: a press inside the selection away from its handles; the size
// never changes.
TEST_F(MarkerTest, MovingASelection) {
  const RectF r{100, 200, 50, 60};
  const DragCase cases[] = {
      {"moves by the drag", {125, 230}, {{140, 235}, {155, 240}}, {130, 210, 50, 60}, r},
      {"into the left edge: x 0", {125, 230}, {{-100, 230}}, {0, 200, 50, 60}, r},
      {"into the right edge: ends at W - 1", {125, 230}, {{1000, 230}}, {289, 200, 50, 60}, r},
      {"into the top: ends at H", {125, 230}, {{125, 1000}}, {100, 408, 50, 60}, r},
      {"into the bottom: y 1", {125, 230}, {{125, -50}}, {100, 1, 50, 60}, r},
      // The pointer is held inside the view, and the next step goes on from
      // where it was held.
      {"back from past the left edge", {125, 230}, {{-100, 230}, {40, 230}}, {40, 200, 50, 60}, r},
      {"the whole view that a preview leaves: origin (-1, 0)", {170, 234}, {{170, 234}}, {-1, 0, W, H},
       {0, 0, W, H}},
  };
  for (const DragCase& k : cases) {
    ExpectDrag(k, 2);
    EXPECT_EQ(view->handle(), ImageNoHandle);
  }
}

// Resizing the square (100, 200, 100, 100) by each handle, pressed just
// inside it.
struct ResizeCase {
  const char* name;
  int handle;
  PointF press;
  PointF to;
  RectF expected;
};

TEST_F(MarkerTest, ResizingByTheEightHandles) {
  const ResizeCase cases[] = {
      {"1 top-left corner follows both ways", 1, {101, 299}, {80, 320}, {80, 200, 120, 120}},
      {"3 top-right corner", 3, {199, 299}, {230, 330}, {100, 200, 130, 130}},
      {"6 bottom-left corner", 6, {101, 201}, {90, 190}, {90, 190, 110, 110}},
      {"8 bottom-right corner", 8, {199, 201}, {250, 150}, {100, 150, 150, 150}},
      {"2 top edge: the height only", 2, {150, 299}, {170, 350}, {100, 200, 100, 150}},
      {"7 bottom edge: the height only", 7, {150, 201}, {120, 150}, {100, 150, 100, 150}},
      {"4 left edge: the width only", 4, {101, 250}, {50, 400}, {50, 200, 150, 100}},
      {"5 right edge: the width only", 5, {199, 250}, {260, 10}, {100, 200, 160, 100}},
      {"8 past its fixed corner flips", 8, {199, 201}, {50, 350}, {50, 300, 50, 50}},
      {"1 past its fixed corner flips", 1, {101, 299}, {260, 150}, {200, 150, 60, 50}},
      {"5 under 15 wide", 5, {199, 250}, {105, 250}, {100, 200, 15, 100}},
      {"2 past the top of the view", 2, {150, 299}, {150, 900}, {100, 200, 100, 268}},
  };
  for (const ResizeCase& k : cases) {
    SCOPED_TRACE(k.name);
    SelectSquare();
    Press(*view, k.press);
    EXPECT_EQ(view->trackingMode(), 3);
    EXPECT_EQ(view->handle(), k.handle);
    DragTo(*view, k.to);
    Release(*view, k.to);
    EXPECT_EQ(view->selectedRect(), k.expected);
    EXPECT_EQ(view->trackingMode(), 0);
  }
}

// Which handle a point of the square is on: corners before edges, only the
// inner half of each hit zone (the outer half lies outside the selection).
TEST_F(MarkerTest, HandlesUnderThePoint) {
  const struct {
    PointF p;
    int handle;
  } cases[] = {
      {{100, 300}, 1}, {{103.5f, 296}, 1}, {{196, 296}, 3}, {{100, 200}, 6}, {{199, 200}, 8}, {{104, 299}, 2},
      {{195, 296}, 2}, {{150, 296}, 2}, {{150, 295.5f}, ImageNoHandle}, {{150, 203}, 7}, {{103, 250}, 4},
      {{196, 250}, 5}, {{150, 250}, ImageNoHandle}, {{104.5f, 204.5f}, ImageNoHandle}, {{96, 250}, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.p.x << ", " << k.p.y);
    SelectSquare();
    EXPECT_EQ(view->handleUnderPoint(k.p), k.handle);
    EXPECT_EQ(view->handle(), k.handle);
  }
}

TEST_F(MarkerTest, APressJustOutsideAnEdgeStartsANewSelection) {
  for (PointF p : {PointF{98, 250}, PointF{150, 302}, PointF{202, 250}, PointF{150, 198}, PointF{200, 250},
                   PointF{150, 300}}) {
    SCOPED_TRACE(testing::Message() << p.x << ", " << p.y);
    SelectSquare();
    Press(*view, p);
    EXPECT_EQ(view->trackingMode(), 1);
    Release(*view, p);
    EXPECT_EQ(view->selectedRect().width, 15);
  }
}

// A double click selects (0, 1, W - 1, H - 1) when the reference point of
// its first click lies in the selection that click left; one on the dimmed
// area outside the selection selects the whole page as the menu's item does.
TEST_F(MarkerTest, DoubleClicks) {
  const RectF whole{0, 1, W - 1, H - 1};
  const RectF page = view->bounds();
  ASSERT_EQ(page, (RectF{0, 0, W, H}));
  const struct {
    const char* name;
    RectF start;
    PointF at;
    RectF expected;
  } cases[] = {
      {"inside, away from the handles", kSquare, {150, 250}, whole},
      {"outside", kSquare, {50, 100}, page},
      {"outside on an empty view", {}, {250, 400}, page},
      {"outside within 16 points of the bottom", kSquare, {50, 10}, page},
      {"on handle 1", kSquare, {101, 299}, {101, 200, 99, 99}},
      {"on handle 2", kSquare, {150, 299}, whole},
      {"on handle 3", kSquare, {199, 299}, whole},
      {"on handle 4", kSquare, {101, 250}, {101, 200, 99, 100}},
      {"on handle 5", kSquare, {199, 250}, whole},
      {"on handle 6", kSquare, {101, 201}, {101, 201, 99, 99}},
      {"on handle 7", kSquare, {150, 201}, {100, 201, 100, 99}},
      {"on handle 8", kSquare, {199, 201}, {100, 201, 99, 99}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    view->setSelectedRect(k.start);
    DoubleClick(*view, k.at);
    EXPECT_EQ(view->selectedRect(), k.expected);
    EXPECT_EQ(view->trackingMode(), 0);
  }
}

// The right button and a disabled marker change nothing; the pointer shape
// follows the handles either way.
TEST_F(MarkerTest, DisabledOrRightButtonTheSelectionStays) {
  SelectSquare();
  Send(*view, QEvent::MouseButtonPress, {20, 20}, Qt::RightButton, Qt::RightButton);
  Send(*view, QEvent::MouseMove, {60, 60}, Qt::NoButton, Qt::RightButton);
  Send(*view, QEvent::MouseButtonRelease, {60, 60}, Qt::RightButton, Qt::NoButton);
  EXPECT_EQ(view->selectedRect(), kSquare);

  view->setEnable(false);
  for (PointF from : {PointF{20, 20}, PointF{150, 250}, PointF{199, 201}}) {
    Drag(*view, from, {{60, 60}});
    DoubleClick(*view, from);
    EXPECT_EQ(view->selectedRect(), kSquare);
    EXPECT_EQ(view->trackingMode(), 0);
  }
  Hover(*view, {101, 299});
  EXPECT_EQ(view->cursor().shape(), Qt::CrossCursor);
}

TEST_F(MarkerTest, ThePointerShapeFollowsTheHandles) {
  const struct {
    PointF p;
    int handle;
    Qt::CursorShape shape;
  } cases[] = {
      {{20, 20}, ImageNoHandle, Qt::ArrowCursor},      {{150, 250}, ImageNoHandle, Qt::OpenHandCursor},
      {{101, 299}, 1, Qt::CrossCursor},                {{199, 299}, 3, Qt::CrossCursor},
      {{101, 201}, 6, Qt::CrossCursor},                {{199, 201}, 8, Qt::CrossCursor},
      {{150, 299}, 2, Qt::SizeVerCursor},              {{150, 201}, 7, Qt::SizeVerCursor},
      {{101, 250}, 4, Qt::SizeHorCursor},              {{199, 250}, 5, Qt::SizeHorCursor},
      {{150, 302}, ImageNoHandle, Qt::ArrowCursor},
  };
  SelectSquare();
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.p.x << ", " << k.p.y);
    Hover(*view, k.p);
    EXPECT_EQ(view->cursor().shape(), k.shape);
    EXPECT_EQ(view->mouseMovedPoint(), k.p);
    if (k.shape != Qt::ArrowCursor) {
      EXPECT_EQ(view->handleMouseMove(), k.handle);
    }
  }
  EXPECT_EQ(view->selectedRect(), kSquare);
}

TEST_F(MarkerTest, SetSelectedRectTakesAnyRectangle) {
  for (RectF r : {RectF{-50, -50, 1000, 1000}, RectF{10, 10, -5, 3}, RectF{0, 0, W, H}}) {
    view->setSelectedRect(r);
    EXPECT_EQ(view->selectedRect(), r);
  }
}

// What the view draws over a page of gray 200: the outside dimmed by half
// (a 1-point border left clear), the selection as it is, and its outline in
// black and white dashes of 5 that swap at every blink.
TEST_F(MarkerTest, DrawsTheDimmedOutsideAndTheBlinkingOutline) {
  QImage page(ImageView::kWidth, ImageView::kHeight, QImage::Format_RGB888);
  page.fill(QColor(200, 200, 200));
  view->setImage(page);
  ASSERT_TRUE(view->hasImage());

  // Nothing selected: the page alone.
  QImage plain = view->grab().toImage().convertToFormat(QImage::Format_RGB888);
  EXPECT_EQ(plain, page);

  SelectSquare();
  const QImage a = view->grab().toImage().convertToFormat(QImage::Format_RGB888);
  auto gray = [](const QImage& img, int x, int y) { return qGreen(img.pixel(x, y)); };
  // Widget rows: the square spans x 100 to 200 and rows 168 (its top) to 268.
  EXPECT_NEAR(gray(a, 20, 20), 100, 2);    // outside: dimmed
  EXPECT_NEAR(gray(a, 300, 400), 100, 2);  // outside
  EXPECT_EQ(gray(a, 150, 220), 200);       // inside
  EXPECT_EQ(gray(a, 0, 0), 200);           // the border ring
  EXPECT_EQ(gray(a, 339, 467), 200);

  // The top edge of the outline: only black and white, both in runs.
  std::set<int> levels;
  int changes = 0;
  for (int x = 102; x < 198; ++x) {
    levels.insert(gray(a, x, 168));
    if (gray(a, x, 168) != gray(a, x + 1, 168)) ++changes;
  }
  EXPECT_EQ(levels, (std::set<int>{0, 255}));
  EXPECT_GE(changes, 96 / 5 - 2);

  view->DoTimer(view->blinkTimer());
  const QImage b = view->grab().toImage().convertToFormat(QImage::Format_RGB888);
  int swapped = 0;
  for (int x = 102; x < 198; ++x)
    if (gray(b, x, 168) == 255 - gray(a, x, 168)) ++swapped;
  EXPECT_GE(swapped, 90);
  EXPECT_EQ(gray(b, 20, 20), gray(a, 20, 20));
  EXPECT_FALSE(view->path1().isEmpty());
  EXPECT_EQ(view->path1(), view->path2());

  // An empty selection draws the page alone again.
  view->setSelectedRect({100, 200, 0, 50});
  EXPECT_EQ(view->grab().toImage().convertToFormat(QImage::Format_RGB888), page);
}

// A page of another shape than the view (a patch scanned, a page turned a
// quarter) is shown whole in its own proportions, centred, not stretched.
TEST_F(MarkerTest, APageOfAnotherShapeKeepsItsProportions) {
  QImage page(200, 100, QImage::Format_RGB888);
  page.fill(QColor(50, 50, 50));
  view->setImage(page);
  const QImage shown = view->grab().toImage().convertToFormat(QImage::Format_RGB888);
  auto gray = [&](int x, int y) { return qGreen(shown.pixel(x, y)); };
  // 340 x 170, rows 149 to 318.
  EXPECT_EQ(gray(0, 234), 50);
  EXPECT_EQ(gray(339, 234), 50);
  EXPECT_EQ(gray(170, 152), 50);
  EXPECT_EQ(gray(170, 315), 50);
  EXPECT_NE(gray(170, 140), 50);
  EXPECT_NE(gray(170, 330), 50);
  EXPECT_EQ(view->image().size(), page.size());
}

}  // namespace
