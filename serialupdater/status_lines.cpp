/*
 * Each change is stored and passed to the view at once, so Line and Caption return what the window
 * shows.
 */
#include "status_lines.h"

namespace su {

void StatusLines::Set(int line, const std::string& text) {
  lines_.at(static_cast<std::size_t>(line)) = text;
  view_.ShowLine(line, text);
}

void StatusLines::Append(int line, const std::string& text) {
  Set(line, Line(line) + text);
}

void StatusLines::SetCaption(const std::string& caption) {
  caption_ = caption;
  view_.ShowCaption(caption);
}

}  // namespace su
