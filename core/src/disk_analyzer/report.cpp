/*
 * Turns an analysis report into a self-contained HTML page and a CSV of its candidates.
 * render_html_document appends each section, in page order, to one output string; every section
 * helper appends to that same string and never reads back what an earlier one wrote. Text that
 * comes from the report is passed through append_escaped, and fixed markup is appended as it
 * stands. The CSV writer emits a byte-order mark, a header row and one row per candidate, each
 * cell passed through escape_csv_cell. The redacted variants render an already redacted report;
 * the only difference they make is a warning banner and closing note in HTML, and the
 * document_type column in CSV.
 */
#include "disk_analyzer/report.hpp"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "disk_analyzer/capacity.hpp"
#include "base/utf8.hpp"

namespace kelvanor::disk_analyzer::report {

namespace {

namespace dm = models;
using capacity::DiskPressureLevel;

// Adds without wrapping: when b exceeds the room left above a, the result sticks at the maximum.
// For example, a = max − 5 and b = 10 gives max, not 4. Every total in this file goes through it.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Compact style sheet: one rule after another, no white space between them. A path breaks
// at its own separators and only where a line would overflow (overflow-wrap), never at
// every character; the candidate table has a fixed column layout, so its rows never need to
// be measured all together. Any other word too long for its line (a reason that names a
// duplicate's canonical file, a message with a path) breaks where it would overflow, so a
// fixed-width cell never lets text run out of it.
constexpr std::string_view kStyleSheet =
    "body{font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',sans-serif;background:#11131a;color:#eef1f7;"
    "margin:0;padding:28px}"
    "main{max-width:1200px;margin:auto;overflow-wrap:break-word}"
    "h1{margin:0 0 6px}"
    "h2{margin-top:34px}"
    ".muted{color:#9ba4b5}"
    ".grid{display:grid;grid-template-columns:repeat(auto-fit,minmax(180px,1fr));gap:12px;margin:22px 0}"
    ".card{background:#1b1f2a;border:1px solid #2d3444;border-radius:12px;padding:16px}"
    ".warning{background:#352b17;border:1px solid #8a6821;border-radius:12px;padding:14px;margin:18px 0;"
    "color:#f3c969}"
    ".value{font-size:24px;font-weight:700;color:#67d391}"
    "table{width:100%;border-collapse:collapse;background:#1b1f2a}"
    "th,td{text-align:left;padding:10px;border-bottom:1px solid #2d3444;vertical-align:top}"
    "th{color:#aeb8ca;background:#202633}"
    "code{color:#d6dcff;overflow-wrap:anywhere}"
    ".risk-low,.pressure-healthy{color:#67d391}"
    ".risk-mid,.pressure-low{color:#f3c969}"
    ".risk-high,.pressure-critical{color:#ff7b86}"
    ".pill{display:inline-block;border:1px solid #465068;border-radius:999px;padding:2px 8px;font-size:12px}"
    ".group{background:#1b1f2a;border:1px solid #2d3444;border-radius:12px;padding:14px;margin:10px 0;"
    "content-visibility:auto;contain-intrinsic-size:auto 120px}"
    ".rows{content-visibility:auto;contain-intrinsic-size:auto 9000px}"
    ".candidates{table-layout:fixed;font-size:14px}"
    ".candidates th,.candidates td{padding:8px}"
    "col.c-path{width:35%}col.c-category{width:9%}col.c-size{width:7%}col.c-risk{width:6%}"
    "col.c-class{width:10%}col.c-confidence{width:10%}col.c-status{width:11%}"
    "ul{padding-left:20px}"
    "@media(max-width:700px){body{padding:14px}table{font-size:12px}th,td{padding:7px}}";

// The text and style class shown for one pressure level; both views point into string literals.
struct PressureLook {
  std::string_view label;
  std::string_view css_class;
};

// Unknown, and any value the switch does not list, fall through to the muted "unknown" look.
PressureLook pressure_look(DiskPressureLevel level) {
  switch (level) {
    case DiskPressureLevel::Healthy: return {"нормально", "pressure-healthy"};
    case DiskPressureLevel::LowSpace: return {"мало места", "pressure-low"};
    case DiskPressureLevel::Critical: return {"критически мало", "pressure-critical"};
    case DiskPressureLevel::Unknown: break;
  }
  return {"неизвестно", "muted"};
}

// A value the switch does not list yields an empty string, so the warning sentence then carries no
// reason.
std::string_view budget_stop_text(dm::AnalysisBudgetStopReason reason) {
  switch (reason) {
    case dm::AnalysisBudgetStopReason::FileLimit: return "достигнут лимит количества файлов";
    case dm::AnalysisBudgetStopReason::TimeLimit: return "достигнут лимит времени";
    case dm::AnalysisBudgetStopReason::DuplicateHashLimit: return "достигнут лимит чтения при поиске дубликатов";
  }
  return "";
}

// Bands: 61 and above is high, 26 to 60 is mid, 0 to 25 is low. For example, 60 gives "risk-mid"
// and 61 gives "risk-high".
std::string_view risk_class(uint8_t risk_score) {
  if (risk_score >= 61) return "risk-high";
  if (risk_score >= 26) return "risk-mid";
  return "risk-low";
}

// The protected flag is tested first, so a candidate that is both protected and recommended shows
// the protected text.
std::string_view candidate_status_text(const dm::DiskCandidate& candidate) {
  if (candidate.protected_) return "Защищённый путь — не рекомендуется";
  if (candidate.recommended) return "Рекомендовано профилем";
  return "Не рекомендовано автоматически";
}

// The platform string is compared exactly, letter case included; any other value, the empty string
// among them, gets the generic hint.
std::string_view access_hint(std::string_view platform) {
  if (platform == "windows") {
    return "В Windows проверьте «Свойства → Безопасность» у выбранной папки, доступность подключённых дисков и "
           "загрузку cloud-placeholder файлов. Не запускайте очистку от имени администратора без необходимости.";
  }
  if (platform == "macos") {
    return "В macOS откройте «Системные настройки → Конфиденциальность и безопасность → Полный доступ к диску», "
           "разрешите Kelvanor доступ только если доверяете выбранной области, затем перезапустите приложение.";
  }
  if (platform == "linux") {
    return "В Linux проверьте права чтения, ACL и состояние точки монтирования выбранной области. Не запускайте "
           "Kelvanor через sudo только ради увеличения покрытия.";
  }
  return "Проверьте права чтения и доступность выбранной области, затем запустите новый анализ с тем же scope.";
}

// One decimal place through fmt. For example, 42.0 gives "42.0% свободно". An absent share gives a
// fixed text instead of a number.
std::string percent_text(std::optional<double> percent) {
  if (!percent) return "доля неизвестна";
  return fmt::format("{:.1f}% свободно", *percent);
}

// Only these five ASCII characters are replaced; every other byte is copied unchanged. Multi-byte
// UTF-8 sequences therefore pass through intact, because none of their bytes is ASCII.
void append_escaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
}

// Appends text(item) for each item, with the separator only between items. An empty range gives an
// empty string, and one item gives no separator. Whatever text returns must be appendable to a
// std::string.
template <class Range, class Text>
std::string join(const Range& items, std::string_view separator, Text text) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += separator;
    first = false;
    out += text(item);
  }
  return out;
}

