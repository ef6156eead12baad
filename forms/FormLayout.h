// Where a window's controls stand: rectangles in pixels at the design size (96 DPI), and the
// edges each control keeps its distance to when the window's client area grows or shrinks. The
// two window toolkits place their controls from these tables.
#pragma once

#include <algorithm>

namespace vexlo::form {

struct Point {
  int x;
  int y;
};

struct Size {
  int width;
  int height;
};

struct Rect {
  int left;
  int top;
  int width;
  int height;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum Edge : unsigned {
  kLeft = 1,
  kTop = 2,
  kRight = 4,
  kBottom = 8,
};
constexpr unsigned kAllEdges = kLeft | kTop | kRight | kBottom;

struct Control {
  const char* name;  // the component's name, as FindComponent takes it
  Rect design;       // at the design client size
  unsigned anchors;  // Edge bits
};

// The control's rectangle in a client area of size now, the one at the design size being
// design. A control anchored on both sides of an axis stretches along it, one anchored on the
// far side only moves; its size never goes below zero.
constexpr Rect Anchored(const Control& control, Size design, Size now) {
  const int grow_x = now.width - design.width;
  const int grow_y = now.height - design.height;
  Rect r = control.design;
  const bool left = (control.anchors & kLeft) != 0;
  const bool right = (control.anchors & kRight) != 0;
  const bool top = (control.anchors & kTop) != 0;
  const bool bottom = (control.anchors & kBottom) != 0;
  if (left && right)
    r.width = std::max(0, r.width + grow_x);
  else if (right)
    r.left += grow_x;
  if (top && bottom)
    r.height = std::max(0, r.height + grow_y);
  else if (bottom)
    r.top += grow_y;
  return r;
}

// A length at 96 DPI at another DPI, rounded to the nearest pixel as MulDiv does.
constexpr int Scaled(int length, int dpi) {
  const long long product = static_cast<long long>(length) * dpi;
  return static_cast<int>(product >= 0 ? (product + 48) / 96 : -((-product + 48) / 96));
}

constexpr Rect Scaled(Rect r, int dpi) {
  return {Scaled(r.left, dpi), Scaled(r.top, dpi), Scaled(r.width, dpi), Scaled(r.height, dpi)};
}

}  // namespace vexlo::form
