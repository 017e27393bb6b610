#pragma once

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace veltr {

// "Help Topics": the user sections of the README that ships with the program (using the window,
// the package folder, troubleshooting), rendered as a page of its own.
class CVeltrHelpDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CVeltrHelpDlg(QWidget* parent = nullptr);

  QTextBrowser* Browser() const { return browser_; }

  // The sections as Markdown, taken from the README built into the program.
  static QString HelpMarkdown();
  // The sections whose headings are named, in that order, each to the next heading of its level
  // or above. Picture lines are left out: the pictures are not built in.
  static QString ExtractSections(const QString& markdown, const QStringList& headings);

 private:
  QTextBrowser* browser_ = nullptr;
};

}  // namespace veltr