// A report counts as complete only when all four hold: no budget stop, no inaccessible entries,
// status Complete, and no issues. Any one of them failing switches the completeness section to its
// partial wording.
bool is_complete(const dm::AnalysisReport& report) {
  return !report.budget_stop_reason && report.stats.inaccessible_entries == 0 &&
         report.status == dm::AnalysisStatus::Complete && report.issues.empty();
}

// ---- Sections, in page order -----------------------------------------------------------------

void render_head(std::string& out, bool redacted) {
  // The head, style sheet and title are the same for both exports; the redacted flag only adds the
  // warning banner below the heading.
  out += "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width,initial-scale=1\"><title>Kelvanor — отчёт анализа диска</title><style>";
  out += kStyleSheet;
  out += "</style></head><body><main><h1>Kelvanor Disk Analyzer</h1>";
  if (redacted) {
    out += "<div class=\"warning\"><strong>Обезличенный экспорт:</strong> реальные пути, идентификаторы, ID сессии, "
           "точные времена, хеши содержимого и подробности системных ошибок скрыты. Этот документ нельзя "
           "использовать для очистки.</div>";
  }
}

// Session, finish time and rule set come from the report and are escaped; the status text comes
// from display_name and is appended as it stands.
void render_identification(std::string& out, const dm::AnalysisReport& report) {
  out += "<div class=\"muted\">Сессия <code>";
  append_escaped(out, report.session_id);
  out += "</code> · ";
  append_escaped(out, report.finished_at);
  out += " · статус ";
  out += dm::display_name(report.status);
  out += " · правила <code>";
  append_escaped(out, report.rule_set.id);
  out += "@";
  append_escaped(out, report.rule_set.version);
  out += "</code> (";
  append_escaped(out, report.rule_set.platform);
  out += ")</div>";
  // The partial-report banner appears only when a budget stopped the walk; its reason text comes
  // from budget_stop_text.
  if (report.budget_stop_reason) {
    out += "<div class=\"warning\"><strong>Частичный отчёт:</strong> ";
    out += budget_stop_text(*report.budget_stop_reason);
    out += ". Уже проверенные результаты сохранены; файлы не изменялись.</div>";
  }
}

void render_summary_cards(std::string& out, const dm::AnalysisReport& report) {
  const auto& stats = report.stats;
  out += "<div class=\"grid\">";
  // The card helper escapes both the title and the value, so the numbers and sizes built here need
  // no escaping of their own.
  summary_card(out, "Проверено файлов", std::to_string(stats.files_scanned));
  summary_card(out, "Кандидатов", std::to_string(stats.candidate_count));
  summary_card(out, "Можно освободить", format_size(stats.potential_reclaimable_bytes));
  summary_card(out, "Точные дубликаты",
               fmt::format("{} / {}", stats.duplicate_groups, format_size(stats.duplicate_reclaimable_bytes)));
  // The volume cards appear only when the report has a volume snapshot. Their totals are
  // saturating sums over all volumes, so one huge value cannot wrap the shown total.
  if (!report.volumes.empty()) {
    uint64_t total = 0;
    uint64_t available = 0;
    for (const auto& volume : report.volumes) {
      total = add_saturating(total, volume.total_bytes);
      available = add_saturating(available, volume.available_bytes);
    }
    summary_card(out, "Объём выбранных томов", format_size(total));
    summary_card(out, "Свободно на томах", format_size(available));
  }
  summary_card(out, "Ошибок доступа", std::to_string(stats.inaccessible_entries));
  summary_card(out, "Длительность", fmt::format("{} мс", report.duration_ms));
  out += "</div>";
}

