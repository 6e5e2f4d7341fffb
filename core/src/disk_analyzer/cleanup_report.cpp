#include "disk_analyzer/cleanup_report.hpp"

#include <array>
#include <initializer_list>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "disk_analyzer/report.hpp"

namespace kelvanor::disk_analyzer::cleanup_report {

namespace {

namespace dm = models;
using report::escape_html;
using report::summary_card;

// The style rules the cleanup pages draw from; each page names the rules it uses, in order.
constexpr std::array<std::string_view, 28> kRules = {
    "",  // rules are numbered from 1
    "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#11131a;color:#eef1f7;"
    "margin:0;padding:28px}",
    "main{max-width:1280px;margin:auto}",
    "main{max-width:1200px;margin:auto}",
    "h1{margin:0 0 6px}",
    "h2{margin-top:34px}",
    ".muted{color:#9ba4b5}",
    ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(190px,1fr));gap:12px;margin:22px 0}",
    ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(180px,1fr));gap:12px;margin:22px 0}",
    ".card{background:#1b1f2a;border:1px solid #2d3444;border-radius:12px;padding:16px}",
    ".warning{background:#352b17;border:1px solid #8a6821;border-radius:12px;padding:14px;margin:18px 0;"
    "color:#f3c969}",
    ".safe{background:#173126;border:1px solid #327550;border-radius:12px;padding:14px;margin:18px 0;color:#8de0ae}",
    ".danger{background:#3a1d22;border:1px solid #94404b;border-radius:12px;padding:14px;margin:18px 0;"
    "color:#ff9aa4}",
    ".value{font-size:23px;font-weight:700;color:#67d391}",
    "table{width:100%;border-collapse:collapse;background:#1b1f2a;border-radius:12px;overflow:hidden}",
    "th,td{text-align:left;padding:10px;border-bottom:1px solid #2d3444;vertical-align:top}",
    "th{color:#aeb8ca;background:#202633}",
    "code{color:#d6dcff;word-break:break-all}",
    ".pill{display:inline-block;border:1px solid #465068;border-radius:999px;padding:2px 8px;font-size:12px}",
    ".risk-safe{color:#67d391}",
    ".risk-review{color:#f3c969}",
    ".risk-advanced{color:#ff9b72}",
    ".token{user-select:all;padding:10px;background:#10121a;border-radius:8px;display:block;margin-top:8px}",
    ".ok{color:#67d391}",
    ".attention{color:#f3c969}",
    ".failed{color:#ff7b86}",
    "ul{padding-left:20px}",
    "@media(max-width:760px){body{padding:14px}table{font-size:12px}th,td{padding:7px}}",
};

constexpr std::initializer_list<int> kPlanRules = {1, 2, 4, 5, 6, 7, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 27};

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Opens the page up to and including its heading; the last block closes it.
void begin_page(std::string& out, std::string_view title, std::initializer_list<int> rules) {
  out += "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>";
  out += title;
  out += "</title><style>";
  for (const int rule : rules) out += kRules[static_cast<size_t>(rule)];
  out += "</style></head><body><main><h1>";
  out += title;
  out += "</h1>";
}

std::string_view category_label(dm::DiskCategory category) {
  static constexpr std::array<std::string_view, 14> kLabels = {
      "Кэш",         "Временные файлы",    "Журналы",              "Отчёты о сбоях",  "Корзина",
      "Установщики", "Загрузки",           "Крупные файлы",        "Старые файлы",    "Точные дубликаты",
      "Остатки приложений", "Артефакты разработки", "Резервные копии", "Системные данные"};
  return kLabels[static_cast<size_t>(category)];
}

struct Look {
  std::string_view label;
  std::string_view css_class;
};

Look action_class_look(dm::ActionClass action_class) {
  static constexpr std::array<Look, 4> kLooks = {{{"Безопасно автоматически", "risk-safe"},
                                                  {"Проверить", "risk-review"},
                                                  {"Расширенная проверка", "risk-advanced"},
                                                  {"Защищено", "risk-advanced"}}};
  return kLooks[static_cast<size_t>(action_class)];
}

std::string_view selection_mode_label(cleanup::CleanupSelectionMode mode) {
  static constexpr std::array<std::string_view, 3> kLabels = {"Ручной выбор", "Все рекомендации", "Целевой объём"};
  return kLabels[static_cast<size_t>(mode)];
}

std::string destination_text(cleanup::CleanupAction action, std::string_view recovery_path) {
  if (action == cleanup::CleanupAction::MoveToSystemTrash) return "Системная Корзина";
  if (recovery_path.empty()) return "Kelvanor Recovery";
  return "<code>" + escape_html(recovery_path) + "</code>";
}

