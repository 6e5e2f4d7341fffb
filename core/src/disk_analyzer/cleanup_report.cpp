/*
 * Renders cleanup plans, execution journals, rollback, purge and Trash reconciliation reports as
 * standalone Russian-language HTML pages. Each renderer reserves a buffer, opens the page through
 * begin_page with its own list of style rules, writes banners and summary cards, then tables
 * started by begin_table, and closes main, body and html itself. Enum values become labels and CSS
 * classes through lookup tables indexed by the enum's integer value, so each table must list its
 * entries in enum order. Text taken from the documents goes through escape_html; fixed labels and
 * headings are inserted unescaped.
 */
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

// Plan pages take rule 2 (main 1280px wide) and rule 7 (grid cells at least 190px); every other
// page takes rules 3 and 8 instead. Every number must lie in 1..27, because begin_page indexes
// kRules without a bounds check. Rule 27, the narrow-screen media query, comes last in each list
// so it overrides the earlier body, table and cell rules.
constexpr std::initializer_list<int> kPlanRules = {1, 2, 4, 5, 6, 7, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 27};
// Execution pages add the outcome colours (23–25) and the .token rule (22) is left out, since
// these pages show no token.
constexpr std::initializer_list<int> kExecutionRules = {1, 2, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 17, 23, 24, 25, 27};
constexpr std::initializer_list<int> kRollbackRules = {1, 3, 4, 5, 6, 8, 9, 10, 11, 13, 14, 15, 16, 17, 23, 24, 25, 27};
// Purge pages use .danger (12) in place of .safe (11), matching the banner written by
// render_cleanup_purge_html, and add the list rule (26) for the limitations section.
constexpr std::initializer_list<int> kPurgeRules = {1, 3, 4, 5, 6, 8, 9, 10, 12, 13, 14, 15, 16, 17, 23, 24, 25, 26, 27};
// Reconciliation pages need both .safe and .warning for their opening banners and the ul rule for
// their limitations.
constexpr std::initializer_list<int> kReconciliationRules = {1,  3,  4,  5,  6,  8,  9,  11, 10, 13,
                                                             14, 15, 16, 17, 23, 24, 25, 26, 27};