void render_completeness(std::string& out, const dm::AnalysisReport& report) {
  const auto& stats = report.stats;
  out += "<h2>Полнота анализа</h2><div class=\"card\">";
  if (is_complete(report)) {
    out += "<strong class=\"risk-low\">Завершён в выбранной области без зарегистрированных пропусков.</strong>";
  } else {
    out += "<strong class=\"risk-mid\">Отчёт покрывает только полностью проверенные объекты.</strong>";
  }
  out += fmt::format(
      "<p>Проверено: {} файлов и {} каталогов. Недоступно или отброшено: {}. Диагностических записей: {}.</p>",
      stats.files_scanned, stats.directories_scanned, stats.inaccessible_entries, report.issues.size());
  if (!report.config.excluded_paths.empty()) {
    out += fmt::format(
        "<p>Явно исключено областей: {}. Их содержимое намеренно не читалось, не считается ошибкой доступа и не "
        "входит в рекомендации.</p>",
        report.config.excluded_paths.size());
  }
  if (!report.issues.empty()) {
    // The keys view into report.issues, which outlives the map. The rows therefore come out sorted
    // by the code's byte order, one per distinct code, with its number of occurrences.
    std::map<std::string_view, uint64_t> by_code;  // byte order of the code
    for (const auto& issue : report.issues) ++by_code[issue.code];
    out += "<table><thead><tr><th>Причина неполноты</th><th>Код</th><th>События</th></tr></thead><tbody>";
    for (const auto& [code, count] : by_code) {
      out += "<tr><td>";
      out += issue_code_title_ru(code);
      out += "</td><td><code>";
      append_escaped(out, code);
      out += fmt::format("</code></td><td>{}</td></tr>", count);
    }
    out += "</tbody></table>";
  }
  // The access hint is chosen by the report's platform and is shown only when some entry could not
  // be read.
  if (stats.inaccessible_entries != 0) {
    out += "<div class=\"warning\"><strong>Как расширить покрытие:</strong> ";
    out += access_hint(report.platform);
    out += " После изменения разрешений запустите новый анализ; старый отчёт не содержит пропущенные объекты.</div>";
  }
  if (report.budget_stop_reason) {
    out += "<p class=\"muted\">Ресурсный лимит — не ошибка доступа. Для более полного результата выберите более "
           "глубокий профиль или увеличьте соответствующий лимит и запустите новый анализ.</p>";
  }
  // Cancelled and Failed each add their own note; any other status adds nothing here.
  if (report.status == dm::AnalysisStatus::Cancelled) {
    out += "<p class=\"muted\">Анализ был отменён пользователем; непосещённая часть области в отчёт не включена.</p>";
  } else if (report.status == dm::AnalysisStatus::Failed) {
    out += "<p class=\"risk-high\">Worker не завершил анализ. Кандидаты намеренно отброшены, использовать этот отчёт "
           "для cleanup нельзя.</p>";
  }
  out += "<p class=\"muted\">Процент покрытия не рассчитывается: количество объектов в недоступных каталогах "
         "неизвестно. Отсутствие найденных кандидатов вне проверенной области ничего не доказывает.</p></div>";
}

void render_parameters(std::string& out, const dm::AnalysisReport& report) {
  const auto& config = report.config;
  const auto& budget = config.resource_budget;
  out += "<h2>Параметры</h2><div class=\"card\">Глубина: <span class=\"pill\">";
  out += dm::display_name(config.depth);
  out += "</span> · Цель: <span class=\"pill\">";
  out += dm::display_name(config.goal);
  out += "</span><br>Области: <code>";
  // The scope paths are joined first and then escaped as one string; this works because the ", "
  // separator holds no character that escaping would change.
  append_escaped(out, join(config.paths, ", ", [](const std::string& p) -> const std::string& { return p; }));
  // An absent or zero hash budget reads as "no limit", matching format_limit for the other two
  // budgets.
  const std::string hash_limit = budget.max_duplicate_hash_bytes.value_or(0) != 0
                                     ? format_size(*budget.max_duplicate_hash_bytes)
                                     : std::string("без лимита");
  out += fmt::format(
      "</code><br>Бюджет: {} файлов · {} секунд · {} чтения для хеширования<br>Крупнейшие расположения: до {} строк",
      format_limit(budget.max_files), format_limit(budget.max_duration_seconds), hash_limit,
      config.top_directories_limit);
  if (!config.excluded_paths.empty()) {
    out += "<br>Исключения пользователя: <code>";
    // Here each path is escaped on its own, because the separator is itself markup and must reach
    // the page unescaped.
    out += join(config.excluded_paths, "</code>, <code>", [](const std::string& p) { return escape_html(p); });
    out += "</code>";
  }
  if (!config.targeted_categories.empty()) {
    out += "<br>Точечные категории: ";
    out += join(config.targeted_categories, ", ", [](dm::DiskCategory c) { return category_label(c); });
  }
  out += "</div>";
}

