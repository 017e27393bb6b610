#include "app/help_page.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace veltr {
namespace {

// Option names such as --help or -nouc: a word joiner after each of their hyphens keeps the line
// breaker from splitting them after a hyphen.
QString KeepOptionsWhole(QString text) {
  static const QRegularExpression option(QStringLiteral("(^|[\\s`(\\[|])(-{1,2})([A-Za-z])"));
  QString out;
  qsizetype from = 0;
  auto it = option.globalMatch(text);
  while (it.hasNext()) {
    const auto match = it.next();
    out += text.mid(from, match.capturedStart(2) - from);
    QString hyphens = match.captured(2);
    hyphens.replace(QLatin1Char('-'), QStringLiteral("-\u2060"));
    out += hyphens;
    from = match.capturedEnd(2);
  }
  out += text.mid(from);
  return out;
}

int HeadingLevel(const QString& line) {
  int level = 0;
  while (level < line.size() && line[level] == QLatin1Char('#')) {
    ++level;
  }
  return level > 0 && level < line.size() && line[level] == QLatin1Char(' ') ? level : 0;
}

}  // namespace

QString CVeltrHelpDlg::ExtractSections(const QString& markdown, const QStringList& headings) {
  QStringList sections(headings.size());
  int inside = 0;  // the level of the section being copied; 0: none
  qsizetype current = -1;
  for (const QString& line : markdown.split(QLatin1Char('\n'))) {
    const int level = HeadingLevel(line);
    if (level > 0 && inside > 0 && level <= inside) {
      inside = 0;
    }
    if (level > 0 && inside == 0) {
      const QString title = line.mid(level + 1).trimmed();
      current = headings.indexOf(title);
      if (current >= 0) {
        inside = level;
        sections[current] = QStringLiteral("## ") + title + QLatin1Char('\n');
        continue;
      }
    }
    if (inside > 0 && !line.trimmed().startsWith(QStringLiteral("!["))) {
      sections[current] += line + QLatin1Char('\n');
    }
  }
  // In the order asked for, not the README's.
  return sections.join(QLatin1Char('\n'));
}

QString CVeltrHelpDlg::HelpMarkdown() {
  QFile readme(QStringLiteral(":/help/README.md"));
  if (!readme.open(QIODevice::ReadOnly)) {
    return {};
  }
  const QString all = QString::fromUtf8(readme.readAll());
  return QStringLiteral("# Veltrano Upgrade\n\n") +
         ExtractSections(
             all, {QStringLiteral("Using `VeltrUpgrade`"), QStringLiteral("The package folder"),
                   QStringLiteral("Troubleshooting")});
}

CVeltrHelpDlg::CVeltrHelpDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("HelpTopics"));
  setWindowTitle(tr("Veltrano Upgrade Help"));
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  browser_ = new QTextBrowser(this);
  browser_->setOpenExternalLinks(true);
  browser_->setMarkdown(KeepOptionsWhole(HelpMarkdown()));
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(browser_, 1);
  layout->addWidget(buttons);
  const int em = fontMetrics().horizontalAdvance(QLatin1Char('M'));
  resize(72 * em, 40 * fontMetrics().height());
}

}  // namespace veltr