// Sum clamped at the largest uint64_t value instead of wrapping; for example a = 2^64−2 and b = 5
// gives 2^64−1. GroupedSummary uses it for both counts and byte totals.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Opens the page up to and including its heading; the last block closes it.
void begin_page(std::string& out, std::string_view title, std::initializer_list<int> rules) {
  // The title is written unescaped into both <title> and <h1>, so callers pass only fixed text.
  // The style block is the chosen kRules entries joined in the order given, with no separator.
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
  // Fourteen labels in DiskCategory order; a category value of 14 or more would index past the
  // array.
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
  // Protected items share the risk-advanced colour with advanced-review items; only the label
  // tells them apart.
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

// A switch rather than a table, so no status depends on its position in the enum.
Look item_status_look(cleanup::CleanupItemStatus status) {
  using S = cleanup::CleanupItemStatus;
  switch (status) {
    case S::Planned: return {"Запланировано", "attention"};
    case S::Revalidated: return {"Повторно проверено", "attention"};
    case S::TrashPending: return {"Ожидает подтверждения Корзины", "attention"};
    case S::MovedToRecovery: return {"Перемещено в Recovery", "ok"};
    case S::MovedToSystemTrash: return {"Перемещено в Корзину", "ok"};
    case S::Skipped: return {"Пропущено", "attention"};
    case S::Stale: return {"Изменилось после анализа", "attention"};
    case S::Failed: return {"Ошибка", "failed"};
    case S::Restored: return {"Восстановлено", "ok"};
    case S::RestoreFailed: return {"Ошибка восстановления", "failed"};
    case S::PurgePending: return {"Ожидает удаления", "attention"};
    case S::Purged: return {"Удалено", "ok"};
    case S::PurgeFailed: return {"Ошибка удаления", "failed"};
    // The journaled intent of a move into the recovery area, not yet confirmed: like a
    // pending Trash move, it needs attention before anything else acts on the item.
    case S::RecoveryPending: return {"Ожидает подтверждения переноса в Recovery", "attention"};
    case S::RestorePending: return {"Ожидает подтверждения возврата", "attention"};
  }
  // Reached only for a value outside the listed cases. It shows the same label and class as
  // Failed, so such records merge with Failed rows in the execution summary.
  return {"Ошибка", "failed"};
}

std::string_view open_file_state_label(open_files::OpenFileState state) {
  // Five labels indexed by OpenFileState value; the order must follow the enum.
  static constexpr std::array<std::string_view, 5> kLabels = {"не проверялся", "ожидает проверки", "не открыт",
                                                              "открыт", "неизвестно"};
  return kLabels[static_cast<size_t>(state)];
}

Look reconciliation_state_look(cleanup::TrashReconciliationState state) {
  static constexpr std::array<Look, 3> kLooks = {
      {{"Исходник на месте", "ok"}, {"Исходник отсутствует", "attention"}, {"Исходник изменён", "failed"}}};
  return kLooks[static_cast<size_t>(state)];
}

// The outcome word of a run and the banner class of the execution and rollback pages.
Look run_status_look(cleanup::CleanupRunStatus status) {
  // The third outcome also takes the warning banner class, so only completed runs get the green
  // banner.
  static constexpr std::array<Look, 3> kLooks = {
      {{"завершено", "safe"}, {"завершено частично", "warning"}, {"не выполнено", "warning"}}};
  return kLooks[static_cast<size_t>(status)];
}

std::string_view action_label(cleanup::CleanupAction action) {
  // Every action other than MoveToSystemTrash is labelled as a move into Recovery.
  return action == cleanup::CleanupAction::MoveToSystemTrash ? "Перенос в Корзину" : "Перенос в Recovery";
}

void render_limitations(std::string& out, std::string_view heading, const std::vector<std::string>& limitations) {
  // An empty list writes nothing at all, not even the heading.
  if (limitations.empty()) return;
  out += "<h2>";
  out += heading;
  out += "</h2><ul>";
  for (const auto& limitation : limitations) out += fmt::format("<li>{}</li>", escape_html(limitation));
  out += "</ul>";
}

// Returns ready HTML rather than plain text: callers insert it into their rows without escaping,
// so the recovery path is escaped here. An empty recovery path on a recovery action shows the
// generic folder name.
std::string destination_text(cleanup::CleanupAction action, std::string_view recovery_path) {
  if (action == cleanup::CleanupAction::MoveToSystemTrash) return "Системная Корзина";
  if (recovery_path.empty()) return "Kelvanor Recovery";
  return "<code>" + escape_html(recovery_path) + "</code>";
}

// A heading and the start of a table under it with these column titles, up to its rows.
void begin_table(std::string& out, std::string_view heading, std::initializer_list<std::string_view> columns) {
  // The heading and column titles are inserted unescaped, so they must be fixed text. The caller
  // writes the rows and closes tbody and table.
  out += "<h2>";
  out += heading;
  out += "</h2><table><thead><tr>";
  for (const std::string_view column : columns) {
    out += "<th>";
    out += column;
    out += "</th>";
  }
  out += "</tr></thead><tbody>";
}

// Items counted and summed per pair of labels; rows in byte order of the pair.
class GroupedSummary {
 public:
  // Equal label pairs fold into one group. For example, two cache items marked for review of 100
  // and 200 bytes give one row with count 2 and 300 Б.
  void add(std::string_view first, std::string_view second, uint64_t bytes) {
    auto& group = groups_[{first, second}];
    group.first = add_saturating(group.first, 1);
    group.second = add_saturating(group.second, bytes);
  }
  // Labels go into the cells unescaped; they come from the fixed label tables above, never from
  // document text.
  void render(std::string& out) const {
    for (const auto& [labels, group] : groups_) {
      out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", labels.first, labels.second,
                         group.first, size_text(group.second));
    }
  }

 private:
  // Keys are string_views, so the text they point to must outlive the summary; the static label
  // arrays satisfy this. std::map ordering of the pair sets the row order.
  std::map<std::pair<std::string_view, std::string_view>, std::pair<uint64_t, uint64_t>> groups_;
};

}  // namespace