void render_method(std::string& out, const dm::AnalysisReport& report) {
  out += "<h2>Как выполнялся анализ</h2><div class=\"card\"><ul>";
  for (const auto sentence : analysis_method_descriptions(report)) {
    out += "<li>";
    append_escaped(out, sentence);
    out += "</li>";
  }
  out += "</ul></div>";
}

void render_volume_row(std::string& out, const dm::DiskVolumeSummary& volume) {
  // Both the current and the projected level use the same classification; the projection comes
  // from capacity::projected_available_bytes given this volume's reclaimable bytes.
  const auto level = capacity::classify_disk_pressure(volume.total_bytes, volume.available_bytes);
  const auto projected =
      capacity::projected_available_bytes(volume.total_bytes, volume.available_bytes, volume.potential_reclaimable_bytes);
  const auto projected_level = capacity::classify_disk_pressure(volume.total_bytes, projected);
  out += "<tr><td><code>";
  append_escaped(out, volume.mount_point);
  out += "</code></td><td>";
  if (volume.file_system.empty()) {
    out += "неизвестно";
  } else {
    append_escaped(out, volume.file_system);
  }
  out += fmt::format("</td><td>{}</td><td>{}</td><td>{}</td>", format_size(volume.total_bytes),
                     format_size(volume.used_bytes), format_size(volume.available_bytes));
  out += fmt::format("<td class=\"{}\">{} ({})</td>", pressure_look(level).css_class, pressure_look(level).label,
                     percent_text(capacity::free_percent(volume.total_bytes, volume.available_bytes)));
  out += fmt::format("<td>{} / {} рекомендовано</td><td>{}</td>", volume.candidate_count, volume.recommended_count,
                     format_size(volume.potential_reclaimable_bytes));
  out += fmt::format("<td class=\"{}\">", pressure_look(projected_level).css_class);
  // With nothing reclaimable on the volume, the forecast cell shows a dash, though it still
  // carries the projected level's class.
  if (volume.potential_reclaimable_bytes == 0) {
    out += "—";
  } else {
    out += fmt::format("до {} ({}; {})", format_size(projected),
                       percent_text(capacity::free_percent(volume.total_bytes, projected)),
                       pressure_look(projected_level).label);
  }
  out += fmt::format("</td><td>{}</td></tr>", volume.scope_root_count);
}

void render_volumes(std::string& out, const dm::AnalysisReport& report) {
  if (report.volumes.empty()) return;
  // Levels are compared by their enum values, starting from Unknown. The warning below then fires
  // only when the largest level found is LowSpace or Critical.
  auto worst = DiskPressureLevel::Unknown;
  uint64_t volume_share = 0;
  for (const auto& volume : report.volumes) {
    worst = std::max(worst, capacity::classify_disk_pressure(volume.total_bytes, volume.available_bytes));
    volume_share = add_saturating(volume_share, volume.potential_reclaimable_bytes);
  }
  if (worst == DiskPressureLevel::LowSpace || worst == DiskPressureLevel::Critical) {
    out += "<div class=\"warning\"><strong>Состояние свободного места:</strong> ";
    out += pressure_look(worst).label;
    out += ". Сначала проверьте рекомендуемые кандидаты; Kelvanor ничего не удаляет во время анализа.</div>";
  }
  out += "<h2>Тома выбранной области</h2><table><thead><tr><th>Точка монтирования</th><th>Файловая система</th>"
         "<th>Всего</th><th>Занято</th><th>Свободно</th><th>Состояние</th><th>Кандидаты</th><th>Можно освободить</th>"
         "<th>Прогноз после рекомендаций</th><th>Scope roots</th></tr></thead><tbody>";
  for (const auto& volume : report.volumes) render_volume_row(out, volume);
  out += "</tbody></table>";
  // volume_share is the reclaimable total tied to volumes, and reclaimable is the report-wide
  // total. For example, 10 GB report-wide with 6 GB across volumes shows the per-volume forecast
  // card and also the note that part of the estimate has no volume.
  const uint64_t reclaimable = report.stats.potential_reclaimable_bytes;
  if (reclaimable != 0) {
    if (volume_share != 0) {
      out += "<div class=\"card\"><strong>Прогноз после рекомендуемой очистки</strong> рассчитан отдельно для каждого "
             "тома.<br><span class=\"muted\">Это верхняя оценка при успешном удалении всех рекомендуемых кандидатов; "
             "фактический результат может быть меньше.</span></div>";
    }
    if (volume_share < reclaimable) {
      out += "<p class=\"muted\">Часть общей оценки не привязана к доступному снимку томов. Такое возможно для "
             "старого отчёта или отключённой файловой системы; эти байты не включены в прогноз.</p>";
    }
  }
  out += "<p class=\"muted\">Свободное место — read-only снимок на момент завершения анализа; другие процессы могли "
         "изменять его параллельно.</p>";
}

