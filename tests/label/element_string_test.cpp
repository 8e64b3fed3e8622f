#include "label/element_string.h"

#include <gtest/gtest.h>

namespace pelmo::label {
namespace {

// Check digits of GS1's published example numbers, one of every length a GS1 key comes in.
TEST(Gs1CheckDigit, PublishedGs1ExampleNumbers) {
  const struct {
    const char* digits;
    int check;
  } cases[] = {
      {"9638507", 4},             // GTIN-8 96385074
      {"61414100003", 6},         // GTIN-12 614141000036
      {"629104150021", 3},        // GTIN-13 6291041500213
      {"0950600013435", 2},       // GTIN-14 09506000134352
      {"10614141234567890", 8},   // SSCC 106141412345678908
      {"0000000000000", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Gs1CheckDigit(c.digits), c.check) << c.digits;
  }
  EXPECT_FALSE(Gs1CheckDigit(""));
  EXPECT_FALSE(Gs1CheckDigit("95060A0013435"));
}

TEST(GtinError, OnlyFourteenDigitsWithTheirCheckDigit) {
  const struct {
    const char* gtin;
    const char* error;  // a part of the error; "" when valid
  } cases[] = {
      {"09506000134352", ""},
      {"09506000134353", "wrong check digit (3, should be 2)"},
      {"9506000134352", "must be 14 digits"},    // a GTIN-13 not padded to 14
      {"095060001343520", "must be 14 digits"},
      {"0950600013435X", "must be 14 digits"},
      {"", "must be 14 digits"},
  };
  for (const auto& c : cases) {
    const std::string error = GtinError(c.gtin);
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.gtin;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.gtin << ": " << error;
      EXPECT_NE(error.find(c.gtin), std::string::npos) << "the error names the GTIN: " << error;
    }
  }
}

TEST(ElementString, FourForms) {
  const UdiFields unit{"09506000134352", "261217", "100042", "L2026A"};
  EXPECT_EQ(UdiError(unit), "");
  EXPECT_EQ(HumanReadable(unit), "(01)09506000134352 (11)261217 (21)100042 (10)L2026A");
  EXPECT_EQ(Bracketed(unit), "[01]09506000134352[11]261217[21]100042[10]L2026A");
  // FNC1 in first position, and after the variable-length serial; none after the fixed-length
  // GTIN and date, none at the end.
  EXPECT_EQ(Transmitted(unit), "\x1D" "0109506000134352" "11261217" "21100042" "\x1D" "10L2026A");
  EXPECT_EQ(ParseHumanReadable(HumanReadable(unit)).value().lot, "L2026A");
  EXPECT_EQ(ParseHumanReadable(HumanReadable(unit)).value().serial, "100042");
}

TEST(ElementString, RefusesWhatGs1DoesNot) {
  const UdiFields good{"09506000134352", "261217", "100042", "L2026A"};
  const struct {
    const char* what;
    UdiFields fields;
    const char* error;
  } cases[] = {
      {"wrong check digit", {"09506000134351", "261217", "100042", "L2026A"}, "check digit"},
      {"month 13", {good.gtin, "261317", "100042", "L2026A"}, "not a date"},
      {"day 32", {good.gtin, "261232", "100042", "L2026A"}, "not a date"},
      {"date too short", {good.gtin, "26121", "100042", "L2026A"}, "6 digits"},
      {"empty lot", {good.gtin, "261217", "100042", ""}, "lot"},
      {"lot of 21", {good.gtin, "261217", "100042", "ABCDEFGHIJKLMNOPQRSTU"}, "lot"},
      {"blank in a lot", {good.gtin, "261217", "100042", "L 1"}, "lot"},
      {"non-ASCII lot", {good.gtin, "261217", "100042", "批1"}, "lot"},
      {"serial with #", {good.gtin, "261217", "10#42", "L1"}, "serial"},
  };
  for (const auto& c : cases) {
    const std::string error = UdiError(c.fields);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  // Day 00 means "no day" in a GS1 date; a lot of 20 of set 82's characters is fine.
  EXPECT_EQ(UdiError({good.gtin, "261200", "1", "AZaz09!\"%&'()*+,-./:"}), "");
}

TEST(ElementString, ParseRefusesOtherTexts) {
  for (const char* text : {"", "(01)09506000134352", "(01)09506000134352 (11)261217 (21)100042",
                           "(01)09506000134352 (11)261217 (21)100042 (10)L2026A ",
                           "(11)261217 (01)09506000134352 (21)100042 (10)L2026A",
                           "(01)09506000134353 (11)261217 (21)100042 (10)L2026A"}) {
    EXPECT_FALSE(ParseHumanReadable(text)) << text;
  }
}

}  // namespace
}  // namespace pelmo::label
