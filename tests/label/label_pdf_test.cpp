#include "label/label_pdf.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace pelmo::label {
namespace {

/// The first page of a PDF as a picture at `dpi`, decoded as a GS1 DataMatrix with FNC1 shown
/// as the GS character; what the scanner would transmit.
std::string DecodeLabel(const std::string& pdf, int dpi) {
  const auto pdftoppm = test::FindProgram("pdftoppm");
  const auto dmtxread = test::FindProgram("dmtxread");
  if (!pdftoppm || !dmtxread) return "pdftoppm or dmtxread missing (scripts/setup installs them)";
  test::TempDir tmp("pelmo-label");
  std::ofstream(tmp.path() / "label.pdf", std::ios::binary) << pdf;
  const auto png = tmp.path() / "label";
  const auto rendered = test::RunProgram(*pdftoppm, {"-r", std::to_string(dpi), "-gray", "-png", "-singlefile",
                                                     (tmp.path() / "label.pdf").string(), png.string()});
  if (rendered.exitCode != 0) return "pdftoppm failed: " + rendered.err;
  const auto read = test::RunProgram(*dmtxread, {"-G", "29", "-N", "1", png.string() + ".png"});
  return read.out;
}

TEST(LabelPdf, CodeHoldsExactlyTheUnitsUdi) {
  const struct {
    UdiFields fields;
    LabelSize size;
  } cases[] = {
      {{"09506000134352", "261217", "100042", "L2026A"}, {30, 15}},
      {{"09506000134352", "270101", "999999", "ABCDEFGHIJKLMNOPQRST"}, {30, 15}},  // longest lot
      {{"04012345000016", "261200", "100000", "261200"}, {50, 25}},
  };
  for (const auto& c : cases) {
    const PdfResult label = RenderLabelPdf({c.fields, "Q58A", "0123456789ABCDEF0000"}, c.size);
    ASSERT_TRUE(label.ok()) << label.error;
    EXPECT_GE(label.moduleMm, kMinModuleMm);
    EXPECT_EQ(label.pdf.substr(0, 5), "%PDF-");
    EXPECT_EQ(DecodeLabel(label.pdf, 600), Transmitted(c.fields)) << HumanReadable(c.fields);
  }
}

// With several lanes a label carries its lane's number in large type, and its code still scans.
TEST(LabelPdf, LaneNumberInLargeTypeBesideAScannableCode) {
  const auto pdftotext = test::FindProgram("pdftotext");
  if (!pdftotext) GTEST_SKIP() << "pdftotext missing (scripts/setup installs poppler-utils)";
  const UdiFields unit{"09506000134352", "261217", "100042", "L2026A"};
  for (const int lane : {0, 3, 8}) {
    SCOPED_TRACE(lane);
    const PdfResult label = RenderLabelPdf({unit, "Q58A", "0123456789ABCDEF0000", lane}, {30, 15});
    ASSERT_TRUE(label.ok()) << label.error;
    EXPECT_EQ(DecodeLabel(label.pdf, 600), Transmitted(unit));
    test::TempDir tmp("pelmo-label");
    std::ofstream(tmp.path() / "label.pdf", std::ios::binary) << label.pdf;
    // Every word with its box, in points: the lane's number is a word of its own, at least a
    // third of the label high and taller than any other word.
    const auto boxes = test::RunProgram(*pdftotext, {"-bbox", (tmp.path() / "label.pdf").string(), "-"});
    ASSERT_EQ(boxes.exitCode, 0) << boxes.err;
    double laneHeight = 0;
    double tallestOther = 0;
    std::istringstream in(boxes.out);
    for (std::string line; std::getline(in, line);) {
      double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
      char word[64] = {};
      if (std::sscanf(line.c_str(), " <word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">%63[^<]", &xMin, &yMin,
                      &xMax, &yMax, word) != 5) {
        continue;
      }
      double& tallest = lane > 0 && std::string(word) == std::to_string(lane) ? laneHeight : tallestOther;
      tallest = std::max(tallest, yMax - yMin);
    }
    const double page = 15 * 72 / 25.4;
    if (lane == 0) {
      EXPECT_LT(tallestOther, page / 3) << boxes.out;
    } else {
      EXPECT_GE(laneHeight, page / 3) << boxes.out;
      EXPECT_GT(laneHeight, 2 * tallestOther) << boxes.out;
    }
  }
}

TEST(LabelPdf, RefusesWhatCannotBeALabel) {
  const UdiFields unit{"09506000134352", "261217", "100042", "L2026A"};
  // Too small for modules of a quarter millimetre: an error, no page.
  const PdfResult tiny = RenderLabelPdf({unit, "Q58A", ""}, {8, 4});
  EXPECT_FALSE(tiny.ok());
  EXPECT_NE(tiny.error.find("at least 0.25 mm"), std::string::npos) << tiny.error;
  EXPECT_TRUE(tiny.pdf.empty());
  // A GTIN whose check digit is wrong never reaches a label.
  const PdfResult wrong = RenderLabelPdf({{"09506000134351", "261217", "100042", "L2026A"}, "Q58A", ""}, {30, 15});
  EXPECT_NE(wrong.error.find("check digit"), std::string::npos) << wrong.error;
  EXPECT_TRUE(wrong.pdf.empty());
}

// A label PDF is known again by the creator it names, read by pdfinfo as any PDF reader reads it;
// a cut-off file, another PDF or the record are not labels.
TEST(LabelPdf, ALabelFileIsKnownByItsCreator) {
  const PdfResult label = RenderLabelPdf({{"09506000134352", "261217", "100042", "L2026A"}, "Q58A", ""}, {30, 15});
  ASSERT_TRUE(label.ok()) << label.error;
  if (const auto pdfinfo = test::FindProgram("pdfinfo")) {
    test::TempDir tmp("pelmo-label");
    std::ofstream(tmp.path() / "label.pdf", std::ios::binary) << label.pdf;
    const auto info = test::RunProgram(*pdfinfo, {(tmp.path() / "label.pdf").string()});
    const auto line = info.out.find("\nCreator:");
    ASSERT_NE(line, std::string::npos) << info.out;
    const std::string creator = info.out.substr(line + 9, info.out.find('\n', line + 1) - line - 9);
    EXPECT_EQ(creator.substr(creator.find_first_not_of(' ')), kLabelPdfCreator) << info.out;
  }
  std::string otherCreator = label.pdf;
  otherCreator.replace(otherCreator.find(kLabelPdfCreator), 6, "writer");
  const struct {
    const char* name;
    std::string bytes;
    bool label;
  } cases[] = {
      {"the label", label.pdf, true},
      {"with a line end after its end mark", label.pdf + "\r\n", true},
      {"cut off before its end", label.pdf.substr(0, label.pdf.size() - 8), false},
      {"another creator", otherCreator, false},
      {"the creator's words without a PDF", std::string("/Creator (") + kLabelPdfCreator + ")\n%%EOF", false},
      {"a production record", std::string("SQLite format 3\0", 16) + "/Creator (" + kLabelPdfCreator + ")", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLabelPdf(c.bytes), c.label);
  }
}

}  // namespace
}  // namespace pelmo::label
