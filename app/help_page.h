#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace veltr {

// "Help Topics": the window's user guide built into the program (the menus and keys, what to do
// when no device is found, the cold boot, the fleet and history windows), as a page of its own.
class CVeltrHelpDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CVeltrHelpDlg(QWidget* parent = nullptr);

  QTextBrowser* Browser() const { return browser_; }

  // The page as Markdown.
  static QString HelpMarkdown();

 private:
  QTextBrowser* browser_ = nullptr;
};

}  // namespace veltr
