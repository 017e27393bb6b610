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

}  // namespace

QString CVeltrHelpDlg::HelpMarkdown() {
  QFile page(QStringLiteral(":/help/help.md"));
  if (!page.open(QIODevice::ReadOnly)) {
    return {};
  }
  return QString::fromUtf8(page.readAll());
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