void render_top_directories(std::string& out, const dm::AnalysisReport& report) {
  if (report.top_directories.empty()) return;
  out += "<h2>Крупнейшие расположения</h2><table><thead><tr><th>Расположение</th><th>Физически занято</th>"
         "<th>Уникальных файлов</th></tr></thead><tbody>";
  for (const auto& entry : report.top_directories) {
    out += "<tr><td><code>";
    append_escaped(out, entry.path);
    out += fmt::format("</code></td><td>{}</td><td>{}</td></tr>", format_size(entry.allocated_bytes),
                       entry.physical_file_count);
  }
  out += "</tbody></table>";
  // The note appears only when the report counted more locations than it lists; for example, 20
  // shown of 57 produces "Показаны 20 … из 57".
  if (report.top_directories_total_count > report.top_directories.size()) {
    out += fmt::format("<p class=\"muted\">Показаны {} крупнейших расположений из {}.</p>",
                       report.top_directories.size(), report.top_directories_total_count);
  }
  out += "<p class=\"muted\">Это read-only сводка верхнего уровня выбранной области, а не список на удаление. Жёсткая "
         "ссылка учитывается один раз — в первом найденном расположении.</p>";
}

// Categories follow the map's own order; a key that parse_disk_category does not recognise is
// shown as its raw text, escaped.
void render_categories(std::string& out, const dm::AnalysisReport& report) {
  out += "<h2>Категории</h2><table><thead><tr><th>Категория</th><th>Физический объём</th></tr></thead><tbody>";
  for (const auto& [key, bytes] : report.category_bytes) {
    const auto category = dm::parse_disk_category(key);
    out += "<tr><td>";
    append_escaped(out, category ? category_label(*category) : std::string_view(key));
    out += fmt::format("</td><td>{}</td></tr>", format_size(bytes));
  }
  out += "</tbody></table>";
}

void render_caution_summary(std::string& out, const dm::AnalysisReport& report) {
  out += "<h2>Осторожность кандидатов</h2><table><thead><tr><th>Класс действия</th><th>Найдено</th>"
         "<th>Рекомендовано</th><th>Сумма allocated size</th></tr></thead><tbody>";
  // The four rows come from candidate_action_summaries, in action-class index order, with sizes
  // summed with saturation.
  for (const auto& summary : candidate_action_summaries(report)) {
    out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", action_class_label(summary.action_class),
                       summary.count, summary.recommended_count, format_size(summary.allocated_bytes));
  }
  out += "</tbody></table><p class=\"muted\">Сумма allocated size показывает объём найденных объектов по классам "
         "осторожности. Это не оценка освобождаемого места: итог подтверждается только запечатанным планом, "
         "применением и повторным измерением.</p>";
}

void render_duplicates(std::string& out, const dm::AnalysisReport& report) {
  out += "<h2>Точные дубликаты</h2>";
  // An empty group list gives a single muted sentence and no group boxes.
  if (report.duplicate_groups.empty()) {
    out += "<p class=\"muted\">Группы точных дубликатов не найдены или поиск отключён профилем.</p>";
    return;
  }
  // Each group shows the file kept and then every duplicate path, all of them escaped.
  for (const auto& group : report.duplicate_groups) {
    out += fmt::format("<div class=\"group\"><strong>{} на файл · можно освободить {}</strong><br>",
                       format_size(group.logical_bytes_each), format_size(group.reclaimable_allocated_bytes));
    out += "<span class=\"muted\">Сохранить:</span> <code>";
    append_escaped(out, group.canonical_path);
    out += "</code><ul>";
    for (const auto& path : group.duplicate_paths) {
      out += "<li><code>";
      append_escaped(out, path);
      out += "</code></li>";
    }
    out += "</ul></div>";
  }
}

// The candidate rows come in blocks, each its own table with the same fixed columns inside a
// box the browser lays out and paints only when it comes into view (content-visibility): a
// page of a hundred thousand candidates opens about as fast as a short one.
constexpr size_t kCandidateRowsPerBlock = 200;

void render_candidates(std::string& out, const dm::AnalysisReport& report) {
  out += "<h2>Кандидаты</h2><p class=\"muted\">Класс действия отражает требуемую осторожность, а уверенность — "
         "надёжность сработавшего правила. Ни один статус не изменяет файл сам по себе.</p>";
  const auto& candidates = report.candidates;
  size_t at = 0;
  // The loop is do-while so that at least one block is written: with no candidates the page still
  // has the header table with an empty body. Only the first block carries the header row; later
  // blocks reuse the same colgroup so their columns line up.
  do {
    out += "<div class=\"rows\"><table class=\"candidates\"><colgroup><col class=\"c-path\"><col class=\"c-category\">"
           "<col class=\"c-size\"><col class=\"c-risk\"><col class=\"c-class\"><col class=\"c-confidence\">"
           "<col class=\"c-status\"><col></colgroup>";
    if (at == 0) {
      out += "<thead><tr><th>Путь</th><th>Категория</th><th>Размер</th><th>Риск</th><th>Класс действия</th>"
             "<th>Уверенность</th><th>Статус</th><th>Причина</th></tr></thead>";
    }
    out += "<tbody>";
    // The block ends at the list's end or after kCandidateRowsPerBlock rows. For example, 450
    // candidates give blocks 0–199, 200–399 and 400–449.
    const size_t end = std::min(candidates.size(), at + kCandidateRowsPerBlock);
    for (; at < end; ++at) render_candidate(out, candidates[at]);
    out += "</tbody></table></div>";
  } while (at < candidates.size());
}