// Below 1024 bytes the exact count is shown in bytes. Otherwise the value starts in KiB and is
// divided by 1024 while it is at least 1024, stopping at TiB. For example, 5368709120 bytes goes
// 5242880 KiB → 5120 MiB → 5 GiB and prints "5.00 ГиБ"; 1536 prints "1.50 КиБ". Anything past 1024
// TiB stays in TiB.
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
  // The reservation only sizes the buffer, about 420 bytes per row plus the fixed page text; a
  // longer page still grows as needed.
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

  // Which destinations occur among the items; the pair picks the destination card and which note
  // about recovery is shown.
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
  // The target cards appear only when a target is stored. The surplus is clamped at 0 when the
  // potential falls short, so a target of 10 with a potential of 8 shows 0 Б rather than a wrapped
  // value.
  if (plan.target_bytes) {
    summary_card(out, "Целевой объём", size_text(*plan.target_bytes));
    const uint64_t reserve = plan.potential_bytes > *plan.target_bytes ? plan.potential_bytes - *plan.target_bytes : 0;
    summary_card(out, "Запас сверх цели", size_text(reserve));
  }
  out += "</div>";

  // Any Trash item, even in a mixed plan, replaces the recovery note with the Trash warning.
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
  begin_table(out, "Сводка по риску и категориям", {"Категория", "Класс действия", "Объектов", "Физический объём"});
  summary.render(out);
  out += "</tbody></table>";

  // The action column is always the same word, because both actions move the file; the destination
  // column tells Recovery from Trash.
  begin_table(out, "Точные действия",
              {"Исходный путь", "Категория", "Класс", "Действие", "Физический объём", "Назначение", "Candidate ID"});
  for (const auto& item : plan.items) {
    const auto look = action_class_look(item.action_class);
    out += fmt::format("<tr><td><code>{}</code></td><td>{}</td><td class=\"{}\">{}</td><td>Переместить</td><td>{}</td>"
                       "<td>{}</td><td><code>{}</code></td></tr>",
                       escape_html(item.source_path), category_label(item.category), look.css_class, look.label,
                       size_text(item.allocated_bytes), destination_text(item.action, item.recovery_path),
                       escape_html(item.candidate_id));
  }
  out += "</tbody></table>";

  // This page is the one that shows the confirmation token, which is why it carries the
  // private-document warning; the .token rule makes the token selectable as a single unit.
  out += fmt::format("<h2>Проверка целостности и подтверждение</h2><div class=\"card\">SHA-256 запечатанного плана: "
                     "<code>{}</code><br>Токен нужен только для отдельной команды применения:<code class=\"token\">{}"
                     "</code>",
                     escape_html(plan.integrity_sha256), escape_html(plan.confirmation_token));
  out += "</div><p class=\"muted\">Перед применением Kelvanor повторно проверит тип, размер, время изменения, "
         "физическую идентичность, содержимое и родительский каталог каждого файла. Изменившиеся или открытые файлы "
         "не будут молча перенесены.</p></main></body></html>";
  return out;
}

