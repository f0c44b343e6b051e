/*
 * Builds the form of an alert rule, fills it from initialRuleForm and saves what buildRule makes
 * of it. The fields hold plain text until form() gathers them; buildRule then returns either a
 * rule or a message to show. A rule with an empty id is created and one with an id updated, and
 * both answers end in the same finish step. While saving_ is set, a further save() does nothing.
 * The dialog answers true only after a successful save, so a failure leaves it open with the error
 * showing.
 */
#include "app/core/qstring_text.h"
#include "app/features/alerts/alert_rule_dialog.h"

#include <QDoubleValidator>
#include <QHBoxLayout>
#include <QIntValidator>

#include "app/widgets/theme.h"

namespace vl::app {

namespace {

// The first text is the key a rule stores, the second what the box shows. The key goes in as item
// data, which is what findData searches.
const char* kMetrics[][2] = {
    {"cpu", "CPU (cores)"}, {"memory", "Memory (% of limit)"}, {"pids", "Process count"}};

// An unknown metric falls through to "cores", in step with the box, which then shows its first
// entry, CPU.
QString suffixOf(const std::string& metric) {
  if (metric == "memory") return "%";
  if (metric == "pids") return "processes";
  return "cores";
}

QVBoxLayout* labelled(const QString& label, QWidget* field, QWidget* parent) {
  auto* col = new QVBoxLayout();
  col->setSpacing(4);
  auto* l = new QLabel(label, parent);
  l->setProperty("role", "fieldLabel");
  col->addWidget(l);
  col->addWidget(field);
  return col;
}

}  // namespace

AlertRuleDialog::AlertRuleDialog(ApiClient* api, std::optional<ContainerAlertRule> rule,
                                 ServerNames serverNames, QWidget* parent)
    : AppDialog(parent, rule ? "Edit alert rule" : "New alert rule"),
      api_(api),
      rule_(std::move(rule)),
      serverNames_(std::move(serverNames)) {
  setObjectName("alertRuleDialog");
  setPreferredWidth(400 + 48);
  AlertRuleForm f = initialRuleForm(rule_, serverNames_);
  metricKey_ = f.metric;

  name_ = new QLineEdit(qs(f.name), this);
  name_->setObjectName("ruleName");
  name_->setPlaceholderText("e.g. High CPU");
  content()->addLayout(labelled("Name", name_, this));

  metric_ = new QComboBox(this);
  metric_->setObjectName("ruleMetric");
  for (auto& m : kMetrics) metric_->addItem(m[1], QString(m[0]));
  // findData gives -1 for a key that is not listed; max turns that into the first entry, while
  // metricKey_ keeps the key itself.
  metric_->setCurrentIndex(std::max(0, metric_->findData(qs(f.metric))));
  // activated comes only from a user's choice, not from setCurrentIndex, so setMetric can move the
  // box without being called again.
  connect(metric_, &QComboBox::activated, this,
          [this](int i) { setMetric(metric_->itemData(i).toString().toStdString()); });
  content()->addLayout(labelled("Metric", metric_, this));

  auto* line = new QHBoxLayout();
  line->setSpacing(12);
  auto* above = new QWidget(this);
  auto* ah = new QHBoxLayout(above);
  ah->setContentsMargins(0, 0, 0, 0);
  threshold_ = new QLineEdit(qs(f.threshold), above);
  threshold_->setObjectName("ruleThreshold");
  threshold_->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  suffix_ = new QLabel(suffixOf(f.metric), above);
  suffix_->setProperty("role", "muted");
  ah->addWidget(threshold_, 1);
  ah->addWidget(suffix_);
  line->addLayout(labelled("Above", above, this), 1);
  auto* forBox = new QWidget(this);
  auto* fh = new QHBoxLayout(forBox);
  fh->setContentsMargins(0, 0, 0, 0);
  duration_ = new QLineEdit(qs(f.duration), forBox);
  duration_->setObjectName("ruleDuration");
  duration_->setInputMethodHints(Qt::ImhDigitsOnly);
  auto* min = new QLabel("min", forBox);
  min->setProperty("role", "muted");
  fh->addWidget(duration_, 1);
  fh->addWidget(min);
  line->addLayout(labelled("For at least", forBox, this), 1);
  content()->addLayout(line);

  server_ = new QComboBox(this);
  server_->setObjectName("ruleServer");
  // The empty data is what form() reads as "no server".
  server_->addItem("All servers", QString());
  for (const auto& [id, name] : serverNames_) server_->addItem(qs(name), qs(id));
  server_->setCurrentIndex(f.serverId ? std::max(0, server_->findData(qs(*f.serverId))) : 0);
  content()->addLayout(labelled("Server", server_, this));

  container_ = new QLineEdit(qs(f.containerName), this);
  container_->setObjectName("ruleContainer");
  container_->setPlaceholderText("Matched exactly; survives recreates");
  content()->addLayout(labelled("Container name (blank = all containers)", container_, this));

  // Index 1 means critical here and in form(); the two must change together.
  severity_ = new SegmentedButton({"Warning", "Critical"}, f.severity == "critical" ? 1 : 0, this);
  severity_->setObjectName("ruleSeverity");
  content()->addWidget(severity_);

  error_ = errorLabel(this);
  error_->setObjectName("ruleError");
  content()->addWidget(error_);

  cancel_ = addButton("Cancel", "text");
  save_ = new BusyButton("Save", 16, this);
  save_->setObjectName("ruleSave");
  addButton(save_);
  connect(cancel_, &QPushButton::clicked, this, [this] { answer(false); });
  connect(save_, &QPushButton::clicked, this, [this] { save(); });
}

QString AlertRuleDialog::errorText() const {
  // isHidden is the label's own flag, so an error is reported even while the dialog itself is not
  // on screen.
  return error_->isHidden() ? QString() : error_->text();
}

QString AlertRuleDialog::thresholdSuffix() const {
  return suffix_->text();
}

void AlertRuleDialog::setMetric(const std::string& metric) {
  // Must run while metricKey_ still holds the old metric: the new text depends on both, as when
  // CPU's untouched 0.9 becomes 90 for memory.
  threshold_->setText(
      qs(thresholdAfterMetricChange(threshold_->text().toStdString(), metricKey_, metric)));
  metricKey_ = metric;
  metric_->setCurrentIndex(std::max(0, metric_->findData(qs(metric))));
  suffix_->setText(suffixOf(metric));
}

// Passes the texts on as typed, spaces included; nothing is parsed or checked before buildRule.
AlertRuleForm AlertRuleDialog::form() const {
  AlertRuleForm f;
  f.name = name_->text().toStdString();
  f.metric = metricKey_;
  f.threshold = threshold_->text().toStdString();
  f.duration = duration_->text().toStdString();
  QString server = server_->currentData().toString();
  if (!server.isEmpty()) f.serverId = server.toStdString();
  f.containerName = container_->text().toStdString();
  f.severity = severity_->selected() == 1 ? "critical" : "warning";
  return f;
}

void AlertRuleDialog::save() {
  if (saving_) return;
  // The original rule goes in beside the form because the fields can be coarser than the rule: 90
  // seconds shows as 1 minute, and renaming such a rule must still keep the 90.
  auto built = buildRule(form(), rule_, serverNames_);
  if (auto* message = std::get_if<std::string>(&built)) {
    setErrorText(error_, qs(*message));
    return;
  }
  ContainerAlertRule rule = std::get<ContainerAlertRule>(built);
  saving_ = true;
  setErrorText(error_, std::nullopt);
  save_->setBusy(true);
  cancel_->setEnabled(false);
  // Undoes the busy state on success and failure alike, so that after an error the user can
  // correct the fields and save again.
  auto finish = [this](const std::optional<ApiError>& e) {
    saving_ = false;
    save_->setBusy(false);
    cancel_->setEnabled(true);
    if (!e) {
      answer(true);
      return;
    }
    setErrorText(error_, e->isApi() ? qs(e->error) : "Couldn't save rule: " + qs(e->toString()));
  };
  if (rule.id.empty()) {
    // The new id is not needed here; both kinds of result are reduced to an optional error so that
    // one finish serves them.
    api_->createContainerAlertRule(rule).then(this, [finish](ApiResult<std::string> r) {
      finish(r ? std::nullopt : std::optional<ApiError>(r.error()));
    });
  } else {
    api_->updateContainerAlertRule(rule).then(this, [finish](ApiResult<Nothing> r) {
      finish(r ? std::nullopt : std::optional<ApiError>(r.error()));
    });
  }
}

AlertRuleDialog* showAlertRuleDialog(QWidget* context, ApiClient* api,
                                     std::optional<ContainerAlertRule> rule,
                                     const ServerNames& serverNames,
                                     std::function<void(std::optional<bool>)> done) {
  auto* d = new AlertRuleDialog(api, std::move(rule), serverNames, context->window());
  openDialog(d, std::move(done));
  return d;
}

}  // namespace vl::app