// Issues are listed in report order, each one escaped; an issue without a path shows a dash in its
// place.
void render_issues(std::string& out, const dm::AnalysisReport& report) {
  if (report.issues.empty()) return;
  out += "<h2>Ошибки и пропуски</h2><ul>";
  for (const auto& issue : report.issues) {
    out += "<li><code>";
    append_escaped(out, issue.path ? std::string_view(*issue.path) : std::string_view("—"));
    out += "</code>: ";
    append_escaped(out, issue.code);
    out += " — ";
    append_escaped(out, issue.message);
    out += "</li>";
  }
  out += "</ul>";
}

void render_limitations_and_close(std::string& out, const dm::AnalysisReport& report, bool redacted) {
  out += "<h2>Ограничения</h2><ul>";
  for (const auto& limitation : report.limitations) {
    out += "<li>";
    append_escaped(out, limitation);
    out += "</li>";
  }
  // The closing note differs for the redacted export; both versions close the list opened above
  // before adding the note.
  if (redacted) {
    out += "</ul><p class=\"muted\">Обезличенный отчёт создан локально и предназначен только для просмотра или "
           "передачи в поддержку. Анализ не изменял файлы.</p>";
  } else {
    out += "</ul><p class=\"muted\">Отчёт создан локально. Анализ не изменял файлы.</p>";
  }
  out += "</main></body></html>";
}

// ---- CSV -------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 17> kCsvColumns = {
    "document_type", "cleanup_compatible", "session_id",  "finished_at",     "status",       "candidate_id",
    "path",          "category_id",        "category",    "allocated_bytes", "risk_score",   "action_class_id",
    "action_class",  "confidence_score",   "recommended", "protected",       "evidence"};

// U+FEFF, the byte-order mark, which starts_formula skips before a cell's first real character.
constexpr char32_t kByteOrderMark = 0xFEFF;

bool starts_formula(std::string_view value) {
  size_t i = 0;
  // Leading white space first, then byte-order marks; white space after a mark counts as
  // content, as a spreadsheet would read it.
  for (bool in_marks = false; i < value.size();) {
    size_t next = i;
    const auto code_point = platform::utf8::next_code_point(value, next);
    if (!code_point) break;
    if (!in_marks && common::text::is_unicode_white_space(*code_point)) {
      i = next;
      continue;
    }
    if (*code_point != kByteOrderMark) break;
    in_marks = true;
    i = next;
  }
  if (i >= value.size()) return false;
  const char c = value[i];
  return c == '=' || c == '+' || c == '-' || c == '@';
}

// Every field is escaped and the fields are joined by commas, ending in a single LF newline.
void append_csv_line(std::string& out, const std::array<std::string, 17>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += escape_csv_cell(fields[i]);
  }
  out.push_back('\n');
}

}  // namespace

// ---- Public helpers --------------------------------------------------------------------------

