/*
 * Tests the disk report module: size and limit formatting, HTML escaping, Russian issue titles,
 * per-action-class candidate summaries, and the pages from render_html and render_redacted_html.
 * Most page tests start from empty_report, change one field and search the rendered string with
 * has or count, so each test pins one layout rule. The hostile fixture feeds the golden-file
 * checks and the secret scan. The redacted page is rendered from ReportRedactor output, while the
 * redacted renderer is expected only to add a warning and swap the closing sentence.
 */
#include "disk_analyzer/report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "disk_analyzer/report_fixtures.hpp"

namespace {

namespace dm = kelvanor::disk_analyzer::models;
namespace report = kelvanor::disk_analyzer::report;
using kelvanor::disk_analyzer::privacy::ReportRedactor;
using kelvanor::testing::disk_reports::expect_golden;
using kelvanor::testing::disk_reports::has;
using kelvanor::testing::disk_reports::kGiB;
using kelvanor::testing::disk_reports::fixture_secrets;
using kelvanor::testing::disk_reports::hostile_report;
using kelvanor::testing::disk_reports::kMarkupName;



// Matches may overlap, because each search restarts one character after the previous hit: "aa" is
// counted twice in "aaa".
size_t count(const std::string& page, std::string_view text) {
  size_t n = 0;
  for (size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) ++n;
  return n;
}

// A complete, error-free report with nothing in it.
dm::AnalysisReport empty_report() {
  dm::AnalysisReport r;
  r.session_id = "s";
  r.finished_at = "t";
  return r;
}

TEST(ReportFormatting, SizesLimitsAndEscaping) {
  // The unit is picked before rounding. 1048575 bytes is just under 1 MiB, so it stays in КБ, and
  // 1023.999 rounds to "1024.0 КБ". ТБ is the largest unit, so 2^50 and 2^51 show as 1024.0 and
  // 2048.0 ТБ. 1331/1024 is about 1.2998 and rounds to 1.3.
  const std::pair<uint64_t, std::string_view> sizes[] = {
      {0, "0 Б"},           {512, "512 Б"},        {1023, "1023 Б"},
      {1024, "1.0 КБ"},     {1280, "1.2 КБ"},      // exactly 1.25: ties to even
      {1331, "1.3 КБ"},     {1536, "1.5 КБ"},      {1048575, "1024.0 КБ"},
      {1 << 20, "1.0 МБ"},  {3 * kGiB / 2, "1.5 ГБ"}, {uint64_t{1} << 40, "1.0 ТБ"},
      {uint64_t{1} << 50, "1024.0 ТБ"}, {uint64_t{1} << 51, "2048.0 ТБ"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(report::format_size(bytes), text) << bytes;

  // An absent limit and 0 print the same text, since 0 means no limit.
  EXPECT_EQ(report::format_limit(std::nullopt), "без лимита");
  EXPECT_EQ(report::format_limit(0), "без лимита");
  EXPECT_EQ(report::format_limit(500), "500");

  EXPECT_EQ(report::escape_html("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
  // Existing entities are escaped again, so text that looks like an entity stays visible as typed.
  EXPECT_EQ(report::escape_html("&lt;"), "&amp;lt;");
  // Only markup characters change; line feeds, tabs, control bytes and Cyrillic pass through
  // unchanged.
  EXPECT_EQ(report::escape_html("line\nтаб\t\x01"), "line\nтаб\t\x01");
}

TEST(ReportLabels, IssueTitlesAndActionSummaries) {
  EXPECT_EQ(report::issue_code_title_ru("walk_error"), "Каталог или объект недоступен при обходе");
  EXPECT_EQ(report::issue_code_title_ru("sample_hash_error"), "Не удалось прочитать образец для поиска дубликатов");
  // Code matching is exact and case-sensitive; any unknown code, the empty one included, gets the
  // generic title.
  EXPECT_EQ(report::issue_code_title_ru("Walk_error"), "Прочая диагностическая причина");
  EXPECT_EQ(report::issue_code_title_ru(""), "Прочая диагностическая причина");

  auto r = hostile_report();
  // The copied AutoSafe candidate has an allocated size of UINT64_MAX, so adding the cache's 1 GiB
  // would overflow. The expected UINT64_MAX shows that the allocated-byte sum saturates instead.
  // Summary fields are class, candidates, recommended candidates and bytes, indexed AutoSafe,
  // Review, AdvancedReview, Protected.
  r.candidates.push_back(r.candidates[0]);
  r.candidates.back().allocated_bytes = UINT64_MAX;
  const auto summaries = report::candidate_action_summaries(r);
  EXPECT_EQ(summaries[0], (report::CandidateActionSummary{dm::ActionClass::AutoSafe, 2, 2, UINT64_MAX}));
  EXPECT_EQ(summaries[1], (report::CandidateActionSummary{dm::ActionClass::Review, 1, 1, 2 * kGiB}));
  EXPECT_EQ(summaries[2], (report::CandidateActionSummary{dm::ActionClass::AdvancedReview, 1, 0, 4096}));
  EXPECT_EQ(summaries[3], (report::CandidateActionSummary{dm::ActionClass::Protected, 1, 0, 0}));
  // An empty report still yields an entry for each class, all zero.
  EXPECT_EQ(report::candidate_action_summaries(empty_report())[3],
            (report::CandidateActionSummary{dm::ActionClass::Protected, 0, 0, 0}));
}

TEST(ReportPage, GoldenPagesOfTheHostileFixture) {
  const auto local = report::render_html(hostile_report());
  expect_golden("analysis.html", local);
  // The redacted golden page is rendered from the redactor's output, so it pins redaction and
  // rendering together.
  auto redactor = ReportRedactor();
  const auto redacted = report::render_redacted_html(redactor.redact_report(hostile_report()));
  expect_golden("analysis-redacted.html", redacted);

  // The markup file name shows as text; nothing from the report adds a tag.
  EXPECT_TRUE(has(local, report::escape_html(kMarkupName)));
  // The fixture carries these tags in names, issues, evidence and a category key, and none may
  // appear unescaped.
  EXPECT_FALSE(has(local, "<img"));
  EXPECT_FALSE(has(local, "<script"));
  EXPECT_FALSE(has(local, "<b>"));
  EXPECT_TRUE(has(local, "&amp;lt;entity&amp;gt;"));
  // Since the line feed is absent, the page markup itself emits no line feeds.
  EXPECT_FALSE(has(redacted, "\n"));  // the only line feed of the fixture is in an evidence reason
  for (const auto& secret : fixture_secrets()) EXPECT_FALSE(has(redacted, secret)) << secret;
}

TEST(ReportPage, RedactedPageDiffersOnlyByWarningAndClosing) {
  const auto r = hostile_report();
  // The export wraps the unredacted report, so any difference left after the two edits below can
  // only come from the redacted renderer.
  kelvanor::disk_analyzer::privacy::RedactedAnalysisExport exported;
  exported.report = r;
  std::string redacted = report::render_redacted_html(exported);
  std::string local = report::render_html(r);
  const std::string warning =
      "<div class=\"warning\"><strong>Обезличенный экспорт:</strong> реальные пути, идентификаторы, ID сессии, "
      "точные времена, хеши содержимого и подробности системных ошибок скрыты. Этот документ нельзя использовать "
      "для очистки.</div>";
  ASSERT_TRUE(has(redacted, warning));
  redacted.erase(redacted.find(warning), warning.size());
  const std::string local_close = "Отчёт создан локально. Анализ не изменял файлы.";
  const std::string redacted_close =
      "Обезличенный отчёт создан локально и предназначен только для просмотра или передачи в поддержку. Анализ не "
      "изменял файлы.";
  ASSERT_TRUE(has(redacted, redacted_close));
  // Once the warning is removed and the closing sentence swapped, the rest must match the local
  // page byte for byte.
  redacted.replace(redacted.find(redacted_close), redacted_close.size(), local_close);
  EXPECT_EQ(redacted, local);
}

TEST(ReportPage, EmptyReportStillHasEveryFixedSection) {
  const auto page = report::render_html(empty_report());
  EXPECT_TRUE(page.starts_with("<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\">"));
  EXPECT_TRUE(page.ends_with("<p class=\"muted\">Отчёт создан локально. Анализ не изменял файлы.</p></main></body></html>"));
  EXPECT_EQ(count(page, "<div class=\"card\"><div class=\"muted\">"), 6u);  // no volume cards
  EXPECT_TRUE(has(page, "<strong class=\"risk-low\">Завершён в выбранной области"));
  // The categories table keeps its header and an empty body when no category has bytes.
  EXPECT_TRUE(has(page, "<h2>Категории</h2><table><thead><tr><th>Категория</th><th>Физический объём</th></tr></thead><tbody></tbody></table>"));
  EXPECT_EQ(count(page, "<td>0</td><td>0</td><td>0 Б</td></tr>"), 4u);  // four zero caution rows
  EXPECT_TRUE(has(page, "Группы точных дубликатов не найдены или поиск отключён профилем."));
  EXPECT_TRUE(has(page, "<th>Причина</th></tr></thead><tbody></tbody></table>"));
  EXPECT_TRUE(has(page, "<h2>Ограничения</h2><ul></ul>"));
  EXPECT_EQ(count(page, "<li>"), 6u);  // the method sentences only
  // These sections appear only when their data exists: volumes, top locations, issues, exclusions,
  // targeted categories and the partial-report notes.
  for (const auto absent : {"Тома выбранной области", "<h2>Крупнейшие расположения", "Ошибки и пропуски",
                            "Исключения пользователя", "Точечные категории", "Частичный отчёт", "Причина неполноты",
                            "Как расширить покрытие"}) {
    EXPECT_FALSE(has(page, absent)) << absent;
  }
}

TEST(ReportPage, VerdictTurnsAmberOnAnyOfFourConditions) {
  const auto green = "<strong class=\"risk-low\">";
  const auto amber = "<strong class=\"risk-mid\">";
  EXPECT_TRUE(has(report::render_html(empty_report()), green));

  // Each copy differs from the empty report in one field, and that field alone must turn the
  // verdict amber.
  auto budget = empty_report();
  budget.budget_stop_reason = dm::AnalysisBudgetStopReason::TimeLimit;
  auto inaccessible = empty_report();
  inaccessible.stats.inaccessible_entries = 1;
  auto partial = empty_report();
  partial.status = dm::AnalysisStatus::Partial;
  auto issue = empty_report();
  issue.issues = {{std::nullopt, "walk_error", "m"}};
  for (const auto& r : {budget, inaccessible, partial, issue}) {
    const auto page = report::render_html(r);
    EXPECT_TRUE(has(page, amber));
    EXPECT_FALSE(has(page, green));
  }
  EXPECT_TRUE(has(report::render_html(budget), "достигнут лимит времени. Уже проверенные результаты сохранены"));
  // A time-budget stop is described as a resource limit, kept apart from access errors.
  EXPECT_TRUE(has(report::render_html(budget), "Ресурсный лимит — не ошибка доступа."));
}

TEST(ReportPage, CompletenessNotesByStatusPlatformAndIssues) {
  auto r = empty_report();
  r.stats.inaccessible_entries = 2;
  // Hints match the exact lowercase platform name; "Linux" is not recognised and gets the generic
  // hint.
  const std::pair<std::string, std::string_view> hints[] = {
      {"windows", "В Windows проверьте «Свойства → Безопасность»"},
      {"macos", "В macOS откройте «Системные настройки"},
      {"linux", "В Linux проверьте права чтения, ACL"},
      {"Linux", "Проверьте права чтения и доступность выбранной области"},
  };
  for (const auto& [platform, hint] : hints) {
    r.platform = platform;
    EXPECT_TRUE(has(report::render_html(r), std::string("<strong>Как расширить покрытие:</strong> ") + std::string(hint)))
        << platform;
  }

  r = empty_report();
  r.status = dm::AnalysisStatus::Cancelled;
  EXPECT_TRUE(has(report::render_html(r), "Анализ был отменён пользователем"));
  r.status = dm::AnalysisStatus::Failed;
  EXPECT_TRUE(has(report::render_html(r), "<p class=\"risk-high\">Worker не завершил анализ."));

  // Issue codes counted and listed in byte order; an untitled code sorting first.
  r = empty_report();
  // There are three walk_error issues and one custom issue. The summary puts custom first because
  // "custom" sorts before "walk_error". The detailed list keeps report order and shows "—" for a
  // missing path.
  r.issues = {{std::nullopt, "walk_error", "a"}, {"p", "walk_error", "b"}, {std::nullopt, "custom", "c"},
              {std::nullopt, "walk_error", "d"}};
  EXPECT_TRUE(has(report::render_html(r),
                  "<tbody><tr><td>Прочая диагностическая причина</td><td><code>custom</code></td><td>1</td></tr>"
                  "<tr><td>Каталог или объект недоступен при обходе</td><td><code>walk_error</code></td><td>3</td>"
                  "</tr></tbody>"));
  EXPECT_TRUE(has(report::render_html(r), "<li><code>—</code>: walk_error — a</li><li><code>p</code>: walk_error — b</li>"));
}

TEST(ReportPage, VolumeLevelsWarningAndForecast) {
  auto r = empty_report();
  // Volume A has 20 of 100 GiB free (20%, healthy). Volume B has 2.5 of 50 GiB free (5%, critical)
  // and 10 GiB reclaimable. Its forecast is therefore 12.5 GiB, or 25% free, which is healthy. The
  // page shows a single warning, at the critical level.
  r.volumes = {{"A", "NTFS", 100 * kGiB, 20 * kGiB, 80 * kGiB, 1, 0, 0, 0},
               {"B", "", 50 * kGiB, 5 * kGiB / 2, 0, 1, 3, 1, 10 * kGiB}};
  // The total equals the sum over volumes (0 + 10 GiB), so the unattributed-estimate note stays
  // away.
  r.stats.potential_reclaimable_bytes = 10 * kGiB;
  auto page = report::render_html(r);
  EXPECT_EQ(count(page, "<div class=\"warning\"><strong>Состояние свободного места:</strong>"), 1u);
  EXPECT_TRUE(has(page, "<strong>Состояние свободного места:</strong> критически мало."));
  EXPECT_TRUE(has(page, "<td class=\"pressure-healthy\">нормально (20.0% свободно)</td><td>0 / 0 рекомендовано</td>"
                        "<td>0 Б</td><td class=\"pressure-healthy\">—</td>"));
  EXPECT_TRUE(has(page, "<td>неизвестно</td>"));
  EXPECT_TRUE(has(page, "<td class=\"pressure-critical\">критически мало (5.0% свободно)</td><td>3 / 1 рекомендовано"
                        "</td><td>10.0 ГБ</td><td class=\"pressure-healthy\">до 12.5 ГБ (25.0% свободно; нормально)</td>"));
  EXPECT_TRUE(has(page, "<strong>Прогноз после рекомендуемой очистки</strong>"));
  EXPECT_FALSE(has(page, "Часть общей оценки не привязана"));
  // Summary cards sum the volumes.
  EXPECT_TRUE(has(page, "Объём выбранных томов</div><div class=\"value\">150.0 ГБ</div>"));

  // Part of the estimate lies on no volume; then none of it does.
  r.stats.potential_reclaimable_bytes = 11 * kGiB;
  // With an 11 GiB total, 1 GiB lies on no volume, so the note appears alongside the forecast.
  page = report::render_html(r);
  EXPECT_TRUE(has(page, "<strong>Прогноз после рекомендуемой очистки</strong>"));
  EXPECT_TRUE(has(page, "Часть общей оценки не привязана"));
  // With no volume expected to gain space, the forecast disappears, but the whole 11 GiB is now
  // unattributed, so the note stays.
  r.volumes[1].potential_reclaimable_bytes = 0;
  page = report::render_html(r);
  EXPECT_FALSE(has(page, "<strong>Прогноз после рекомендуемой очистки</strong>"));
  EXPECT_TRUE(has(page, "Часть общей оценки не привязана"));

  // A zero total has no share; low space alone warns "мало места".
  r = empty_report();
  // Volume Z has a zero total, so no share can be computed. Volume L has 6 of 100 GiB free, which
  // gives the low-space level rather than critical.
  r.volumes = {{"Z", "x", 0, 0, 0, 0, 0, 0, 0}, {"L", "x", 100 * kGiB, 6 * kGiB, 0, 1, 0, 0, 0}};
  page = report::render_html(r);
  EXPECT_TRUE(has(page, "<td class=\"muted\">неизвестно (доля неизвестна)</td>"));
  EXPECT_TRUE(has(page, "<strong>Состояние свободного места:</strong> мало места."));
}

TEST(ReportPage, RiskClassesAndCandidateStatus) {
  // Bands are 0–25 low, 26–60 mid and 61–100 high, and each case sits on a band edge.
  const std::pair<uint8_t, std::string_view> risks[] = {{0, "risk-low"}, {25, "risk-low"}, {26, "risk-mid"},
                                                        {60, "risk-mid"}, {61, "risk-high"}, {100, "risk-high"}};
  for (const auto& [risk, css] : risks) {
    auto c = hostile_report().candidates[0];
    c.risk_score = risk;
    std::string row;
    // render_candidate writes one row into the given string, so a single candidate can be checked
    // without rendering a page.
    report::render_candidate(row, c);
    EXPECT_TRUE(has(row, fmt::format("<td class=\"{}\">{}/100</td>", css, risk))) << int(risk);
  }
  auto c = hostile_report().candidates[0];
  c.protected_ = true;  // wins over recommended
  std::string row;
  report::render_candidate(row, c);
  EXPECT_TRUE(has(row, "<td>Защищённый путь — не рекомендуется</td>"));
}

TEST(ReportPage, CandidateRowsComeInBlocksOfOneFixedLayout) {
  constexpr std::string_view kBlock = "<div class=\"rows\"><table class=\"candidates\"><colgroup>";
  // (candidates, blocks): a block holds 200 rows; an empty list still shows the header.
  const std::pair<size_t, size_t> cases[] = {{0, 1}, {1, 1}, {200, 1}, {201, 2}, {400, 2}, {401, 3}};
  for (const auto& [candidates, blocks] : cases) {
    auto r = empty_report();
    for (size_t i = 0; i < candidates; ++i) {
      r.candidates.push_back(hostile_report().candidates[0]);
      // Distinct paths c0, c1, … let each row be found and its position compared.
      r.candidates.back().path = fmt::format("c{}", i);
    }
    const auto page = report::render_html(r);
    EXPECT_EQ(count(page, kBlock), blocks) << candidates;
    // The column header appears once even when the rows span several blocks.
    EXPECT_EQ(count(page, "<th>Путь</th>"), 1u) << candidates;
    EXPECT_EQ(count(page, "</tbody></table></div>"), blocks) << candidates;
    // Every row once, in report order, across the blocks.
    size_t last = 0;
    for (size_t i = 0; i < candidates; ++i) {
      const size_t at = page.find(fmt::format("<tr><td><code>c{}</code>", i));
      ASSERT_NE(at, std::string::npos) << i;
      EXPECT_GT(at, last) << i;
      last = at;
    }
  }
  // Paths wrap only where a line would overflow, never at every character.
  EXPECT_FALSE(has(report::render_html(empty_report()), "word-break"));
}

TEST(ReportPage, TopDirectoriesNoteOnlyWhenSomeAreHidden) {
  auto r = empty_report();
  r.top_directories = {{"a", 1, 1}, {"b", 1, 1}};
  // Two directories are listed. The note appears only when the total exceeds that, so a total of
  // 1, below the listed count, gives no note either.
  for (const auto& [total, shown] : {std::pair{1u, false}, std::pair{2u, false}, std::pair{3u, true}}) {
    r.top_directories_total_count = total;
    EXPECT_EQ(has(report::render_html(r), "<p class=\"muted\">Показаны 2 крупнейших расположений из 3.</p>"), shown);
  }
}

}  // namespace
