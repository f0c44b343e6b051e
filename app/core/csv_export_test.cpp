// CSV cells and lines, and saving an export into a home of the test's own.

#include "app/core/csv_export.h"
#include "app/core/test_util.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace vl::app {
namespace {

TEST(Csv, Cells) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"crlf\r\nend", "\"crlf\r\nend\""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "\"'+1\""},
      {"-2", "\"'-2\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tcmd", "\"'\tcmd\""},
      {"\rcmd", "\"'\rcmd\""},
      {"a=b-c", "a=b-c"},
      {"20+", "20+"},
      {"grüße", "grüße"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvCell(c.in), c.out) << c.in;
  EXPECT_EQ(csvLine({"a", "b,c", ""}), "a,\"b,c\",\n");
  EXPECT_EQ(csvLine({}), "\n");
}

// A home of the test's own: Downloads and Documents resolve below it.
using testing::TempHome;

QByteArray readAll(const QString& path) {
  return testing::fileBytes(path);
}

TEST(Csv, SavesIntoDownloadsOrDocuments) {
  TempHome home;
  // No Downloads folder: the documents folder, made when missing.
  auto p = downloadQueryCsv("a,b\n", "report.csv");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, QDir::toNativeSeparators(home.path("Documents/report.csv")).toStdString());
  EXPECT_EQ(readAll(home.path("Documents/report.csv")), "a,b\n");

  ASSERT_TRUE(QDir().mkpath(home.path("Downloads")));
  p = downloadQueryCsv("first\n", "report.csv");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, home.path("Downloads/report.csv").toStdString());
  // Same name again: replaced whole, UTF-8 byte for byte.
  p = downloadQueryCsv("zweite Zeile: grüße\n", "report.csv");
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(home.path("Downloads/report.csv")), QByteArray("zweite Zeile: grüße\n"));

  // A name never climbs out of the folder.
  p = downloadQueryCsv("x\n", "../escape.csv");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, home.path("Downloads/.._escape.csv").toStdString());
  EXPECT_FALSE(QFile::exists(home.path("escape.csv")));
  EXPECT_FALSE(downloadQueryCsv("x\n", ""));
}

TEST(Csv, FailedWriteLeavesNothingBehind) {
  TempHome home;
  ASSERT_TRUE(QDir().mkpath(home.path("Downloads/taken.csv")));  // a folder in the way
  auto p = downloadQueryCsv("x\n", "taken.csv");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().Message().find("taken.csv"), std::string::npos) << p.error().Message();
  EXPECT_EQ(QDir(home.path("Downloads")).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

}  // namespace
}  // namespace vl::app