std::string render_cleanup_execution_html(const cleanup::CleanupExecutionReport& journal) {
  std::string out;
  out.reserve(journal.records.size() * 420 + 24000);
  begin_page(out, "Kelvanor — итог очистки", kExecutionRules);
  // The run status picks both the outcome word and the banner colour.
  const auto outcome = run_status_look(journal.status);
  out += fmt::format("<div class=\"{}\"><strong>Результат: {}.</strong> Безвозвратное удаление Kelvanor этой операцией "
                     "не выполнялось.</div>",
                     outcome.css_class, outcome.label);
  out += "<div class=\"warning\"><strong>Приватный документ:</strong> содержит точные локальные пути и диагностические "
         "сообщения. Токены отката и безвозвратной очистки намеренно не включены.</div>";
  out += fmt::format("<div class=\"muted\">Операция <code>{}</code> · план <code>{}</code> · {} — {} · схема {}</div>",
                     escape_html(journal.execution_id), escape_html(journal.plan_id), escape_html(journal.started_at),
                     escape_html(journal.finished_at), escape_html(journal.schema_version));
  out += "<div class=\"grid\">";
  summary_card(out, "Запланировано", std::to_string(journal.planned_count));
  summary_card(out, "Перемещено", std::to_string(journal.moved_count));
  summary_card(out, "Устарело", std::to_string(journal.stale_count));
  summary_card(out, "Ошибок", std::to_string(journal.failed_count));
  summary_card(out, "Потенциальный объём", size_text(journal.potential_bytes));
  summary_card(out, "Наблюдаемое освобождение", size_text(journal.actual_reclaimed_bytes));
  summary_card(out, "В Recovery",
               fmt::format("{} / {}", journal.moved_to_recovery_count, size_text(journal.moved_to_recovery_bytes)));
  summary_card(out, "В Корзину",
               fmt::format("{} / {}", journal.moved_to_trash_count, size_text(journal.moved_to_trash_bytes)));
  out += "</div>";
  // Shown only when some file was found open or its state could not be read.
  if (journal.open_file_count != 0 || journal.open_file_unknown_count != 0) {
    out += fmt::format("<div class=\"warning\"><strong>Open-file guard:</strong> открытых файлов — {}, состояние не "
                       "удалось определить — {}. Такие объекты оставлены на месте.</div>",
                       journal.open_file_count, journal.open_file_unknown_count);
  }
  if (journal.trash_pending_count != 0) {
    out += fmt::format("<div class=\"warning\"><strong>Незавершённые действия Корзины:</strong> {}. Требуется "
                       "отдельная read-only сверка; автоматический повтор запрещён.</div>",
                       journal.trash_pending_count);
  }
  // The purge time appears only when something actually reached Recovery.
  if (journal.moved_to_recovery_count != 0) {
    out += fmt::format("<p class=\"muted\">Объекты в Kelvanor Recovery можно восстановить по проверенному "
                       "JSON-журналу. Безвозвратная очистка Recovery доступна отдельно после <code>{}</code>.</p>",
                       escape_html(journal.purge_available_at));
  }
  if (journal.moved_to_trash_count != 0) {
    out += "<p class=\"muted\">Объекты в системной Корзине восстанавливаются средствами ОС. Место обычно "
           "освобождается только после очистки Корзины.</p>";
  }

  GroupedSummary summary;
  for (const auto& record : journal.records) {
    // Rows group by status label and action label. Statuses that share a label, such as Failed and
    // the fallback of item_status_look, fall into the same row.
    summary.add(item_status_look(record.status).label, action_label(record.action), record.allocated_bytes);
  }
  begin_table(out, "Сводка результатов", {"Статус", "Действие", "Объектов", "Физический объём"});
  summary.render(out);
  out += "</tbody></table>";

  begin_table(out, "Результат по каждому объекту",
              {"Исходный путь", "Статус", "Действие", "Объём", "Назначение", "Open-file check", "Комментарий"});
  for (const auto& record : journal.records) {
    const auto look = item_status_look(record.status);
    // State label and provider are joined before escaping, so the provider text from the journal
    // is escaped along with the label.
    const std::string open_file = fmt::format("{} · {}", open_file_state_label(record.open_file_check.state),
                                              record.open_file_check.provider);
    out += fmt::format("<tr><td><code>{}</code></td><td class=\"{}\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
                       "<td>{}</td></tr>",
                       escape_html(record.source_path), look.css_class, look.label, action_label(record.action),
                       size_text(record.allocated_bytes), destination_text(record.action, record.recovery_path),
                       escape_html(open_file), escape_html(record.message));
  }
  out += "</tbody></table>";
  // Both hashes are shown for comparison with the JSON files; the page itself is not sealed.
  out += fmt::format("<h2>Целостность</h2><div class=\"card\">Хеш плана: <code>{}</code><br>Хеш журнала: <code>{}</code>"
                     "</div>",
                     escape_html(journal.plan_integrity_sha256), escape_html(journal.integrity_sha256));
  out += "<p class=\"muted\">Показатель наблюдаемого освобождения может отличаться от суммы файлов из-за фоновой "
         "активности, особенностей файловой системы, Recovery и неочищенной системной Корзины.</p></main></body></html>";
  return out;
}