// Items counted and summed per pair of labels; rows in byte order of the pair.
class GroupedSummary {
 public:
  void add(std::string_view first, std::string_view second, uint64_t bytes) {
    auto& group = groups_[{first, second}];
    group.first = add_saturating(group.first, 1);
    group.second = add_saturating(group.second, bytes);
  }
  void render(std::string& out) const {
    for (const auto& [labels, group] : groups_) {
      out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", labels.first, labels.second,
                         group.first, size_text(group.second));
    }
  }

 private:
  std::map<std::pair<std::string_view, std::string_view>, std::pair<uint64_t, uint64_t>> groups_;
};

}  // namespace

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} Б", bytes);
  static constexpr std::array<std::string_view, 4> kUnits = {"КиБ", "МиБ", "ГиБ", "ТиБ"};
  double value = static_cast<double>(bytes) * (1.0 / 1024.0);
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value *= 1.0 / 1024.0;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

std::string render_cleanup_plan_html(const cleanup::CleanupPlan& plan) {
  std::string out;
  out.reserve(plan.items.size() * 420 + 24000);
  begin_page(out, "Kelvanor — dry-run план очистки", kPlanRules);
  out += "<div class=\"safe\"><strong>Файлы не изменены.</strong> Это только предварительный просмотр запечатанного "
         "плана. Перенос начнётся лишь после отдельного явного подтверждения.</div>"
         "<div class=\"warning\"><strong>Приватный документ:</strong> содержит точные локальные пути и токен "
         "подтверждения. Не публикуйте и не отправляйте его другим людям.</div>";
  out += fmt::format("<div class=\"muted\">План <code>{}</code> · создан {} · отчёт анализа <code>{}</code> · схема {}"
                     "</div>",
                     escape_html(plan.plan_id), escape_html(plan.created_at), escape_html(plan.report_session_id),
                     escape_html(plan.schema_version));

  bool to_recovery = false;
  bool to_trash = false;
  for (const auto& item : plan.items) {
    (item.action == cleanup::CleanupAction::MoveToSystemTrash ? to_trash : to_recovery) = true;
  }
  // A plan without items has no destination of its own; it names the recovery folder,
  // where an empty plan would have put its files.
  const std::string_view destination = to_trash && to_recovery ? "Смешанное"
                                       : to_trash               ? "Системная Корзина"
                                                                : "Kelvanor Recovery";
  out += "<div class=\"grid\">";
  summary_card(out, "Объектов", std::to_string(plan.items.size()));
  summary_card(out, "Потенциально освободится", size_text(plan.potential_bytes));
  summary_card(out, "Способ выбора", selection_mode_label(plan.selection_mode));
  summary_card(out, "Назначение", destination);
  if (plan.target_bytes) {
    summary_card(out, "Целевой объём", size_text(*plan.target_bytes));
    const uint64_t reserve = plan.potential_bytes > *plan.target_bytes ? plan.potential_bytes - *plan.target_bytes : 0;
    summary_card(out, "Запас сверх цели", size_text(reserve));
  }
  out += "</div>";

  if (!to_trash) {
    out += "<p class=\"muted\">Все объекты будут перемещены в Kelvanor Recovery. После выполнения журнал позволит "
           "отдельно восстановить их до безвозвратной очистки Recovery.</p>";
  } else {
    out += "<div class=\"warning\"><strong>Системная Корзина:</strong> восстановление управляется операционной "
           "системой; Kelvanor не выдаёт rollback token для этих объектов.</div>";
  }

  GroupedSummary summary;
  for (const auto& item : plan.items) {
    summary.add(category_label(item.category), action_class_look(item.action_class).label, item.allocated_bytes);
  }
  out += "<h2>Сводка по риску и категориям</h2><table><thead><tr><th>Категория</th><th>Класс действия</th>"
         "<th>Объектов</th><th>Физический объём</th></tr></thead><tbody>";
  summary.render(out);
  out += "</tbody></table>";

  out += "<h2>Точные действия</h2><table><thead><tr><th>Исходный путь</th><th>Категория</th><th>Класс</th>"
         "<th>Действие</th><th>Физический объём</th><th>Назначение</th><th>Candidate ID</th></tr></thead><tbody>";
  for (const auto& item : plan.items) {
    const auto look = action_class_look(item.action_class);
    out += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td class=\"{}\">{}</td><td>Переместить</td><td>{}</td>"
                       "<td>{}</td><td><code>{}</code></td></tr>",
                       escape_html(item.source_path), category_label(item.category), look.css_class, look.label,
                       size_text(item.allocated_bytes), destination_text(item.action, item.recovery_path),
                       escape_html(item.candidate_id));
  }
  out += "</tbody></table>";

  out += fmt::format("<h2>Проверка целостности и подтверждение</h2><div class=\"card\">SHA-256 запечатанного плана: "
                     "<code>{}</code><br>Токен нужен только для отдельной команды применения:<code class=\"token\">{}"
                     "</code>",
                     escape_html(plan.integrity_sha256), escape_html(plan.confirmation_token));
  out += "</div><p class=\"muted\">Перед применением Kelvanor повторно проверит тип, размер, время изменения, "
         "физическую идентичность, содержимое и родительский каталог каждого файла. Изменившиеся или открытые файлы "
         "не будут молча перенесены.</p></main></body></html>";
  return out;
}

}  // namespace kelvanor::disk_analyzer::cleanup_report
