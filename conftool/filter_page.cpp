#include "filter_page.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "filter_table.h"

namespace tarnel {
namespace {

// Typing pauses this long before the checks run again: a large filter is
// not checked at every key.
constexpr int kCheckDelayMs = 400;

// The editor shows LF line ends only.
QString ForEditor(const std::string& text) {
  return QString::fromStdString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// `text` with every LF written as `line_end`, in one pass.
std::string WithLineEnds(std::string_view text, std::string_view line_end) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char byte : text) {
    if (byte == '\n') {
      out += line_end;
    } else {
      out += byte;
    }
  }
  return out;
}

}  // namespace

FilterPage::FilterPage(const UserTable& users, QWidget* parent) : QWidget(parent), users_(users) {
  editor_ = new QPlainTextEdit;
  editor_->setObjectName(QStringLiteral("filterText"));
  editor_->setLineWrapMode(QPlainTextEdit::NoWrap);
  editor_->setTabChangesFocus(true);

  auto* description = new QLabel(
      tr("[ﾒｰﾙｱﾄﾞﾚｽ]\n受信ユーザー\n[default]\n上のｱﾄﾞﾚｽに該当しないﾒｰﾙの受信ﾕｰｻﾞ名"));
  description->setWordWrap(true);
  auto* sample_box = new QGroupBox(QStringLiteral("Sample"));
  auto* sample_layout = new QVBoxLayout(sample_box);
  sample_layout->addWidget(new QLabel(
      QStringLiteral("[info@example.com]\nuser1\nuser2\n[default]\npostmaster")));

  findings_ = new QListWidget;
  findings_->setObjectName(QStringLiteral("filterFindings"));
  address_ = new QLineEdit;
  address_->setObjectName(QStringLiteral("routeAddress"));
  address_->setPlaceholderText(QStringLiteral("info@example.com"));
  route_ = new QLabel;
  route_->setObjectName(QStringLiteral("routeResult"));
  route_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* frame = new QGroupBox(tr("フィルタ"));
  auto* grid = new QGridLayout(frame);
  grid->addWidget(editor_, 0, 0, 3, 1);
  grid->addWidget(description, 0, 1);
  grid->addWidget(sample_box, 1, 1);
  grid->setRowStretch(2, 1);
  grid->setColumnStretch(0, 1);

  auto* route_row = new QHBoxLayout;
  route_row->addWidget(new QLabel(tr("宛先を試す")));
  route_row->addWidget(address_, 1);
  route_row->addWidget(route_, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame, 3);
  layout->addWidget(new QLabel(tr("チェック結果")));
  layout->addWidget(findings_, 1);
  layout->addLayout(route_row);

  check_delay_.setSingleShot(true);
  check_delay_.setInterval(kCheckDelayMs);
  connect(&check_delay_, &QTimer::timeout, this, [this] { CheckNow(); });
  connect(editor_, &QPlainTextEdit::textChanged, &check_delay_, qOverload<>(&QTimer::start));
  connect(editor_, &QPlainTextEdit::textChanged, this, [this] { route_current_ = false; });
  connect(address_, &QLineEdit::textChanged, this, &FilterPage::ShowRoute);
}

void FilterPage::ShowFilterText(const std::string& content) {
  loaded_ = content.substr(0, content.find('\0'));
  line_end_ = "\r\n";
  if (loaded_.find('\n') != std::string::npos && loaded_.find("\r\n") == std::string::npos) {
    line_end_ = "\n";
  }
  editor_->setPlainText(ForEditor(loaded_));
  shown_ = EditorText();
  CheckNow();
}

QString FilterPage::EditorText() const {
  // The raw text keeps non-breaking spaces; blocks are split by U+2029.
  return editor_->document()->toRawText().replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
}

bool FilterPage::Edited() const { return EditorText() != shown_; }

std::string FilterPage::TextToSave() const {
  const QString edited = EditorText();
  if (edited == shown_) return loaded_;
  const std::string text = edited.toStdString();
  return WithLineEnds(std::string_view(text).substr(0, text.find('\0')), line_end_);
}

std::vector<FilterFinding> FilterPage::CheckNow() {
  check_delay_.stop();
  std::string text = TextToSave();
  const std::vector<FilterFinding> findings = CheckFilter(text, users_);
  findings_->clear();
  for (const FilterFinding& finding : findings) {
    if (static_cast<std::size_t>(findings_->count()) == kMaxShownFindings) {
      findings_->addItem(tr("…（他 %1 件）").arg(findings.size() - kMaxShownFindings));
      break;
    }
    const QString level = finding.level == FindingLevel::Error ? tr("エラー") : tr("警告");
    const QString where = finding.line == 0 ? QString() : tr("%1行目: ").arg(finding.line);
    findings_->addItem(where + level + QStringLiteral(": ") +
                       QString::fromStdString(finding.text));
  }
  ParseForRoute(std::move(text));
  ShowRoute();
  return findings;
}

void FilterPage::ParseForRoute(std::string text) {
  route_problem_.clear();
  route_table_.Parse(std::move(text), route_problem_);
  route_current_ = true;
}

void FilterPage::ShowRoute() {
  const std::string address = address_->text().toStdString();
  if (address.empty()) {
    route_->clear();
    return;
  }
  if (!route_current_) ParseForRoute(TextToSave());
  if (!route_problem_.empty()) {
    route_->setText(QString::fromStdString(route_problem_));
    return;
  }
  QStringList users;
  for (const std::string_view user : route_table_.Route(address)) {
    users << QString::fromUtf8(user.data(), static_cast<qsizetype>(user.size()));
  }
  route_->setText(users.isEmpty() ? tr("(受信者なし)") : users.join(QStringLiteral(", ")));
}

}  // namespace tarnel
