#include "app/help_page.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QMimeData>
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

// The page as shown, copied as typed: the word joiners that keep options whole on the screen are
// not part of a command pasted from it.
class CHelpBrowser : public QTextBrowser {
 public:
  using QTextBrowser::QTextBrowser;

 protected:
  QMimeData* createMimeDataFromSelection() const override {
    QMimeData* data = QTextBrowser::createMimeDataFromSelection();
    if (data != nullptr) {
      QString text = data->text();
      if (data->hasHtml()) {
        QString html = data->html();
        html.remove(QChar(0x2060));
        html.remove(QStringLiteral("&#8288;"));
        html.remove(QStringLiteral("&#x2060;"), Qt::CaseInsensitive);
        data->setHtml(html);
      }
      data->setText(text.remove(QChar(0x2060)));
    }
    return data;
  }
};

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
  browser_ = new CHelpBrowser(this);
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