std::string render_cleanup_rollback_html(const cleanup::CleanupRollbackReport& rollback) {
  std::string out;
  out.reserve(rollback.records.size() * 320 + 16000);
  begin_page(out, "Kelvanor — аудит восстановления", kRollbackRules);
  const auto outcome = run_status_look(rollback.status);
  out += fmt::format("<div class=\"{}\"><strong>Rollback {}.</strong> Существующие файлы не перезаписывались.</div>",
                     outcome.css_class, outcome.label);
  out += "<div class=\"warning\"><strong>Приватный документ:</strong> содержит исходные пути, пути Recovery и "
         "диагностические сообщения. Он не является командой восстановления.</div>";
  out += fmt::format("<div class=\"muted\">Rollback <code>{}</code> · операция <code>{}</code> · {} — {} · схема {}</div>",
                     escape_html(rollback.rollback_id), escape_html(rollback.execution_id),
                     escape_html(rollback.started_at), escape_html(rollback.finished_at),
                     escape_html(rollback.schema_version));
  out += "<div class=\"grid\">";
  // The stale count appears under the "skipped" heading; the warning below explains it only when
  // that count is not zero.
  summary_card(out, "Восстановлено", std::to_string(rollback.restored_count));
  summary_card(out, "Пропущено безопасно", std::to_string(rollback.stale_count));
  summary_card(out, "Ошибок", std::to_string(rollback.failed_count));
  out += "</div>";
  if (rollback.stale_count != 0) {
    out += "<div class=\"warning\"><strong>Часть путей пропущена:</strong> исходное место было занято или объект "
           "Recovery изменился. Kelvanor не перезаписывает существующие данные.</div>";
  }
  begin_table(out, "Результат по каждому объекту", {"Исходный путь", "Путь Recovery", "Статус", "Комментарий"});
  for (const auto& record : rollback.records) {
    const auto look = item_status_look(record.status);
    out += fmt::format("<tr><td><code>{}</code></td><td><code>{}</code></td><td class=\"{}\">{}</td><td>{}</td></tr>",
                       escape_html(record.source_path), escape_html(record.recovery_path), look.css_class, look.label,
                       escape_html(record.message));
  }
  out += "</tbody></table><p class=\"muted\">Авторитетным источником состояния остаётся integrity-проверенный "
         "JSON-журнал cleanup execution. HTML предназначен только для просмотра и аудита.</p></main></body></html>";
  return out;
}

// Always uses the danger banner, because successfully deleted Recovery copies cannot be restored
// by this program.
std::string render_cleanup_purge_html(const cleanup::CleanupPurgeReport& purge) {
  std::string out;
  out.reserve(purge.records.size() * 300 + 16000);
  begin_page(out, "Kelvanor — аудит безвозвратной очистки Recovery", kPurgeRules);
  // Always the danger banner: whatever the outcome, deleted copies are gone for good.
  out += fmt::format("<div class=\"danger\"><strong>Purge {}.</strong> Успешно удалённые объекты Recovery "
                     "восстановить средствами Kelvanor невозможно.</div>",
                     run_status_look(purge.status).label);
  out += "<div class=\"warning\"><strong>Приватный документ:</strong> содержит точные пути Recovery и диагностические "
         "сообщения. Purge token намеренно не включён.</div>";
  out += fmt::format("<div class=\"muted\">Purge <code>{}</code> · операция <code>{}</code> · {} — {} · схема {}</div>",
                     escape_html(purge.purge_id), escape_html(purge.execution_id), escape_html(purge.started_at),
                     escape_html(purge.finished_at), escape_html(purge.schema_version));
  out += "<div class=\"grid\">";
  summary_card(out, "Удалено", std::to_string(purge.deleted_count));
  summary_card(out, "Подтверждённые байты", size_text(purge.permanently_deleted_bytes));
  summary_card(out, "Наблюдаемая дельта", size_text(purge.observed_reclaimed_bytes));
  summary_card(out, "Сверено ранее", std::to_string(purge.reconciled_count));
  summary_card(out, "Stale", std::to_string(purge.stale_count));
  summary_card(out, "Ошибок", std::to_string(purge.failed_count));
  // Free-space cards appear only when the report holds a measurement for that side.
  if (purge.free_space_before_bytes) summary_card(out, "Свободно до", size_text(*purge.free_space_before_bytes));
  if (purge.free_space_after_bytes) summary_card(out, "Свободно после", size_text(*purge.free_space_after_bytes));
  out += "</div><p class=\"muted\">Подтверждённые байты — сумма revalidated файлов, действительно удалённых из "
         "Recovery. Наблюдаемая дельта свободного места может отличаться из-за фоновой активности и особенностей "
         "файловой системы.</p>";
  begin_table(out, "Результат по каждому объекту", {"Путь Recovery", "Статус", "Физический объём", "Комментарий"});
  for (const auto& record : purge.records) {
    const auto look = item_status_look(record.status);
    out += fmt::format("<tr><td><code>{}</code></td><td class=\"{}\">{}</td><td>{}</td><td>{}</td></tr>",
                       escape_html(record.recovery_path), look.css_class, look.label, size_text(record.allocated_bytes),
                       escape_html(record.message));
  }
  out += "</tbody></table>";
  render_limitations(out, "Ограничения измерения", purge.limitations);
  out += "<p class=\"muted\">Авторитетным источником состояния остаётся integrity-проверенный JSON-журнал cleanup "
         "execution. Этот HTML предназначен только для просмотра.</p></main></body></html>";
  return out;
}

