// The thirteen status lines and the caption of the window, kept as the window shows them.
#pragma once

#include <array>
#include <string>

#include "updater_view.h"

namespace su {

constexpr int kLineCount = 13;

class StatusLines {
 public:
  explicit StatusLines(IUpdaterView& view) : view_(view) {}

  const std::string& Line(int line) const { return lines_.at(static_cast<std::size_t>(line)); }
  void Set(int line, const std::string& text);
  // Adds the text to the end of what the line shows.
  void Append(int line, const std::string& text);

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  // Lets the window repaint what changed.
  void Repaint() { view_.ProcessEvents(); }

 private:
  IUpdaterView& view_;
  std::array<std::string, kLineCount + 1> lines_;  // index 0 unused
  std::string caption_;
};

}  // namespace su
