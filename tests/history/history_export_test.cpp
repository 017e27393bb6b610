// The CSV cells of every export: a text that a spreadsheet would run as a formula is kept a text,
// and every cell reads back as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/csv_cell.h"
#include "history/history_export.h"

namespace veltr::history {
namespace {

struct CellCase {
  const char* text;
  const char* cell;  // as written into the row
};

class CsvCellTest : public ::testing::TestWithParam<CellCase> {};

TEST_P(CsvCellTest, FormulasStayTextsAndReadBack) {
  const auto& c = GetParam();
  const std::string text(c.text);
  const std::string row = CsvRow({text, "x"});
  EXPECT_EQ(row, std::string(c.cell) + ",x\r\n");
  EXPECT_EQ(SpreadsheetCellText(SpreadsheetSafeCell(text)), text);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, CsvCellTest,
    ::testing::Values(CellCase{"=HYPERLINK(\"http://x\",\"y\")",
                               "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
                      CellCase{"@SUM(A1:A9)", "'@SUM(A1:A9)"}, CellCase{"+1+2", "'+1+2"},
                      CellCase{"-2+3", "'-2+3"}, CellCase{"\t=1", "'\t=1"},
                      CellCase{"\r=1", "\"'\r=1\""}, CellCase{"'quoted", "''quoted"},
                      CellCase{"Stage left", "Stage left"}, CellCase{"a=b", "a=b"},
                      CellCase{"", ""}, CellCase{"211", "211"}, CellCase{" =1", " =1"},
                      CellCase{"-", "-"}, CellCase{"-12", "-12"}, CellCase{"+3.5", "+3.5"},
                      CellCase{"-1.", "'-1."}, CellCase{"-.5", "'-.5"}, CellCase{"-1e3", "'-1e3"},
                      CellCase{"--1", "'--1"}));

// The exports' own rows go through the same guard: a user text in a device row, a message in a
// job row.
TEST(CsvExportTest, DeviceAndJobRowsGuardEveryCell) {
  DeviceSummary summary;
  summary.device.type = "KL1A";
  summary.device.serialNumber = "-B07";
  summary.device.userText1 = "=HYPERLINK(\"http://evil\")";
  summary.device.userText2 = "@SUM(1)";
  for (const auto& cell : DeviceCsvCells(summary)) {
    const std::string row = CsvRow({cell});
    const size_t start = row.front() == '"' ? 1 : 0;
    EXPECT_TRUE(cell.empty() || std::string("=+-@\t\r").find(row[start]) == std::string::npos)
        << row;
  }
  JobRecord job;
  job.message = "+cmd|' /C calc'!A0";
  const std::string row = CsvRow(JobCsvCells(job));
  EXPECT_NE(row.find(",'+cmd|' /C calc'!A0,"), std::string::npos) << row;
}

}  // namespace
}  // namespace veltr::history