// Describes a read-only comparison, so no token, destination or recovery path appears on this
// page.
std::string render_trash_reconciliation_html(const cleanup::TrashReconciliationReport& reconciliation) {
  std::string out;
  out.reserve(reconciliation.records.size() * 300 + 14000);
  begin_page(out, "Kelvanor — read-only сверка Корзины", kReconciliationRules);
  out += "<div class=\"safe\"><strong>Файлы и cleanup-журнал не изменялись.</strong> Сверка только сравнила текущие "
         "исходные пути с запечатанным состоянием операции.</div>"
         "<div class=\"warning\"><strong>Автоматический повтор запрещён.</strong> Отсутствующий исходник не "
         "доказывает, что объект всё ещё находится в Корзине; восстановлением и окончательной очисткой управляет "
         "ОС.</div>";
  out += fmt::format("<div class=\"muted\">Сверка <code>{}</code> · операция <code>{}</code> · {} · схема {}</div>",
                     escape_html(reconciliation.reconciliation_id), escape_html(reconciliation.execution_id),
                     escape_html(reconciliation.checked_at), escape_html(reconciliation.schema_version));
  out += "<div class=\"grid\">";
  summary_card(out, "Pending", std::to_string(reconciliation.pending_count));
  summary_card(out, "Исходник на месте", std::to_string(reconciliation.original_present_count));
  summary_card(out, "Исходник отсутствует", std::to_string(reconciliation.source_missing_count));
  summary_card(out, "Исходник изменён", std::to_string(reconciliation.source_mismatch_count));
  out += "</div>";
  // With no pending records, a sentence replaces the table; the limitations section still follows.
  if (reconciliation.records.empty()) {
    out += "<p class=\"muted\">Незавершённых действий системной Корзины в этом журнале нет.</p>";
  } else {
    begin_table(out, "Результат по каждому pending-объекту",
                {"Исходный путь", "Состояние", "Логический объём", "Физический объём", "Комментарий"});
    for (const auto& record : reconciliation.records) {
      // The state selects both the label and the colour; a changed source takes the failed class,
      // a missing one only attention.
      const auto look = reconciliation_state_look(record.state);
      out += fmt::format("<tr><td><code>{}</code></td><td class=\"{}\">{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                         escape_html(record.source_path), look.css_class, look.label, size_text(record.logical_bytes),
                         size_text(record.allocated_bytes), escape_html(record.message));
    }
    out += "</tbody></table>";
  }
  render_limitations(out, "Ограничения", reconciliation.limitations);
  out += "<p class=\"muted\">Этот HTML — пассивный локальный аудит. Он не является action input и не подтверждает "
         "местоположение объекта внутри системной Корзины.</p></main></body></html>";
  return out;
}

}  // namespace kelvanor::disk_analyzer::cleanup_report