std::string escape_html(std::string_view text) {
  // Reserving the input's size is a lower bound only; escaping can only lengthen the text.
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

void summary_card(std::string& out, std::string_view title, std::string_view value) {
  out += "<div class=\"card\"><div class=\"muted\">";
  append_escaped(out, title);
  out += "</div><div class=\"value\">";
  append_escaped(out, value);
  out += "</div></div>";
}

// Absent and zero both mean no limit; any other value is printed in decimal.
std::string format_limit(std::optional<uint64_t> limit) {
  if (limit.value_or(0) == 0) return "без лимита";
  return std::to_string(*limit);
}

std::string_view issue_code_title_ru(std::string_view code) {
  // A linear search over a short fixed table; a code not in it gets a generic title instead of
  // being shown raw.
  static constexpr std::pair<std::string_view, std::string_view> kTitles[] = {
      {"walk_error", "Каталог или объект недоступен при обходе"},
      {"worker_protocol_error", "Нарушен протокол analysis worker"},
      {"worker_crash", "Analysis worker аварийно завершился"},
      {"worker_timeout", "Analysis worker превысил жёсткий лимит времени"},
      {"checkpoint_snapshot_stale", "Объект изменился после checkpoint"},
      {"checkpoint_revalidation_incomplete", "Проверка checkpoint не завершена"},
      {"path_not_found", "Область анализа не найдена"},
      {"metadata_error", "Метаданные файла недоступны"},
      {"full_hash_error", "Не удалось завершить точное хеширование"},
      {"sample_hash_error", "Не удалось прочитать образец для поиска дубликатов"},
  };
  for (const auto& [known, title] : kTitles) {
    if (known == code) return title;
  }
  return "Прочая диагностическая причина";
}

void CandidateActionTally::add(const dm::DiskCandidate& candidate) {
  // The action class is used as an array index, so its value must be below the number of
  // summaries. All three counters saturate instead of wrapping.
  auto& summary = summaries_[static_cast<size_t>(candidate.action_class)];
  summary.count = add_saturating(summary.count, 1);
  if (candidate.recommended) summary.recommended_count = add_saturating(summary.recommended_count, 1);
  summary.allocated_bytes = add_saturating(summary.allocated_bytes, candidate.allocated_bytes);
}

// Tallies every candidate in the report, recommended or not, and returns one summary per action
// class.
std::array<CandidateActionSummary, 4> candidate_action_summaries(const dm::AnalysisReport& report) {
  CandidateActionTally tally;
  for (const auto& candidate : report.candidates) tally.add(candidate);
  return tally.summaries();
}

std::array<std::string_view, 6> analysis_method_descriptions(const dm::AnalysisReport& report) {
  const auto& config = report.config;
  // A depth or goal value that no case lists leaves its string_view empty, so that line of the
  // list would be blank.
  std::string_view depth;
  switch (config.depth) {
    case dm::AnalysisDepth::Quick:
      depth = "Быстрый профиль: инвентаризация метаданных и правила для кэшей, временных файлов, журналов, "
              "аварийных отчётов и Корзины; поиск точных дубликатов и расширенные категории не выполнялись.";
      break;
    case dm::AnalysisDepth::Standard:
      depth = "Стандартный профиль: дополнительно проверялись установщики, dev-артефакты, крупные и старые файлы, "
              "старые загрузки; дубликаты искались ступенчато: размер → выборочный SHA-256 → полный SHA-256.";
      break;
    case dm::AnalysisDepth::Full:
      depth = "Полный профиль: как стандартный, плюс правила для резервных копий и образов виртуальных дисков; "
              "применён расширенный ресурсный бюджет; дубликаты подтверждались ступенчато: размер → выборочный "
              "SHA-256 → полный SHA-256.";
      break;
  }
  std::string_view goal;
  switch (config.goal) {
    case dm::AnalysisGoal::ReportOnly: goal = "Цель «Только отчёт»: рекомендации к очистке отключены."; break;
    case dm::AnalysisGoal::Safe:
      goal = "Цель «Безопасно»: рекомендуются только кандидаты класса AutoSafe с риском не выше 25.";
      break;
    case dm::AnalysisGoal::Balanced:
      goal = "Цель «Оптимально»: рекомендуются кандидаты классов AutoSafe и Review с риском не выше 55.";
      break;
    case dm::AnalysisGoal::Maximum:
      goal = "Цель «Максимум места»: рекомендуются кандидаты с риском не выше 85; рекомендация всё равно не "
             "изменяет файлы.";
      break;
    case dm::AnalysisGoal::Targeted:
      goal = "Цель «Точечный поиск»: рекомендуются только выбранные категории с риском не выше 85.";
      break;
  }
  // The six sentences are always in this order: the read-only walk, the file-system boundary,
  // hidden files, the depth, the goal, and the plan requirement.
  return {
      "Обход выполнялся только для чтения; символические ссылки не раскрывались.",
      config.stay_on_filesystem ? "Переход за границы файловой системы был отключён."
                                : "Анализ мог перейти на подключённые файловые системы внутри выбранных путей.",
      config.include_hidden ? "Скрытые файлы и каталоги были включены в выбранную область."
                            : "Скрытые файлы и каталоги были исключены из выбранной области.",
      depth,
      goal,
      "Рекомендации остаются read-only: изменение файлов возможно только отдельным запечатанным планом и "
      "подтверждённым применением.",
  };
}

void render_candidate(std::string& out, const dm::DiskCandidate& candidate) {
  out += "<tr><td><code>";
  // Path and evidence are escaped; the labels, numbers and status texts come from fixed tables and
  // are inserted as they stand.
  append_escaped(out, candidate.path);
  out += fmt::format("</code></td><td>{}</td><td>{}</td><td class=\"{}\">{}/100</td><td>{}</td><td>{}/100</td>"
                     "<td>{}</td><td>",
                     category_label(candidate.category), format_size(candidate.allocated_bytes),
                     risk_class(candidate.risk_score), candidate.risk_score, action_class_label(candidate.action_class),
                     candidate.confidence_score, candidate_status_text(candidate));
  // Evidence reasons are joined with "; " before escaping, and the same joined form is used in the
  // CSV.
  append_escaped(out, join(candidate.evidence, "; ",
                           [](const dm::CandidateEvidence& e) -> const std::string& { return e.reason; }));
  out += "</td></tr>";
}

std::string format_size(uint64_t bytes) {
  // Below 1024 bytes the exact count is shown. Otherwise the value is divided by 1024 until it
  // drops below 1024 or reaches the largest unit. For example, 1536 gives "1.5 КБ", and 5·1024⁵
  // bytes stays in the top unit as "5120.0 ТБ".
  if (bytes < 1024) return fmt::format("{} Б", bytes);
  static constexpr std::string_view kUnits[] = {"КБ", "МБ", "ГБ", "ТБ"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string_view category_label(dm::DiskCategory category) {
  static constexpr std::array<std::string_view, 14> kLabels = {
      "Кэши",         "Временные файлы",   "Журналы",          "Аварийные отчёты", "Корзина",
      "Установщики",  "Загрузки",          "Крупные файлы",    "Старые файлы",     "Точные дубликаты",
      "Остатки приложений", "Dev-артефакты", "Резервные копии", "Системные данные"};
  // The category's enum value indexes a table of 14 labels, so a value outside that range would
  // read past the table.
  return kLabels[static_cast<size_t>(category)];
}

std::string_view action_class_label(dm::ActionClass action_class) {
  static constexpr std::array<std::string_view, 4> kLabels = {"Автоматически безопасно", "Проверить вручную",
                                                              "Расширенная проверка", "Защищено"};
  // Indexed the same way, over four labels.
  return kLabels[static_cast<size_t>(action_class)];
}

// ---- Pages -----------------------------------------------------------------------------------

std::string render_html(const dm::AnalysisReport& report) { return render_html_document(report, nullptr); }

// The redacted page renders the export's already redacted report; the privacy record only marks
// the page as redacted and is not read.
std::string render_redacted_html(const privacy::RedactedAnalysisExport& exported) {
  return render_html_document(exported.report, &exported.privacy);
}

std::string render_html_document(const dm::AnalysisReport& report, const privacy::RedactedExportPrivacy* privacy) {
  const bool redacted = privacy != nullptr;
  std::string out;
  // The reservation guesses 256 bytes per candidate plus 32 KiB for the fixed sections, which
  // limits reallocation on large reports.
  out.reserve(report.candidates.size() * 256 + 32768);
  render_head(out, redacted);
  render_identification(out, report);
  render_summary_cards(out, report);
  render_completeness(out, report);
  render_parameters(out, report);
  render_method(out, report);
  render_volumes(out, report);
  render_top_directories(out, report);
  render_categories(out, report);
  render_caution_summary(out, report);
  render_duplicates(out, report);
  render_candidates(out, report);
  render_issues(out, report);
  render_limitations_and_close(out, report, redacted);
  return out;
}

// ---- CSV -------------------------------------------------------------------------------------

std::string escape_csv_cell(std::string_view value) {
  std::string field;
  // A cell that a spreadsheet would read as a formula gets a leading apostrophe before anything
  // else happens, so the apostrophe also ends up inside the quotes. For example, "=1+2" becomes
  // "'=1+2", and "-5,0" becomes "\"'-5,0\"".
  if (starts_formula(value)) field.push_back('\'');
  field.append(value);
  // Quoting is needed only when the cell holds a quote, comma, CR or LF; otherwise it is returned
  // as it stands.
  if (field.find_first_of("\",\r\n") == std::string::npos) return field;
  std::string quoted;
  quoted.reserve(field.size() + 2);
  quoted.push_back('"');
  for (const char c : field) {
    // Each quote inside the cell is doubled; for example, a"b becomes "a""b".
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

std::string render_candidates_csv(const dm::AnalysisReport& report) {
  // The local and redacted exports differ only in the document type written to each row's first
  // column.
  return render_candidates_csv_document(report, kLocalCandidateCsvType);
}

std::string render_redacted_candidates_csv(const privacy::RedactedAnalysisExport& exported) {
  return render_candidates_csv_document(exported.report, kRedactedCandidateCsvType);
}

std::string render_candidates_csv_document(const dm::AnalysisReport& report, std::string_view document_type) {
  std::string out;
  out.reserve(report.candidates.size() * 320 + 1024);
  // The UTF-8 byte-order mark comes first, before the header row.
  out += "\xEF\xBB\xBF";
  std::array<std::string, 17> fields;
  // The header row goes through the same escaping as the data rows.
  for (size_t i = 0; i < kCsvColumns.size(); ++i) fields[i] = kCsvColumns[i];
  append_csv_line(out, fields);
  const auto bool_text = [](bool b) { return std::string(b ? "true" : "false"); };
  for (const auto& candidate : report.candidates) {
    // Fields follow kCsvColumns one for one; cleanup_compatible is the literal "false" on every
    // row, whichever document type is written.
    fields = {std::string(document_type),
              "false",
              report.session_id,
              report.finished_at,
              std::string(dm::json_name(report.status)),
              candidate.id,
              candidate.path,
              std::string(dm::json_name(candidate.category)),
              std::string(category_label(candidate.category)),
              std::to_string(candidate.allocated_bytes),
              std::to_string(candidate.risk_score),
              std::string(dm::json_name(candidate.action_class)),
              std::string(action_class_label(candidate.action_class)),
              std::to_string(candidate.confidence_score),
              bool_text(candidate.recommended),
              bool_text(candidate.protected_),
              join(candidate.evidence, "; ",
                   [](const dm::CandidateEvidence& e) -> const std::string& { return e.reason; })};
    append_csv_line(out, fields);
  }
  return out;
}

}  // namespace kelvanor::disk_analyzer::report
