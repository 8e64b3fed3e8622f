/*
 * Checks the four fields of a unit's UDI and turns them into text and back. UdiError runs the
 * field checks in turn, and GtinError rests on Gs1CheckDigit. The three writers join the fields as
 * they get them without checking, so a caller runs UdiError first. ParseHumanReadable reverses
 * HumanReadable and puts its result through the same UdiError. The functions share no state.
 */
#include "label/element_string.h"

#include <algorithm>

namespace pelmo::label {
namespace {

constexpr char kGs = '\x1D';

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tests the ASCII ranges itself rather than with isalnum, so the locale cannot widen the set.
bool InCharacterSet82(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return std::string_view("!\"%&'()*+,-./:;<=>?_").find(c) != std::string_view::npos;
}

std::string DateError(std::string_view date) {
  // The length and digit test comes first because the arithmetic below reads positions 2 to 5 as
  // digits.
  if (date.size() != 6 || !AllDigits(date)) return "the production date must be 6 digits YYMMDD";
  const int month = (date[2] - '0') * 10 + (date[3] - '0');
  const int day = (date[4] - '0') * 10 + (date[5] - '0');
  // Day 00 stands for "no day given" in GS1 dates.
  if (month < 1 || month > 12 || day > 31) return "the production date " + std::string(date) + " is not a date YYMMDD";
  return {};
}

}  // namespace

std::optional<int> Gs1CheckDigit(std::string_view digits) {
  if (!AllDigits(digits)) return std::nullopt;
  int sum = 0;
  int weight = 3;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    sum += (*it - '0') * weight;
    // Switches between 3 and 1: 4 - 3 = 1, 4 - 1 = 3. For 0950600013435, read from the right, the
    // sum is 78, so the check digit is 10 - 8 = 2.
    weight = 4 - weight;
  }
  // The outer remainder turns the 10 of a sum ending in 0 into the digit 0.
  return (10 - sum % 10) % 10;
}

std::string GtinError(std::string_view gtin) {
  if (gtin.size() != 14 || !AllDigits(gtin)) return "GTIN " + std::string(gtin) + " must be 14 digits";
  // The optional holds a value here: the line above has made sure of 14 digits.
  const int check = *Gs1CheckDigit(gtin.substr(0, 13));
  if (gtin.back() - '0' != check) {
    return "GTIN " + std::string(gtin) + " has a wrong check digit (" + std::string(1, gtin.back()) + ", should be " +
           std::to_string(check) + ")";
  }
  return {};
}

std::string FieldError(std::string_view text) {
  if (text.empty() || text.size() > 20) return "\"" + std::string(text) + "\" must have 1 to 20 characters";
  for (const char c : text) {
    if (!InCharacterSet82(c)) {
      return "\"" + std::string(text) + "\" may hold only letters, digits and !\"%&'()*+,-./:;<=>?_";
    }
  }
  return {};
}

std::string UdiError(const UdiFields& f) {
  // The first field at fault ends the check, so the caller gets one reason, not a list.
  if (auto e = GtinError(f.gtin); !e.empty()) return e;
  if (auto e = DateError(f.date); !e.empty()) return e;
  if (auto e = FieldError(f.serial); !e.empty()) return "serial " + e;
  if (auto e = FieldError(f.lot); !e.empty()) return "lot " + e;
  return {};
}

std::string HumanReadable(const UdiFields& f) {
  return "(01)" + f.gtin + " (11)" + f.date + " (21)" + f.serial + " (10)" + f.lot;
}

std::string Transmitted(const UdiFields& f) {
  // (01) and (11) have fixed lengths; (21) does not, so a separator ends it before (10).
  return std::string(1, kGs) + "01" + f.gtin + "11" + f.date + "21" + f.serial + kGs + "10" + f.lot;
}

std::string Bracketed(const UdiFields& f) {
  return "[01]" + f.gtin + "[11]" + f.date + "[21]" + f.serial + "[10]" + f.lot;
}

std::optional<UdiFields> ParseHumanReadable(std::string_view text) {
  // Neither a serial nor a lot may hold a blank, so the blanks part the four fields.
  UdiFields f;
  // The order must match HumanReadable and the fields array below, as one index walks both.
  const char* const heads[] = {"(01)", "(11)", "(21)", "(10)"};
  std::string* const fields[] = {&f.gtin, &f.date, &f.serial, &f.lot};
  for (std::size_t i = 0; i < 4; ++i) {
    if (text.substr(0, 4) != heads[i]) return std::nullopt;
    text.remove_prefix(4);
    const std::size_t blank = text.find(' ');
    // The first three fields must end at a blank and the lot must not, so a text cut short or with
    // a trailing blank is refused.
    if ((blank == std::string_view::npos) != (i == 3)) return std::nullopt;
    *fields[i] = std::string(text.substr(0, blank));
    text.remove_prefix(i == 3 ? text.size() : blank + 1);
  }
  if (!UdiError(f).empty()) return std::nullopt;
  return f;
}

}  // namespace pelmo::label
